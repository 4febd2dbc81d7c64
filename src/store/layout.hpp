#pragma once

// Every name the server writes below a store's root (an object store's "PREFIX/", an upload
// folder), and the top-level names it keeps for itself:
//
//   <project>/<YYYY-MM-DD>_<label>/photo_<ms><ext>   the photos
//   users.json                                        the device registry
//   users.json.unreadable-<ms>                        a registry that could not be read, kept aside
//   .idempotency/<sha256 hex>                         the records of keyed uploads
//   .uploads/<id>.json                                a partial upload's state
//   .uploads/<id>                                     its bytes, in a folder
//   .uploads/<id>.part-<random>                       in a bucket, a part of its bytes
//   .uploads-answered/<id>.json                       in a bucket, a completed upload's answer
//
// Only a project stands at the top level: a day folder begins with its date and a device id
// names nothing, so no label or device can reach a reserved name. Lifecycle rules and an
// operator's tools find the server's own objects by these prefixes, which is why no project
// may begin with one of them (is_reserved_name).

#include <cstdint>
#include <string>
#include <string_view>

namespace mirrovane {

inline constexpr std::string_view USERS_NAME = "users.json";
inline constexpr std::string_view RETRY_RECORDS_FOLDER = ".idempotency/";
inline constexpr std::string_view PARTIAL_UPLOADS_FOLDER = ".uploads/";
inline constexpr std::string_view ANSWERED_UPLOADS_FOLDER = ".uploads-answered/";

// "<project>/<day_folder>": where one label's photos of one day go.
std::string day_folder_name(std::string_view project, std::string_view day_folder);

// "<day_folder_name>/photo_<ms><extension>".
std::string photo_name(std::string_view day_folder_name, std::int64_t ms, std::string_view extension);

// "users.json.unreadable-<ms>".
std::string unreadable_users_name(std::int64_t ms);

// ".idempotency/<hex>", the record of one (device, key) pair named by its hash.
std::string retry_record_name(std::string_view sha256_hex);

// ".uploads/<id>", the bytes so far of one partial upload.
std::string partial_upload_name(std::string_view id);

// ".uploads/<id>.json", its state.
std::string partial_upload_state_name(std::string_view id);

// ".uploads/<id>.part-<random>", one part of its bytes in a bucket.
std::string partial_upload_part_name(std::string_view id, std::string_view random);

// ".uploads-answered/<id>.json", a bucket's record of a completed upload's answer.
std::string answered_upload_name(std::string_view id);

// Whether a project would land in a name the server keeps for itself: one that begins with
// ".idempotency", ".uploads" or "users.json", compared as Windows compares names, without
// case. A lifecycle rule on "PREFIX/users.json" matches "users.json-2024" too, so a
// beginning is enough.
bool is_reserved_name(std::string_view project);

}  // namespace mirrovane
