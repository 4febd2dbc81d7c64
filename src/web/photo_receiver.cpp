#include "web/photo_receiver.hpp"

#include <memory>
#include <system_error>
#include <utility>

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

ReceivedFile receive_file_in(const fs::path& folder) {
    for (;;) {
        ReceivedFile file;
        const fs::path candidate = folder / (".mirrovane-" + random_hex() + ".part");
        file.out = create_new_file(candidate);
        if (file.out.handle != -1) {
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
                            std::function<JsonAnswer(const Form&, ReceivedPhoto&)> answer) {
    // Shared by the consumer's three steps, and alive as long as the consumer is.
    auto receiving = std::make_shared<Receiving>();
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
