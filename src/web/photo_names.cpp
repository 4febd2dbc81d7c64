#include "web/photo_names.hpp"

#include "web/text.hpp"

namespace mirrovane {
namespace {

// Linux allows 255 bytes in one name and Windows 255 UTF-16 units; UTF-8 never takes fewer
// bytes than UTF-16 takes units, so keeping to the bytes keeps to both.
constexpr std::size_t MAX_NAME_BYTES = 255;

constexpr std::string_view DEFAULT_EXTENSION = ".jpg";

// What Windows refuses in any name, plus DEL and the C1 controls U+0080 to U+009F (UTF-8
// C2 80 to C2 9F), which would garble listings and logs wherever the store is looked at.
bool has_forbidden_character(std::string_view name) {
    constexpr std::string_view WINDOWS_FORBIDDEN = "<>:\"/\\|?*";
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x20 || byte == 0x7F || WINDOWS_FORBIDDEN.find(name[i]) != std::string_view::npos) return true;
        const auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
        if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) return true;
    }
    return false;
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
