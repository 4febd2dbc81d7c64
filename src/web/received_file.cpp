/*
 * Ties a temporary file to one object's lifetime: while path is non-empty the object owns the
 * file, and destruction deletes it unless keep_as has moved it to its final name.
 */
#include "web/received_file.hpp"

#include <system_error>
#include <utility>

namespace mirrovane {

namespace fs = std::filesystem;

// A moved-from path may keep its text, so it is emptied explicitly; otherwise this object's file
// would be removed by the other's destructor.
ReceivedFile::ReceivedFile(ReceivedFile&& other) noexcept
    : path(std::exchange(other.path, {})), out(std::move(other.out)) {}

ReceivedFile& ReceivedFile::operator=(ReceivedFile&& other) noexcept {
    if (this != &other) {
        // Takes over the current file, closing and removing it when this block ends.
        ReceivedFile old(std::move(*this));
        path = std::exchange(other.path, {});
        out = std::move(other.out);
    }
    return *this;
}

ReceivedFile::~ReceivedFile() {
    out = OutFile{};  // Windows cannot remove a file that is still open.
    if (!path.empty()) {
        std::error_code ignored;  // nothing more can be done for it while unwinding
        fs::remove(path, ignored);
    }
}

ReceivedFile receive_file_in(const fs::path& folder) {
    for (;;) {
        ReceivedFile file;
        const fs::path candidate = folder / (".mirrovane-" + random_hex() + ".part");
        file.out = create_new_file(candidate);
        if (file.out.handle != -1) {
            // Set only after creation succeeds, so the destructor never deletes a rejected
            // candidate.
            file.path = candidate;
            return file;
        }
    }
}

void append(ReceivedFile& file, std::string_view bytes) { write_all(file.out, bytes, file.path); }

void finish_receiving(ReceivedFile& file) {
    flush_to_disk(file.out, file.path);
    close_file(file.out, file.path);
}

bool keep_as(ReceivedFile& file, const fs::path& target) {
    if (!move_without_replacing(file.path, target)) return false;
    file.path.clear();
    return true;
}

}  // namespace mirrovane
