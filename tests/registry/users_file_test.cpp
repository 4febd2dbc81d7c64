/*
 * Pins down the byte form of the users file and the rules for reading it, working on strings in
 * memory and not on files. For writing, nlohmann::json serves as the reference: the complete text
 * and the check for held bytes are measured against its output, and extended text against the
 * complete text. For reading, documents are paired with the entries they must give, or must be
 * refused altogether.
 */
#include "registry/users_file.hpp"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/os.hpp"

namespace mirrovane::testing {
namespace {

// The file as the library writes the whole document, the way the registry was always written.
std::string library_text(const std::vector<UserEntry>& entries) {
    // ordered_json keeps keys in the order they were added. The plain json type sorts them, which
    // would put device_label before username.
    nlohmann::ordered_json users = nlohmann::ordered_json::array();
    for (const UserEntry& entry : entries)
        users.push_back({{"device_id", entry.device_id}, {"username", entry.username}, {"device_label", entry.device_label}});
    // Two spaces of indent, with everything beyond ASCII escaped. The replace handler puts U+FFFD
    // where bytes are not UTF-8; the default one would throw.
    const std::string text = nlohmann::ordered_json({{"users", std::move(users)}})
                                 .dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
    std::string with_line_ends;
    // Each '\n' here is a line break of the layout, since one inside a text has been escaped by
    // dump. Replacing them all therefore leaves the entries alone.
    for (char c : text) {
        if (c == '\n') with_line_ends += LINE_END;
        else with_line_ends += c;
    }
    return with_line_ends;
}

// No value means the document was refused; an empty list means it was accepted but names no
// device.
std::optional<std::list<UserEntry>> read(const std::string& bytes) {
    std::istringstream in(bytes);
    return read_users_file(in);
}

bool holds(const std::string& bytes, const std::vector<UserEntry>& entries) {
    std::istringstream in(bytes);
    return holds_users_file(in, {entries.begin(), entries.end()});
}

// Gives a mismatch a readable form: the entry with id b and nothing else becomes [b||].
std::string describe(const std::list<UserEntry>& entries) {
    std::string text;
    for (const UserEntry& e : entries) text += "[" + e.device_id + "|" + e.username + "|" + e.device_label + "]";
    return text;
}

TEST(UsersFile, WritesTheSameBytesAsTheLibraryDoes) {
    const std::vector<std::string> texts = {
        // Each character that may need an escape stands alone in its text.
        "", " plain ~ text ", "a\"", "a\\", "a/", "a\t", "a\n", "a\r", "a\b", "a\f", "a\x01", "a\x1f", "a\x7f",
        "J\xC3\xBCrgen \xE2\x82\xAC", "\xEF\xBF\xBF \xF0\x9F\x93\xB7 \xF4\x8F\xBF\xBF",
        // Not UTF-8: repaired with U+FFFD exactly where the library puts it.
        "\xFF", "a\xC3(", "\xC3\xC3\xBC", "\xE2\x82", "\xED\xA0\x80", "\xC0\xAF", "\xF0\x9F\x93"};
    // Entry i takes the texts i, i + 1 and i + 2, wrapping round at the end, so each text appears
    // once in each of the three fields.
    std::vector<UserEntry> entries;
    for (std::size_t i = 0; i < texts.size(); ++i)
        entries.push_back({texts[i], texts[(i + 1) % texts.size()], texts[(i + 2) % texts.size()]});

    // Zero entries give the empty list, one gives an entry without a separator, and the full count
    // covers the rest.
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, entries.size()}) {
        const std::vector<UserEntry> some(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(count));
        SCOPED_TRACE(count);
        const std::string expected = library_text(some);
        EXPECT_EQ(users_file_text(some), expected);
        EXPECT_TRUE(holds(expected, some));
        // Near misses: a line end too many, the last byte missing, and another entry. The check
        // has to compare up to the very end of the stream to reject the first two.
        for (const std::string& other : {expected + LINE_END.data(), expected.substr(0, expected.size() - 1),
                                         library_text({{"x", "", ""}})})
            EXPECT_FALSE(holds(other, some)) << other;
    }
}

TEST(UsersFile, ExtendedTextIsTheTextOfAllEntries) {
    const std::vector<UserEntry> all = {{"A17", "Ana", "Cam-2"}, {"b\"\t", "J\xC3\xBCrgen", ""}, {"c", "", "L"}};
    // Starts from no entry, whose text has no last entry to continue after, and stops before all
    // are held, so there is at least one to add.
    for (std::size_t held = 0; held < all.size(); ++held) {
        SCOPED_TRACE(held);
        std::string text = users_file_text({all.begin(), all.begin() + static_cast<std::ptrdiff_t>(held)});
        const std::list<UserEntry> added(all.begin() + static_cast<std::ptrdiff_t>(held), all.end());
        extend_users_file_text(text, added.begin(), added.end());
        EXPECT_EQ(text, users_file_text(all));
    }
}

TEST(UsersFile, ReadsWhatTheDocumentHolds) {
    const struct {
        const char* bytes;
        std::list<UserEntry> entries;
    } cases[] = {
        {R"({"users": [{"device_id": " a ", "username": "caf\u00e9", "device_label": "L"}]})", {{" a ", "caf\xC3\xA9", "L"}}},
        {R"({"other": {"users": ["x"]}})", {}},
        {R"({"users": []})", {}},
        // Of repeated keys the last counts; a field that is not a text is empty.
        {R"({"users": [{"device_id": "a", "device_id": "b", "username": "u", "username": 5}]})", {{"b", "", ""}}},
        {R"({"users": ["a"], "users": [{"device_id": "b"}]})", {{"b", "", ""}}},
        // The first element decides between the two forms; elements of the other kind are skipped.
        {R"({"users": ["a", {"device_id": "x"}, 7, "b"]})", {{"a", "", ""}, {"b", "", ""}}},
        {R"({"users": [{"device_id": "a", "more": {"device_id": "z", "users": ["q"]}, "device_label": ["l"]},
                       "s", [{"device_id": "y"}], {"username": "u"}]})",
         {{"a", "", ""}, {"", "u", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto entries = read(c.bytes);
        // Must be an ASSERT, because reading through an empty optional in the next check would be
        // undefined.
        ASSERT_TRUE(entries);
        EXPECT_EQ(describe(*entries), describe(c.entries));
    }
    // A document is refused as a whole, even when usable ids come first: trailing text, a later
    // users value that is no list, or one byte that is not UTF-8 is enough.
    for (const char* refused : {"", "[]", "\"users\"", R"({"users": ["a"]} x)", R"({"users": ["a"], "users": 3})",
                                R"({"users": {"device_id": "a"}})", "{\"users\": [\"\xFF\"]}",
                                "\xEF\xBB\xBF{\"users\": []}"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(read(refused));
    }
}

}  // namespace
}  // namespace mirrovane::testing
