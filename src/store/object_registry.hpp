#pragma once

// users.json as one object, "PREFIX/users.json", shared by every server that uses the bucket:
// the same bytes as the file, written by compare-and-swap on its ETag.

#include <string>
#include <vector>

#include "registry/users_file.hpp"
#include "store/bucket.hpp"

namespace mirrovane {

// Records one upload's device as register_device in registry.hpp does for the file: a new
// entry at the end, new names for a known one, nothing written when nothing changes. A write
// is a PUT with If-Match on the ETag last read (If-None-Match: * when there was no object); on
// 412 the object is read again, the registrations applied again and the write retried. A known
// device writes nothing, but first checks that the copy held is current (a conditional GET,
// 304 when unchanged). Throws as throw_store_failure does for an answer it did not expect
// (StoreUnavailable when the store does not answer, refuses the keys or has no bucket, at once),
// and StoreUnavailable when other servers' writes came between each of a few reads and writes.
void register_device(const S3Bucket& bucket, const std::string& device_id, const std::string& username,
                     const std::string& device_label);

// The entries the object holds now, as load_users reads the file. Throws as above.
std::vector<UserEntry> load_users(const S3Bucket& bucket);

}  // namespace mirrovane
