/*
 * Checks the readers that pull text, elements, error codes and timestamps out of S3's XML answers
 * without a full XML parser's strictness: damaged input yields an empty or zero result, or text
 * left as it stands, and no exception. The cases are tables of input and expected value, run in
 * loops that share no state.
 */
#include "store/s3_xml.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mirrovane::testing {
namespace {

TEST(S3Xml, TextIsTheFirstElementsWithItsEntitiesDecodedOnce) {
    // Decoding is a single pass: "&amp;amp;.jpg" becomes "&amp;.jpg", and a second pass would give
    // "&.jpg", the name of another object. Numeric entities come out as UTF-8, so &#252; is the
    // two bytes C3 BC. The tag name has to match whole, which is why KeyCount does not answer for
    // Key.
    const struct {
        std::string xml;
        std::string text;
    } cases[] = {
        {"<Key>Tom &amp; Jerry.jpg</Key>", "Tom & Jerry.jpg"},
        {"<Key>&lt;b&gt; &quot;q&quot; &apos;x&apos;</Key>", "<b> \"q\" 'x'"},
        // A key that holds "&amp;" itself is written "&amp;amp;".
        {"<Key>&amp;amp;.jpg</Key>", "&amp;.jpg"},
        // The gateway writes control characters as numeric entities.
        {"<Key>a&#x01;b&#9;c</Key>", "a\x01" "b\tc"},
        {"<Key>S&#252;d &#x1F600;</Key>", "S\xC3\xBC" "d \xF0\x9F\x98\x80"},
        // Not well-formed, or beyond Unicode: kept as they stand rather than cut.
        {"<Key>a & b &#xZZ; &#; &#x110000; &nbsp;</Key>", "a & b &#xZZ; &#; &#x110000; &nbsp;"},
        {"<Contents><Key>first</Key></Contents><Contents><Key>second</Key></Contents>", "first"},
        {"<Key></Key>", ""},
        {"<KeyCount>2</KeyCount>", ""},
        {"<Key>never closed", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        EXPECT_EQ(xml_text_of(c.xml, "Key"), c.text);
    }
}

TEST(S3Xml, AListingIsReadEntryByEntryAndAnErrorByItsCode) {
    // The third Contents has no closing tag, so it is left out while the two before it still
    // count.
    const std::string listing =
        "<ListBucketResult><Name>b</Name><Contents><Key>a&amp;b</Key><Size>3</Size></Contents>"
        "<Contents><Key>c</Key></Contents><Contents><Key>cut off</Key></ListBucketResult>";
    // Elements come back with their own tags and with entities still encoded; decoding here as
    // well as in xml_text_of would decode a key twice.
    EXPECT_EQ(xml_elements_of(listing, "Contents"),
              (std::vector<std::string_view>{"<Contents><Key>a&amp;b</Key><Size>3</Size></Contents>",
                                             "<Contents><Key>c</Key></Contents>"}));
    EXPECT_TRUE(xml_elements_of(listing, "Upload").empty());

    EXPECT_EQ(error_code_of("<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>"), "NoSuchKey");
    EXPECT_EQ(error_code_of("<Error><Message>no code</Message></Error>"), "");
    // A code is cut to 64 characters, which bounds what an odd answer can pass on.
    EXPECT_EQ(error_code_of("<Error><Code>" + std::string(100, 'X') + "</Code></Error>"), std::string(64, 'X'));
}

TEST(S3Xml, TimestampsAreMillisecondsSinceTheEpoch) {
    // The fraction is read as a decimal, so ".5" is 500 ms, not 5. Second 60 simply adds up:
    // 23:59:60.999 on 29 February is 1709251200 s, midnight of 1 March, plus 999 ms.
    const struct {
        std::string text;
        std::int64_t ms;
    } cases[] = {
        {"1970-01-01T00:00:00.000Z", 0},
        {"2027-01-04T05:06:07.123Z", 1799039167123},
        {"2027-01-04T05:06:07Z", 1799039167000},
        {"2027-01-04T05:06:07.5Z", 1799039167500},
        // A leap day, and a leap second counted into the next minute.
        {"2024-02-29T23:59:60.999Z", 1709251200999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ms_since_epoch_of(c.text), c.ms);
    }
}

TEST(S3Xml, AnUnreadableTimestampIsZero) {
    // Only a full UTC form ending in Z is read, so even a well-formed "+01:00" gives zero. Dates
    // are checked against the calendar: 2027 is no leap year, so its 29 February fails. Zero is
    // also the epoch's own value, so a caller cannot tell the two apart.
    for (const char* text : {"", "2027-01-04", "2027-01-04 05:06:07Z", "2027-01-04T05:06:07", "2027-01-04T05:06:07+01:00",
                             "2027-02-29T00:00:00Z", "2027-13-01T00:00:00Z", "2027-01-04T24:00:00Z",
                             "2027-01-04T05:06:07.12xZ", "2027-01-04T05:06:07,123Z", "27-01-04T05:06:07.123Z"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ms_since_epoch_of(text), 0);
    }
}

}  // namespace
}  // namespace mirrovane::testing
