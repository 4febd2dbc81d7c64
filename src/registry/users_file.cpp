#include "registry/users_file.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/os.hpp"

namespace mirrovane {

namespace {

using nlohmann::json;

// Takes the entries from the parser's events instead of building the whole document, which
// for a large registry would need several times the file's size in memory. It keeps what
// reading the document would give: of repeated keys the last one counts, and "users" and the
// three fields are looked for only where the file form has them.
class EntryCollector : public nlohmann::json_sax<json> {
public:
    bool top_is_object = false;
    bool users_is_array = true;  // no "users" reads as an empty list
    std::list<UserEntry> entries;

    bool null() override { return value(nullptr, false); }
    bool boolean(bool) override { return value(nullptr, false); }
    bool number_integer(number_integer_t) override { return value(nullptr, false); }
    bool number_unsigned(number_unsigned_t) override { return value(nullptr, false); }
    bool number_float(number_float_t, const string_t&) override { return value(nullptr, false); }
    bool binary(binary_t&) override { return value(nullptr, false); }
    bool string(string_t& text) override { return value(&text, false); }
    bool start_object(std::size_t) override { return value(nullptr, true) && open(); }
    bool start_array(std::size_t) override { return value(nullptr, false, true) && open(); }

    bool key(string_t& name) override {
        if (depth == 1) next_is_users = name == "users";
        if (depth == 3 && in_item) {
            field = name == "device_id" ? &item.device_id
                    : name == "username" ? &item.username
                    : name == "device_label" ? &item.device_label
                                             : nullptr;
        }
        return true;
    }

    bool end_object() override {
        --depth;
        if (depth == 2 && in_item) {
            entries.push_back(std::move(item));
            in_item = false;
        }
        return true;
    }

    bool end_array() override {
        --depth;
        if (depth == 1) in_users = false;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    int depth = 0;  // containers open around the next event
    bool next_is_users = false;
    bool in_users = false;  // the array open at depth 2 is the value of "users"
    bool first_element = true;
    bool id_list = false;
    bool in_item = false;  // the object open at depth 3 is an entry
    UserEntry item;
    std::string* field = nullptr;  // what the next value in the entry object sets

    bool open() {
        ++depth;
        return true;
    }

    // Called for every value, before a container it starts is opened.
    bool value(std::string* text, bool object, bool array = false) {
        if (depth == 0) top_is_object = object;
        if (depth == 1 && next_is_users) {
            // A later "users" replaces an earlier one.
            next_is_users = false;
            users_is_array = in_users = array;
            entries.clear();
            first_element = true;
        } else if (depth == 2 && in_users) {
            if (first_element) id_list = text != nullptr;
            first_element = false;
            if (id_list && text) entries.push_back({std::move(*text), "", ""});
            if (!id_list && object) {
                in_item = true;
                item = UserEntry{};
                field = nullptr;
            }
        } else if (depth == 3 && in_item && field) {
            // A field that is not a text reads as empty.
            *field = text ? std::move(*text) : std::string();
            field = nullptr;
        }
        return true;
    }
};

bool plain_text(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c >= ' ' && c <= '~' && c != '"' && c != '\\'; });
}

void append_text(std::string& out, const std::string& text) {
    if (plain_text(text)) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    // Anything to escape goes through the library, so that the escapes stay exactly those the
    // file has always had.
    out += json(text).dump(-1, ' ', true, json::error_handler_t::replace);
}

void append_field(std::string& out, std::string_view key, const std::string& text, bool last) {
    out += "      \"";
    out += key;
    out += "\": ";
    append_text(out, text);
    if (!last) out += ',';
    out += LINE_END;
}

// One entry's object, from its opening brace to its closing one, without what follows it.
void append_entry(std::string& out, const UserEntry& entry) {
    out += "    {";
    out += LINE_END;
    append_field(out, "device_id", entry.device_id, false);
    append_field(out, "username", entry.username, false);
    append_field(out, "device_label", entry.device_label, true);
    out += "    }";
}

// The whole text of the entries as one string.
std::string text_of(const std::list<UserEntry>& entries) {
    std::string text;
    write_users_file(entries, [&](std::string_view part) { text += part; });
    return text;
}

}  // namespace

std::optional<std::list<UserEntry>> read_users_file(std::istream& in) {
    // The parser would skip a byte-order mark; the registry is written without one, so a file
    // that has one was not written by us and is not taken. No JSON text starts with this
    // byte otherwise.
    if (in.peek() == 0xEF) return std::nullopt;
    EntryCollector collector;
    if (!json::sax_parse(in, &collector)) return std::nullopt;
    // Any other "users" would be thrown away by the next write: the caller keeps the file aside.
    if (!collector.top_is_object || !collector.users_is_array) return std::nullopt;
    return std::move(collector.entries);
}

void write_users_file(const std::list<UserEntry>& entries, const std::function<void(std::string_view)>& put) {
    std::string part;
    const auto line = [&](std::string_view text) {
        part += text;
        part += LINE_END;
    };
    line("{");
    if (entries.empty()) {
        line("  \"users\": []");
    } else {
        line("  \"users\": [");
        std::size_t left = entries.size();
        for (const UserEntry& entry : entries) {
            append_entry(part, entry);
            if (--left > 0) part += ',';
            part += LINE_END;
            put(part);
            part.clear();
        }
        line("  ]");
    }
    part += "}";  // no line end after the last brace
    put(part);
}

void extend_users_file_text(std::string& text, std::list<UserEntry>::const_iterator added,
                            std::list<UserEntry>::const_iterator end) {
    if (added == end) return;
    if (text == text_of({})) {
        text = text_of(std::list<UserEntry>(added, end));
        return;
    }
    // What follows the last entry's closing brace.
    const std::string tail = std::string(LINE_END) + "  ]" + std::string(LINE_END) + "}";
    text.resize(text.size() - tail.size());
    for (; added != end; ++added) {
        text += ',';
        text += LINE_END;
        append_entry(text, *added);
    }
    text += tail;
}

std::string users_file_text(const std::vector<UserEntry>& entries) {
    return text_of(std::list<UserEntry>(entries.begin(), entries.end()));
}

bool holds_users_file(std::istream& in, const std::list<UserEntry>& entries) {
    bool same = true;
    std::string found;
    write_users_file(entries, [&](std::string_view part) {
        if (!same) return;
        found.resize(part.size());
        in.read(found.data(), static_cast<std::streamsize>(part.size()));
        same = in.gcount() == static_cast<std::streamsize>(part.size()) && found == part;
    });
    return same && in.peek() == std::istream::traits_type::eof();
}

}  // namespace mirrovane
