// Reads the input as a Content-Digest field and stops the run when a field that was read as a
// dictionary no longer is one, or does not end in the member, once a sha-256 member is added
// after it as a further field line.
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
    bool found = false;
    for (const ExpectedDigest& digest : *extended)
        if (digest.algorithm == HashAlgorithm::sha256) found = digest.digest == abc;
    if (!found) fail("the last sha-256 member is not the one kept");
    return 0;
}
