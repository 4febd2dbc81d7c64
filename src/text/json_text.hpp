#pragma once

// The two ways the server writes JSON, so that every answer, log line and file agrees.

#include <string>

#include <nlohmann/json.hpp>

namespace mirrovane {

// One line of JSON for answers and log lines. Text that is not valid UTF-8 is written with
// U+FFFD in place of the bad bytes rather than failing the answer or the record.
template <class Json>
std::string json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// JSON as files are written: two spaces of indent per level, and only printable ASCII, with
// every other character escaped. Lines end in "\n"; the caller sets the platform's line end.
template <class Json>
std::string json_file_text(const Json& value) {
    return value.dump(2, ' ', true, Json::error_handler_t::replace);
}

}  // namespace mirrovane
