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
#include "platform/os.hpp"
#include "web/multipart.hpp"
#include "web/route.hpp"

namespace mirrovane {

// A file part being received into a temporary file whose name can never be taken for a
// photo. The temporary file is removed when this goes out of scope, unless it was kept.
struct ReceivedFile {
    std::filesystem::path path;
    OutFile out;

    ReceivedFile() = default;
    ReceivedFile(ReceivedFile&& other) noexcept;
    ReceivedFile& operator=(ReceivedFile&& other) noexcept;
    ~ReceivedFile();
};

// Creates ".mirrovane-<random>.part" in folder. Throws std::filesystem::filesystem_error.
ReceivedFile receive_file_in(const std::filesystem::path& folder);

// Appends bytes as they arrive, and has the OS start writing each further megabyte to the
// disk at once, so that the flush after the last byte has little left to do.
// Throws std::filesystem::filesystem_error.
void append(ReceivedFile& file, std::string_view bytes);

// Flushes the whole file to stable storage and closes it. Throws filesystem_error.
void finish_receiving(ReceivedFile& file);

// Moves the finished file to target in one step unless that name is taken or lies on another
// file system: the file then stays where it is. Once kept, the file is no longer removed.
// Throws filesystem_error.
MoveResult keep_as(ReceivedFile& file, const std::filesystem::path& target);

// A finished copy of a finished file, received in `folder`: what a file that cannot be moved
// to another file system is copied to first, so that no partial file ever stands under its
// final name. Throws filesystem_error.
ReceivedFile copy_into(const ReceivedFile& file, const std::filesystem::path& folder);

// Removes the temporary files that a process which died while receiving left in `folder`.
RemovedFiles remove_abandoned_received_files(const std::filesystem::path& folder);

// The photo of one upload as received: the temporary file it was streamed into, or the
// failure that stopped it being received; neither when no photo was sent. `sha256`, when
// set, has been fed the photo's bytes as they arrived.
struct ReceivedPhoto {
    std::optional<ReceivedFile> file;
    std::exception_ptr failure;
    std::optional<Hasher> sha256;
};

// The body consumer of an upload: text fields into a Form, the "file" part into a temporary
// file in the folder `receiving_folder` names when the part begins. A part that cannot be
// stored does not cut the request short: the form is read to its end, the failure is kept in
// the photo, and `answer` gets both once the body has been read. With hash_photo the photo's
// SHA-256 is computed as it arrives, so that nobody reads the file again for it.
BodyConsumer receive_upload(const Request& request, std::function<std::filesystem::path()> receiving_folder,
                            std::function<JsonAnswer(const Form&, ReceivedPhoto&)> answer, bool hash_photo = false);

}  // namespace mirrovane
