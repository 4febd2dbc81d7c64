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

namespace mirrovane {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using Names = std::vector<std::string>;

struct Outcome {
    Form form;
    std::string file;
    int opens = 0;
    bool wrote_before_open = false;
    std::optional<FormRefusal> refusal;
};

Outcome read_body(std::string_view content_type, const std::vector<std::string_view>& chunks) {
    Outcome out;
    FileSink sink{[&out] { ++out.opens; },
                  [&out](std::string_view bytes) {
                      out.wrote_before_open |= out.opens == 0;
                      out.file.append(bytes);
                  }};
    FormReader reader(content_type, std::move(sink));
    for (const std::string_view chunk : chunks) {
        out.refusal = reader.feed(chunk);
        if (out.refusal) break;
    }
    if (!out.refusal) out.refusal = reader.finish();
    out.form = reader.form;
    return out;
}

Outcome read_body(std::string_view content_type, std::string_view body) {
    return read_body(content_type, std::vector<std::string_view>{body});
}

std::string part(std::string_view disposition, std::string_view value) {
    return "--b\r\nContent-Disposition: " + std::string(disposition) + "\r\n\r\n" +
           std::string(value) + "\r\n";
}

// File data holding CRLF "--", pieces of the boundary, and the boundary without its CRLF; it
// ends in CRs so that the real delimiter follows a lookalike start.
constexpr char FILE_LITERAL[] =
    "\xFF\xD8\x00\x01 jpeg\r\n--XyZ-4 x\r\n--\r\n-XyZ-42 x--XyZ-42--\r\n--XyZ-4\r\r";
const std::string FILE_BYTES(FILE_LITERAL, sizeof FILE_LITERAL - 1);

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
    for (std::size_t i = 0; i < data.size(); i += 997) data[i] = '\r';
    data.back() = 'y';
    const std::string head = "--b\r\nContent-Disposition: form-data; name=file; filename=a\r\n"
                             "\r\nfirst\r\n-";
    const std::string tail = "\r\n--b--";

    std::string received;
    std::size_t copied = 0;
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
    EXPECT_LE(copied, 4096u);
}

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
        for (const std::optional<FormRefusal>& again :
             {reader.feed(field + "--b--"), reader.finish()}) {
            ASSERT_TRUE(again);
            EXPECT_EQ(again->error, c.error);
        }
        EXPECT_EQ(reader.form.fields, before);
    }
}

TEST(FormReader, AcceptsFieldsExactlyAtTheLimits) {
    std::string body;
    for (int i = 0; i < 16; ++i) {
        body += part("form-data; name=f", std::string(MAX_FIELD_BYTES, 'v'));
    }
    const Outcome out = read_body("multipart/form-data; boundary=b", body + "--b--");
    ASSERT_FALSE(out.refusal) << out.refusal->error;
    EXPECT_EQ(out.form.fields.size(), 16u);
    EXPECT_EQ(out.form.fields.back().second.size(), MAX_FIELD_BYTES);
}

TEST(FormReader, ReadsPartHeaderParameters) {
    struct Case {
        std::string label;
        std::string headers;
        Fields fields;
        Names file_parts;
        std::optional<std::string> file_name;
    };
    const std::string cd = "Content-Disposition: form-data; ";
    const std::string file = cd + "name=file; ";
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
    const std::string_view body = "a=1&b=x+y%21&&c&a=2&%ZZ=%e2%9c%93&%FF=v&=e";
    const Outcome out = read_body("Application/X-WWW-Form-Urlencoded; charset=UTF-8",
                                  {body.substr(0, 7), body.substr(7)});
    ASSERT_FALSE(out.refusal);
    EXPECT_EQ(out.form.fields, (Fields{{"a", "1"}, {"b", "x y!"}, {"c", ""}, {"a", "2"},
                                       {"%ZZ", "\xE2\x9C\x93"}, {"\xEF\xBF\xBD", "v"}, {"", "e"}}));
    ASSERT_NE(first_field(out.form, "a"), nullptr);
    EXPECT_EQ(*first_field(out.form, "a"), "1");
    EXPECT_EQ(first_field(out.form, "A"), nullptr);
}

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
    EXPECT_THROW(reader.feed(part("form-data; name=file; filename=x.jpg", "DATA")),
                 std::runtime_error);
}

}  // namespace
}  // namespace mirrovane
