/*
 * Converts a partial upload's state to JSON and back under the same keys, so a key renamed in one
 * direction must be renamed in the other.
 */
#include "store/partial_uploads.hpp"

#include "platform/hash.hpp"

namespace mirrovane {

std::string new_upload_id() { return unguessable_hex(16); }

nlohmann::ordered_json partial_upload_state_json(const PartialUploadState& state) {
    // The length key is written even while unknown, as null, because reading it back with at()
    // throws when a key is missing.
    nlohmann::ordered_json json{{"protocol", state.protocol},
                                {"length", nullptr},
                                {"offset", state.offset},
                                {"expires_ms", state.expires_ms},
                                {"request", state.request}};
    if (state.length) json["length"] = *state.length;
    if (state.answer) json["answer"] = *state.answer;
    return json;
}

PartialUploadState partial_upload_state_of(const nlohmann::ordered_json& json) {
    PartialUploadState state;
    state.protocol = json.at("protocol").get<std::string>();
    if (!json.at("length").is_null()) state.length = json.at("length").get<std::uint64_t>();
    state.offset = json.at("offset").get<std::uint64_t>();
    state.expires_ms = json.at("expires_ms").get<std::int64_t>();
    state.request = json.at("request");
    // An upload not yet completed has no such key, and its answer stays empty.
    if (json.contains("answer")) state.answer = json.at("answer");
    return state;
}

}  // namespace mirrovane
