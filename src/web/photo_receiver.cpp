#include "web/photo_receiver.hpp"

#include <memory>
#include <utility>

namespace mirrovane {

namespace fs = std::filesystem;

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
        .answer =
            [receiving, answer = std::move(answer)] {
                // The temporary file is gone before the answer leaves: a device that hears a
                // refusal finds nothing of its upload left behind.
                struct DropFile {
                    ReceivedPhoto& photo;
                    ~DropFile() { photo.file.reset(); }
                } drop{receiving->photo};
                return answer(receiving->reader->form, receiving->photo);
            },
    };
}

}  // namespace mirrovane
