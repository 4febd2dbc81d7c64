#include "web/content_digest.hpp"

#include <map>
#include <memory>
#include <utility>

#include "text/text.hpp"

namespace mirrovane {

namespace {

constexpr std::string_view OWS = " \t";

// The sextet of a base64 digit, or -1.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// A dictionary value ":<base64>:" (a structured-field byte sequence), parameters dropped.
std::optional<std::string> byte_sequence(std::string_view value) {
    value = trim_ascii(value.substr(0, value.find(';')), OWS);
    if (value.size() < 2 || value.front() != ':' || value.back() != ':') return std::nullopt;
    return base64_decode(value.substr(1, value.size() - 2));
}

struct Check {
    ExpectedDigest expected;
    Hasher hasher;
};

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        int padding = 0;
        unsigned value = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const char c = text[at + i];
            // Padding only at the end of the last group, at most two characters.
            if (c == '=' && last && i >= 2 && (i == 3 || text[at + 3] == '=')) {
                ++padding;
                value <<= 6;
                continue;
            }
            const int digit = sextet(c);
            if (digit < 0 || padding > 0) return std::nullopt;
            value = (value << 6) | static_cast<unsigned>(digit);
        }
        // Bits left over by the padding must be zero: one text per byte sequence.
        if (value & (padding == 2 ? 0xFFFFu : padding == 1 ? 0xFFu : 0u)) return std::nullopt;
        bytes += static_cast<char>((value >> 16) & 0xFF);
        if (padding < 2) bytes += static_cast<char>((value >> 8) & 0xFF);
        if (padding < 1) bytes += static_cast<char>(value & 0xFF);
    }
    return bytes;
}

std::vector<ExpectedDigest> expected_digests(std::string_view header) {
    std::map<HashAlgorithm, std::string> by_algorithm;
    while (!header.empty()) {
        const std::size_t comma = header.find(',');
        const std::string_view member = trim_ascii(header.substr(0, comma), OWS);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        const std::size_t equals = member.find('=');
        const std::string key = ascii_lower(trim_ascii(member.substr(0, std::min(equals, member.find(';'))), OWS));
        std::optional<HashAlgorithm> algorithm;
        if (key == "sha-256") algorithm = HashAlgorithm::sha256;
        if (key == "sha-512") algorithm = HashAlgorithm::sha512;
        if (!algorithm) continue;  // RFC 9530: algorithms the recipient does not know are ignored
        std::optional<std::string> digest;
        if (equals != std::string_view::npos) digest = byte_sequence(member.substr(equals + 1));
        if (!digest || digest->size() != digest_size(*algorithm)) digest = std::string();
        by_algorithm[*algorithm] = std::move(*digest);
    }
    std::vector<ExpectedDigest> expected;
    for (auto& [algorithm, digest] : by_algorithm) expected.push_back({algorithm, std::move(digest)});
    return expected;
}

BodyConsumer checking_content_digest(BodyConsumer inner, std::string_view header) {
    auto checks = std::make_shared<std::vector<Check>>();
    for (ExpectedDigest& expected : expected_digests(header)) {
        const HashAlgorithm algorithm = expected.algorithm;
        checks->push_back({std::move(expected), Hasher(algorithm)});
    }
    if (checks->empty()) return inner;
    inner.take = [checks, take = std::move(inner.take)](std::string_view chunk) {
        for (Check& check : *checks) check.hasher.update(chunk);
        return take(chunk);
    };
    // Checked before the form's own end: a body that is not what the client sent is refused as
    // such, whatever the form reader would say about it.
    inner.finish = [checks, finish = std::move(inner.finish)]() -> std::optional<JsonAnswer> {
        for (Check& check : *checks)
            if (check.hasher.finish() != check.expected.digest)
                return JsonAnswer{400, {{"error", "content digest mismatch"}}};
        return finish();
    };
    return inner;
}

}  // namespace mirrovane
