/*
 * Cleans outside text: it repairs UTF-8, trims, decodes percent escapes, makes control bytes
 * visible and lower-cases. The UTF-8 work rests on scan_sequence, which measures one sequence at a
 * time: valid_utf8 copies or replaces what it measures, and trim asks through space_at whether the
 * sequence at either end is white space. The remaining functions go byte by byte and need no
 * decoding. Nothing here keeps state between calls, and malformed input gives a result rather than
 * an error.
 */
#include "text/text.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace mirrovane {
namespace {

// Plain char may be signed, which would make bytes from 0x80 up negative and break the range
// checks below. The index is not checked.
unsigned char byte_at(std::string_view text, std::size_t i) {
    return static_cast<unsigned char>(text[i]);
}

// How many bytes at the start of `text` form one valid UTF-8 sequence (`valid`), or else how
// many bytes make up the longest start of a sequence that could have been valid; replacing
// exactly those with one U+FFFD is the usual practice (Unicode "maximal subpart") and keeps a
// following good character intact.
struct Sequence {
    std::size_t length;
    bool valid;
};

// `text` must not be empty. The length is at least 1 even on failure, so a caller that skips by it
// moves forward.
Sequence scan_sequence(std::string_view text) {
    const unsigned char lead = byte_at(text, 0);
    std::size_t continuation = 0;
    // The first continuation byte carries the range checks that rule out overlong forms,
    // surrogates and code points past U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) return {1, true};
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2;
        if (lead == 0xE0) low = 0xA0;
        // ED A0 80 would be the surrogate U+D800: A0 exceeds 9F, so the result is {1, false}.
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, false};
    }
    for (std::size_t i = 1; i <= continuation; ++i) {
        if (i >= text.size() || byte_at(text, i) < low || byte_at(text, i) > high) {
            // The byte at i is not counted, as it may start a good character: E2 82 41 gives
            // length 2, and the 41 is scanned next.
            return {i, false};
        }
        low = 0x80;
        high = 0xBF;
    }
    return {continuation + 1, true};
}

// The code point of a sequence scan_sequence found valid.
char32_t code_point(std::string_view sequence) {
    const unsigned char lead = byte_at(sequence, 0);
    if (sequence.size() == 1) return lead;
    // The mask drops the lead's length bits. For E2 82 AC it is 0x0F, leaving 2; the loop then
    // makes 0x82 and finally 0x20AC.
    char32_t value = lead & (0xFFu >> (sequence.size() + 1));
    for (std::size_t i = 1; i < sequence.size(); ++i) {
        value = (value << 6) | (byte_at(sequence, i) & 0x3Fu);
    }
    return value;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether the valid sequence at text[start, end) is white space.
bool space_at(std::string_view text, std::size_t start, std::size_t end) {
    const std::string_view rest = text.substr(start, end - start);
    const Sequence sequence = scan_sequence(rest);
    // The length must match because trim's backward walk can gather a space and a stray
    // continuation byte (20 80), which must not be removed as one space.
    return sequence.valid && sequence.length == rest.size() && is_unicode_space(code_point(rest));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size() && byte_at(bytes, i) < 0x80) ++i;
    // Pure ASCII, the empty string included, is returned without a scan.
    if (i == bytes.size()) return std::string(bytes);

    std::string out;
    out.reserve(bytes.size() + 8);
    out.append(bytes.substr(0, i));
    while (i < bytes.size()) {
        if (byte_at(bytes, i) < 0x80) {
            std::size_t end = i + 1;
            while (end < bytes.size() && byte_at(bytes, end) < 0x80) ++end;
            out.append(bytes.substr(i, end - i));
            i = end;
            continue;
        }
        const Sequence sequence = scan_sequence(bytes.substr(i));
        if (sequence.valid) {
            out.append(bytes.substr(i, sequence.length));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        i += sequence.length;
    }
    return out;
}

std::string trim(std::string_view utf8) {
    std::size_t begin = 0;
    while (begin < utf8.size()) {
        const Sequence sequence = scan_sequence(utf8.substr(begin));
        // An invalid sequence is not white space, so trimming stops there and keeps it.
        if (!space_at(utf8, begin, begin + sequence.length)) break;
        begin += sequence.length;
    }
    std::size_t end = utf8.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // Steps back over at most three continuation bytes to the lead: for E3 80 80 (U+3000),
        // start moves from the last byte to E3.
        while (start > begin && end - start < 4 && (byte_at(utf8, start) & 0xC0) == 0x80) {
            --start;
        }
        if (!space_at(utf8, start, end)) break;
        end = start;
    }
    return std::string(utf8.substr(begin, end - begin));
}

std::string_view trim_ascii(std::string_view text, std::string_view characters) {
    const std::size_t begin = text.find_first_not_of(characters);
    if (begin == std::string_view::npos) return {};
    // The result is a view into `text`, valid only as long as its storage.
    return text.substr(begin, text.find_last_not_of(characters) - begin + 1);
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Decoded output is not decoded again: "%2541" becomes "%41".
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string escape_controls(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for controls and pass
        // unchanged.
        const auto b = static_cast<unsigned char>(c);
        if (c == '\r') {
            out.append("\\r");
        } else if (c == '\n') {
            out.append("\\n");
        } else if (c == '\t') {
            out.append("\\t");
        } else if (b < 0x20 || b == 0x7F) {
            out.append("\\x");
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool has_control(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char b = byte_at(utf8, i);
        if (b < 0x20 || b == 0x7F) return true;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (b == 0xC2 && i + 1 < utf8.size() && byte_at(utf8, i + 1) >= 0x80 && byte_at(utf8, i + 1) <= 0x9F)
            return true;
    }
    return false;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace mirrovane
