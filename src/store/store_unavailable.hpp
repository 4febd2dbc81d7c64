#pragma once

// How a request to the object store fails: StoreUnavailable when the store could not answer
// (the request may be retried later), std::runtime_error when it refused.

#include <stdexcept>
#include <string>
#include <string_view>

#include "store/s3_client.hpp"

namespace mirrovane {

// The store did not answer, or answered that it cannot now: the request may be retried later
// (503 with Retry-After) and nothing was stored.
struct StoreUnavailable : std::runtime_error {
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
