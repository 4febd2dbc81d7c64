// Reads the input as a Content-Digest field and stops the run when a field that was read as a
// dictionary no longer is one once a sha-256 member is added after it as a further field line,
// or when the sha-256 digest then expected is not the member's while the field held no other
// sha-256 value, or is one a body could match while it did.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/text.hpp"
#include "web/content_digest.hpp"

namespace mirrovane {
namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "content digest: %s\n", what);
    std::abort();
}

// "abc"'s SHA-256 as a member, and its bytes.
constexpr std::string_view MEMBER = "sha-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=:";

}  // namespace
}  // namespace mirrovane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mirrovane;
    const std::string header(reinterpret_cast<const char*>(data), size);
    const auto digests = expected_digests(header);
    if (!digests || trim_ascii(header, " \t").empty()) return 0;
    const auto extended = expected_digests(header + ", " + std::string(MEMBER));
    if (!extended) fail("a dictionary with one more member was refused");
    const std::string abc = *base64_decode(MEMBER.substr(9, MEMBER.size() - 10));
    bool other_value = false;
    for (const ExpectedDigest& digest : *digests)
        if (digest.algorithm == HashAlgorithm::sha256) other_value = digest.digest != abc;
    std::string kept = "(none)";
    for (const ExpectedDigest& digest : *extended)
        if (digest.algorithm == HashAlgorithm::sha256) kept = digest.digest;
    if (!other_value && kept != abc) fail("the added sha-256 member is not the one expected");
    if (other_value && !kept.empty()) fail("two sha-256 values left a digest a body could match");
    return 0;
}
