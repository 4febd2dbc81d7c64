#include "web/photo_names.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace mirrovane {
namespace {

// Linux allows 255 bytes in one name and Windows 255 UTF-16 units; UTF-8 never takes fewer
// bytes than UTF-16 takes units, so keeping to the bytes keeps to both.
constexpr std::size_t MAX_NAME_BYTES = 255;

constexpr std::string_view DEFAULT_EXTENSION = ".jpg";

// What Windows refuses in any name, plus DEL and the C1 controls, which would garble listings
// and logs wherever the store is looked at.
bool has_forbidden_character(std::string_view name) {
    return name.find_first_of("<>:\"/\\|?*") != std::string_view::npos || has_control(name);
}

std::string_view without_trailing(std::string_view text, std::string_view characters) {
    const auto last = text.find_last_not_of(characters);
    return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

// Windows opens a device instead of a file or folder for these names, also when an extension
// follows ("con.txt") and when spaces stand before its dot ("nul .txt").
bool names_a_device(std::string_view name) {
    const std::string stem = ascii_lower(without_trailing(name.substr(0, name.find('.')), " "));
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
    if (!stem.starts_with("com") && !stem.starts_with("lpt")) return false;
    const std::string_view number = std::string_view(stem).substr(3);
    // Windows counts the superscripts one, two and three as port numbers too.
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

std::string file_extension(std::string_view client_name) {
    const auto slash = client_name.find_last_of("/\\");
    const std::string_view last = slash == std::string_view::npos ? client_name : client_name.substr(slash + 1);
    const auto dot = last.rfind('.');
    if (dot == std::string_view::npos) return "";
    const bool something_before = std::any_of(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(dot),
                                              [](char c) { return c != '.'; });
    return something_before ? std::string(last.substr(dot)) : "";
}

bool is_portable_folder_name(std::string_view folder_name) {
    if (folder_name.empty() || folder_name.size() > MAX_NAME_BYTES) return false;
    // Windows drops trailing dots and spaces, so "Site." would be the folder "Site"; this also
    // refuses ".", ".." and every other name made of dots only.
    if (folder_name.back() == '.' || folder_name.back() == ' ') return false;
    return !has_forbidden_character(folder_name) && !names_a_device(folder_name);
}

std::optional<std::string> stored_extension(std::string_view extension, std::size_t name_bytes_before) {
    // Dropped here as Windows would drop them, so that the name we answer with is the name on
    // disk on every platform.
    std::string_view stored = without_trailing(extension, ". ");
    if (stored.empty()) stored = DEFAULT_EXTENSION;
    if (has_forbidden_character(stored) || name_bytes_before + stored.size() > MAX_NAME_BYTES) return std::nullopt;
    return std::string(stored);
}

}  // namespace mirrovane
