#pragma once

#include <string>
#include <string_view>

namespace mirrovane {

// Returns the bytes as valid UTF-8: every invalid or truncated sequence (overlong forms,
// surrogates, code points past U+10FFFF included) becomes U+FFFD.
std::string valid_utf8(std::string_view bytes);

// Removes Unicode white space (as Python's str.strip does) from both ends of UTF-8 text.
std::string trim(std::string_view utf8);

// Removes the given ASCII characters from both ends, as protocols that name their white space do.
std::string_view trim_ascii(std::string_view text, std::string_view characters);

// Decodes %XX escapes (an invalid escape is kept as written); with plus_as_space, '+' becomes
// a space as in application/x-www-form-urlencoded. The result is raw bytes, not checked UTF-8.
std::string percent_decode(std::string_view text, bool plus_as_space);

// Writes CR, LF and tab as \r, \n, \t, the other bytes below 0x20 and DEL as \xNN, so that
// outside text can never start a line of its own in the log.
std::string escape_controls(std::string_view text);

// Whether the text holds a C0 control, DEL or a C1 control (U+0080 to U+009F).
bool has_control(std::string_view utf8);

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view text);

}  // namespace mirrovane
