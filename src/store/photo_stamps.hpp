#pragma once

// Photo names made from the millisecond clock: photo_<ms><ext>, and the stamps claimed so that
// uploads into one folder at the same moment try different names.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mirrovane {

// "photo_<ms><extension>".
std::string photo_file_name(std::int64_t ms, std::string_view extension);

// The stamps taken per folder of one store, shared by all its uploads.
struct PhotoStamps {
    std::mutex lock;
    // Folders whose photo names have run ahead of the clock (more than one photo a
    // millisecond), with the first stamp not yet taken there. Only those: a folder whose
    // stamp the clock has passed needs no entry.
    std::unordered_map<std::string, std::int64_t> next_free;
    std::size_t sweep_at = 64;  // size at which the passed stamps are next dropped
};

// The millisecond stamp for the next photo in a folder, claimed so that no other upload of
// this process tries it: the clock's, unless earlier photos there have taken it and the stamps
// after it. No stamp is earlier than `earliest`.
std::int64_t claim_stamp(PhotoStamps& stamps, const std::string& folder, std::int64_t earliest);

}  // namespace mirrovane
