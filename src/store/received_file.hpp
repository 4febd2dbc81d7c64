#pragma once

// A photo's bytes on this machine's disk while its request body arrives, in a temporary file
// whose name can never be taken for a photo, until the store keeps it.

#include <filesystem>
#include <string_view>

#include "platform/os.hpp"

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

}  // namespace mirrovane
