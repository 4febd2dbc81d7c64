#pragma once

// What the HTTP layer and the routes it serves exchange: plain data and plain functions, so
// that a route can be called from a test without a socket.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirrovane {

// What every handler returns: a status and a JSON object as body, and any headers the
// status calls for (name, value), such as the Allow of a 405.
struct JsonAnswer {
    unsigned status = 200;
    nlohmann::ordered_json body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent instead of the JSON body when set, as the media type given: a body in another format.
    // An empty media type sends no Content-Type (an answer without a body).
    std::optional<std::string> text;
    std::string media_type = "application/json";
};

// A request's head as the routes see it.
struct Request {
    std::string method;
    std::string path;          // decoded, without the query string
    std::string content_type;  // the Content-Type header, empty when there is none
    std::optional<std::uint64_t> content_length;  // the body's announced length, if any
    // These two, if sent; a field sent on several lines comes as one, its lines joined with
    // ", ". No valid Idempotency-Key holds a space, so a repeated one is always refused.
    std::optional<std::string> idempotency_key;
    std::optional<std::string> content_digest;
    // The fields of resumable uploads, as sent: those named "Upload-..." or "Tus-...", and
    // X-HTTP-Method-Override. Read with field_of.
    std::vector<std::pair<std::string, std::string>> upload_fields;
};

// A field of upload_fields by its name in any case, lines joined with ", ".
std::optional<std::string> field_of(const Request& request, std::string_view name);

// Takes one request's body as it arrives, then answers the request. An answer from `take` or
// `finish` refuses the body: it is sent at once and, when the request has a body, the
// connection closes. A request without a body goes through the same steps, without bytes.
struct BodyConsumer {
    // The next piece of the body. Called first with no bytes, before the client is told to
    // send the body, so that a body refused for its head alone is never sent.
    std::function<std::optional<JsonAnswer>(std::string_view chunk)> take;
    // Called once after the last piece.
    std::function<std::optional<JsonAnswer>()> finish;
    // Answers the request once the body is read. It may wait on the disk, so the HTTP layer runs
    // it away from the network threads. Throws on failure; the caller answers 500.
    std::function<JsonAnswer()> answer;
    // When not empty, the headers of an interim "104 Upload Resumption Supported" sent before
    // the body is read: where the upload can be resumed should the body be cut off.
    std::vector<std::pair<std::string, std::string>> resumption_headers;
    // When set, called instead of `answer` once the connection is lost before the body ended,
    // away from the network threads: to keep what arrived. Throws nothing.
    std::function<void()> cut_short;
    // When set, asked on the network thread after take({}) and after each piece `take` accepted:
    // whether the consumer has slow work to do (a request to an object store, say) before it
    // takes more. The HTTP layer then runs `catch_up` on the disk pool, and reads no more of the
    // body until it is done, asking `behind` again after each run. An answer from `catch_up`
    // refuses the body as one from `take` does; a failure it throws is answered as one from
    // `answer` is, and `cut_short` is not called for it.
    std::function<bool()> behind;
    std::function<std::optional<JsonAnswer>()> catch_up;
};

struct Route {
    std::string method;
    std::string path;
    // The path names a folder, "/files/" say: the route takes the paths below it, not the folder.
    bool below = false;
    // Answers a request without reading its body, on the network thread.
    std::function<JsonAnswer(const Request&)> answer;
    // Set instead for routes that read the body: a fresh consumer for each request.
    std::function<BodyConsumer(const Request&)> consume_body;
    // When not empty, a request must carry "Authorization: Bearer <bearer_token>"; any other
    // is answered 401 before its body is read or the route sees it.
    std::string bearer_token;
    // When set, told of each answer sent for this route (any status, a 401 included) and of the
    // time from the request's head read to the answer sent.
    std::function<void(unsigned status, std::chrono::steady_clock::duration took)> on_answered;
};

}  // namespace mirrovane
