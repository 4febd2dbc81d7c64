#include "registry/registry.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "logsetup/logsetup.hpp"
#include "platform/os.hpp"
#include "text/json_text.hpp"
#include "text/text.hpp"

namespace mirrovane {

namespace fs = std::filesystem;

namespace {

using nlohmann::json;

struct Registration {
    std::string device_id, username, device_label;
};

// Registrations that share one read-change-write of the file.
struct Batch {
    std::vector<Registration> registrations;
    bool written = false;
    std::exception_ptr failure;
};

// One registry file's queue. A single writer at a time reads, changes and replaces the file;
// registrations arriving meanwhile wait and are then written together in arrival order. Each
// caller returns only once a write holding its change is on disk, so concurrent uploads
// neither lose each other's entries nor pay one flush each.
struct Queue {
    bool writing = false;
    std::shared_ptr<Batch> open = std::make_shared<Batch>();
};

std::mutex registry_lock;
std::condition_variable registry_written;
std::map<fs::path, Queue> queues;

std::string text_of(const json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The entries, or nothing when the file exists but cannot be taken as a registry.
std::optional<std::vector<UserEntry>> read_registry(const fs::path& users_path) {
    std::error_code ec;
    if (!fs::exists(users_path, ec)) return std::vector<UserEntry>{};
    std::ifstream in(users_path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return std::nullopt;
    // The parser would skip a byte-order mark; the registry is written without one, so a file
    // that has one was not written by us and is not taken.
    if (std::string_view(bytes).substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    const json document = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;

    std::vector<UserEntry> entries;
    const auto users = document.find("users");
    if (users == document.end()) return entries;
    // Any other "users" would be thrown away by the next write: keep the file aside instead.
    if (!users->is_array()) return std::nullopt;
    const bool id_list = !users->empty() && users->front().is_string();
    for (const json& item : *users) {
        if (id_list && item.is_string()) entries.push_back({item.get<std::string>(), "", ""});
        if (!id_list && item.is_object())
            entries.push_back({text_of(item, "device_id"), text_of(item, "username"), text_of(item, "device_label")});
    }
    return entries;
}

constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";

// Temporary files of a registry file are hidden beside it: ".users.json.<random>.tmp".
std::string temporary_prefix(const fs::path& target) {
    std::string prefix = ".";
    prefix += to_utf8(target.filename());
    prefix += '.';
    return prefix;
}

void write_atomically(const fs::path& target, std::string_view bytes) {
    const fs::path folder = target.parent_path();
    fs::path temporary;
    OutFile file;
    do {
        temporary = folder / (temporary_prefix(target) + random_hex() + std::string(TEMPORARY_SUFFIX));
        file = create_new_file(temporary);
    } while (file.handle == -1);
    try {
        write_all(file, bytes, temporary);
        flush_to_disk(file, temporary);
        close_file(file, temporary);
        replace_file(temporary, target);
    } catch (...) {
        file = OutFile{};
        std::error_code ignored;  // the write's own failure is what the caller must hear about
        fs::remove(temporary, ignored);
        throw;
    }
    flush_folder(folder);
}

// Moves an unreadable users.json out of the way instead of silently replacing its entries.
void keep_unreadable_aside(const fs::path& users_path) {
    for (std::int64_t ms = now_ms();; ++ms) {
        fs::path aside = users_path;
        aside += ".unreadable-" + std::to_string(ms);
        if (move_without_replacing(users_path, aside) == MoveResult::moved) {
            logger->warn("{} could not be read; its bytes were kept as {}", to_utf8(users_path), to_utf8(aside));
            return;
        }
    }
}

// One read-change-write of the file for registrations in arrival order.
void record(const fs::path& users_path, const std::vector<Registration>& registrations) {
    std::optional<std::vector<UserEntry>> read = read_registry(users_path);
    if (!read) keep_unreadable_aside(users_path);
    std::vector<UserEntry> entries = read.value_or(std::vector<UserEntry>{});
    for (const Registration& r : registrations) {
        const auto known = std::find_if(entries.begin(), entries.end(),
                                        [&](const UserEntry& entry) { return entry.device_id == r.device_id; });
        if (known == entries.end()) {
            entries.push_back({r.device_id, r.username, r.device_label});
        } else {
            if (!r.username.empty()) known->username = r.username;
            if (!r.device_label.empty()) known->device_label = r.device_label;
        }
    }
    save_users(users_path, entries);
}

}  // namespace

std::vector<UserEntry> load_users(const fs::path& users_path) {
    // Any failure to read the registry means an empty one: an upload must not fail because
    // of a damaged users.json (register_device keeps such a file aside before replacing it).
    return read_registry(users_path).value_or(std::vector<UserEntry>{});
}

std::string users_file_text(const std::vector<UserEntry>& entries) {
    nlohmann::ordered_json users = nlohmann::ordered_json::array();
    for (const UserEntry& entry : entries)
        users.push_back({{"device_id", entry.device_id}, {"username", entry.username}, {"device_label", entry.device_label}});
    const nlohmann::ordered_json document = {{"users", std::move(users)}};
    const std::string text = json_file_text(document);
    if (LINE_END == "\n") return text;
    std::string with_line_ends;
    with_line_ends.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') with_line_ends += LINE_END;
        else with_line_ends += c;
    }
    return with_line_ends;
}

void save_users(const fs::path& users_path, const std::vector<UserEntry>& entries) {
    std::vector<UserEntry> normalised;
    for (const UserEntry& entry : entries) {
        std::string id = trim(entry.device_id);
        const bool taken = std::any_of(normalised.begin(), normalised.end(),
                                       [&](const UserEntry& kept) { return kept.device_id == id; });
        if (id.empty() || taken) continue;
        normalised.push_back({std::move(id), trim(entry.username), trim(entry.device_label)});
    }
    write_atomically(users_path, users_file_text(normalised));
}

RemovedFiles remove_abandoned_registry_files(const fs::path& users_path) {
    return remove_abandoned_files(users_path.parent_path(), temporary_prefix(users_path), TEMPORARY_SUFFIX);
}

void register_device(const fs::path& users_path, const std::string& device_id, const std::string& username,
                     const std::string& device_label) {
    if (device_id.empty()) return;
    std::unique_lock<std::mutex> hold(registry_lock);
    Queue& queue = queues[users_path];
    const std::shared_ptr<Batch> batch = queue.open;
    batch->registrations.push_back({device_id, username, device_label});
    while (!batch->written) {
        if (queue.writing) {
            registry_written.wait(hold);
            continue;
        }
        // This caller writes its batch; later arrivals gather in the next one.
        queue.writing = true;
        queue.open = std::make_shared<Batch>();
        hold.unlock();
        std::exception_ptr failure;
        try {
            record(users_path, batch->registrations);
        } catch (...) {
            failure = std::current_exception();
        }
        hold.lock();
        batch->written = true;
        batch->failure = failure;
        queue.writing = false;
        registry_written.notify_all();
    }
    if (batch->failure) std::rethrow_exception(batch->failure);
}

}  // namespace mirrovane
