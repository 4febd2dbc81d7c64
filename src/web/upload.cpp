#include "web/upload.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logsetup/logsetup.hpp"
#include "ops/metrics.hpp"
#include "registry/registry.hpp"
#include "platform/hash.hpp"
#include "platform/os.hpp"
#include "text/json_text.hpp"
#include "text/text.hpp"
#include "web/content_digest.hpp"
#include "web/photo_names.hpp"
#include "web/retry_recovery.hpp"

namespace mirrovane {

namespace fs = std::filesystem;

namespace {

constexpr auto FREE_SPACE_READING_LIFE = std::chrono::seconds(1);
constexpr std::uint64_t FREE_SPACE_MARGIN_BYTES = std::uint64_t{1} << 30;
constexpr std::size_t MAX_NAME_FIELD_BYTES = 1024;
constexpr std::size_t MAX_IDEMPOTENCY_KEY_BYTES = 255;
// How many folders may hold a remembered photo stamp before those the clock has passed are
// dropped; the bound doubles with the folders that are still ahead of it.
constexpr std::size_t MIN_STAMP_SWEEP = 64;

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

std::string photo_file_name(std::int64_t ms, std::string_view extension) {
    return "photo_" + std::to_string(ms) + std::string(extension);
}

JsonAnswer refuse(const char* log_line, const char* error) {
    logger->warn(log_line);
    return {400, {{"error", error}}};
}

// The upload root as a path; an empty root is the working folder.
fs::path store_root(const Settings& settings) {
    return settings.UPLOAD_ROOT->empty() ? fs::path(".") : to_path(*settings.UPLOAD_ROOT);
}

// The folder a photo is received in while its body arrives: the upload root when it exists,
// so that the final move stays on one file system, otherwise the OS's temporary folder.
fs::path receiving_folder(const Settings& settings) {
    if (settings.UPLOAD_ROOT) {
        std::error_code ec;
        if (fs::is_directory(store_root(settings), ec)) return store_root(settings);
    }
    return fs::temp_directory_path();
}

// The free space of the store's file system. A reading less than a second old stands in for a
// new one while it leaves ample room beyond what is needed: reading costs a stat per folder
// level and a statfs on every upload otherwise. Near the limit every upload reads afresh.
std::optional<fs::space_info> recent_store_space(const Settings& settings, std::uint64_t reserve,
                                                 std::uint64_t body_bytes) {
    static std::mutex lock;
    static std::string root;
    static std::chrono::steady_clock::time_point read_at;
    static fs::space_info last{};
    const auto now = std::chrono::steady_clock::now();
    {
        const std::lock_guard<std::mutex> hold(lock);
        const bool ample = last.available > FREE_SPACE_MARGIN_BYTES + reserve &&
                           last.available - FREE_SPACE_MARGIN_BYTES - reserve >= body_bytes;
        if (ample && root == *settings.UPLOAD_ROOT && now - read_at < FREE_SPACE_READING_LIFE) return last;
    }
    const std::optional<fs::space_info> space = store_space(settings);
    if (space) {
        const std::lock_guard<std::mutex> hold(lock);
        root = *settings.UPLOAD_ROOT;
        read_at = now;
        last = *space;
    }
    return space;
}

// Whether the file system of the store lacks room for a body of this size and a reserve, so
// that a device learns it before sending the photo rather than after.
bool store_lacks_room(const Settings& settings, std::uint64_t body_bytes) {
    if (settings.RESERVE_FREE_MIB == 0 || !settings.UPLOAD_ROOT) return false;
    const std::uint64_t reserve = static_cast<std::uint64_t>(settings.RESERVE_FREE_MIB) * 1024 * 1024;
    const std::optional<fs::space_info> space = recent_store_space(settings, reserve, body_bytes);
    return space && (space->available < reserve || space->available - reserve < body_bytes);
}

// The millisecond stamp for the next photo in a folder, claimed so that no other upload of
// this process tries it: the clock's, unless earlier photos there have taken it and the stamps
// after it. Remembering the first free stamp saves each photo of a busy folder from trying
// every taken name from the clock's onwards, a walk that lengthens for as long as photos
// arrive faster than one a millisecond. No stamp is earlier than `earliest`.
std::int64_t claim_stamp(StoreFolders& folders, const std::string& folder, std::int64_t earliest) {
    const std::int64_t now = std::max(now_ms(), earliest);
    const std::lock_guard<std::mutex> hold(folders.lock);
    auto& next = folders.next_free_stamp;
    if (next.size() >= folders.sweep_stamps_at) {
        std::erase_if(next, [now](const auto& entry) { return entry.second <= now; });
        folders.sweep_stamps_at = std::max<std::size_t>(MIN_STAMP_SWEEP, 2 * next.size());
    }
    std::int64_t& free = next.try_emplace(folder, now).first->second;
    const std::int64_t stamp = std::max(now, free);
    free = stamp + 1;
    return stamp;
}

// Moves the received photo to photo_<ms><ext> in the folder, counting the milliseconds up
// while a name is taken, so that no stored photo is ever replaced; no earlier than
// `earliest_stamp`. `before_naming` runs once the photo is flushed, before it can take a name.
std::string store_photo(ReceivedFile& file, const std::string& folder, const std::string& extension,
                        const fs::path& root, StoreFolders& folders, std::int64_t earliest_stamp,
                        const std::function<void()>& before_naming) {
    finish_receiving(file);
    before_naming();
    bool copied = false;
    std::int64_t stamp = claim_stamp(folders, folder, earliest_stamp);
    for (int attempt = 0; attempt < 100000;) {
        const std::string path = join_path(folder, photo_file_name(stamp, extension));
        switch (keep_as(file, to_path(path))) {
        case MoveResult::moved: return path;
        case MoveResult::name_taken:
            ++attempt;
            stamp = claim_stamp(folders, folder, earliest_stamp);
            break;
        case MoveResult::other_file_system:
            // Received outside the store (it did not exist yet): copied into the store first,
            // so that the photo still arrives under its name whole, in one step.
            if (copied) throw std::runtime_error("the upload root and " + folder + " lie on different file systems");
            file = copy_into(file, root);
            copied = true;
            break;
        }
    }
    throw std::runtime_error("no free photo name in " + folder);
}

// Notes, before this process creates anything in the store, the deepest folder above it that
// exists already: every folder below it may be one that an upload creates.
void note_existing_base(const Settings& settings, StoreFolders& folders) {
    const std::lock_guard<std::mutex> hold(folders.lock);
    if (folders.existing_base) return;
    fs::path folder = fs::absolute(store_root(settings));
    std::error_code ec;
    while (!fs::exists(folder, ec) && folder.has_relative_path()) folder = folder.parent_path();
    folders.existing_base = folder;
}

// Flushes the entry of every folder from the day folder up to the existing base, the first
// time this process stores into the day folder. Whichever upload created a folder, a
// concurrent one must not answer before that folder's entry is durable, so each flushes the
// whole way itself.
void make_folders_durable(const fs::path& day_folder, StoreFolders& folders) {
    fs::path base;
    {
        const std::lock_guard<std::mutex> hold(folders.lock);
        if (folders.done.count(day_folder)) return;
        base = *folders.existing_base;
    }
    for (fs::path folder = day_folder; folder != base && folder.has_relative_path(); folder = folder.parent_path())
        flush_after_now(folders.flushes, folder.parent_path());
    const std::lock_guard<std::mutex> hold(folders.lock);
    folders.done.insert(day_folder);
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

// Holds an idempotency key claimed by this request; lets it go unless the answer was kept.
struct KeyClaim {
    IdempotencyRecords& records;
    const std::string& device_id;
    const std::string& key;
    bool kept = false;

    KeyClaim(IdempotencyRecords& r, const std::string& id, const std::string& k) : records(r), device_id(id), key(k) {}
    KeyClaim(const KeyClaim&) = delete;
    KeyClaim& operator=(const KeyClaim&) = delete;
    ~KeyClaim() {
        if (!kept) release_key(records, device_id, key);
    }
};

// The answer to a key that was seen before, or nothing when this request is the first.
std::optional<JsonAnswer> answer_to_known_key(const KeyLookup& lookup, const std::string& key) {
    switch (lookup.status) {
    case KeyStatus::new_request:
    case KeyStatus::unfinished: return std::nullopt;
    case KeyStatus::replay:
        logger->info("Upload replayed for idempotency key {}", key);
        count_idempotent_replay();
        return JsonAnswer{200, lookup.answer, {{"Idempotency-Replayed", "true"}}};
    case KeyStatus::other_request:
        logger->warn("Idempotency key {} reused for a different request", key);
        return JsonAnswer{422, {{"error", "idempotency key reused for a different request"}}};
    case KeyStatus::in_progress:
        logger->warn("Idempotency key {} is in use by a request in progress", key);
        return JsonAnswer{409, {{"error", "request with this idempotency key in progress"}}, {{"Retry-After", "1"}}};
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

bool ensure_folder(const fs::path& folder) {
    // Made absolute first: mingw's create_directories fails on a drive-relative path such as
    // "D:photos\Site", which Windows itself resolves against that drive's working folder.
    return fs::create_directories(fs::absolute(folder));
}

JsonAnswer upload(const Form& form, ReceivedPhoto& photo, const Settings& settings, StoreFolders& folders,
                  const UploadRetry& retry) {
    logger->info("---- /upload called ----");
    logger->info("FORM: {}", form_for_log(form));
    logger->info("FILES: {}", json_text(nlohmann::json(form.file_part_names)));

    const std::string project = field(form, "project");
    const std::string device_id = field(form, "device_id");
    const std::string device_label = field(form, "device_label");
    std::string username = field(form, "username");
    const std::string& label = device_label.empty() ? device_id : device_label;
    if (username.empty()) username = label;

    if (project.empty() || device_id.empty())
        return refuse("Missing project or device_id", "project or device_id missing");
    // They name folders and registry entries: no device needs more, and the registry must not
    // grow without bound.
    for (const std::string_view value : {project, device_id, username, device_label})
        if (value.size() > MAX_NAME_FIELD_BYTES) return refuse("A field is too long", "field too long");
    // The day folder's date is read when the photo is stored; its shape is all the rule needs.
    if (!is_portable_folder_name(project) || !is_portable_folder_name("0000-00-00_" + label))
        return refuse("Project or label cannot be used as a folder name", "invalid folder name");

    // Finished once, here: both the fingerprint and the answer need it.
    std::string photo_sha256;
    if (photo.sha256) photo_sha256 = to_hex(photo.sha256->finish());
    std::optional<KeyClaim> claim;
    std::string fingerprint;
    std::optional<Intent> unfinished;
    if (!retry.key.empty() && retry.records) {
        // A photo only partly received has no fingerprint to compare: fail as storing it would.
        if (photo.failure) std::rethrow_exception(photo.failure);
        fingerprint = request_fingerprint(photo_sha256, form);
        KeyLookup lookup = claim_key(*retry.records, device_id, retry.key, fingerprint, now_ms());
        if (std::optional<JsonAnswer> known = answer_to_known_key(lookup, retry.key)) return std::move(*known);
        claim.emplace(*retry.records, device_id, retry.key);
        if (lookup.status == KeyStatus::unfinished) unfinished = std::move(lookup.intent);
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

    register_device(settings.USERS_PATH, device_id, username, device_label);

    if (!form.file_name || form.file_name->empty()) return refuse("No file received", "no file uploaded");
    const std::optional<std::string> extension =
        stored_extension(file_extension(*form.file_name), photo_file_name(now_ms(), "").size());
    if (!extension) return refuse("File name cannot be used for a photo", "invalid file name");

    if (!settings.UPLOAD_ROOT) throw std::runtime_error("\"upload_root\" in config.json is not a text");
    note_existing_base(settings, folders);
    if (unfinished) {
        // An earlier attempt recorded its intent and no answer: if its photo reached its name,
        // that photo is this request's, and storing another would keep the photo twice.
        if (const std::optional<std::string> saved_as = find_photo_of(*unfinished, *extension)) {
            const fs::path day_folder = fs::absolute(to_path(unfinished->day_folder));
            flush_folder(day_folder);
            make_folders_durable(day_folder, folders);
            logger->info("Upload under idempotency key {} completed with the photo an earlier attempt stored: {}",
                         retry.key, *saved_as);
            JsonAnswer answer = answer_with(*saved_as);
            answer.headers.emplace_back("Idempotency-Replayed", "true");
            claim->kept = true;
            keep_answer(*retry.records, device_id, retry.key, fingerprint, answer.body, now_ms());
            return answer;
        }
    }

    const std::string date = local_date();
    const std::string project_folder = join_path(*settings.UPLOAD_ROOT, project);
    const std::string target_folder = join_path(project_folder, date + "_" + label);
    const fs::path day_folder = fs::absolute(to_path(target_folder));
    if (ensure_folder(day_folder)) {
        // Made now, perhaps again after someone moved it away: its entry is not durable yet.
        const std::lock_guard<std::mutex> hold(folders.lock);
        folders.done.erase(day_folder);
    }
    if (photo.failure) std::rethrow_exception(photo.failure);
    // The intent is committed before the photo can reach its name, so that a retry after a
    // crash at any later point learns where to look for it and never stores it twice. Its
    // flush and the photo's run at the same time.
    // A retry looks only at names no older than the intent, so the name never is, even when
    // the clock steps back meanwhile.
    const std::int64_t intent_ms = now_ms();
    std::optional<PendingCommit> intent;
    if (claim) intent.emplace(queue_intent(*retry.records, device_id, retry.key, fingerprint, {target_folder, photo_sha256, intent_ms}));
    const std::string saved_as =
        store_photo(*photo.file, target_folder, *extension, store_root(settings), folders, intent_ms, [&] {
            if (!intent) return;
            wait_durable(*intent);
            step_done("intent kept");
        });
    step_done("photo stored");
    // The photo's name, and the folders that lead to it, must survive a crash once we answer.
    flush_after_now(folders.flushes, day_folder);
    make_folders_durable(day_folder, folders);
    step_done("folders flushed");
    logger->info("Saved file to: {}", saved_as);
    count_photo_stored(photo.file->out.written);

    JsonAnswer answer = answer_with(saved_as);
    if (claim) {
        // Committed before the device can hear the answer, so a retry after a crash finds it.
        claim->kept = true;
        keep_answer(*retry.records, device_id, retry.key, fingerprint, answer.body, now_ms());
        step_done("answer kept");
    }
    return answer;
}

BodyConsumer upload_body(const Request& request, const Settings& settings, StoreFolders& folders,
                         IdempotencyRecords& records) {
    const UploadRetry retry{.key = request.idempotency_key.value_or(""),
                            .records = &records,
                            .answer_sha256 = request.idempotency_key || request.content_digest};
    BodyConsumer consumer = receive_upload(
        request, [&settings] { return receiving_folder(settings); },
        [&settings, &folders, retry](const Form& form, ReceivedPhoto& photo) {
            return upload(form, photo, settings, folders, retry);
        },
        retry.answer_sha256);
    if (request.content_digest) consumer = checking_content_digest(std::move(consumer), *request.content_digest);
    if (request.content_length && store_lacks_room(settings, *request.content_length)) {
        logger->warn("Not enough free space for an upload of {} bytes", *request.content_length);
        consumer.take = [](std::string_view) {
            return std::optional<JsonAnswer>({507, {{"error", "insufficient storage"}}});
        };
    }
    if (request.idempotency_key && !is_valid_idempotency_key(*request.idempotency_key)) {
        logger->warn("Invalid idempotency key");
        consumer.take = [](std::string_view) {
            return std::optional<JsonAnswer>({400, {{"error", "invalid idempotency key"}}});
        };
    }
    consumer.answer = [in_progress = upload_in_progress(), answer = std::move(consumer.answer)] { return answer(); };
    return consumer;
}

RemovedFiles remove_abandoned_uploads(const Settings& settings) {
    RemovedFiles removed = remove_abandoned_received_files(fs::temp_directory_path());
    if (settings.UPLOAD_ROOT) {
        const RemovedFiles in_store = remove_abandoned_received_files(store_root(settings));
        removed.count += in_store.count;
        removed.bytes += in_store.bytes;
    }
    return removed;
}

}  // namespace mirrovane
