// Reads one body whole and again in pieces, and stops the run when the two readings differ
// or when the form breaks its limits. Input: one byte choosing the Content-Type, one byte
// seeding the piece sizes, for a boundary taken from the input its length and bytes, then the
// body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "form_reading.hpp"
#include "web/multipart.hpp"
#include "text/text.hpp"

namespace mirrovane {
namespace {

using testing::Outcome;
using testing::read_body;

// Aborting is what makes the fuzzer keep the input as a crash; the line on stderr tells which
// check it broke.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "form reader: %s\n", what);
    std::abort();
}

// Two absent refusals are equal. Once both sides agree on having a value, testing `a` alone is
// enough before `b` is dereferenced.
bool same(const std::optional<FormRefusal>& a, const std::optional<FormRefusal>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->status == b->status && a->error == b->error);
}

// Called for the whole reading alone: the form, file bytes and open count of the reading in pieces
// must equal it, so those limits then hold for both.
void check_limits(const Outcome& r) {
    if (r.opens > 1 || r.wrote_before_open) fail("sink misused");
    if (r.form.fields.size() > MAX_PARTS || r.form.file_part_names.size() > MAX_PARTS) {
        fail("too many parts kept");
    }
    std::size_t total = 0;
    const auto kept = [&total](const std::string& text) {
        if (text.size() > MAX_FIELD_BYTES) fail("text over the field limit");
        if (valid_utf8(text) != text) fail("text not valid UTF-8");
        total += text.size();
    };
    for (const auto& [name, value] : r.form.fields) {
        kept(name);
        kept(value);
    }
    for (const std::string& name : r.form.file_part_names) kept(name);
    if (r.form.file_name) kept(*r.form.file_name);
    // Names count as well as values, so many parts that each respect MAX_FIELD_BYTES can still
    // break this limit together.
    if (total > MAX_FORM_BYTES) fail("form over the form limit");
}

// A quoted-string, so that any bytes can be a boundary.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Without the backslash a quote in the text would end the quoted-string early: a"b is
        // written as "a\"b".
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// Depends on nothing but `state`, so a saved input is split into the same pieces when it is
// replayed. Unsigned overflow wraps.
std::uint64_t next_random(std::uint64_t& state) {
    state += 0x9E3779B97F4A7C15u;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

}  // namespace
}  // namespace mirrovane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mirrovane;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.size() < 2) return 0;
    const auto choice = static_cast<unsigned char>(input[0]);
    const auto seed = static_cast<unsigned char>(input[1]);
    input.remove_prefix(2);

    std::string type;
    switch (choice % 8) {
    case 0: type = "multipart/form-data; boundary=b"; break;
    case 1: type = "multipart/form-data; boundary=XyZ-42"; break;
    case 2: type = "Multipart/Form-Data; charset=utf-8; BOUNDARY=\"b;c\""; break;
    case 3: type = "multipart/form-data; boundary=" + std::string(MAX_BOUNDARY_BYTES, 'b'); break;
    case 4: {
        if (input.empty()) return 0;
        // The length byte is capped by what follows it: 200 with 10 bytes after it gives a 10-byte
        // boundary and an empty body. The check above keeps size() - 1 from wrapping.
        const std::size_t length =
            std::min<std::size_t>(static_cast<unsigned char>(input[0]), input.size() - 1);
        type = "multipart/form-data; boundary=" + quoted(input.substr(1, length));
        input.remove_prefix(1 + length);
        break;
    }
    case 5: type = "application/x-www-form-urlencoded"; break;
    case 6: type = "multipart/form-data"; break;
    default: type = "text/plain"; break;
    }

    // Piece sizes up to 2^(seed % 12) bytes, empty pieces included.
    std::vector<std::string_view> chunks;
    std::uint64_t state = seed;
    // A seed of 27 gives 27 % 12 = 3, so pieces of 0 to 8 bytes. An empty piece leaves `pos` where
    // it is, but the state moves on, so a later draw advances.
    const std::uint64_t largest = std::uint64_t{1} << (seed % 12);
    for (std::size_t pos = 0; pos < input.size();) {
        const std::size_t length =
            std::min<std::size_t>(next_random(state) % (largest + 1), input.size() - pos);
        chunks.push_back(input.substr(pos, length));
        pos += length;
    }

    // With an empty body this reading feeds one empty chunk, while the one in pieces feeds none
    // and goes straight to finish.
    const Outcome whole = read_body(type, {input});
    const Outcome pieces = read_body(type, chunks);
    check_limits(whole);
    if (!same(whole.refusal, pieces.refusal)) fail("refusal differs");
    // Compared even when both readings were refused, so what the form holds at a refusal must not
    // depend on the split either.
    if (whole.form.fields != pieces.form.fields) fail("fields differ");
    if (whole.form.file_part_names != pieces.form.file_part_names) fail("file parts differ");
    if (whole.form.file_name != pieces.form.file_name) fail("file name differs");
    if (whole.file != pieces.file || whole.opens != pieces.opens) fail("file bytes differ");
    return 0;
}
