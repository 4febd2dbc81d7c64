// Formats one message as a log record and stops the run when the record is over the limit,
// or differs from the message other than in line ends and a cut at a character boundary.
// Input: one byte telling how often the rest repeats (so that messages pass the limit), then
// the message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logsetup/logsetup.hpp"
#include "text/text.hpp"

namespace mirrovane {
namespace {

// "YYYY-MM-DD HH:MM:SS | INFO | f | "
constexpr std::size_t PREFIX_BYTES = 33;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "log record: %s\n", what);
    std::abort();
}

std::string format(spdlog::formatter& formatter, std::string_view message) {
    const spdlog::details::log_msg msg("f", spdlog::level::info, message);
    spdlog::memory_buf_t record;
    formatter.format(msg, record);
    return std::string(record.data(), record.size());
}

// The text as a record holds it: each line without one CR before its LF, then `eol`.
std::string converted(std::string_view text, std::string_view eol) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
        std::string_view line = text.substr(start, nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.append(line).append(eol);
    }
    return out.append(text.substr(start));
}

}  // namespace
}  // namespace mirrovane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mirrovane;
    if (size < 1) return 0;
    const std::size_t repeats = 1 + data[0] % 64;
    const std::string_view piece(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string message;
    for (std::size_t i = 0; i < repeats; ++i) message += piece;

    const auto formatter = make_record_formatter();
    const std::string eol = format(*formatter, "").substr(PREFIX_BYTES);
    const std::string record = format(*formatter, message);
    if (record.size() > LOG_MAX_RECORD_BYTES) fail("record over the limit");
    if (!record.ends_with(eol)) fail("record without its line end");
    const std::string_view written =
        std::string_view(record).substr(PREFIX_BYTES, record.size() - PREFIX_BYTES - eol.size());
    const std::string expected = converted(message, eol);
    if (PREFIX_BYTES + expected.size() + eol.size() <= LOG_MAX_RECORD_BYTES) {
        if (written != expected) fail("whole message changed");
        return 0;
    }

    const std::size_t note = written.rfind(" ... [");
    std::size_t left_out = 0;
    char end = 0;
    if (note == std::string_view::npos ||
        std::sscanf(std::string(written.substr(note)).c_str(), " ... [%zu bytes left out%c", &left_out,
                    &end) != 2 ||
        end != ']' || !written.ends_with(" bytes left out]")) {
        fail("no note on a cut message");
    }
    if (left_out == 0 || left_out > message.size()) fail("count left out impossible");
    const std::string_view kept = std::string_view(message).substr(0, message.size() - left_out);
    if (written.substr(0, note) != converted(kept, eol)) fail("kept part changed");
    // The cut may move back by up to three bytes to a character's start, and the note's count
    // may be shorter than the room kept for it.
    if (record.size() + 3 + 20 + eol.size() < LOG_MAX_RECORD_BYTES) fail("cut too short");
    const bool continuation = (static_cast<unsigned char>(message[kept.size()]) & 0xC0) == 0x80;
    if (continuation && valid_utf8(message) == message) fail("cut inside a character");
    return 0;
}
