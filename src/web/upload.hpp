#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "registry/idempotency.hpp"
#include "server/settings.hpp"
#include "web/multipart.hpp"
#include "web/photo_receiver.hpp"
#include "web/shared_flush.hpp"
#include "web/route.hpp"

namespace mirrovane {

// What this process knows of the store's folders. One per server, shared by all uploads.
struct StoreFolders {
    std::mutex lock;
    // The deepest folder above the store that existed before the first upload of this process.
    std::optional<std::filesystem::path> existing_base;
    // Day folders whose entries, and those of the folders above them, are durable.
    std::set<std::filesystem::path> done;
    // Day folders whose photo names have run ahead of the clock (more than one photo a
    // millisecond), with the first stamp not yet taken there. Only those: a folder whose
    // stamp the clock has passed needs no entry.
    std::unordered_map<std::string, std::int64_t> next_free_stamp;
    std::size_t sweep_stamps_at = 64;  // size at which the passed stamps are next dropped
    // Folder flushes that uploads into the same folders at the same time share.
    SharedFlushes flushes;
};

// What a device asked of an upload beyond storing it: the Idempotency-Key it sent (empty when
// none) with the records it is looked up in, and whether the answer names the photo's SHA-256
// (taken from the photo's `sha256` hasher).
struct UploadRetry {
    std::string key;
    IdempotencyRecords* records = nullptr;
    bool answer_sha256 = false;
    // Called with the name of each durable step of a keyed upload once it is done: "intent
    // kept", "photo stored", "folders flushed", "answer kept". A test stops the upload there by
    // throwing, as a crash would; the program leaves it empty.
    std::function<void(std::string_view step)> _after_step;
};

// POST /upload's body consumer: receives the photo into a temporary file (in the upload root
// when it exists) while the body arrives, then runs `upload`. A body whose announced length
// would not leave "reserve_free_mib" free on the store's file system is refused 507 before it is sent, an
// invalid Idempotency-Key 400 before it is sent, a body that does not match its
// Content-Digest 400 once it is read.
BodyConsumer upload_body(const Request& request, const Settings& settings, StoreFolders& folders,
                         IdempotencyRecords& records);

// Checks the fields, records the device, stores the received photo under
// UPLOAD_ROOT/project/date_label/photo_<ms><ext> and answers where it went. Expected problems
// are answered 400; failures (registry, folders, the photo's own file, a failure kept while
// receiving it) are thrown. With an idempotency key, a request answered 200 before is
// answered the same again without storing anything (422 when the request differs, 409 while
// the first is still being handled). A keyed photo is stored only after its intent is
// recorded, and its 200 is recorded before it is returned; a retry that finds an intent
// without an answer answers with the photo that attempt stored, or stores its own if none.
JsonAnswer upload(const Form& form, ReceivedPhoto& photo, const Settings& settings, StoreFolders& folders,
                  const UploadRetry& retry = {});

// Whether an Idempotency-Key can be used: 1 to 255 visible ASCII characters.
bool is_valid_idempotency_key(std::string_view key);

// Removes the temporary files of uploads that a crashed server left in the upload root and in
// the OS's temporary folder; files another running server is writing are left alone.
RemovedFiles remove_abandoned_uploads(const Settings& settings);

// Creates a folder with its missing parents; true when anything was created. A folder that
// exists already, perhaps made a moment ago by another upload, is no error.
bool ensure_folder(const std::filesystem::path& folder);

}  // namespace mirrovane
