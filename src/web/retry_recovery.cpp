/*
 * Finds the photo an unanswered attempt left behind by checking names first and reading files
 * last. Names are parsed for their stamp, those older than the intent are dropped, and the rest
 * are hashed in stamp order until one matches. Nothing is written and no state is kept between
 * calls.
 */
#include "web/retry_recovery.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "platform/hash.hpp"
#include "platform/os.hpp"

namespace mirrovane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PHOTO_PREFIX = "photo_";
constexpr std::size_t READ_BLOCK = 1 << 20;

// The stamp of a photo name "photo_<ms><extension>", or nothing for another name.
std::optional<std::int64_t> photo_stamp(std::string_view name, std::string_view extension) {
    if (!name.starts_with(PHOTO_PREFIX) || !name.ends_with(extension)) return std::nullopt;
    const std::string_view digits = name.substr(PHOTO_PREFIX.size(), name.size() - PHOTO_PREFIX.size() - extension.size());
    std::int64_t stamp = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), stamp);
    // The number must fill the whole middle: "photo_17-1.jpg" stops at the dash and is refused, as
    // is a value too large for 64 bits.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return stamp;
}

std::string file_sha256(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw fs::filesystem_error("cannot open file", path, std::make_error_code(std::errc::io_error));
    Hasher hasher(HashAlgorithm::sha256);
    std::string block(READ_BLOCK, '\0');
    // The last read usually comes up short and fails the stream; the gcount test still gets its
    // bytes hashed.
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
        hasher.update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
    // The loop ends alike at end of file and on a read error; unchecked, a partial hash would pass
    // for a mismatch.
    if (in.bad()) throw fs::filesystem_error("cannot read file", path, std::make_error_code(std::errc::io_error));
    return to_hex(hasher.finish());
}

}  // namespace

std::optional<std::string> find_photo_of(const Intent& intent, std::string_view extension) {
    const fs::path folder = to_path(intent.day_folder);
    if (!fs::is_directory(folder)) return std::nullopt;
    // Names the attempt could have taken: its stamp was claimed after the intent was recorded.
    std::vector<std::pair<std::int64_t, std::string>> candidates;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        std::string name = to_utf8(entry.path().filename());
        const std::optional<std::int64_t> stamp = photo_stamp(name, extension);
        if (stamp && *stamp >= intent.at_ms && entry.is_regular_file()) candidates.emplace_back(*stamp, std::move(name));
    }
    // Stamps compare as numbers, so 999 comes before 1000, which sorting by name would reverse.
    std::sort(candidates.begin(), candidates.end());
    for (const auto& [stamp, name] : candidates)
        if (file_sha256(folder / to_path(name)) == intent.photo_sha256) return join_path(intent.day_folder, name);
    return std::nullopt;
}

}  // namespace mirrovane
