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
    // A refusal that lasts until an operator acts (expired keys, a deleted bucket) is logged
    // once a minute, not once for every upload it turns away: true for the others.
    bool repeated = false;
};

// Another request, on this server or another, took over an idempotency key while the caller
// held it (after the caller's intent outlived its lease): the caller's request is answered
// 409, and its retry finds what the other request recorded.
struct KeyTaken : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws for an answer the caller did not expect: StoreUnavailable when no answer came, the
// store answered 5xx or 429, or it refused what only an operator or time mends (credentials or
// a clock it does not accept, a bucket that is gone, access denied: repeated set when the same
// code was thrown less than a minute ago); std::runtime_error otherwise. `action` says what
// was asked ("reading users.json"); the text holds the status and the store's error code,
// never credentials.
[[noreturn]] void throw_store_failure(const S3Answer& answer, std::string_view action);

}  // namespace mirrovane
