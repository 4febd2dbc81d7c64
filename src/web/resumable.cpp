#include "web/resumable.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <memory>
#include <utility>
#include <variant>

#include "logsetup/logsetup.hpp"
#include "ops/metrics.hpp"
#include "platform/hash.hpp"
#include "store/store_unavailable.hpp"
#include "text/text.hpp"
#include "web/content_digest.hpp"
#include "web/photo_receiver.hpp"
#include "web/upload.hpp"

namespace mirrovane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view FILES_PATH = "/files/";
constexpr const char* TUS_VERSION = "1.0.0";
constexpr const char* TUS_CONTENT_TYPE = "application/offset+octet-stream";
constexpr const char* DRAFT_CONTENT_TYPE = "application/partial-upload";
// The draft's interop versions served: 3 (iOS 17's), 5 (draft 03) and 6 (draft 05).
constexpr std::array<std::string_view, 3> DRAFT_VERSIONS{"3", "5", "6"};
// Fields a device names in Upload-Metadata that the form also has.
constexpr std::array<const char*, 4> FORM_FIELDS{"project", "device_id", "username", "device_label"};
constexpr std::size_t MAX_METADATA_BYTES = 8 * 1024;

using Headers = std::vector<std::pair<std::string, std::string>>;

JsonAnswer error(unsigned status, const char* text, Headers headers = {}) {
    return {status, {{"error", text}}, std::move(headers)};
}

// An answer whose whole content is its headers.
JsonAnswer empty(unsigned status, Headers headers) {
    return {.status = status, .headers = std::move(headers), .text = std::string(), .media_type = std::string()};
}

// A consumer that answers before any byte of the body is read.
BodyConsumer answering(JsonAnswer answer) {
    return {.take = [answer = std::move(answer)](std::string_view) { return std::optional<JsonAnswer>(answer); },
            .finish = [] { return std::optional<JsonAnswer>(); },
            .answer = [] { return JsonAnswer{}; }};
}

// A consumer for a request without a body whose answer may wait on the disk.
BodyConsumer answering_later(std::function<JsonAnswer()> answer) {
    return {.take = [](std::string_view) { return std::optional<JsonAnswer>(); },
            .finish = [] { return std::optional<JsonAnswer>(); },
            .answer = std::move(answer)};
}

std::optional<std::uint64_t> whole_number(const std::optional<std::string>& text) {
    if (!text || text->empty() || text->size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// A structured-field boolean: ?1 or ?0.
std::optional<bool> boolean(const std::optional<std::string>& text) {
    if (text == "?1") return true;
    if (text == "?0") return false;
    return std::nullopt;
}

// RFC 9110's date, as Upload-Expires gives it.
std::string http_date(std::int64_t ms) {
    using namespace std::chrono;
    const sys_seconds moment{seconds{ms / 1000}};
    const sys_days day = floor<days>(moment);
    const year_month_day date{day};
    const hh_mm_ss time{moment - day};
    static constexpr std::array<const char*, 7> weekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02ld:%02ld:%02ld GMT", weekdays[weekday{day}.c_encoding()],
                  static_cast<unsigned>(date.day()), months[static_cast<unsigned>(date.month()) - 1],
                  static_cast<int>(date.year()), static_cast<long>(time.hours().count()),
                  static_cast<long>(time.minutes().count()), static_cast<long>(time.seconds().count()));
    return text;
}

// Upload-Metadata: "key base64value" pairs separated by commas; a key may come without a
// value. Nothing when it is malformed or a key repeats.
std::optional<std::vector<std::pair<std::string, std::string>>> metadata_of(const std::optional<std::string>& header) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!header) return pairs;
    if (header->size() > MAX_METADATA_BYTES) return std::nullopt;
    for (std::string_view rest = *header; !rest.empty();) {
        const std::size_t comma = rest.find(',');
        const std::string pair = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const std::size_t space = pair.find(' ');
        const std::string key = pair.substr(0, space);
        if (key.empty()) return std::nullopt;
        for (const auto& [seen, _] : pairs)
            if (seen == key) return std::nullopt;
        std::string value;
        if (space != std::string::npos) {
            const std::optional<std::string> decoded = base64_decode(trim(pair.substr(space + 1)));
            if (!decoded) return std::nullopt;
            value = valid_utf8(*decoded);
        }
        pairs.emplace_back(key, std::move(value));
    }
    return pairs;
}

// The form a completed upload is read as: the fields and file name from its metadata.
Form form_of(const nlohmann::ordered_json& request) {
    Form form;
    const nlohmann::ordered_json& fields = request.at("fields");
    for (const char* name : FORM_FIELDS)
        if (fields.contains(name)) form.fields.emplace_back(name, fields.at(name).get<std::string>());
    if (fields.contains("filename")) {
        form.file_name = fields.at("filename").get<std::string>();
        form.file_part_names.push_back("file");
    }
    return form;
}

// What a tus client asks for with Upload-Checksum: the algorithm and the digest expected.
struct Checksum {
    Hasher hasher;
    std::string expected;
};

// Upload-Checksum: "<algorithm> <base64 digest>", sha1 or sha256. Nothing when there is none;
// a refusal when it cannot be checked.
std::variant<std::monostate, std::unique_ptr<Checksum>, JsonAnswer> checksum_of(const Request& request) {
    const std::optional<std::string> header = field_of(request, "Upload-Checksum");
    if (!header) return std::monostate{};
    const std::size_t space = header->find(' ');
    const std::string name = header->substr(0, space);
    const std::optional<HashAlgorithm> algorithm = name == "sha1"     ? std::optional(HashAlgorithm::sha1)
                                                   : name == "sha256" ? std::optional(HashAlgorithm::sha256)
                                                                      : std::nullopt;
    if (!algorithm) return error(400, "unsupported checksum algorithm");
    std::optional<std::string> expected =
        space == std::string::npos ? std::nullopt : base64_decode(trim(std::string_view(*header).substr(space + 1)));
    if (!expected || expected->size() != digest_size(*algorithm)) return error(400, "invalid checksum");
    return std::make_unique<Checksum>(Checksum{Hasher(*algorithm), std::move(*expected)});
}

// Hands a file's bytes to `take` a megabyte at a time, until it refuses them.
template <typename Take>
void read_file_into(const fs::path& path, Take take) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw fs::filesystem_error("cannot open file", path, std::make_error_code(std::errc::io_error));
    const std::unique_ptr<char[]> chunk(new char[1 << 20]);
    while (in) {
        in.read(chunk.get(), 1 << 20);
        if (!take(std::string_view(chunk.get(), static_cast<std::size_t>(in.gcount())))) return;
    }
    if (in.bad()) throw fs::filesystem_error("cannot read file", path, std::make_error_code(std::errc::io_error));
}

bool is_form(const std::string& content_type) {
    const std::string type = ascii_lower(content_type);
    return type.starts_with("multipart/form-data") || type.starts_with("application/x-www-form-urlencoded");
}

// A whole upload whose bytes are a form, as a device sends POST /upload: read as that request's
// body would have been, the photo copied out of it.
JsonAnswer upload_form(Appending& bytes, std::uint64_t length, const std::string& content_type, Store& store,
                       const UploadRetry& retry) {
    // The photo is copied out whole where photos are received.
    const std::shared_ptr<void> room = store.take_room(length);
    if (!room) return error(507, "insufficient storage");
    BodyConsumer form = receive_upload(
        Request{.content_type = content_type}, [&store] { return store.receiving_folder(); },
        [&](const Form& fields, ReceivedPhoto& photo) {
            if (photo.file) photo.staged = bytes.staged_from(photo.file->path, photo.file->out.written);
            return upload(fields, photo, store, retry);
        },
        retry.answer_sha256 || store.needs_photo_sha256());
    std::optional<JsonAnswer> refusal = form.take({});
    if (!refusal) bytes.read_whole([&](std::string_view chunk) { return !(refusal = form.take(chunk)); });
    if (!refusal) refusal = form.finish();
    return refusal ? std::move(*refusal) : form.answer();
}

bool is_tus(const PartialUploadState& state) { return state.protocol == "tus"; }

// The headers every answer about an upload carries in its protocol.
Headers protocol_headers(const PartialUploadState& state) {
    if (is_tus(state)) return {{"Tus-Resumable", TUS_VERSION}};
    return {{"Upload-Draft-Interop-Version", state.request.value("interop", std::string("6"))}};
}

// Where the upload stands, as HEAD and appends report it.
Headers offset_headers(const PartialUploadState& state, std::uint64_t max_bytes) {
    Headers headers = protocol_headers(state);
    headers.emplace_back("Upload-Offset", std::to_string(state.offset));
    if (state.length) headers.emplace_back("Upload-Length", std::to_string(*state.length));
    if (is_tus(state)) {
        headers.emplace_back("Upload-Expires", http_date(state.expires_ms));
    } else {
        headers.emplace_back("Upload-Complete", state.answer ? "?1" : "?0");
        headers.emplace_back("Upload-Limit", "max-size=" + std::to_string(max_bytes));
    }
    headers.emplace_back("Cache-Control", "no-store");
    return headers;
}

JsonAnswer problem_answer(PartialProblem problem, const PartialUploadState& state, std::uint64_t max_bytes) {
    switch (problem) {
    case PartialProblem::unknown: return error(404, "upload not found");
    case PartialProblem::expired: return error(410, "upload expired");
    case PartialProblem::held: return error(423, "upload in use by another request", {{"Retry-After", "1"}});
    case PartialProblem::wrong_offset:
        return error(409, "upload offset mismatch", offset_headers(state, max_bytes));
    case PartialProblem::too_long: return error(413, "upload longer than its length");
    case PartialProblem::too_many: return error(503, "too many uploads in progress", {{"Retry-After", "60"}});
    }
    return error(500, "server_error");
}

// The answer the request that completed an upload gets: POST /upload's own for the draft,
// 204 for tus, whose clients read the photo's answer with GET on the upload.
JsonAnswer completed_answer(const PartialUploadState& state, std::uint64_t max_bytes, bool created = false) {
    const nlohmann::ordered_json& kept = *state.answer;
    Headers headers = offset_headers(state, max_bytes);
    const unsigned status = kept.at("status").get<unsigned>();
    if (is_tus(state) && status == 200) return empty(created ? 201 : 204, std::move(headers));
    for (const auto& [name, value] : kept.at("headers").items()) headers.emplace_back(name, value.get<std::string>());
    return {status, kept.at("body"), std::move(headers)};
}

// Stores a whole upload's photo as POST /upload would, and records the answer. A failure
// leaves the upload whole and unanswered: the next request about it tries again.
PartialUploadState complete(Appending& appending, const PartialUploadState& state, Store& store) {
    const std::string key = state.request.value("idempotency_key", std::string());
    const UploadRetry retry{.key = key, .answer_sha256 = !key.empty()};
    const std::string content_type = state.request.value("content_type", std::string());
    JsonAnswer answer;
    if (appending.stored_before()) {
        // Its photo was stored by a process that died before it recorded the answer: stored
        // once, but where is no longer known.
        logger->warn("Resumable upload {} was stored before a restart; its answer is lost", appending.id());
        answer = error(410, "upload stored, its answer lost");
    } else if (is_form(content_type)) {
        answer = upload_form(appending, *state.length, content_type, store, retry);
    } else {
        WholeUpload whole = appending.take_whole();
        ReceivedPhoto photo{.file = std::move(whole.file), .staged = std::move(whole.staged),
                            .known_sha256 = std::move(whole.sha256_hex)};
        if (photo.file && photo.known_sha256.empty() && (retry.answer_sha256 || store.needs_photo_sha256())) {
            photo.sha256.emplace(HashAlgorithm::sha256);
            read_file_into(photo.file->path, [&photo](std::string_view chunk) {
                photo.sha256->update(chunk);
                return true;
            });
        }
        try {
            answer = upload(form_of(state.request), photo, store, retry);
        } catch (...) {
            if (photo.file) photo.file->path.clear();  // kept for the next try
            throw;
        }
    }
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    for (const auto& [name, value] : answer.headers) headers[name] = value;
    appending.finish({{"status", answer.status}, {"body", answer.body}, {"headers", headers}});
    PartialUploadState done = state;
    done.answer = nlohmann::ordered_json{{"status", answer.status}, {"body", answer.body}, {"headers", headers}};
    return done;
}

// The state after `appending`'s commit, completed when it is whole and the protocol says so.
PartialUploadState settle(Appending& appending, const PartialUploadState& state, Store& store) {
    if (state.whole() && !state.answer) return complete(appending, state, store);
    return state;
}

// Room for the bytes the request carries where the store spools them, held until the append
// ends; nothing when it would eat into the reserve of free space.
std::shared_ptr<void> take_room_for(const Request& request, ResumableUploads& uploads) {
    return uploads.store.take_room(uploads.partial.room_for(request.content_length));
}

// Gives the hold up when the append ends, whatever ended it.
struct Releasing {
    Appending& appending;
    ~Releasing() { appending.release(); }
};

// What an append needs for its body: the hold, the checksum, its limit; shared by the steps
// of its consumer.
struct AppendBody {
    ResumableUploads& uploads;
    // Takes the hold (creating the upload first, for a creation) before any byte is taken; an
    // answer from it refuses the request. Run once, away from the network threads, since a
    // store may have to be asked.
    std::function<std::optional<JsonAnswer>(AppendBody& body)> start;
    std::unique_ptr<Appending> appending;
    PartialUploadState state;
    std::unique_ptr<Checksum> checksum;
    std::uint64_t limit;  // where the bytes must end at the latest
    bool completes = false;  // the draft's Upload-Complete: ?1
    bool created = false;    // the upload was created by this request
    std::exception_ptr failure;
    std::shared_ptr<void> room;
    std::shared_ptr<void> in_progress = upload_in_progress();
};

// Keeps the body's bytes in the upload as they arrive.
BodyConsumer appending_body(std::shared_ptr<AppendBody> body) {
    BodyConsumer consumer;
    consumer.take = [body](std::string_view chunk) -> std::optional<JsonAnswer> {
        if (chunk.empty() || body->failure || !body->appending) return std::nullopt;
        if (chunk.size() > body->limit - body->appending->end())
            return error(413, body->state.length ? "upload longer than its length" : "upload too large");
        if (body->checksum) body->checksum->hasher.update(chunk);
        try {
            body->appending->write(chunk);
        } catch (const HoldLost&) {
            return error(409, "upload offset mismatch");
        } catch (...) {
            body->failure = std::current_exception();
        }
        return std::nullopt;
    };
    consumer.behind = [body] { return body->start || (body->appending && body->appending->behind()); };
    consumer.catch_up = [body]() -> std::optional<JsonAnswer> {
        if (body->start) return std::exchange(body->start, {})(*body);
        try {
            body->appending->catch_up();
        } catch (const HoldLost&) {
            return error(409, "upload offset mismatch");
        }
        return std::nullopt;
    };
    consumer.finish = [] { return std::optional<JsonAnswer>(); };
    consumer.answer = [body] {
        // The hold ends with the answer, not once it is sent: a device that hears it may send the
        // next append on another connection at once.
        struct EndHold {
            AppendBody& body;
            ~EndHold() {
                if (body.appending) body.appending->release();
                body.appending.reset();
            }
        } end_hold{*body};
        ResumableUploads& uploads = body->uploads;
        if (body->failure) std::rethrow_exception(body->failure);
        if (body->checksum && body->checksum->hasher.finish() != body->checksum->expected) {
            body->appending->discard();
            logger->warn("A resumable upload's bytes do not match their checksum");
            return error(460, "checksum mismatch", offset_headers(body->state, uploads.max_bytes));
        }
        if (body->completes && body->state.length && body->appending->end() != *body->state.length)
            return error(400, "upload complete before its length");
        // An append that completes the upload records nothing before its photo is stored: the
        // answer's record says where the bytes went.
        const bool whole = body->completes || (body->state.length && body->appending->end() == *body->state.length);
        PartialUploadState state;
        try {
            state = settle(*body->appending, body->appending->commit(body->completes, !whole), uploads.store);
        } catch (const HoldLost&) {
            // The device asked the offset meanwhile, on another connection: that answer holds.
            return error(409, "upload offset mismatch");
        }
        if (state.answer) {
            JsonAnswer answer = completed_answer(state, uploads.max_bytes, body->created);
            if (body->created) answer.headers.emplace_back("Location", std::string(FILES_PATH) + body->appending->id());
            return answer;
        }
        Headers headers = offset_headers(state, uploads.max_bytes);
        if (body->created) {
            headers.emplace_back("Location", std::string(FILES_PATH) + body->appending->id());
            return empty(201, std::move(headers));
        }
        return empty(204, std::move(headers));
    };
    // The bytes that arrived before the link dropped are kept: the device resumes after them.
    // Unless a checksum was asked for, which they cannot meet: a store that kept some of them
    // on the way gives them up.
    consumer.cut_short = [body] {
        if (!body->appending) return;
        try {
            if (body->checksum)
                body->appending->discard();
            else
                body->appending->commit();
            body->appending->release();
            body->appending.reset();
        } catch (const HoldLost&) {
        } catch (const std::exception& e) {
            logger->warn("The bytes of an append cut short cannot be kept: {}", e.what());
        }
    };
    return consumer;
}

std::string upload_id(const Request& request) { return request.path.substr(FILES_PATH.size()); }

// Whether the request speaks the upload's protocol; its refusal otherwise.
std::optional<JsonAnswer> refuse_protocol(const Request& request, const PartialUploadState& state) {
    if (is_tus(state) && field_of(request, "Tus-Resumable") != TUS_VERSION)
        return error(412, "unsupported tus version", {{"Tus-Version", TUS_VERSION}});
    return std::nullopt;
}

// Reads the fields of a new upload from its metadata and the creating request; a refusal when
// they cannot make a photo.
std::variant<nlohmann::ordered_json, JsonAnswer> new_upload_request(const Request& request,
                                                                   const std::optional<std::string>& interop) {
    const auto metadata = metadata_of(field_of(request, "Upload-Metadata"));
    if (!metadata) return error(400, "invalid upload metadata");
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    for (const auto& [key, value] : *metadata) fields[key] = value;
    // A form carries its own fields, read once it is whole.
    if (!is_form(request.content_type)) {
        const Form form = form_of({{"fields", fields}});
        if (std::optional<JsonAnswer> refusal = refuse_fields(form)) return std::move(*refusal);
        if (std::optional<JsonAnswer> refusal = refuse_file_name(form.file_name)) return std::move(*refusal);
    }
    if (request.idempotency_key && !is_valid_idempotency_key(*request.idempotency_key))
        return error(400, "invalid idempotency key");
    nlohmann::ordered_json kept{{"fields", fields}};
    if (request.idempotency_key) kept["idempotency_key"] = *request.idempotency_key;
    if (interop) kept["interop"] = *interop;
    if (!request.content_type.empty()) kept["content_type"] = request.content_type;
    return kept;
}

// Creates an upload and appends what the creating request carries.
BodyConsumer create_upload(const Request& request, ResumableUploads& uploads, const std::string& protocol,
                           const std::optional<std::string>& interop, std::optional<std::uint64_t> length,
                           bool completes) {
    if (length && *length > uploads.max_bytes) return answering(error(413, "upload too large"));
    auto made = new_upload_request(request, interop);
    if (auto* refusal = std::get_if<JsonAnswer>(&made)) return answering(std::move(*refusal));
    auto checksum = checksum_of(request);
    if (auto* refusal = std::get_if<JsonAnswer>(&checksum)) return answering(std::move(*refusal));

    const std::uint64_t limit = length.value_or(uploads.max_bytes);
    std::shared_ptr<void> room = take_room_for(request, uploads);
    if (!room) return answering(error(507, "insufficient storage"));
    if (request.content_length && *request.content_length > limit) return answering(error(413, "upload too large"));

    auto body = std::make_shared<AppendBody>(AppendBody{.uploads = uploads, .limit = limit});
    const std::string id = new_upload_id();
    body->start = [id, protocol, length, kept = std::move(std::get<nlohmann::ordered_json>(made))](
                      AppendBody& body) -> std::optional<JsonAnswer> {
        PartialUploads::Start start = body.uploads.partial.create(id, protocol, length, kept);
        if (start.problem) return problem_answer(*start.problem, start.state, body.uploads.max_bytes);
        body.appending = std::move(start.appending);
        body.state = std::move(start.state);
        logger->info("Resumable upload {} created ({})", id, protocol);
        return std::nullopt;
    };
    if (auto* wanted = std::get_if<std::unique_ptr<Checksum>>(&checksum)) body->checksum = std::move(*wanted);
    body->completes = completes;
    body->created = true;
    body->room = std::move(room);
    const std::string location = std::string(FILES_PATH) + id;
    BodyConsumer consumer = appending_body(std::move(body));
    if (interop) consumer.resumption_headers = {{"Location", location}, {"Upload-Draft-Interop-Version", *interop}};
    return consumer;
}

// POST /files/: a tus upload created, with its first bytes when the request carries them.
BodyConsumer tus_create(const Request& request, ResumableUploads& uploads) {
    if (field_of(request, "Tus-Resumable") != TUS_VERSION)
        return answering(error(412, "unsupported tus version", {{"Tus-Version", TUS_VERSION}}));
    const std::optional<std::uint64_t> length = whole_number(field_of(request, "Upload-Length"));
    if (!length) return answering(error(400, "Upload-Length missing or invalid"));
    if (request.content_length && *request.content_length > 0 && request.content_type != TUS_CONTENT_TYPE)
        return answering(error(415, "content type must be application/offset+octet-stream"));
    return create_upload(request, uploads, "tus", std::nullopt, length, false);
}

// HEAD /files/<id>: where the upload stands. A whole upload not yet answered (its completion
// failed, or the server stopped on the way) is completed now.
JsonAnswer upload_offset(const Request& request, ResumableUploads& uploads) {
    PartialUploads::Lookup found = uploads.partial.look_up(upload_id(request));
    if (found.problem) return problem_answer(*found.problem, found.state, uploads.max_bytes);
    if (std::optional<JsonAnswer> refusal = refuse_protocol(request, found.state)) return std::move(*refusal);
    PartialUploadState state = found.state;
    if (state.offset > 0 && !state.answer) count_partial_upload_resumed();
    if (state.whole() && !state.answer) {
        PartialUploads::Start start = uploads.partial.start_append(upload_id(request), state.offset, 0);
        // Its completion is at work elsewhere and may yet fail: a device told the whole offset
        // would take the photo for stored.
        if (start.problem == PartialProblem::held) return problem_answer(*start.problem, start.state, uploads.max_bytes);
        if (start.appending) {
            const Releasing releasing{*start.appending};
            try {
                state = settle(*start.appending, start.state, uploads.store);
            } catch (const HoldLost&) {
                return problem_answer(PartialProblem::held, start.state, uploads.max_bytes);
            }
        } else if (start.state.answer) {
            state = start.state;
        }
    }
    return empty(is_tus(state) ? 200 : 204, offset_headers(state, uploads.max_bytes));
}

// Whether an append speaks its upload's protocol; its refusal otherwise. Sets `completes` from
// the draft's Upload-Complete.
std::optional<JsonAnswer> refuse_append(const Request& request, const PartialUploadState& state, bool& completes) {
    if (std::optional<JsonAnswer> refusal = refuse_protocol(request, state)) return refusal;
    if (is_tus(state)) {
        if (request.content_type != TUS_CONTENT_TYPE)
            return error(415, "content type must be application/offset+octet-stream");
        return std::nullopt;
    }
    const std::optional<bool> complete = boolean(field_of(request, "Upload-Complete"));
    const std::optional<bool> incomplete = boolean(field_of(request, "Upload-Incomplete"));
    if (!complete && !incomplete) return error(400, "Upload-Complete missing or invalid");
    completes = complete ? *complete : !*incomplete;
    if (!request.content_type.empty() && request.content_type != DRAFT_CONTENT_TYPE &&
        state.request.value("interop", std::string()) == "6")
        return error(415, "content type must be application/partial-upload");
    return std::nullopt;
}

// PATCH /files/<id>: the next bytes.
BodyConsumer append_upload(const Request& request, ResumableUploads& uploads) {
    const std::string id = upload_id(request);
    const std::optional<std::uint64_t> offset = whole_number(field_of(request, "Upload-Offset"));
    if (!offset) return answering(error(400, "Upload-Offset missing or invalid"));
    auto checksum = checksum_of(request);
    if (auto* refusal = std::get_if<JsonAnswer>(&checksum)) return answering(std::move(*refusal));
    std::shared_ptr<void> room = take_room_for(request, uploads);
    if (!room) return answering(error(507, "insufficient storage"));

    auto body = std::make_shared<AppendBody>(AppendBody{.uploads = uploads, .limit = uploads.max_bytes});
    body->start = [request, id, offset = *offset](AppendBody& body) -> std::optional<JsonAnswer> {
        const std::uint64_t max_bytes = body.uploads.max_bytes;
        PartialUploads::Start start = body.uploads.partial.start_append(id, offset, request.content_length);
        if (start.problem) return problem_answer(*start.problem, start.state, max_bytes);
        bool completes = false;
        std::optional<JsonAnswer> refusal = refuse_append(request, start.state, completes);
        // Sent again after its answer was lost: the answer it had.
        if (!refusal && start.state.answer) {
            if (offset == start.state.offset && request.content_length.value_or(0) == 0)
                return completed_answer(start.state, max_bytes);
            return problem_answer(PartialProblem::wrong_offset, start.state, max_bytes);
        }
        if (refusal) {
            // Given back at once: the device is to send this upload's bytes again, properly.
            if (start.appending) start.appending->release();
            return refusal;
        }
        body.limit = start.state.length.value_or(max_bytes);
        body.appending = std::move(start.appending);
        body.state = std::move(start.state);
        body.completes = completes;
        return std::nullopt;
    };
    if (auto* wanted = std::get_if<std::unique_ptr<Checksum>>(&checksum)) body->checksum = std::move(*wanted);
    body->room = std::move(room);
    return appending_body(std::move(body));
}

// DELETE /files/<id>: the upload given up, its bytes removed.
JsonAnswer terminate_upload(const Request& request, ResumableUploads& uploads) {
    PartialUploads::Lookup found = uploads.partial.look_up(upload_id(request));
    if (found.problem == PartialProblem::unknown) return problem_answer(*found.problem, found.state, uploads.max_bytes);
    if (std::optional<JsonAnswer> refusal = refuse_protocol(request, found.state)) return std::move(*refusal);
    if (uploads.partial.remove(upload_id(request))) return error(404, "upload not found");
    logger->info("Resumable upload {} terminated", upload_id(request));
    return empty(204, protocol_headers(found.state));
}

// GET /files/<id>: the answer of a completed upload, as POST /upload gave it.
JsonAnswer upload_result(const Request& request, ResumableUploads& uploads) {
    PartialUploads::Lookup found = uploads.partial.look_up(upload_id(request));
    if (found.problem) return problem_answer(*found.problem, found.state, uploads.max_bytes);
    if (!found.state.answer) return error(409, "upload not complete", offset_headers(found.state, uploads.max_bytes));
    const nlohmann::ordered_json& kept = *found.state.answer;
    return {kept.at("status").get<unsigned>(), kept.at("body"), protocol_headers(found.state)};
}

// A client behind a proxy that drops PATCH or DELETE sends it as a POST that names it.
BodyConsumer overridden_method(const Request& request, ResumableUploads& uploads) {
    const std::string method = ascii_lower(field_of(request, "X-HTTP-Method-Override").value_or(""));
    if (method == "patch") return append_upload(request, uploads);
    if (method == "delete")
        return answering_later([&uploads, request] { return terminate_upload(request, uploads); });
    return answering(error(405, "method not allowed"));
}

JsonAnswer tus_options(std::uint64_t max_bytes) {
    return empty(204, {{"Tus-Resumable", TUS_VERSION},
                       {"Tus-Version", TUS_VERSION},
                       {"Tus-Extension", "creation,creation-with-upload,termination,expiration,checksum"},
                       {"Tus-Max-Size", std::to_string(max_bytes)},
                       {"Tus-Checksum-Algorithm", "sha1,sha256"}});
}

}  // namespace

bool asks_resumable(const Request& request) {
    return field_of(request, "Upload-Draft-Interop-Version") || field_of(request, "Upload-Complete") ||
           field_of(request, "Upload-Incomplete");
}

BodyConsumer draft_upload_body(const Request& request, ResumableUploads& uploads) {
    const std::optional<std::string> interop = field_of(request, "Upload-Draft-Interop-Version");
    if (!interop || std::find(DRAFT_VERSIONS.begin(), DRAFT_VERSIONS.end(), *interop) == DRAFT_VERSIONS.end())
        return answering(error(400, "unsupported Upload-Draft-Interop-Version"));
    const std::optional<bool> complete = boolean(field_of(request, "Upload-Complete"));
    const std::optional<bool> incomplete = boolean(field_of(request, "Upload-Incomplete"));
    if (!complete && !incomplete) return answering(error(400, "Upload-Complete missing or invalid"));
    const bool completes = complete ? *complete : !*incomplete;
    std::optional<std::uint64_t> length;
    if (const std::optional<std::string> announced = field_of(request, "Upload-Length")) {
        length = whole_number(announced);
        if (!length) return answering(error(400, "Upload-Length invalid"));
    } else if (completes && request.content_length) {
        length = request.content_length;
    }
    return create_upload(request, uploads, "draft", interop, length, completes);
}

std::vector<Route> resumable_routes(ResumableUploads& uploads, const std::string& bearer_token) {
    const std::string files(FILES_PATH);
    const auto later = [&uploads](JsonAnswer (*answer)(const Request&, ResumableUploads&)) {
        return [&uploads, answer](const Request& request) {
            return answering_later([&uploads, answer, request] { return answer(request, uploads); });
        };
    };
    return {
        {.method = "OPTIONS",
         .path = files,
         .answer = [max = uploads.max_bytes](const Request&) { return tus_options(max); },
         .bearer_token = bearer_token},
        {.method = "POST",
         .path = files,
         .consume_body = [&uploads](const Request& request) { return tus_create(request, uploads); },
         .bearer_token = bearer_token},
        {.method = "POST",
         .path = files,
         .below = true,
         .consume_body = [&uploads](const Request& request) { return overridden_method(request, uploads); },
         .bearer_token = bearer_token},
        {.method = "HEAD", .path = files, .below = true, .consume_body = later(upload_offset), .bearer_token = bearer_token},
        {.method = "PATCH",
         .path = files,
         .below = true,
         .consume_body = [&uploads](const Request& request) { return append_upload(request, uploads); },
         .bearer_token = bearer_token},
        {.method = "DELETE", .path = files, .below = true, .consume_body = later(terminate_upload), .bearer_token = bearer_token},
        {.method = "GET", .path = files, .below = true, .consume_body = later(upload_result), .bearer_token = bearer_token},
    };
}

}  // namespace mirrovane
