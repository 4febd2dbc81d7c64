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

// Reads a Structured Field dictionary (RFC 8941, section 4.2.2) far enough to find the
// byte sequences of its members: every member is parsed, whatever its type, so that nothing
// inside a string, a token or an inner list can pass for a member.
class DictionaryReader {
public:
    explicit DictionaryReader(std::string_view text) : text_(text) {}

    // Each member's key and, when its value is a byte sequence, the decoded bytes (nothing
    // for any other value, or for bytes that are no base64); nothing when the text is no
    // dictionary.
    std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> members() {
        std::vector<std::pair<std::string, std::optional<std::string>>> found;
        skip(" ");
        while (!text_.empty()) {
            std::optional<std::string> key = read_key();
            if (!key) return std::nullopt;
            std::optional<std::string> bytes;
            if (take('=')) {
                if (take('(')) {
                    if (!inner_list_rest()) return std::nullopt;
                } else if (!bare_item(&bytes)) {
                    return std::nullopt;
                }
            }
            if (!parameters()) return std::nullopt;
            found.emplace_back(std::move(*key), std::move(bytes));
            skip(OWS);
            if (text_.empty()) break;
            if (!take(',')) return std::nullopt;
            skip(OWS);
            if (text_.empty()) return std::nullopt;  // a trailing comma
        }
        return found;
    }

private:
    bool take(char c) {
        if (text_.empty() || text_.front() != c) return false;
        text_.remove_prefix(1);
        return true;
    }
    void skip(std::string_view characters) {
        while (!text_.empty() && characters.find(text_.front()) != std::string_view::npos) text_.remove_prefix(1);
    }
    // The longest start made of these characters, taken.
    std::string_view span(const auto& allowed) {
        std::size_t n = 0;
        while (n < text_.size() && allowed(text_[n])) ++n;
        const std::string_view taken = text_.substr(0, n);
        text_.remove_prefix(n);
        return taken;
    }
    static bool lower(char c) { return c >= 'a' && c <= 'z'; }
    static bool digit(char c) { return c >= '0' && c <= '9'; }
    static bool alpha(char c) { return lower(c) || (c >= 'A' && c <= 'Z'); }

    std::optional<std::string> read_key() {
        if (text_.empty() || !(lower(text_.front()) || text_.front() == '*')) return std::nullopt;
        return std::string(span([](char c) {
            return lower(c) || digit(c) || c == '_' || c == '-' || c == '.' || c == '*';
        }));
    }

    // One bare item; `bytes` gets the decoded value of a byte sequence, when it is one.
    bool bare_item(std::optional<std::string>* bytes = nullptr) {
        if (text_.empty()) return false;
        const char c = text_.front();
        if (c == '-' || digit(c)) return number();
        if (c == '"') return string();
        if (c == ':') return byte_sequence(bytes);
        if (c == '?') {
            text_.remove_prefix(1);
            return take('0') || take('1');
        }
        if (alpha(c) || c == '*') {
            span([](char t) { return alpha(t) || digit(t) || std::string_view("!#$%&'*+-.^_`|~:/").find(t) != std::string_view::npos; });
            return true;
        }
        return false;
    }
    bool number() {
        take('-');
        const std::size_t whole = span(digit).size();
        if (whole == 0 || whole > 15) return false;
        if (!take('.')) return true;
        const std::size_t fraction = span(digit).size();
        return whole <= 12 && fraction >= 1 && fraction <= 3;
    }
    bool string() {
        text_.remove_prefix(1);
        while (!text_.empty()) {
            const char c = text_.front();
            text_.remove_prefix(1);
            if (c == '"') return true;
            if (c == '\\' && !(take('"') || take('\\'))) return false;
            if (c < 0x20 || c > 0x7E) return false;
        }
        return false;  // no closing quote
    }
    bool byte_sequence(std::optional<std::string>* bytes) {
        text_.remove_prefix(1);
        std::string base64(span([](char c) { return alpha(c) || digit(c) || c == '+' || c == '/' || c == '='; }));
        if (!take(':')) return false;
        // Padding may be left out (RFC 8941, section 4.2.7).
        if (base64.size() % 4 != 0 && base64.find('=') == std::string::npos)
            base64.append(4 - base64.size() % 4, '=');
        if (bytes) *bytes = base64_decode(base64);
        return true;
    }
    bool inner_list_rest() {
        for (;;) {
            skip(" ");
            if (take(')')) return true;
            if (!bare_item() || !parameters()) return false;
            if (text_.empty() || (text_.front() != ' ' && text_.front() != ')')) return false;
        }
    }
    bool parameters() {
        while (take(';')) {
            skip(" ");
            if (!read_key()) return false;
            if (take('=') && !bare_item()) return false;
        }
        return true;
    }

    std::string_view text_;
};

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

std::optional<std::vector<ExpectedDigest>> expected_digests(std::string_view header) {
    auto members = DictionaryReader(trim_ascii(header, OWS)).members();
    if (!members) return std::nullopt;
    std::map<HashAlgorithm, std::string> by_algorithm;
    for (auto& [key, bytes] : *members) {
        std::optional<HashAlgorithm> algorithm;
        if (key == "sha-256") algorithm = HashAlgorithm::sha256;
        if (key == "sha-512") algorithm = HashAlgorithm::sha512;
        if (!algorithm) continue;  // RFC 9530: algorithms the recipient does not know are ignored
        if (!bytes || bytes->size() != digest_size(*algorithm)) bytes = std::string();
        // Every member must match the body, so two different values of one algorithm can
        // never both hold: the empty digest matches nothing.
        const auto [at, first] = by_algorithm.try_emplace(*algorithm, *bytes);
        if (!first && at->second != *bytes) at->second.clear();
    }
    std::vector<ExpectedDigest> expected;
    for (auto& [algorithm, digest] : by_algorithm) expected.push_back({algorithm, std::move(digest)});
    return expected;
}

BodyConsumer checking_content_digest(BodyConsumer inner, std::string_view header) {
    std::optional<std::vector<ExpectedDigest>> expected = expected_digests(header);
    // A field that cannot be read cannot vouch for the body: it is refused like a wrong digest.
    if (!expected) expected.emplace(1, ExpectedDigest{HashAlgorithm::sha256, std::string()});
    auto checks = std::make_shared<std::vector<Check>>();
    for (ExpectedDigest& digest : *expected) {
        const HashAlgorithm algorithm = digest.algorithm;
        checks->push_back({std::move(digest), Hasher(algorithm)});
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
