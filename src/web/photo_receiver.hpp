#pragma once

// Receiving a photo while its request body arrives: the form reader is fed the body, the
// "file" part goes to a temporary file, and whatever goes wrong meanwhile is kept for the
// handler to meet where it stores the photo.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/hash.hpp"
#include "store/received_file.hpp"
#include "store/store.hpp"
#include "web/multipart.hpp"
#include "web/route.hpp"

namespace mirrovane {

// The photo of one upload as received: the temporary file it was streamed into, or the
// failure that stopped it being received; neither when no photo was sent. `sha256`, when
// set, has been fed the photo's bytes as they arrived. A resumable upload's photo may be
// `staged` in the store instead, its SHA-256 computed as it arrived (`known_sha256`).
struct ReceivedPhoto {
    std::optional<ReceivedFile> file;
    std::exception_ptr failure;
    std::optional<Hasher> sha256;
    std::optional<StagedPhoto> staged;
    std::string known_sha256;
};

// The body consumer of an upload: text fields into a Form, the "file" part into a temporary
// file in the folder `receiving_folder` names when the part begins. A part that cannot be
// stored does not cut the request short: the form is read to its end, the failure is kept in
// the photo, and `answer` gets both once the body has been read. With hash_photo the photo's
// SHA-256 is computed as it arrives, so that nobody reads the file again for it.
BodyConsumer receive_upload(const Request& request, std::function<std::filesystem::path()> receiving_folder,
                            std::function<JsonAnswer(const Form&, ReceivedPhoto&)> answer, bool hash_photo = false);

}  // namespace mirrovane
