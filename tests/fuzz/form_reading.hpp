#pragma once

// Reading a body through FormReader for tests: the unit tests and the fuzz target compare what
// it gives for one body fed in different chunks.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/multipart.hpp"

namespace mirrovane::testing {

// What the reader gave: the form, the bytes and calls its file sink received, the refusal.
struct Outcome {
    Form form;
    std::string file;
    int opens = 0;
    bool wrote_before_open = false;
    std::optional<FormRefusal> refusal;
};

// Feeds the chunks in order until one is refused, then finishes unless refused.
inline Outcome read_body(std::string_view content_type, const std::vector<std::string_view>& chunks) {
    Outcome out;
    FileSink sink{[&out] { ++out.opens; },
                  [&out](std::string_view bytes) {
                      out.wrote_before_open |= out.opens == 0;
                      out.file.append(bytes);
                  }};
    FormReader reader(content_type, std::move(sink));
    for (const std::string_view chunk : chunks) {
        out.refusal = reader.feed(chunk);
        if (out.refusal) break;
    }
    if (!out.refusal) out.refusal = reader.finish();
    out.form = reader.form;
    return out;
}

}  // namespace mirrovane::testing
