#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirrovane {

// What a request body held once it has been read: text fields in the order they came
// (repeats included), the form names of all file parts, and the client-side name of the
// first file part named "file" (its bytes went to the FileSink as they arrived).
struct Form {
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::string> file_part_names;
    std::optional<std::string> file_name;
};

// The first value of a text field, or nullptr when the field is absent.
const std::string* first_field(const Form& form, std::string_view name);

// Where the bytes of the "file" part go. `open` is called once, when the first file part named
// "file" with a non-empty client-side name begins; `write` then receives its bytes in order.
struct FileSink {
    std::function<void()> open;
    std::function<void(std::string_view)> write;
};

// A body the reader will not take: 400 for a malformed body or boundary, 413 for a form over
// the limits below.
struct FormRefusal {
    unsigned status;
    std::string error;
};

// The limits count what the form keeps, after UTF-8 repair: field names and values, the names
// of file parts and the file name. MAX_FIELD_BYTES bounds each of them; MAX_FORM_BYTES bounds
// their sum plus, for multipart, every part's headers as received.
inline constexpr std::size_t MAX_FIELD_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_FORM_BYTES = 1024 * 1024;
// The headers of one multipart part, as received, line ends included.
inline constexpr std::size_t MAX_PART_HEADER_BYTES = 16 * 1024;
// Multipart parts, or non-empty urlencoded pairs, in one body.
inline constexpr std::size_t MAX_PARTS = 256;
// RFC 2046 allows boundaries of 1 to 70 characters.
inline constexpr std::size_t MAX_BOUNDARY_BYTES = 70;

// Reads a request body fed one chunk at a time, whatever its media type: multipart/form-data
// (streamed; the file part goes to the sink), application/x-www-form-urlencoded (fields only),
// anything else (no fields). A multipart Content-Type without a usable boundary is refused
// from the start, so the first feed({}) returns the refusal. After a refusal the reader takes
// no more input. Time is linear in the body and memory stays bounded whatever its bytes.
struct FormReader {
    // content_type: the request's Content-Type header value, possibly empty.
    FormReader(std::string_view content_type, FileSink sink);
    ~FormReader();
    FormReader(FormReader&&) noexcept;
    FormReader& operator=(FormReader&&) noexcept;

    // Takes the next piece of the body. Returns the refusal once the body is found unacceptable.
    std::optional<FormRefusal> feed(std::string_view chunk);

    // Called once after the last chunk; refuses a multipart body without its closing delimiter.
    std::optional<FormRefusal> finish();

    Form form;

    // Parser state; see multipart.cpp.
    struct State;
    std::unique_ptr<State> state;
};

}  // namespace mirrovane
