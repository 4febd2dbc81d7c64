#pragma once

// How a request to the object store fails: StoreUnavailable when the store could not answer
// (the request may be retried later), std::runtime_error when it refused.

#include <stdexcept>
#include <string>
#include <string_view>

#include "store/s3_client.hpp"

namespace mirrovane {

// The store did not answer, or answered that it cannot now: the request may be retried later
// (503 with Retry-After). A write whose answer was lost may have been stored all the same:
// a keyed retry finds it through its intent.
struct StoreUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Another request, on this server or another, took over an idempotency key while the caller
// held it (after the caller's intent outlived its lease): the caller's request is answered
// 409, and its retry finds what the other request recorded.
struct KeyTaken : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws for an answer the caller did not expect: StoreUnavailable when no answer came or the
// store answered 5xx, std::runtime_error otherwise. `action` says what was asked ("reading
// users.json"); the text holds the status and the store's error code, never credentials.
[[noreturn]] inline void throw_store_failure(const S3Answer& answer, std::string_view action) {
    std::string text = "object store " + std::string(action) + ": ";
    text += answer.status == 0 ? answer.error_code + " (" + answer.message + ")"
                               : "HTTP " + std::to_string(answer.status) + " " + answer.error_code;
    // A body too large for the limit is this side's refusal, not the store's absence.
    if ((answer.status == 0 && answer.error_code != "TooLarge") || answer.status >= 500) throw StoreUnavailable(text);
    throw std::runtime_error(text);
}

}  // namespace mirrovane
