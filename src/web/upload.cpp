#include "web/upload.hpp"

#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logsetup/logsetup.hpp"
#include "ops/metrics.hpp"
#include "platform/hash.hpp"
#include "platform/os.hpp"
#include "store/keyed_upload.hpp"
#include "store/layout.hpp"
#include "store/photo_stamps.hpp"
#include "text/json_text.hpp"
#include "text/text.hpp"
#include "web/content_digest.hpp"
#include "web/photo_names.hpp"

namespace mirrovane {

namespace {

constexpr std::size_t MAX_NAME_FIELD_BYTES = 1024;
constexpr std::size_t MAX_IDEMPOTENCY_KEY_BYTES = 255;
// What a form may add around its photo in a body whose length says the photo is too large.
constexpr std::uint64_t MAX_FORM_OVERHEAD_BYTES = 1 << 20;

std::string field(const Form& form, std::string_view name) {
    const std::string* value = first_field(form, name);
    return value ? trim(*value) : std::string();
}

// Text fields as a JSON object, so that no value can break the log line; a field sent more
// than once shows all its values. Built by hand, in time linear in the form: JSON objects
// look their keys up one by one.
std::string form_for_log(const Form& form) {
    std::vector<std::pair<std::string_view, nlohmann::json>> fields;
    std::unordered_map<std::string_view, std::size_t> position;
    for (const auto& [name, value] : form.fields) {
        const auto [at, first] = position.try_emplace(name, fields.size());
        if (first) {
            fields.emplace_back(name, value);
            continue;
        }
        nlohmann::json& slot = fields[at->second].second;
        if (!slot.is_array()) slot = nlohmann::json::array({std::move(slot)});
        slot.push_back(value);
    }
    std::string text = "{";
    for (const auto& [name, value] : fields) {
        if (text.size() > 1) text += ',';
        text += json_text(nlohmann::json(name));
        text += ':';
        text += json_text(value);
    }
    return text + '}';
}

JsonAnswer refuse(const char* log_line, const char* error) {
    logger->warn(log_line);
    return {400, {{"error", error}}};
}

// What makes two requests under one idempotency key the same request: the photo's bytes, its
// file name and the text fields, each framed by its length so no two requests share a framing.
std::string request_fingerprint(const std::string& photo_sha256, const Form& form) {
    std::string framed;
    const auto frame = [&framed](std::string_view part) {
        framed += std::to_string(part.size());
        framed += ':';
        framed += part;
    };
    frame(photo_sha256);
    frame(form.file_name ? "+" + *form.file_name : "-");
    for (const char* name : {"project", "device_id", "username", "device_label"}) frame(field(form, name));
    return to_hex(hash_of(HashAlgorithm::sha256, framed));
}

// The extension a photo sent under this name is stored with, or nothing when none can be.
std::optional<std::string> photo_extension(const std::string& file_name) {
    return stored_extension(file_extension(file_name), photo_file_name(now_ms(), "").size());
}

JsonAnswer key_in_use() {
    return {409, {{"error", "request with this idempotency key in progress"}}, {{"Retry-After", "1"}}};
}

JsonAnswer replayed(nlohmann::ordered_json body) {
    count_idempotent_replay();
    return {200, std::move(body), {{"Idempotency-Replayed", "true"}}};
}

// The answer to a key that was seen before, or nothing when this request holds it now.
std::optional<JsonAnswer> answer_to_known_key(const KeyedUpload& keyed, const std::string& key) {
    switch (keyed.status()) {
    case KeyStatus::new_request:
    case KeyStatus::unfinished: return std::nullopt;
    case KeyStatus::replay:
        logger->info("Upload replayed for idempotency key {}", key);
        return replayed(keyed.kept_answer());
    case KeyStatus::other_request:
        logger->warn("Idempotency key {} reused for a different request", key);
        return JsonAnswer{422, {{"error", "idempotency key reused for a different request"}}};
    case KeyStatus::in_progress:
        logger->warn("Idempotency key {} is in use by a request in progress", key);
        return key_in_use();
    }
    return std::nullopt;
}

}  // namespace

bool is_valid_idempotency_key(std::string_view key) {
    if (key.empty() || key.size() > MAX_IDEMPOTENCY_KEY_BYTES) return false;
    for (const char c : key)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

std::optional<JsonAnswer> refuse_fields(const Form& form) {
    const std::string project = field(form, "project");
    const std::string device_id = field(form, "device_id");
    const std::string device_label = field(form, "device_label");
    const std::string username = field(form, "username");
    const std::string& label = device_label.empty() ? device_id : device_label;
    if (project.empty() || device_id.empty())
        return refuse("Missing project or device_id", "project or device_id missing");
    // They name folders and registry entries: no device needs more, and the registry must not
    // grow without bound.
    for (const std::string_view value : {project, device_id, username, device_label})
        if (value.size() > MAX_NAME_FIELD_BYTES) return refuse("A field is too long", "field too long");
    // The day folder's date is read when the photo is stored; its shape is all the rule needs.
    if (!is_portable_folder_name(project) || !is_portable_folder_name("0000-00-00_" + label))
        return refuse("Project or label cannot be used as a folder name", "invalid folder name");
    if (is_reserved_name(project)) return refuse("Project is a name the store keeps for itself", "reserved folder name");
    return std::nullopt;
}

std::optional<JsonAnswer> refuse_file_name(const std::optional<std::string>& file_name) {
    if (!file_name || file_name->empty()) return refuse("No file received", "no file uploaded");
    if (!photo_extension(*file_name)) return refuse("File name cannot be used for a photo", "invalid file name");
    return std::nullopt;
}

JsonAnswer upload(const Form& form, ReceivedPhoto& photo, Store& store, const UploadRetry& retry) {
    logger->info("---- /upload called ----");
    logger->info("FORM: {}", form_for_log(form));
    logger->info("FILES: {}", json_text(nlohmann::json(form.file_part_names)));

    const std::string project = field(form, "project");
    const std::string device_id = field(form, "device_id");
    const std::string device_label = field(form, "device_label");
    std::string username = field(form, "username");
    const std::string& label = device_label.empty() ? device_id : device_label;
    if (username.empty()) username = label;
    if (std::optional<JsonAnswer> refusal = refuse_fields(form)) return std::move(*refusal);

    // Finished once, here: the fingerprint, the store and the answer need it.
    std::string photo_sha256 = photo.known_sha256;
    if (photo.sha256) photo_sha256 = to_hex(photo.sha256->finish());
    std::optional<KeyedUpload> keyed;
    if (!retry.key.empty()) {
        // A photo only partly received has no fingerprint to compare: fail as storing it would.
        if (photo.failure) std::rethrow_exception(photo.failure);
        keyed.emplace(store, device_id, retry.key, request_fingerprint(photo_sha256, form));
        if (std::optional<JsonAnswer> known = answer_to_known_key(*keyed, retry.key)) return std::move(*known);
    }
    const auto step_done = [&retry](std::string_view step) {
        if (retry._after_step) retry._after_step(step);
    };
    const auto answer_with = [&](const std::string& saved_as) {
        JsonAnswer answer{200,
                          {{"status", "ok"},
                           {"project", project},
                           {"device_id", device_id},
                           {"device_label", device_label},
                           {"saved_as", saved_as}}};
        if (retry.answer_sha256) answer.body["sha256"] = photo_sha256;
        return answer;
    };

    store.register_device(device_id, username, device_label);

    if (std::optional<JsonAnswer> refusal = refuse_file_name(form.file_name)) return std::move(*refusal);
    const std::optional<std::string> extension = photo_extension(*form.file_name);

    try {
        // An earlier attempt recorded its intent and no answer: if its photo reached its name,
        // that photo is this request's, and storing another would keep the photo twice.
        if (const std::optional<std::string> saved_as = keyed ? keyed->earlier_photo() : std::nullopt) {
            logger->info("Upload under idempotency key {} completed with the photo an earlier attempt stored: {}",
                         retry.key, *saved_as);
            JsonAnswer answer = replayed(answer_with(*saved_as).body);
            keyed->keep_answer(answer.body);
            return answer;
        }

        if (photo.failure) std::rethrow_exception(photo.failure);
        // A body sent without its length announced meets the store's limit only here.
        const std::uint64_t photo_bytes = photo.staged ? photo.staged->bytes : photo.file->out.written;
        if (const std::optional<std::uint64_t> largest = store.largest_photo(); largest && photo_bytes > *largest) {
            logger->warn("A photo of {} bytes is larger than the store takes", photo_bytes);
            return {413, {{"error", "photo too large"}}};
        }
        const PhotoPlace place{project, local_date() + "_" + label, *extension};
        std::string saved_as;
        if (photo.staged)
            saved_as = keyed ? keyed->store_staged_photo(*photo.staged, photo_sha256, place, now_ms(), step_done)
                             : store.keep_staged_photo(*photo.staged, photo_sha256, place, now_ms(), nullptr, step_done);
        else
            saved_as = keyed ? keyed->store_photo(*photo.file, photo_sha256, place, now_ms(), step_done)
                             : store.keep_photo(*photo.file, photo_sha256, place, now_ms(), nullptr, step_done);
        logger->info("Saved file to: {}", saved_as);
        count_photo_stored(photo_bytes);

        JsonAnswer answer = answer_with(saved_as);
        if (keyed) {
            // Kept before the device can hear the answer, so that a retry finds it. Should the
            // answer not reach the records (a crash), the durable intent leads a retry to the
            // same photo and the same answer.
            keyed->keep_answer(answer.body);
            step_done("answer kept");
        }
        return answer;
    } catch (const KeyTaken&) {
        // This request outlived its hold on the key, or a retry on another server completed
        // it at the same time: the other request's answer is the one a retry gets.
        logger->warn("Idempotency key {} was taken over by another request", retry.key);
        return key_in_use();
    }
}

BodyConsumer upload_body(const Request& request, Store& store) {
    const UploadRetry retry{.key = request.idempotency_key.value_or(""),
                            .answer_sha256 = request.idempotency_key || request.content_digest};
    BodyConsumer consumer = receive_upload(
        request, [&store] { return store.receiving_folder(); },
        [&store, retry](const Form& form, ReceivedPhoto& photo) { return upload(form, photo, store, retry); },
        retry.answer_sha256 || store.needs_photo_sha256());
    if (request.content_digest) consumer = checking_content_digest(std::move(consumer), *request.content_digest);
    const auto refuse_body = [&consumer](JsonAnswer answer) {
        consumer.take = [answer = std::move(answer)](std::string_view) { return std::optional<JsonAnswer>(answer); };
    };
    // Held until the upload ends, so that uploads receiving at once cannot fill the disk together.
    std::shared_ptr<void> room;
    if (request.content_length && !(room = store.take_room(*request.content_length))) {
        logger->warn("Not enough free space for an upload of {} bytes", *request.content_length);
        refuse_body({507, {{"error", "insufficient storage"}}});
    }
    // After the free space: no amount of room lets the store take a photo past its limit. The
    // length counts the form around the photo too, so only a body past the limit by more than
    // any form adds is refused unread; the photo itself is measured once received.
    const std::optional<std::uint64_t> largest = store.largest_photo();
    if (request.content_length && largest && *request.content_length > *largest + MAX_FORM_OVERHEAD_BYTES) {
        logger->warn("An upload of {} bytes is larger than the store takes", *request.content_length);
        refuse_body({413, {{"error", "photo too large"}}});
    }
    if (request.idempotency_key && !is_valid_idempotency_key(*request.idempotency_key)) {
        logger->warn("Invalid idempotency key");
        refuse_body({400, {{"error", "invalid idempotency key"}}});
    }
    consumer.answer = [in_progress = upload_in_progress(), room = std::move(room), answer = std::move(consumer.answer)] {
        return answer();
    };
    return consumer;
}

}  // namespace mirrovane
