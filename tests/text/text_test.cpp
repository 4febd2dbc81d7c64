/*
 * Checks the text helpers for UTF-8 repair, trimming, percent decoding, control escaping and ASCII
 * lower-casing, mostly with tables of inputs and expected outputs. Each table's loop names its
 * current case with SCOPED_TRACE, so a mismatch points to its row and the remaining rows still
 * run.
 */
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirrovane {
namespace {

struct Case {
    std::string input;
    std::string expected;
};

const std::string REPLACEMENT = "\xEF\xBF\xBD";

TEST(ValidUtf8, ReplacesEachBrokenSequenceAndKeepsGoodText) {
    // A cut-off but so far valid prefix gives one replacement, while bytes that cannot begin or
    // continue a character give one each. E2 9C before "b" is such a prefix, hence one; E0 may not
    // be followed by 80, so E0 80 AF gives three. The literal before "b" is split because a hex
    // escape would otherwise take in the b as another digit.
    const Case cases[] = {
        {"", ""},
        {"plain ascii\r\n", "plain ascii\r\n"},
        {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80"},
        // The last code points before each forbidden range are still fine.
        {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
        {"a\x80z", "a" + REPLACEMENT + "z"},
        {"\xFF\xFE", REPLACEMENT + REPLACEMENT},
        // Overlong forms of '/'.
        {"\xC0\xAF", REPLACEMENT + REPLACEMENT},
        {"\xE0\x80\xAF", REPLACEMENT + REPLACEMENT + REPLACEMENT},
        {"\xF0\x80\x80\xAF", REPLACEMENT + REPLACEMENT + REPLACEMENT + REPLACEMENT},
        // A UTF-16 surrogate, and U+110000.
        {"\xED\xA0\x80", REPLACEMENT + REPLACEMENT + REPLACEMENT},
        {"\xF4\x90\x80\x80", REPLACEMENT + REPLACEMENT + REPLACEMENT + REPLACEMENT},
        // A truncated sequence is one replacement, and the next character survives.
        {"\xE2\x9C" "b", REPLACEMENT + "b"},
        {"\xF0\x9F\x98" "\xC3\xA9", REPLACEMENT + "\xC3\xA9"},
        {"end\xE2\x9C", "end" + REPLACEMENT},
        {"end\xF0\x9F\x98", "end" + REPLACEMENT},
        {"end\xC3", "end" + REPLACEMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(escape_controls(c.input));
        EXPECT_EQ(valid_utf8(c.input), c.expected);
    }
}

TEST(Trim, StripsUnicodeWhiteSpaceOnlyAtTheEnds) {
    const Case cases[] = {
        {"", ""},
        {"  a b  ", "a b"},
        {"\t\n\v\f\r\x1c\x1d\x1e\x1fx\x1f", "x"},
        {"\xC2\xA0x\xC2\x85", "x"},                            // U+00A0, U+0085
        {"\xE1\x9A\x80x\xE2\x81\x9F", "x"},                    // U+1680, U+205F
        {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xAF", "x"},        // U+2000, U+200A, U+202F
        {"\xE2\x80\xA8\xE3\x80\x80\xE2\x80\xA9", ""},          // U+2028, U+3000, U+2029
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not space
        // Characters whose last byte equals a space's last byte must stay whole.
        {" \xC3\xA0 ", "\xC3\xA0"},
        {"x\xE2\x82\xA0", "x\xE2\x82\xA0"},
        {"\xC4\x85", "\xC4\x85"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(escape_controls(c.input));
        EXPECT_EQ(trim(c.input), c.expected);
    }
    // The explicit lengths keep the NUL byte, at which a plain literal would end. NUL is not white
    // space here, so only the spaces go.
    EXPECT_EQ(trim(std::string(" \0 ", 3)), std::string("\0", 1));
}

TEST(PercentDecode, DecodesValidEscapesAndKeepsTheRest) {
    struct PlusCase {
        std::string input;
        bool plus_as_space;
        std::string expected;
    };
    // With plus_as_space a literal plus becomes a space, but one decoded from %2B stays a plus, so
    // the two steps cannot run one after the other in decoding-first order. In "%%41%" the first
    // percent has no two hex digits after it and is kept, %41 becomes "A", and the last percent is
    // kept too.
    const PlusCase cases[] = {
        {"a%20b", false, "a b"},
        {"%e2%9C%93", false, "\xE2\x9C\x93"},
        {"%00", false, std::string("\0", 1)},
        {"a+b", false, "a+b"},
        {"a+b%2B", true, "a b+"},
        {"%zz%4 100%", true, "%zz%4 100%"},
        {"%%41%", false, "%A%"},
    };
    for (const PlusCase& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(percent_decode(c.input, c.plus_as_space), c.expected);
    }
}

TEST(EscapeControls, EscapesControlBytesOnly) {
    // Bytes from 80 up and backslashes already in the text pass unchanged, so the result cannot
    // always be turned back into the input.
    const Case cases[] = {
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {"\x01\x1b[31m\x7f", "\\x01\\x1b[31m\\x7f"},
        {std::string("\0\x1f", 2), "\\x00\\x1f"},
        {"caf\xC3\xA9 \x80\xFF \\x", "caf\xC3\xA9 \x80\xFF \\x"},
    };
    for (const Case& c : cases) {
        // The expected text is printable where the input may hold raw control bytes, and
        // escape_controls is itself under test here.
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(escape_controls(c.input), c.expected);
    }
}

TEST(AsciiLower, LeavesNonAsciiBytesAlone) {
    // The characters @ and [ sit just outside A to Z and catch a range that is off by one.
    EXPECT_EQ(ascii_lower("Multipart/FORM-Data@[Z]\xC3\x80"), "multipart/form-data@[z]\xC3\x80");
}

}  // namespace
}  // namespace mirrovane
