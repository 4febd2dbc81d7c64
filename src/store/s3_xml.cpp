/*
 * Picks values out of XML by searching for literal tags, and turns timestamps into milliseconds;
 * no state is kept between calls. A listing is first cut into elements, and each element is then
 * searched for the text of its inner tags, which is where entities are decoded. A tag is found
 * only when written exactly as "<tag>", without attributes. The elements are views into the
 * caller's XML, which must outlive them. Malformed input gives an empty result, a shorter list or
 * 0 rather than an exception.
 */
#include "store/s3_xml.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <optional>
#include <utility>

namespace mirrovane {

namespace {

// Expects a code point of at most 0x10FFFF, which the caller checks. The lead byte carries the top
// bits and each following byte six more: 0xFC gives 0xC3 0xBC.
void append_utf8(std::string& text, std::uint32_t code_point) {
    const auto byte = [](std::uint32_t bits) { return static_cast<char>(bits); };
    if (code_point < 0x80) {
        text += byte(code_point);
    } else if (code_point < 0x800) {
        text += byte(0xC0 | code_point >> 6);
        text += byte(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        text += byte(0xE0 | code_point >> 12);
        text += byte(0x80 | (code_point >> 6 & 0x3F));
        text += byte(0x80 | (code_point & 0x3F));
    } else {
        text += byte(0xF0 | code_point >> 18);
        text += byte(0x80 | (code_point >> 12 & 0x3F));
        text += byte(0x80 | (code_point >> 6 & 0x3F));
        text += byte(0x80 | (code_point & 0x3F));
    }
}

// XML text with its five named entities and its numeric ones decoded. What is not a
// well-formed entity stays as it stands: a key is better kept odd than cut.
std::string xml_unescaped(std::string_view text) {
    constexpr std::pair<std::string_view, char> NAMED[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string plain;
    plain.reserve(text.size());
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        plain += text.substr(0, amp);
        if (amp == std::string_view::npos) break;
        // From here text begins with the '&', so the entity tests below only look at its start.
        text.remove_prefix(amp);
        const auto named = std::find_if(std::begin(NAMED), std::end(NAMED),
                                        [&](const auto& entity) { return text.starts_with(entity.first); });
        if (named != std::end(NAMED)) {
            plain += named->second;
            // Decoded characters go to plain and are not scanned again, so "&amp;lt;" becomes
            // "&lt;" and not "<".
            text.remove_prefix(named->first.size());
            continue;
        }
        const std::size_t semicolon = text.find(';');
        const bool hex = text.starts_with("&#x") || text.starts_with("&#X");
        const std::size_t digits = hex ? 3 : 2;
        std::uint32_t code_point = 0;
        // There must be at least one digit, and the semicolon's limit leaves room for eight hex
        // digits. In "&#252;" it stands at 5 and the digits start at 2.
        if (text.starts_with("&#") && semicolon != std::string_view::npos && semicolon > digits && semicolon < 12) {
            const auto [end, error] = std::from_chars(text.data() + digits, text.data() + semicolon, code_point,
                                                      hex ? 16 : 10);
            // from_chars stops at the first character that is no digit, so the end check turns
            // down "&#12a;".
            if (error == std::errc() && end == text.data() + semicolon && code_point <= 0x10FFFF) {
                append_utf8(plain, code_point);
                text.remove_prefix(semicolon + 1);
                continue;
            }
        }
        // Dropping just the '&' keeps the loop moving and still lets an entity right behind it be
        // decoded: "&&lt;" gives "&<".
        plain += '&';
        text.remove_prefix(1);
    }
    return plain;
}

// "<tag>" or "</tag>", appended piece by piece: g++ 12 warns falsely (-Wrestrict) of
// "</" + std::string(tag).
std::string tag_text(std::string_view opening, std::string_view tag) {
    std::string text(opening);
    text += tag;
    text += '>';
    return text;
}

// The raw text of the first <tag> in xml, or nothing. Text holds no '<' of its own (XML
// writes it "&lt;"), so no key can pass for a tag.
std::optional<std::string_view> raw_text_of(std::string_view xml, std::string_view tag) {
    const std::string open = tag_text("<", tag);
    const std::string close = tag_text("</", tag);
    const std::size_t start = xml.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    // Searching behind the opening tag makes an empty element an empty view, distinct from nullopt
    // for a missing one.
    const std::size_t end = xml.find(close, start + open.size());
    if (end == std::string_view::npos) return std::nullopt;
    return xml.substr(start + open.size(), end - start - open.size());
}

}  // namespace

std::string error_code_of(std::string_view xml) {
    const auto start = xml.find("<Code>");
    if (start == std::string_view::npos) return {};
    const auto end = xml.find("</Code>", start);
    if (end == std::string_view::npos) return {};
    // 6 is the length of "<Code>". The closing tag cannot begin inside it, so the subtraction does
    // not wrap.
    return std::string(xml.substr(start + 6, std::min<std::size_t>(end - start - 6, 64)));
}

std::string xml_text_of(std::string_view xml, std::string_view tag) {
    const auto raw = raw_text_of(xml, tag);
    return raw ? xml_unescaped(*raw) : std::string();
}

std::vector<std::string_view> xml_elements_of(std::string_view xml, std::string_view tag) {
    const std::string open = tag_text("<", tag);
    const std::string close = tag_text("</", tag);
    std::vector<std::string_view> found;
    for (std::size_t start = xml.find(open); start != std::string_view::npos; start = xml.find(open, start)) {
        const std::size_t end = xml.find(close, start);
        if (end == std::string_view::npos) break;
        found.push_back(xml.substr(start, end + close.size() - start));
        // Resuming behind the closing tag keeps elements from overlapping; an element ends at the
        // first closing tag of its name.
        start = end + close.size();
    }
    return found;
}

std::int64_t ms_since_epoch_of(std::string_view text) {
    const auto field = [&](std::size_t at, std::size_t digits, int& value) {
        if (at + digits > text.size()) return false;
        const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + digits, value);
        return error == std::errc() && end == text.data() + at + digits;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length test comes first because the index reads after it rely on it. Second 60 is let
    // through for leap seconds and counts as the next minute's first second.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text.back() != 'Z' || !field(0, 4, year) || !field(5, 2, month) || !field(8, 2, day) ||
        !field(11, 2, hour) || !field(14, 2, minute) || !field(17, 2, second) || hour > 23 || minute > 59 ||
        second > 60) {
        return 0;
    }
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // Turns down days the calendar lacks, such as February 30 or month 13.
    if (!date.ok()) return 0;
    std::int64_t ms = 0;
    if (text.size() > 20) {
        if (text[19] != '.') return 0;
        // The first fraction digit is worth 100 ms, so ".5" gives 500. After three digits scale is
        // 0: further ones are checked but add nothing.
        std::int64_t scale = 100;
        for (std::size_t i = 20; i + 1 < text.size(); ++i, scale /= 10) {
            if (text[i] < '0' || text[i] > '9') return 0;
            ms += (text[i] - '0') * scale;
        }
    } else if (text.size() != 20) {
        return 0;
    }
    const auto days = std::chrono::sys_days(date).time_since_epoch().count();
    // Widening days first keeps the products in 64 bits. "1970-01-02T00:00:01.5Z" is 1 day, 1
    // second and 500 ms: 86401500.
    return ((static_cast<std::int64_t>(days) * 24 + hour) * 60 + minute) * 60000 + second * 1000 + ms;
}

}  // namespace mirrovane
