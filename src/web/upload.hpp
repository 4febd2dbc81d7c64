#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "store/store.hpp"
#include "web/multipart.hpp"
#include "web/photo_receiver.hpp"
#include "web/route.hpp"

namespace mirrovane {

// What a device asked of an upload beyond storing it: the Idempotency-Key it sent (empty when
// none), and whether the answer names the photo's SHA-256 (taken from the photo's `sha256`
// hasher).
struct UploadRetry {
    std::string key;
    bool answer_sha256 = false;
    // Called with the name of each durable step of a keyed upload once it is done: "intent
    // kept", "photo stored", "folders flushed", "answer kept". A test stops the upload there by
    // throwing, as a crash would; the program leaves it empty.
    std::function<void(std::string_view step)> _after_step;
};

// POST /upload's body consumer: receives the photo into a temporary file where the store
// receives photos while the body arrives, then runs `upload`. A body whose announced length
// would not leave "reserve_free_mib" free there is refused 507 before it is sent, one larger
// than the store takes 413, an invalid Idempotency-Key 400 before it is sent, a body that does
// not match its Content-Digest 400 once it is read.
BodyConsumer upload_body(const Request& request, Store& store);

// Checks the fields, records the device, stores the received photo under
// project/date_label/photo_<ms><ext> in the store and answers where it went. Expected problems
// are answered 400 (413 for a photo larger than the store takes); failures (registry, store,
// the photo's own file, a failure kept while receiving it) are thrown. With an idempotency
// key, a request answered 200 before is answered the same again without storing anything (422
// when the request differs, 409 while the first is still being handled). A keyed photo is
// stored only after its intent is recorded, and its 200 is recorded before it is returned; a
// retry that finds an intent without an answer answers with the photo that attempt stored, or
// stores its own if none.
JsonAnswer upload(const Form& form, ReceivedPhoto& photo, Store& store, const UploadRetry& retry = {});

// The refusal of a form whose fields upload would refuse (project or device_id missing or too
// long, a name no folder can take or that the store keeps), logged as upload logs it.
std::optional<JsonAnswer> refuse_fields(const Form& form);

// The refusal of a photo's file name that upload would refuse (none, or no usable extension).
std::optional<JsonAnswer> refuse_file_name(const std::optional<std::string>& file_name);

// Whether an Idempotency-Key can be used: 1 to 255 visible ASCII characters.
bool is_valid_idempotency_key(std::string_view key);

}  // namespace mirrovane
