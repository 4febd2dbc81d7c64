#pragma once

// Content-Digest (RFC 9530): the digest a client announces for a request body, checked
// against the body's bytes as they arrive.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hash.hpp"
#include "web/route.hpp"

namespace mirrovane {

// One digest the client announced for an algorithm this server knows; `digest` is empty when
// the value was malformed (such a body can only be refused).
struct ExpectedDigest {
    HashAlgorithm algorithm;
    std::string digest;
};

// The members of a Content-Digest field for sha-256 and sha-512 ("sha-256=:<base64>:", the
// padding optional), read as a Structured Field dictionary: other algorithms are ignored, a
// key repeated with another value expects a digest nothing matches (every member must match),
// parameters are skipped. Several field lines come joined
// with ", ". Nothing when the field is no dictionary.
std::optional<std::vector<ExpectedDigest>> expected_digests(std::string_view header);

// Decodes standard base64 with padding; nothing for anything else.
std::optional<std::string> base64_decode(std::string_view text);

// Wraps a body consumer so that every body byte is hashed for each expected digest, and the
// body is refused 400 {"error": "content digest mismatch"} at its end when any digest differs,
// before the inner consumer's finish runs.
BodyConsumer checking_content_digest(BodyConsumer inner, std::string_view header);

}  // namespace mirrovane
