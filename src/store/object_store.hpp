#pragma once

// The photo store in an S3-compatible object store that several servers share: photos,
// users.json and the records of keyed uploads as objects below the bucket's prefix. Photos
// are received into a spool folder on this machine first.

#include <cstdint>
#include <memory>

#include "server/settings.hpp"
#include "store/store.hpp"

namespace mirrovane {

// The most one PutObject takes; a multipart upload could take more, but the gateways in use
// ignore If-None-Match when they complete one, so it could replace a photo.
inline constexpr std::uint64_t MAX_OBJECT_BYTES = std::uint64_t{5} << 30;

// The object store that settings.BUCKET names, photos received in settings.SPOOL_DIR (created
// here). Throws std::runtime_error with one line when the spool folder cannot be made, or the
// store does not answer a signed HeadBucket, refuses the credentials or has no such bucket.
std::unique_ptr<Store> open_object_store(const Settings& settings);

}  // namespace mirrovane
