#pragma once

#include <filesystem>
#include <string_view>

#include "server/os.hpp"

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

// Appends bytes as they arrive. Throws std::filesystem::filesystem_error.
void append(ReceivedFile& file, std::string_view bytes);

// Flushes the whole file to stable storage and closes it. Throws filesystem_error.
void finish_receiving(ReceivedFile& file);

// Moves the finished file to target unless that name is taken: returns false then, and the
// file stays where it is. Once kept, the file is no longer removed. Throws filesystem_error.
bool keep_as(ReceivedFile& file, const std::filesystem::path& target);

}  // namespace mirrovane
