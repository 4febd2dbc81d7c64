/*
 * Small helpers with which tests write and read whole files, list folders, encode bytes and count
 * matches in text.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace mirrovane::testing {

namespace fs = std::filesystem;

inline std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty
    // string, so callers cannot tell it from an empty file.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every regular file under folder, by path relative to it.
inline std::vector<std::string> files_under(const fs::path& folder) {
    std::vector<std::string> found;
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) found.push_back(fs::relative(entry.path(), folder).generic_string());
    // Directory iteration has no set order, so sort the result before comparing it with a list.
    return found;
}

// Standard base64, as Content-Digest and Upload-Metadata carry bytes.
inline std::string base64(std::string_view bytes) {
    constexpr char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 3; ++i)
            group = group << 8 | (at + i < bytes.size() ? static_cast<unsigned char>(bytes[at + i]) : 0u);
        // One digit more than the bytes left in this group; the rest is padding. A lone "M" is
        // 0x4D0000 as a group, keeps 2 digits and gives "TQ==".
        const std::size_t kept = std::min<std::size_t>(bytes.size() - at, 3) + 1;
        for (std::size_t i = 0; i < 4; ++i) text += i < kept ? DIGITS[group >> (18 - 6 * i) & 63] : '=';
    }
    return text;
}

inline std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    // Advances by one character, so overlapping matches count: "aa" occurs twice in "aaa".
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace mirrovane::testing
