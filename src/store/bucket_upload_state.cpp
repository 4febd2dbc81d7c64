#include "store/bucket_upload_state.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/hash.hpp"
#include "store/layout.hpp"
#include "store/store_unavailable.hpp"
#include "text/json_text.hpp"

namespace mirrovane {

namespace {

using nlohmann::ordered_json;

constexpr std::uint64_t MIB = 1 << 20;
// A state is its request's fields, some kilobytes at most, and a line per part.
constexpr std::size_t MAX_STATE_BYTES = 4 << 20;

std::optional<ReadState> read_one(const S3Bucket& bucket, const std::string& name, bool answered) {
    const S3Answer got = get_object(bucket.endpoint, bucket.name, object_key(bucket, name), {}, MAX_STATE_BYTES);
    if (names_no_object(got)) return std::nullopt;
    if (got.status != 200) throw_store_failure(got, "reading a partial upload's state");
    std::optional<BucketUploadState> state = state_of(got.body);
    // Not one the server wrote: nobody can go on with it.
    if (!state) throw std::runtime_error("the state " + name + " in the object store cannot be read");
    return ReadState{std::move(*state), got.etag, answered};
}

}  // namespace

std::optional<std::uint64_t> part_size_for(std::uint64_t length) {
    const std::uint64_t needed = (length + MAX_PARTS_PER_UPLOAD - 1) / MAX_PARTS_PER_UPLOAD;
    const std::uint64_t size = std::max(MIN_PART_BYTES, (needed + MIB - 1) / MIB * MIB);
    if (size > MAX_PART_BYTES) return std::nullopt;
    return size;
}

std::vector<std::pair<std::string, std::uint64_t>> BucketUploadState::pieces() const {
    std::vector<std::pair<std::string, std::uint64_t>> pieces;
    std::uint64_t left = upload.offset;
    for (const std::string& part : parts) {
        const std::uint64_t size = std::min(left, part_size);
        pieces.emplace_back(part, size);
        left -= size;
    }
    return pieces;
}

std::string state_text(const BucketUploadState& state) {
    return json_text(ordered_json{{"upload", partial_upload_state_json(state.upload)},
                                  {"part_size", state.part_size},
                                  {"parts", state.parts},
                                  {"sha256_progress", state.sha256_progress},
                                  {"photo_sha256", state.photo_sha256},
                                  {"holder", state.holder},
                                  {"held_until_ms", state.held_until_ms},
                                  {"photo_name", state.photo_name},
                                  {"mark", state.mark}});
}

std::optional<BucketUploadState> state_of(std::string_view text) {
    const ordered_json json = ordered_json::parse(text, nullptr, false);
    try {
        BucketUploadState state;
        state.upload = partial_upload_state_of(json.at("upload"));
        state.part_size = json.at("part_size").get<std::uint64_t>();
        state.parts = json.at("parts").get<std::vector<std::string>>();
        state.sha256_progress = json.at("sha256_progress").get<std::string>();
        state.photo_sha256 = json.at("photo_sha256").get<std::string>();
        state.holder = json.at("holder").get<std::string>();
        state.held_until_ms = json.at("held_until_ms").get<std::int64_t>();
        state.photo_name = json.at("photo_name").get<std::string>();
        state.mark = json.at("mark").get<std::string>();
        if (state.part_size < MIN_PART_BYTES || state.part_size > MAX_PART_BYTES) return std::nullopt;
        // As many parts as the offset fills, until the answer lets them go.
        if (!state.upload.answer && state.parts.size() != (state.upload.offset + state.part_size - 1) / state.part_size)
            return std::nullopt;
        return state;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // not JSON, or a field missing or of another type
    }
}

std::optional<ReadState> read_state(const S3Bucket& bucket, const std::string& id) {
    if (std::optional<ReadState> state = read_one(bucket, partial_upload_state_name(id), false)) return state;
    return read_one(bucket, answered_upload_name(id), true);
}

std::optional<std::string> write_state(const S3Bucket& bucket, const std::string& id, BucketUploadState& state,
                                       const std::string& etag) {
    state.mark = random_hex();
    const std::string key = object_key(bucket, partial_upload_state_name(id));
    const S3Answer put =
        put_object(bucket.endpoint, bucket.name, key, state_text(state), {.if_absent = etag.empty(), .if_match = etag});
    if (put.status == 200) return put.etag;
    // 412: another write came first; 404: If-Match on a state removed meanwhile; 409: AWS's
    // answer to two conditional writes at once.
    if (put.status == 412 || put.status == 409 || names_no_object(put)) return std::nullopt;
    if (put.status != 0 && put.status < 500) throw_store_failure(put, "writing a partial upload's state");
    // No clear answer: a gateway may answer 500 to a write that lost its race, and a write may
    // land although its answer was lost. The state as it is now tells which.
    const S3Answer got = get_object(bucket.endpoint, bucket.name, key, {}, MAX_STATE_BYTES);
    if (got.status == 200) {
        const std::optional<BucketUploadState> now = state_of(got.body);
        if (now && now->mark == state.mark) return got.etag;
        if (got.etag != etag) return std::nullopt;
    } else if (names_no_object(got) && !etag.empty()) {
        return std::nullopt;
    }
    throw_store_failure(put, "writing a partial upload's state");
}

}  // namespace mirrovane
