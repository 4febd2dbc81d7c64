#pragma once

// Reading the XML that an S3-compatible service answers with: an error's code, a listing's
// entries and their text, found by tag rather than parsed as a tree, which is enough for the
// few answers the client reads.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirrovane {

// The service's <Code> from an error's XML body (at most 64 bytes of it), or empty when it
// names none.
std::string error_code_of(std::string_view xml);

// The text of the first <tag> element in xml with its entities decoded, the five named ones
// and numeric ones ("&#x01;", "&#252;") alike; empty when there is none. What is not a
// well-formed entity is kept as it stands.
std::string xml_text_of(std::string_view xml, std::string_view tag);

// Each <tag>...</tag> element of xml, tags included, in order, for xml_text_of to read.
std::vector<std::string_view> xml_elements_of(std::string_view xml, std::string_view tag);

// ISO 8601 in UTC as the service writes it ("2027-01-04T05:06:07.123Z", the fraction
// optional) in milliseconds since the epoch; 0 for anything else.
std::int64_t ms_since_epoch_of(std::string_view text);

}  // namespace mirrovane
