#pragma once

// What a retry needs to learn about an attempt under its key that never recorded its answer
// (the server crashed, or the attempt failed after its intent was recorded): whether that
// attempt's photo reached the store.

#include <optional>
#include <string>
#include <string_view>

#include "registry/idempotency.hpp"

namespace mirrovane {

// The saved_as of the photo the intent's attempt stored: a file in the intent's day folder
// named photo_<ms><extension>, ms no older than the intent, whose SHA-256 is the intent's.
// The oldest such name when several match; nothing when none does or the folder is missing.
// Throws std::filesystem::filesystem_error when the folder or a candidate cannot be read.
std::optional<std::string> find_photo_of(const Intent& intent, std::string_view extension);

}  // namespace mirrovane
