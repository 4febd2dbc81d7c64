#include "web/photo_receiver.hpp"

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
    if (result == MoveResult::moved) file.path.clear();
    return result;
}

ReceivedFile copy_into(const ReceivedFile& file, const fs::path& folder) {
    ReceivedFile copy = receive_file_in(folder);
    std::ifstream in(file.path, std::ios::binary);
    if (!in) throw fs::filesystem_error("cannot open file", file.path, std::make_error_code(std::errc::io_error));
    const std::unique_ptr<char[]> chunk(new char[COPY_CHUNK_BYTES]);
    while (in) {
        in.read(chunk.get(), static_cast<std::streamsize>(COPY_CHUNK_BYTES));
        append(copy, {chunk.get(), static_cast<std::size_t>(in.gcount())});
    }
    if (in.bad()) throw fs::filesystem_error("cannot read file", file.path, std::make_error_code(std::errc::io_error));
    finish_receiving(copy);
    return copy;
}

RemovedFiles remove_abandoned_received_files(const fs::path& folder) {
    return remove_abandoned_files(folder, RECEIVED_PREFIX, RECEIVED_SUFFIX);
}

namespace {

// Everything one upload holds while its body arrives.
struct Receiving {
    ReceivedPhoto photo;
    std::optional<FormReader> reader;  // made once the photo it writes to has its place
};

void receive_into(ReceivedPhoto& photo, const std::function<fs::path()>& receiving_folder) {
    try {
        photo.file = receive_file_in(receiving_folder());
    } catch (...) {
        photo.failure = std::current_exception();
    }
}

void append_to(ReceivedPhoto& photo, std::string_view bytes) {
    if (photo.failure) return;
    try {
        if (photo.sha256) photo.sha256->update(bytes);
        append(*photo.file, bytes);
    } catch (...) {
        photo.failure = std::current_exception();
        photo.file.reset();
    }
}

std::optional<JsonAnswer> answer_for(const std::optional<FormRefusal>& refusal) {
    if (!refusal) return std::nullopt;
    return JsonAnswer{refusal->status, {{"error", refusal->error}}};
}

}  // namespace

BodyConsumer receive_upload(const Request& request, std::function<fs::path()> receiving_folder,
                            std::function<JsonAnswer(const Form&, ReceivedPhoto&)> answer, bool hash_photo) {
    // Shared by the consumer's three steps, and alive as long as the consumer is.
    auto receiving = std::make_shared<Receiving>();
    if (hash_photo) receiving->photo.sha256.emplace(HashAlgorithm::sha256);
    ReceivedPhoto& photo = receiving->photo;
    receiving->reader.emplace(request.content_type,
                              FileSink{[&photo, receiving_folder = std::move(receiving_folder)] {
                                           receive_into(photo, receiving_folder);
                                       },
                                       [&photo](std::string_view bytes) { append_to(photo, bytes); }});
    return BodyConsumer{
        .take = [receiving](std::string_view chunk) { return answer_for(receiving->reader->feed(chunk)); },
        .finish = [receiving] { return answer_for(receiving->reader->finish()); },
        .answer = [receiving, answer = std::move(answer)] { return answer(receiving->reader->form, receiving->photo); },
    };
}

}  // namespace mirrovane
