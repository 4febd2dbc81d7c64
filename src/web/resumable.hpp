#pragma once

// Uploads that arrive in several requests, so that a photo cut off on a weak link goes on where
// it stopped: the tus 1.0 protocol at /files/ (creation, creation-with-upload, termination,
// expiration, checksum), and the IETF draft "Resumable Uploads for HTTP" on POST /upload (interop
// versions 3, 5 and 6). The upload resources of both live at /files/<id>. A completed upload goes
// through the same checks and the same store as one sent whole to POST /upload.

#include <cstdint>
#include <string>
#include <vector>

#include "store/partial_uploads.hpp"
#include "store/store.hpp"
#include "web/route.hpp"

namespace mirrovane {

struct ResumableUploads {
    PartialUploads& partial;
    Store& store;
    std::uint64_t max_bytes;  // the largest upload taken
};

// Whether a POST /upload asks to be resumable (it names a draft interop version, or says
// whether it is complete).
bool asks_resumable(const Request& request);

// POST /upload made resumable: the upload is created with the request's bytes.
BodyConsumer draft_upload_body(const Request& request, ResumableUploads& uploads);

// The routes of /files/ and /files/<id>, each needing bearer_token when it is set.
std::vector<Route> resumable_routes(ResumableUploads& uploads, const std::string& bearer_token);

}  // namespace mirrovane
