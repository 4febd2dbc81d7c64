#include "web/multipart.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/text.hpp"

namespace mirrovane {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// HTTP's optional white space: spaces and tabs only.
std::string_view trim_ows(std::string_view text) { return trim_ascii(text, " \t"); }

// A header value of the form `type; name=value; name="quoted \"value\""`. Parameter names come
// back lower-cased; only parameters with '=' are kept.
struct HeaderValue {
    std::string type;
    Params params;
};

HeaderValue parse_header_value(std::string_view value) {
    HeaderValue out;
    const std::size_t semicolon = value.find(';');
    out.type = ascii_lower(trim_ows(value.substr(0, semicolon)));
    std::size_t i = semicolon == std::string_view::npos ? value.size() : semicolon + 1;
    while (i < value.size()) {
        const std::size_t name_end = std::min(value.find_first_of("=;", i), value.size());
        const std::string name = ascii_lower(trim_ows(value.substr(i, name_end - i)));
        i = name_end;
        if (i < value.size() && value[i] == '=') {
            ++i;
            while (i < value.size() && is_ows(value[i])) ++i;
            std::string param;
            if (i < value.size() && value[i] == '"') {
                // A quoted value may hold ';', so it is read before looking for the next one.
                for (++i; i < value.size() && value[i] != '"'; ++i) {
                    if (value[i] == '\\' && i + 1 < value.size()) ++i;
                    param.push_back(value[i]);
                }
            } else {
                const std::size_t end = std::min(value.find(';', i), value.size());
                param = trim_ows(value.substr(i, end - i));
                i = end;
            }
            if (!name.empty()) out.params.emplace_back(name, std::move(param));
        }
        const std::size_t next = value.find(';', i);
        i = next == std::string_view::npos ? value.size() : next + 1;
    }
    return out;
}

const std::string* find_param(const Params& params, std::string_view name) {
    for (const auto& [key, value] : params) {
        if (key == name) return &value;
    }
    return nullptr;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out.push_back(c);
        } else {
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

// An RFC 5987 value: charset'language'percent-encoded-bytes. Anything not understood is still
// decoded and made valid UTF-8, so that a sloppy client keeps its upload.
std::string decode_extended_value(std::string_view value) {
    const std::size_t first = value.find('\'');
    const std::size_t second =
        first == std::string_view::npos ? first : value.find('\'', first + 1);
    if (second == std::string_view::npos) return valid_utf8(percent_decode(value, false));
    const std::string bytes = percent_decode(value.substr(second + 1), false);
    if (ascii_lower(value.substr(0, first)) == "iso-8859-1") return latin1_to_utf8(bytes);
    return valid_utf8(bytes);
}

}  // namespace

struct FormReader::State {
    enum class Kind { Other, Urlencoded, Multipart };
    // The preamble is read as a discarded part, so Body covers it too.
    enum class Phase { Body, AfterDelimiter, Headers, Epilogue };
    enum class Part { Discard, Field, File };

    Kind kind = Kind::Other;
    FileSink sink;
    std::optional<FormRefusal> refused;
    bool finished = false;
    // Urlencoded: the whole body. Multipart: the few bytes of earlier chunks that could still
    // be the start of a delimiter or of the "--" or CRLF after one.
    std::string pending;

    std::string delimiter;  // CRLF "--" boundary, at most 74 bytes
    Phase phase = Phase::Body;
    bool at_start = true;      // the first delimiter may come without its CRLF
    bool after_space = false;  // white space after a delimiter rules out "--"
    std::size_t parts = 0;
    std::size_t header_bytes = 0;
    std::string line;    // the part header line being received
    std::string header;  // the last header line, folded lines joined; examined at the next one
    std::optional<std::string> disposition;
    Part part = Part::Discard;
    std::string part_name;
    std::string value;
    std::size_t text_bytes = 0;  // the name, value or file name being kept
    std::size_t form_bytes = 0;
    bool file_seen = false;

    void refuse(unsigned status, const char* error) { refused = FormRefusal{status, error}; }

    // Whether n more bytes fit both the part's limit and the form's; otherwise refuses with the
    // limit they reach first (the part's at a tie). Deciding by byte counts alone keeps the
    // answer the same wherever the body was split.
    bool fits(std::size_t n, std::size_t used, std::size_t limit, unsigned status,
              const char* error) {
        const std::size_t part_room = limit - std::min(used, limit);
        const std::size_t form_room = MAX_FORM_BYTES - std::min(form_bytes, MAX_FORM_BYTES);
        if (n <= part_room && n <= form_room) return true;
        if (part_room <= form_room) {
            refuse(status, error);
        } else {
            refuse(413, "form fields too large");
        }
        return false;
    }

    // Counts n more bytes of the name, value or file name being kept.
    bool hold(std::size_t n) {
        if (!fits(n, text_bytes, MAX_FIELD_BYTES, 413, "form field too large")) return false;
        text_bytes += n;
        form_bytes += n;
        return true;
    }

    // Makes text valid UTF-8 and counts what the repair added (up to 3 bytes for 1); the bytes
    // as received must have been held already, so an oversized value is refused before its
    // repair can triple it.
    bool repair(std::string& text) {
        std::string repaired = valid_utf8(text);
        // The repair never shortens: each invalid piece becomes a 3-byte U+FFFD.
        if (!hold(repaired.size() - std::min(repaired.size(), text.size()))) return false;
        text = std::move(repaired);
        return true;
    }

    bool keep(std::string& text) {
        text_bytes = 0;
        return hold(text.size()) && repair(text);
    }

    void feed_multipart(std::string_view chunk, Form& form) {
        std::size_t pos = 0;
        // Leftover bytes are joined with small slices of the new chunk until they are used up;
        // the rest of the chunk is then read in place, without copying.
        const std::size_t slice = std::max<std::size_t>(delimiter.size(), 1024);
        while (!pending.empty() && pos < chunk.size()) {
            const std::size_t old = pending.size();
            const std::size_t take = std::min(slice, chunk.size() - pos);
            pending.append(chunk.substr(pos, take));
            pos += take;
            const std::size_t used = run(pending, form);
            if (refused) return;
            if (used >= old) {
                pos -= pending.size() - used;
                pending.clear();
            } else {
                pending.erase(0, used);
            }
        }
        if (pos < chunk.size()) {
            const std::string_view rest = chunk.substr(pos);
            const std::size_t used = run(rest, form);
            if (!refused) pending.assign(rest.substr(used));
        }
    }

    // Reads as far as the bytes allow; returns how many were used.
    std::size_t run(std::string_view data, Form& form) {
        std::size_t pos = 0;
        while (pos < data.size() && !refused) {
            const std::optional<std::size_t> used = step(data.substr(pos), form);
            if (!used) break;
            pos += *used;
        }
        return pos;
    }

    // Uses a prefix of `data` (possibly none, after a change of phase), or returns nullopt when
    // nothing can be decided without more bytes.
    std::optional<std::size_t> step(std::string_view data, Form& form) {
        switch (phase) {
        case Phase::Body: return body_step(data, form);
        case Phase::AfterDelimiter: return delimiter_step(data);
        case Phase::Headers: return header_step(data, form);
        case Phase::Epilogue: return data.size();
        }
        return std::nullopt;
    }

    std::optional<std::size_t> body_step(std::string_view data, Form& form) {
        if (at_start) {
            const std::string_view first = std::string_view(delimiter).substr(2);
            if (data.size() < first.size() && first.starts_with(data)) return std::nullopt;
            at_start = false;
            if (data.starts_with(first)) {
                phase = Phase::AfterDelimiter;
                return first.size();
            }
            return 0;
        }
        // find() jumps from CR to CR with memchr and compares at most the delimiter's 74 bytes
        // there, so no body costs more than linear time. Measured on 64 MiB: random bytes
        // ~10 GB/s, a body of CRs alone ~180 MB/s; Boyer-Moore-Horspool fell to 20-50 MB/s on a
        // body repeating the boundary's last byte.
        const std::size_t found = data.find(delimiter);
        if (found != std::string_view::npos) {
            emit(data.substr(0, found));
            if (refused) return std::nullopt;
            end_part(form);
            if (refused) return std::nullopt;
            phase = Phase::AfterDelimiter;
            after_space = false;
            return found + delimiter.size();
        }
        const std::size_t usable = data.size() - undecided_tail(data);
        if (usable == 0) return std::nullopt;
        emit(data.substr(0, usable));
        if (refused) return std::nullopt;
        return usable;
    }

    // The length of the longest end of `data` that could be the start of a delimiter. Every
    // delimiter starts with CR, so only CRs near the end need a look.
    std::size_t undecided_tail(std::string_view data) const {
        const std::size_t reach = delimiter.size() - 1;
        const std::size_t from = data.size() > reach ? data.size() - reach : 0;
        for (std::size_t i = data.find('\r', from); i != std::string_view::npos;
             i = data.find('\r', i + 1)) {
            if (std::string_view(delimiter).starts_with(data.substr(i))) return data.size() - i;
        }
        return 0;
    }

    std::optional<std::size_t> delimiter_step(std::string_view data) {
        if (!after_space && data[0] == '-') {
            if (data.size() < 2) return std::nullopt;
            if (data[1] == '-') {
                phase = Phase::Epilogue;
                return 2;
            }
        }
        std::size_t spaces = 0;
        while (spaces < data.size() && is_ows(data[spaces])) ++spaces;
        if (spaces > 0) {
            after_space = true;
            return spaces;
        }
        if (data[0] == '\r') {
            if (data.size() < 2) return std::nullopt;
            if (data[1] == '\n') {
                if (++parts > MAX_PARTS) {
                    refuse(413, "too many form parts");
                    return std::nullopt;
                }
                phase = Phase::Headers;
                header_bytes = 0;
                line.clear();
                header.clear();
                disposition.reset();
                return 2;
            }
        }
        refuse(400, "malformed multipart body");
        return std::nullopt;
    }

    // Takes header bytes up to the next LF. A line is collected across chunks rather than
    // searched for again in each, which would cost the square of its length.
    std::optional<std::size_t> header_step(std::string_view data, Form& form) {
        const std::size_t lf = data.find('\n');
        const std::size_t take = lf == std::string_view::npos ? data.size() : lf + 1;
        if (!fits(take, header_bytes, MAX_PART_HEADER_BYTES, 400,
                  "multipart part headers too large")) {
            return std::nullopt;
        }
        header_bytes += take;
        form_bytes += take;
        line.append(data.substr(0, take));
        // A bare LF stays part of the line.
        if (!line.ends_with("\r\n")) return take;
        line.resize(line.size() - 2);
        header_line(form);
        line.clear();
        if (refused) return std::nullopt;
        return take;
    }

    void header_line(Form& form) {
        if (line.empty()) {
            examine_header();
            begin_part(form);
            phase = Phase::Body;
            return;
        }
        // A line starting with white space continues the header before it (MIME folding).
        if (is_ows(line.front())) {
            if (header.empty()) {
                refuse(400, "malformed multipart part headers");
                return;
            }
            std::size_t text = 0;
            while (text < line.size() && is_ows(line[text])) ++text;
            header.push_back(' ');
            header.append(line, text);
            return;
        }
        if (line.find(':') == std::string::npos) {
            refuse(400, "malformed multipart part headers");
            return;
        }
        examine_header();
        header.swap(line);
    }

    void examine_header() {
        if (header.empty()) return;
        const std::size_t colon = header.find(':');
        const std::string_view name = std::string_view(header).substr(0, colon);
        if (!disposition && ascii_lower(trim_ows(name)) == "content-disposition") {
            disposition.emplace(header, colon + 1);
        }
        header.clear();
    }

    void begin_part(Form& form) {
        part = Part::Discard;
        const Params params = parse_header_value(disposition.value_or("")).params;
        const std::string* name = find_param(params, "name");
        if (name == nullptr) return;
        part_name = *name;
        if (!keep(part_name)) return;
        const std::string* plain = find_param(params, "filename");
        const std::string* extended = find_param(params, "filename*");
        if (plain == nullptr && extended == nullptr) {
            part = Part::Field;
            value.clear();
            text_bytes = 0;
            return;
        }
        form.file_part_names.push_back(part_name);
        if (part_name != "file" || file_seen) return;
        file_seen = true;
        std::string file_name = extended ? decode_extended_value(*extended) : *plain;
        if (!keep(file_name)) return;
        form.file_name = std::move(file_name);
        if (form.file_name->empty()) return;
        if (sink.open) sink.open();
        part = Part::File;
    }

    void emit(std::string_view bytes) {
        if (bytes.empty()) return;
        if (part == Part::File) {
            if (sink.write) sink.write(bytes);
        } else if (part == Part::Field && hold(bytes.size())) {
            value.append(bytes);
        }
    }

    void end_part(Form& form) {
        if (part == Part::Field && repair(value)) form.fields.emplace_back(part_name, std::move(value));
        value.clear();
        part = Part::Discard;
    }

    void finish_urlencoded(Form& form) {
        std::string_view body = pending;
        while (!body.empty()) {
            const std::size_t amp = std::min(body.find('&'), body.size());
            const std::string_view pair = body.substr(0, amp);
            body.remove_prefix(std::min(amp + 1, body.size()));
            if (pair.empty()) continue;
            if (++parts > MAX_PARTS) {
                refuse(413, "too many form parts");
                return;
            }
            const std::size_t equals = std::min(pair.find('='), pair.size());
            std::string key = percent_decode(pair.substr(0, equals), true);
            std::string val = percent_decode(pair.substr(std::min(equals + 1, pair.size())), true);
            if (!keep(key) || !keep(val)) return;
            form.fields.emplace_back(std::move(key), std::move(val));
        }
    }
};

const std::string* first_field(const Form& form, std::string_view name) {
    for (const auto& [key, value] : form.fields) {
        if (key == name) return &value;
    }
    return nullptr;
}

FormReader::FormReader(std::string_view content_type, FileSink sink)
    : state(std::make_unique<State>()) {
    state->sink = std::move(sink);
    const HeaderValue media = parse_header_value(content_type);
    if (media.type == "application/x-www-form-urlencoded") {
        state->kind = State::Kind::Urlencoded;
    } else if (media.type == "multipart/form-data") {
        state->kind = State::Kind::Multipart;
        const std::string* boundary = find_param(media.params, "boundary");
        if (boundary == nullptr || boundary->empty()) {
            state->refuse(400, "multipart boundary missing");
        } else if (boundary->size() > MAX_BOUNDARY_BYTES) {
            // Also keeps the delimiter search cheap: its cost per byte grows with the pattern.
            state->refuse(400, "multipart boundary invalid");
        } else {
            state->delimiter = "\r\n--" + *boundary;
        }
    }
}

FormReader::~FormReader() = default;
FormReader::FormReader(FormReader&&) noexcept = default;
FormReader& FormReader::operator=(FormReader&&) noexcept = default;

std::optional<FormRefusal> FormReader::feed(std::string_view chunk) {
    State& s = *state;
    if (s.refused || s.finished) return s.refused;
    if (s.kind == State::Kind::Urlencoded) {
        if (s.pending.size() + chunk.size() > MAX_FORM_BYTES) {
            s.refuse(413, "form fields too large");
        } else {
            s.pending.append(chunk);
        }
    } else if (s.kind == State::Kind::Multipart) {
        s.feed_multipart(chunk, form);
    }
    return s.refused;
}

std::optional<FormRefusal> FormReader::finish() {
    State& s = *state;
    if (s.refused || s.finished) return s.refused;
    s.finished = true;
    if (s.kind == State::Kind::Urlencoded) {
        s.finish_urlencoded(form);
        s.pending.clear();
    } else if (s.kind == State::Kind::Multipart && s.phase != State::Phase::Epilogue) {
        s.refuse(400, "multipart body incomplete");
    }
    return s.refused;
}

}  // namespace mirrovane
