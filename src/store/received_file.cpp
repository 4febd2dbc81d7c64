/*
 * Receives a photo's bytes into a randomly named temporary file and either moves it to its final
 * name or removes it. A non-empty path means the object still owns a file on disk, and the
 * destructor acts on that alone. Callers create, append, finish, then keep; when a move cannot
 * cross file systems, copy_into repeats the first three steps in another folder.
 */
#include "store/received_file.hpp"

#include <fstream>
#include <memory>
#include <system_error>
#include <utility>

#include "ops/metrics.hpp"

namespace mirrovane {

namespace fs = std::filesystem;

ReceivedFile::ReceivedFile(ReceivedFile&& other) noexcept
    : path(std::exchange(other.path, {})), out(std::move(other.out)) {}

ReceivedFile& ReceivedFile::operator=(ReceivedFile&& other) noexcept {
    if (this != &other) {
        // Takes over the file held so far, which is closed and removed when this block ends.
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

namespace {

constexpr std::string_view RECEIVED_PREFIX = ".mirrovane-";
constexpr std::string_view RECEIVED_SUFFIX = ".part";
constexpr std::size_t COPY_CHUNK_BYTES = 1 << 20;

}  // namespace

ReceivedFile receive_file_in(const fs::path& folder) {
    for (;;) {
        ReceivedFile file;
        const fs::path candidate = folder / (std::string(RECEIVED_PREFIX) + random_hex() + std::string(RECEIVED_SUFFIX));
        file.out = create_new_file(candidate);
        if (file.out.handle != -1) {
            // Set only once creation succeeded, so a failed attempt never removes a file that
            // something else made.
            file.path = candidate;
            return file;
        }
    }
}

void append(ReceivedFile& file, std::string_view bytes) { write_behind(file.out, bytes, file.path); }

void finish_receiving(ReceivedFile& file) {
    const FlushTimer timing(FlushKind::photo);
    flush_to_disk(file.out, file.path);
    close_file(file.out, file.path);
}

MoveResult keep_as(ReceivedFile& file, const fs::path& target) {
    const MoveResult result = move_without_replacing(file.path, target);
    // Disarms the destructor; after any other result the temporary file is still owned and can be
    // copied.
    if (result == MoveResult::moved) file.path.clear();
    return result;
}

ReceivedFile copy_into(const ReceivedFile& file, const fs::path& folder) {
    ReceivedFile copy = receive_file_in(folder);
    std::ifstream in(file.path, std::ios::binary);
    if (!in) throw fs::filesystem_error("cannot open file", file.path, std::make_error_code(std::errc::io_error));
    const std::unique_ptr<char[]> chunk(new char[COPY_CHUNK_BYTES]);
    // A file of 2.5 MiB takes three reads, the last one short: it ends the loop, but gcount still
    // gives its half megabyte.
    while (in) {
        in.read(chunk.get(), static_cast<std::streamsize>(COPY_CHUNK_BYTES));
        append(copy, {chunk.get(), static_cast<std::size_t>(in.gcount())});
    }
    // Reaching the end sets failbit too, so only badbit tells a read error; throwing here removes
    // the partial copy.
    if (in.bad()) throw fs::filesystem_error("cannot read file", file.path, std::make_error_code(std::errc::io_error));
    finish_receiving(copy);
    return copy;
}

RemovedFiles remove_abandoned_received_files(const fs::path& folder) {
    return remove_abandoned_files(folder, RECEIVED_PREFIX, RECEIVED_SUFFIX);
}

}  // namespace mirrovane
