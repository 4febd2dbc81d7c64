/*
 * Feeds form bodies to FormReader and checks the fields, file names, refusals and file bytes that
 * come out. The usual route is read_body, which takes a Content-Type and the body's chunks and
 * returns an Outcome with the form, any refusal and what the sink received. Other tests call feed
 * for each chunk and then finish themselves, to watch single calls or supply their own sink.
 * Bodies are often read again under different splits, because a delimiter, header or value may be
 * cut anywhere.
 */
#include "web/multipart.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/form_reading.hpp"

namespace mirrovane {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using Names = std::vector<std::string>;

using testing::Outcome;
using testing::read_body;

// Overload for a body in one chunk. The call spells out the vector type because a bare {body}
// would match string_view best and make the function call itself without end.
Outcome read_body(std::string_view content_type, std::string_view body) {
    return read_body(content_type, std::vector<std::string_view>{body});
}

// Builds one part under the boundary b. The CRLF after the value belongs to the next delimiter, so
// the result has to be followed by another part or by "--b--".
std::string part(std::string_view disposition, std::string_view value) {
    return "--b\r\nContent-Disposition: " + std::string(disposition) + "\r\n\r\n" +
           std::string(value) + "\r\n";
}

// File data holding CRLF "--", pieces of the boundary, and the boundary without its CRLF; it
// ends in CRs so that the real delimiter follows a lookalike start.
constexpr char FILE_LITERAL[] =
    "\xFF\xD8\x00\x01 jpeg\r\n--XyZ-4 x\r\n--\r\n-XyZ-42 x--XyZ-42--\r\n--XyZ-4\r\r";
// The length is passed because the third byte is NUL, where a plain char pointer would stop. The 1
// taken off drops the literal's own terminator.
const std::string FILE_BYTES(FILE_LITERAL, sizeof FILE_LITERAL - 1);

// Covers many framing rules at once: a shorter boundary in the preamble, header names in three
// spellings, blanks after a delimiter, a repeated field, a second part named file, an empty value,
// and a whole delimiter in the epilogue. FILE_BYTES has to stay defined above, since it is read
// while this string is initialised.
const std::string BODY =
    "preamble\r\n--XyZ-4 is not it\r\n"
    "--XyZ-42\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
    "Sunset\r\n"
    "--XyZ-42\r\n"
    "content-disposition: form-data; name=tag\r\n"
    "Content-Type: text/plain\r\n\r\n"
    "sea\r\n"
    "--XyZ-42 \t\r\n"
    "CONTENT-DISPOSITION: form-data; name=\"tag\"\r\n\r\n"
    "sky\r\n"
    "--XyZ-42\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"sun set.jpg\"\r\n"
    "Content-Type: image/jpeg\r\n\r\n" +
    FILE_BYTES +
    "\r\n--XyZ-42\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"other.jpg\"\r\n\r\n"
    "SECOND FILE\r\n"
    "--XyZ-42\r\n"
    "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
    "\r\n"
    "--XyZ-42--\r\n"
    "epilogue\r\n--XyZ-42\r\nnot a part";

// Checks the one right reading of BODY. Repeated names stay separate entries in body order. Both
// file parts are listed, but only the first is streamed, so SECOND FILE must not reach out.file.
void expect_full_body(const Outcome& out) {
    ASSERT_FALSE(out.refusal) << out.refusal->error;
    EXPECT_EQ(out.form.fields, (Fields{{"title", "Sunset"}, {"tag", "sea"}, {"tag", "sky"},
                                       {"empty", ""}}));
    EXPECT_EQ(out.form.file_part_names, (Names{"file", "file"}));
    EXPECT_EQ(out.form.file_name, "sun set.jpg");
    EXPECT_EQ(out.opens, 1);
    EXPECT_FALSE(out.wrote_before_open);
    EXPECT_EQ(out.file, FILE_BYTES);
}

TEST(FormReader, MultipartGivesTheSameResultWhereverTheBodyIsSplit) {
    const std::string_view type = "multipart/form-data; boundary=XyZ-42";
    const std::string_view body = BODY;
    {
        SCOPED_TRACE("one chunk");
        expect_full_body(read_body(type, body));
    }
    // The end is included, so the first and last rounds pass an empty chunk before or after the
    // whole body.
    for (std::size_t i = 0; i <= body.size(); ++i) {
        SCOPED_TRACE("split at " + std::to_string(i));
        expect_full_body(read_body(type, {body.substr(0, i), body.substr(i)}));
    }
    std::vector<std::string_view> bytes{std::string_view()};
    for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
    SCOPED_TRACE("byte by byte");
    expect_full_body(read_body(type, bytes));
}

TEST(FormReader, FileBytesAreStreamedStraightFromTheChunk) {
    std::string data(1 << 20, 'x');
    // A CR may begin the delimiter, so each of these 1052 bytes is a false start that must come
    // out as data. The one at index 0 also breaks off the unfinished delimiter at the end of head.
    for (std::size_t i = 0; i < data.size(); i += 997) data[i] = '\r';
    data.back() = 'y';
    const std::string head = "--b\r\nContent-Disposition: form-data; name=file; filename=a\r\n"
                             "\r\nfirst\r\n-";
    const std::string tail = "\r\n--b--";

    std::string received;
    std::size_t copied = 0;
    // A view that points into data was handed on in place; any other is counted as copied,
    // including the file bytes that arrive with head.
    FileSink sink{[] {}, [&](std::string_view bytes) {
                      const bool inside = bytes.data() >= data.data() &&
                                          bytes.data() + bytes.size() <= data.data() + data.size();
                      if (!inside) copied += bytes.size();
                      received.append(bytes);
                  }};
    FormReader reader("multipart/form-data; boundary=b", std::move(sink));
    ASSERT_FALSE(reader.feed(head));
    ASSERT_FALSE(reader.feed(data));
    // Only a possible start of the delimiter may be held back.
    EXPECT_GE(received.size() + 16, std::string("first\r\n-").size() + data.size());
    ASSERT_FALSE(reader.feed(tail));
    ASSERT_FALSE(reader.finish());
    EXPECT_EQ(received, "first\r\n-" + data);
    // The 8 file bytes in head are counted in any case; a copy of the whole chunk would add
    // 1048576.
    EXPECT_LE(copied, 4096u);
}

// Each case is fed until its first refusal, and finish is called only if no chunk was refused,
// which is how incomplete bodies are found. Afterwards a well-formed multipart body and another
// finish must repeat the same error and leave the fields unchanged.
TEST(FormReader, RefusesBadBodiesAndThenStaysRefused) {
    struct Case {
        std::string label;
        std::string type;
        std::vector<std::string> chunks;
        unsigned status;
        std::string error;
    };
    const std::string mp = "multipart/form-data; boundary=b";
    const std::string field = part("form-data; name=a", "1");
    std::string many;
    for (int i = 0; i < 17; ++i) {
        many += part("form-data; name=f", std::string(MAX_FIELD_BYTES, 'v'));
    }
    // A close delimiter needs its dashes directly after the boundary, so "--b --" is malformed.
    // The huge urlencoded form is exactly at the limit with "a=" and MAX_FORM_BYTES - 2 bytes of
    // value, and the "&" makes it one byte more. Its value is over the field limit too, but the
    // form error is the one expected.
    const Case cases[] = {
        {"no boundary", "multipart/form-data", {field}, 400, "multipart boundary missing"},
        {"empty boundary", "multipart/form-data; boundary=\"\"", {}, 400,
         "multipart boundary missing"},
        {"empty body", mp, {}, 400, "multipart body incomplete"},
        {"no delimiter", mp, {"just text\r\n"}, 400, "multipart body incomplete"},
        {"no close delimiter", mp, {field + "--b\r\n"}, 400, "multipart body incomplete"},
        {"ends inside a part", mp, {field + "--b\r\nContent-Disposition: form-data; name=c\r\n"},
         400, "multipart body incomplete"},
        {"junk after delimiter", mp, {field + "--bb\r\n"}, 400, "malformed multipart body"},
        {"dashes after space", mp, {field + "--b --"}, 400, "malformed multipart body"},
        {"bare LF after delimiter", mp, {"--b\nX: y\n\n"}, 400, "malformed multipart body"},
        {"header without colon", mp, {"--b\r\nContent-Disposition form-data\r\n\r\n"}, 400,
         "malformed multipart part headers"},
        {"folded line before any header", mp, {"--b\r\n name=a\r\n\r\n"}, 400,
         "malformed multipart part headers"},
        {"huge part headers", mp,
         {"--b\r\nX-Long: " + std::string(MAX_PART_HEADER_BYTES, 'h'), "\r\n\r\n--b--"}, 400,
         "multipart part headers too large"},
        {"huge field", mp,
         {part("form-data; name=a", std::string(MAX_FIELD_BYTES + 1, 'v')) + "--b--"}, 413,
         "form field too large"},
        {"huge form", mp, {many + "--b--"}, 413, "form fields too large"},
        {"huge urlencoded form", "application/x-www-form-urlencoded",
         {"a=" + std::string(MAX_FORM_BYTES - 2, 'v'), "&"}, 413, "form fields too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FormReader reader(c.type, FileSink{});
        std::optional<FormRefusal> refusal;
        for (const std::string& chunk : c.chunks) {
            refusal = reader.feed(chunk);
            if (refusal) break;
        }
        if (!refusal) refusal = reader.finish();
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->status, c.status);
        EXPECT_EQ(refusal->error, c.error);
        const Fields before = reader.form.fields;
        // A braced list is evaluated from left to right, so feed is called before finish.
        for (const std::optional<FormRefusal>& again :
             {reader.feed(field + "--b--"), reader.finish()}) {
            ASSERT_TRUE(again);
            EXPECT_EQ(again->error, c.error);
        }
        EXPECT_EQ(reader.form.fields, before);
    }
}

TEST(FormReader, AcceptsFieldsExactlyAtTheLimits) {
    // Besides its value, each part costs its name and its headers, blank line included.
    const std::size_t part_cost =
        std::string("Content-Disposition: form-data; name=f\r\n\r\n").size() + 1;
    std::string body;
    for (int i = 0; i < 15; ++i) {
        body += part("form-data; name=f", std::string(MAX_FIELD_BYTES, 'v'));
    }
    // The headers take 42 bytes and the name 1, so part_cost is 43 and 16 parts cost 688. With 15
    // full values, this rest fills MAX_FORM_BYTES to the last byte, and rest + 1 below is the
    // first size refused. It has to stay within MAX_FIELD_BYTES, or the field limit would answer
    // instead.
    const std::size_t rest = MAX_FORM_BYTES - 16 * part_cost - 15 * MAX_FIELD_BYTES;
    const Outcome out = read_body("multipart/form-data; boundary=b",
                                  body + part("form-data; name=f", std::string(rest, 'v')) + "--b--");
    ASSERT_FALSE(out.refusal) << out.refusal->error;
    ASSERT_EQ(out.form.fields.size(), 16u);
    EXPECT_EQ(out.form.fields.front().second.size(), MAX_FIELD_BYTES);
    EXPECT_EQ(out.form.fields.back().second.size(), rest);

    const Outcome over = read_body("multipart/form-data; boundary=b",
                                   body + part("form-data; name=f", std::string(rest + 1, 'v')) + "--b--");
    ASSERT_TRUE(over.refusal);
    EXPECT_EQ(over.refusal->error, "form fields too large");
}

// Chunkings of a body: whole, in odd-sized pieces, and for small bodies byte by byte.
std::vector<std::vector<std::string_view>> chunkings(std::string_view body) {
    // The views point into body, whose storage has to outlive the result. For an empty body this
    // entry holds one empty chunk and the later ones hold none, so both an empty feed and no feed
    // are tried.
    std::vector<std::vector<std::string_view>> out{{body}};
    for (const std::size_t size : {std::size_t{4099}, std::size_t{7}, std::size_t{1}}) {
        // Size 1 is last in the list, so leaving the loop skips nothing else.
        if (size == 1 && body.size() > 100'000) break;
        std::vector<std::string_view>& chunks = out.emplace_back();
        for (std::size_t i = 0; i < body.size(); i += size) chunks.push_back(body.substr(i, size));
    }
    return out;
}

// Puts the file part behind all the fields. A refusal caused by the fields then comes before the
// sink is opened, which is why refused cases expect no opening and no bytes.
std::string with_file(std::string_view fields, std::string_view data) {
    return std::string(fields) + part("form-data; name=file; filename=p.jpg", data) + "--b--";
}

TEST(FormReader, BoundsWhatAHostileBodyCosts) {
    struct Case {
        std::string label;
        std::string type;
        std::string body;
        // Without a value, the body must be accepted.
        std::optional<FormRefusal> refusal;
        std::string file;  // what the sink receives; refused bodies hold their file part last
    };
    const std::string mp = "multipart/form-data; boundary=b";
    const std::string urlencoded = "application/x-www-form-urlencoded";
    // File data that looks like the boundary everywhere: the worst case of a Horspool search.
    const std::string photo(1 << 20, 'b');
    // An accepted boundary length has to deliver the whole photo, although each of its bytes
    // equals the boundary's letter; a refused one has to deliver nothing.
    const auto boundary_of = [&](std::size_t length, std::optional<FormRefusal> refusal) {
        const std::string boundary(length, 'b');
        return Case{"boundary of " + std::to_string(length),
                    "multipart/form-data; boundary=\"" + boundary + "\"",
                    "--" + boundary + "\r\nContent-Disposition: form-data; name=file; filename=p\r\n\r\n" +
                        photo + "\r\n--" + boundary + "--",
                    refusal, refusal ? "" : photo};
    };
    const FormRefusal invalid_boundary{400, "multipart boundary invalid"};
    const auto fields = [](std::size_t count, std::string_view disposition, std::string_view value) {
        std::string body;
        for (std::size_t i = 0; i < count; ++i) body += part(disposition, value);
        return body;
    };
    // Each U+FFFD takes 3 bytes, so a third of the limit in 0xFF bytes is just under it.
    const std::string invalid_at_limit(MAX_FIELD_BYTES / 3, '\xFF');
    std::string percent_invalid = "a=";
    // The <= gives one escape more than invalid_at_limit has bytes, which puts the repaired value
    // over the limit.
    for (std::size_t i = 0; i <= invalid_at_limit.size(); ++i) percent_invalid += "%FF";
    std::string many_pairs = "a=1";
    for (std::size_t i = 0; i < MAX_PARTS; ++i) many_pairs += "&a=1";
    // Forty of these carry 640000 bytes of names with empty values, so it is names and headers
    // alone that exceed the form limit.
    const std::string long_name = "form-data; name=\"" + std::string(16000, 'n') + "\"";
    // Headers of folded lines that, with their blank line, take exactly the limit.
    std::string headers = "Content-Disposition: form-data; name=h";
    while (headers.size() + 1000 + 4 <= MAX_PART_HEADER_BYTES) headers += "\r\n " + std::string(998, 'x');
    // The 13 is 9 bytes for the CRLF and "X-Pad: " plus 4 for the line end and blank line added
    // later.
    headers += "\r\nX-Pad: " + std::string(MAX_PART_HEADER_BYTES - headers.size() - 13, 'p');
    ASSERT_EQ(headers.size() + 4, MAX_PART_HEADER_BYTES);

    // The file counts as a part: MAX_PARTS - 1 fields still leave room for it, and MAX_PARTS
    // fields do not. Field sizes are judged after invalid bytes have become U+FFFD, not as
    // received.
    const Case cases[] = {
        {"boundary of 0", "multipart/form-data; boundary=\"\"", with_file("", "DATA"),
         FormRefusal{400, "multipart boundary missing"}, ""},
        boundary_of(1, {}),
        boundary_of(MAX_BOUNDARY_BYTES, {}),
        boundary_of(MAX_BOUNDARY_BYTES + 1, invalid_boundary),
        boundary_of(15000, invalid_boundary),
        {"many long names", mp, with_file(fields(40, long_name, ""), "DATA"),
         FormRefusal{413, "form fields too large"}, ""},
        {"as many parts as allowed", mp,
         with_file(fields(MAX_PARTS - 1, "form-data; name=a", ""), "DATA"), {}, "DATA"},
        {"too many parts", mp, with_file(fields(MAX_PARTS, "form-data; name=a", ""), "DATA"),
         FormRefusal{413, "too many form parts"}, ""},
        {"invalid UTF-8 just under the field limit", mp,
         with_file(part("form-data; name=a", invalid_at_limit), "DATA"), {}, "DATA"},
        {"invalid UTF-8 over the field limit", mp,
         with_file(part("form-data; name=a", invalid_at_limit + "\xFF"), "DATA"),
         FormRefusal{413, "form field too large"}, ""},
        {"invalid UTF-8 over the form limit", mp,
         with_file(fields(16, "form-data; name=a", invalid_at_limit), "DATA"),
         FormRefusal{413, "form fields too large"}, ""},
        // Under the form limit as received, three times over it after repair.
        {"invalid UTF-8 names over the form limit", mp,
         with_file(fields(60, "form-data; name=\"" + std::string(8000, '\xFF') + "\"", ""), "DATA"),
         FormRefusal{413, "form fields too large"}, ""},
        {"part headers at the limit", mp, with_file("--b\r\n" + headers + "\r\n\r\nv\r\n", "DATA"), {},
         "DATA"},
        {"part headers over the limit", mp, with_file("--b\r\n" + headers + "p\r\n\r\nv\r\n", "DATA"),
         FormRefusal{400, "multipart part headers too large"}, ""},
        {"too many urlencoded pairs", urlencoded, many_pairs, FormRefusal{413, "too many form parts"}, ""},
        {"urlencoded invalid UTF-8 over the field limit", urlencoded, percent_invalid,
         FormRefusal{413, "form field too large"}, ""},
        {"empty body", mp, "", FormRefusal{400, "multipart body incomplete"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A refusal for the Content-Type alone comes before any body byte.
        FormReader reader(c.type, FileSink{});
        const std::optional<FormRefusal> at_once = reader.feed({});
        // The messages for a missing and for an invalid boundary share this prefix, and no other
        // expected message has it.
        EXPECT_EQ(at_once.has_value(), c.refusal && c.refusal->error.starts_with("multipart boundary"));
        for (const std::vector<std::string_view>& chunks : chunkings(c.body)) {
            SCOPED_TRACE(std::to_string(chunks.size()) + " chunks");
            const Outcome out = read_body(c.type, chunks);
            if (out.refusal.has_value() != c.refusal.has_value()) {
                ADD_FAILURE() << (out.refusal ? out.refusal->error : "accepted");
            } else if (c.refusal) {
                EXPECT_EQ(out.refusal->status, c.refusal->status);
                EXPECT_EQ(out.refusal->error, c.refusal->error);
            }
            EXPECT_EQ(out.opens, c.file.empty() ? 0 : 1);
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing strings of up to 1 MiB,
            // as EXPECT_EQ would.
            EXPECT_TRUE(out.file == c.file) << out.file.size() << " file bytes";
        }
    }
}

// The folds stand between parameters, right after a header's colon and inside the quoted filename,
// where CR, LF, space, tab and space become a single space. Splits matter here because a line end
// closes a header only if the next byte is not a blank.
TEST(FormReader, JoinsFoldedPartHeaders) {
    // Folded lines are joined with one space, even inside a quoted value.
    const std::string body =
        "--b\r\nContent-Disposition: form-data;\r\n name=\"a\"\r\n\r\n1\r\n"
        "--b\r\nX-Note: one\r\n\ttwo\r\nContent-Disposition:\r\n \t form-data;\r\n\tname=file;\r\n"
        "  filename=\"x\r\n \t y.jpg\"\r\n\r\nDATA\r\n--b--";
    for (std::size_t i = 0; i <= body.size(); ++i) {
        SCOPED_TRACE("split at " + std::to_string(i));
        const Outcome out = read_body("multipart/form-data; boundary=b",
                                      {std::string_view(body).substr(0, i), std::string_view(body).substr(i)});
        ASSERT_FALSE(out.refusal) << out.refusal->error;
        EXPECT_EQ(out.form.fields, (Fields{{"a", "1"}}));
        EXPECT_EQ(out.form.file_part_names, (Names{"file"}));
        EXPECT_EQ(out.form.file_name, "x y.jpg");
        EXPECT_EQ(out.file, "DATA");
    }
}

// Puts each header block in front of the same data, which becomes a field value, goes to the sink,
// or goes nowhere, as for a part without a name or a file part named photo.
TEST(FormReader, ReadsPartHeaderParameters) {
    struct Case {
        std::string label;
        std::string headers;
        Fields fields;
        Names file_parts;
        // Set only for a file part named file; without a value the sink must stay closed.
        std::optional<std::string> file_name;
    };
    const std::string cd = "Content-Disposition: form-data; ";
    const std::string file = cd + "name=file; ";
    // In a quoted value a backslash keeps the next character as it is, and a semicolon does not
    // end the parameter. filename* wins over filename in either order. %E9 in iso-8859-1 becomes
    // the UTF-8 bytes C3 A9, while %FF under KOI8-R comes out as U+FFFD.
    const Case cases[] = {
        {"escaped quotes", cd + "name=\"a\\\"b\\\\c; d\"", {{"a\"b\\c; d", "DATA"}}, {}, {}},
        {"bare token, odd case", "CONTENT-disposition:form-data;NAME=tok ; x=y",
         {{"tok", "DATA"}}, {}, {}},
        {"invalid UTF-8 name", cd + "name=\"caf\xC3\"", {{"caf\xEF\xBF\xBD", "DATA"}}, {}, {}},
        {"no name", cd + "filename=\"x.jpg\"", {}, {}, {}},
        {"no disposition", "Content-Type: text/plain", {}, {}, {}},
        {"other file part", cd + "name=photo; filename=p.jpg", {}, {"photo"}, {}},
        {"quoted filename", file + "FILENAME=\"a;b \\\"c\\\".jpg\"", {}, {"file"},
         "a;b \"c\".jpg"},
        {"UTF-8 filename*", file + "filename*=UTF-8''%E2%9C%93.jpg", {}, {"file"},
         "\xE2\x9C\x93.jpg"},
        {"filename* after filename", file + "filename=\"p.jpg\"; filename*=utf-8'en'%E2%9C%93.jpg",
         {}, {"file"}, "\xE2\x9C\x93.jpg"},
        {"filename* before filename", file + "filename*=UTF-8''a%20b.jpg; filename=c.jpg", {},
         {"file"}, "a b.jpg"},
        {"latin-1 filename*", file + "filename*=iso-8859-1''caf%E9.jpg", {}, {"file"},
         "caf\xC3\xA9.jpg"},
        {"other charset", file + "filename*=KOI8-R''%FF.jpg", {}, {"file"}, "\xEF\xBF\xBD.jpg"},
        {"invalid UTF-8 filename", file + "filename=\"\xFF.jpg\"", {}, {"file"},
         "\xEF\xBF\xBD.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Outcome out = read_body("multipart/form-data; boundary=b",
                                      "--b\r\n" + c.headers + "\r\n\r\nDATA\r\n--b--");
        ASSERT_FALSE(out.refusal) << out.refusal->error;
        EXPECT_EQ(out.form.fields, c.fields);
        EXPECT_EQ(out.form.file_part_names, c.file_parts);
        EXPECT_EQ(out.form.file_name, c.file_name);
        EXPECT_EQ(out.file, c.file_name ? "DATA" : "");
        EXPECT_EQ(out.opens, c.file_name ? 1 : 0);
    }
}

// The first part named file decides even with an empty filename: file_name is then an empty string
// rather than unset, nothing is opened, and late.jpg is listed but not streamed.
TEST(FormReader, OnlyTheFirstFilePartNamedFileCountsEvenWithoutAName) {
    const Outcome out = read_body(
        "multipart/form-data; boundary=b",
        part("form-data; name=file; filename=\"\"", "empty") +
            part("form-data; name=file; filename=late.jpg", "late") + "--b--");
    ASSERT_FALSE(out.refusal);
    EXPECT_EQ(out.form.file_part_names, (Names{"file", "file"}));
    EXPECT_EQ(out.form.file_name, "");
    EXPECT_EQ(out.opens, 0);
    EXPECT_EQ(out.file, "");
}

// Every pair reads as the one field a = 1. A quoted boundary may hold a semicolon, and text after
// the close is ignored even on the same line. In the last body "pre--b" is preamble, because a
// delimiter counts only at the start of a line.
TEST(FormReader, AcceptsContentTypeAndFramingVariants) {
    const std::string a = "Content-Disposition: form-data; name=a\r\n\r\n";
    const std::pair<std::string, std::string> cases[] = {
        {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"b;c\"", "--b;c\r\n" + a + "1\r\n--b;c--"},
        {"multipart/form-data;boundary=b", "\r\n--b\r\n" + a + "1\r\n--b--"},
        {"multipart/form-data; boundary=b", "--b\t \r\n" + a + "1\r\n--b--\r\nepilogue"},
        {"multipart/form-data; boundary=b", "pre--b\r\n--b\r\n" + a + "1\r\n--b--junk"},
    };
    for (const auto& [type, body] : cases) {
        SCOPED_TRACE(type + " " + body);
        const Outcome out = read_body(type, body);
        ASSERT_FALSE(out.refusal) << out.refusal->error;
        EXPECT_EQ(out.form.fields, (Fields{{"a", "1"}}));
    }
}

TEST(FormReader, ReadsUrlencodedFieldsInOrder) {
    // "+" is a space and %21 is "!", the empty piece in "&&" is skipped, c has no "=" and gets an
    // empty value, %ZZ is no escape and stays as written, and "=e" has an empty name. The split at
    // 7 falls inside the value of b.
    const std::string_view body = "a=1&b=x+y%21&&c&a=2&%ZZ=%e2%9c%93&%FF=v&=e";
    const Outcome out = read_body("Application/X-WWW-Form-Urlencoded; charset=UTF-8",
                                  {body.substr(0, 7), body.substr(7)});
    ASSERT_FALSE(out.refusal);
    EXPECT_EQ(out.form.fields, (Fields{{"a", "1"}, {"b", "x y!"}, {"c", ""}, {"a", "2"},
                                       {"%ZZ", "\xE2\x9C\x93"}, {"\xEF\xBF\xBD", "v"}, {"", "e"}}));
    // Both fields named a are kept and the earlier one is returned. Names are matched with their
    // case, and an absent name gives a null pointer.
    ASSERT_NE(first_field(out.form, "a"), nullptr);
    EXPECT_EQ(*first_field(out.form, "a"), "1");
    EXPECT_EQ(first_field(out.form, "A"), nullptr);
}

// A type the reader does not handle is no error; the body just yields nothing. The last type shows
// that the whole media type has to match, not only its beginning.
TEST(FormReader, IgnoresBodiesOfOtherMediaTypes) {
    const std::string body = part("form-data; name=file; filename=x.jpg", "DATA") + "--b--";
    for (const std::string type : {"", "text/plain", "multipart/mixed; boundary=b",
                                   "multipart/form-data-x; boundary=b"}) {
        SCOPED_TRACE(type);
        const Outcome out = read_body(type, body);
        EXPECT_FALSE(out.refusal);
        EXPECT_TRUE(out.form.fields.empty());
        EXPECT_TRUE(out.form.file_part_names.empty());
        EXPECT_EQ(out.opens, 0);
    }
}

TEST(FormReader, SinkExceptionsReachTheCaller) {
    FileSink sink{[] {}, [](std::string_view) { throw std::runtime_error("disk full"); }};
    FormReader reader("multipart/form-data; boundary=b", std::move(sink));
    // DATA cannot begin the delimiter, so it is written during this feed, without a closing line.
    // The exception has to leave through feed and not become a refusal.
    EXPECT_THROW(reader.feed(part("form-data; name=file; filename=x.jpg", "DATA")),
                 std::runtime_error);
}

}  // namespace
}  // namespace mirrovane
