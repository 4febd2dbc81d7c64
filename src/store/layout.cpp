#include "store/layout.hpp"

#include <array>

#include "store/photo_stamps.hpp"

namespace mirrovane {

namespace {

// Lower case, as the reserved names are written.
constexpr std::array<std::string_view, 3> RESERVED_BEGINNINGS = {".idempotency", ".uploads", "users.json"};

// The name with the letters Windows takes for the reserved names' letters folded to them: ASCII
// in either case, and the dotless i and long s, which upper-case to I and S.
std::string folded(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t at = 0; at < name.size(); ++at) {
        const char c = name[at];
        const std::string_view rest = name.substr(at);
        if (rest.starts_with("\xC4\xB1") || rest.starts_with("\xC5\xBF")) {
            out += rest[0] == '\xC4' ? 'i' : 's';
            ++at;
        } else {
            out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    return out;
}

}  // namespace

std::string day_folder_name(std::string_view project, std::string_view day_folder) {
    return std::string(project) + '/' + std::string(day_folder);
}

std::string photo_name(std::string_view day_folder_name, std::int64_t ms, std::string_view extension) {
    return std::string(day_folder_name) + '/' + photo_file_name(ms, extension);
}

std::string unreadable_users_name(std::int64_t ms) {
    return std::string(USERS_NAME) + ".unreadable-" + std::to_string(ms);
}

std::string retry_record_name(std::string_view sha256_hex) {
    return std::string(RETRY_RECORDS_FOLDER) + std::string(sha256_hex);
}

std::string partial_upload_name(std::string_view id) { return std::string(PARTIAL_UPLOADS_FOLDER) + std::string(id); }

std::string partial_upload_state_name(std::string_view id) { return partial_upload_name(id) + ".json"; }

std::string partial_upload_part_name(std::string_view id, std::string_view random) {
    return partial_upload_name(id) + ".part-" + std::string(random);
}

std::string answered_upload_name(std::string_view id) {
    return std::string(ANSWERED_UPLOADS_FOLDER) + std::string(id) + ".json";
}

bool is_reserved_name(std::string_view project) {
    const std::string name = folded(project);
    for (const std::string_view reserved : RESERVED_BEGINNINGS)
        if (name.starts_with(reserved)) return true;
    return false;
}

}  // namespace mirrovane
