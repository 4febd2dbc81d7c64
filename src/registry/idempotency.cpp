#include "registry/idempotency.hpp"

#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "logsetup/logsetup.hpp"
#include "text/json_text.hpp"

namespace mirrovane {

namespace fs = std::filesystem;

namespace {

using Key = std::pair<std::string, std::string>;  // device id, idempotency key

struct Record {
    std::string fingerprint;
    std::int64_t at_ms = 0;
    std::string answer;  // the answer's JSON text: smaller than a parsed object
};

std::string record_line(const Key& key, const Record& record) {
    nlohmann::ordered_json line = {{"device_id", key.first},
                                   {"key", key.second},
                                   {"fingerprint", record.fingerprint},
                                   {"at_ms", record.at_ms},
                                   {"answer", nlohmann::ordered_json::parse(record.answer)}};
    return json_text(line) + std::string(LINE_END);
}

}  // namespace

struct IdempotencyRecords::State {
    fs::path path;
    std::int64_t keep_ms;
    std::mutex lock;
    bool loaded = false;
    // The file ends inside a line that a crash cut short: the next record starts a new line.
    bool torn_end = false;
    std::map<Key, Record> live;
    // Keys in the order their records were written, for dropping expired ones oldest first.
    std::deque<std::pair<Key, std::int64_t>> by_age;
    std::set<Key> claimed;
    // Records in the file, live or not: what a compaction would save.
    std::size_t lines = 0;
};

IdempotencyRecords::IdempotencyRecords(fs::path path, std::int64_t keep_ms)
    : state(std::make_unique<State>()) {
    state->path = std::move(path);
    state->keep_ms = keep_ms;
}

IdempotencyRecords::~IdempotencyRecords() = default;

namespace {

using State = IdempotencyRecords::State;

bool expired(const State& state, std::int64_t at_ms, std::int64_t now_ms) { return now_ms - at_ms >= state.keep_ms; }

void add(State& state, Key key, Record record) {
    state.by_age.emplace_back(key, record.at_ms);
    state.live[std::move(key)] = std::move(record);
}

// Reads the file once. A line that does not parse (the last one, cut short by a crash, or
// one damaged otherwise) is skipped: it stands for no answer the server still owes anyone.
void load(State& state, std::int64_t now_ms) {
    if (state.loaded) return;
    std::error_code ec;
    if (fs::exists(state.path, ec)) {
        std::ifstream in(state.path, std::ios::binary);
        if (!in) throw fs::filesystem_error("cannot open file", state.path, std::make_error_code(std::errc::io_error));
        std::string line;
        std::size_t skipped = 0;
        while (std::getline(in, line)) {
            state.torn_end = in.eof();  // the last line had no line end
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Ordered, so that the answer is written back in the order it was given.
            const auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
            const auto text_at = [&](const char* name) {
                const auto at = parsed.find(name);
                return at != parsed.end() && at->is_string();
            };
            if (!parsed.is_object() || !text_at("device_id") || !text_at("key") || !text_at("fingerprint") ||
                !parsed.contains("at_ms") || !parsed.at("at_ms").is_number_integer() || !parsed.contains("answer") ||
                !parsed.at("answer").is_object()) {
                skipped += !line.empty();
                continue;
            }
            ++state.lines;
            const std::int64_t at_ms = parsed.at("at_ms").get<std::int64_t>();
            if (expired(state, at_ms, now_ms)) continue;
            add(state, {parsed.at("device_id"), parsed.at("key")}, {parsed.at("fingerprint"), at_ms, json_text(parsed.at("answer"))});
        }
        if (in.bad()) throw fs::filesystem_error("cannot read file", state.path, std::make_error_code(std::errc::io_error));
        if (skipped) logger->warn("{}: skipped {} damaged lines", to_utf8(state.path), skipped);
    }
    state.loaded = true;
}

// Drops records that have expired; each record is looked at once here, oldest first.
void prune(State& state, std::int64_t now_ms) {
    while (!state.by_age.empty() && expired(state, state.by_age.front().second, now_ms)) {
        const auto& [key, at_ms] = state.by_age.front();
        const auto at = state.live.find(key);
        if (at != state.live.end() && at->second.at_ms == at_ms) state.live.erase(at);
        state.by_age.pop_front();
    }
}

void append_record(State& state, const Key& key, const Record& record) {
    const bool created = !fs::exists(state.path);
    OutFile file = open_for_append(state.path);
    std::string text;
    if (state.torn_end) text = LINE_END;
    text += record_line(key, record);
    write_all(file, text, state.path);
    flush_to_disk(file, state.path);
    close_file(file, state.path);
    state.torn_end = false;
    if (created) flush_folder(state.path.parent_path());
}

// Rewrites the file with the live records only, through a temporary file moved over it, so
// that a crash leaves either the old file or the new one.
void compact(State& state) {
    replace_file_durably(state.path, [&](OutFile& file, const fs::path& temporary) {
        std::string text;
        for (const auto& [key, at_ms] : state.by_age) {
            const auto at = state.live.find(key);
            if (at != state.live.end() && at->second.at_ms == at_ms) text += record_line(key, at->second);
        }
        write_all(file, text, temporary);
    });
    state.lines = state.live.size();
    state.torn_end = false;
    std::erase_if(state.by_age, [&](const auto& entry) {
        const auto at = state.live.find(entry.first);
        return at == state.live.end() || at->second.at_ms != entry.second;
    });
}

}  // namespace

KeyLookup claim_key(IdempotencyRecords& records, const std::string& device_id, const std::string& key,
                    const std::string& fingerprint, std::int64_t now_ms) {
    State& state = *records.state;
    const std::lock_guard<std::mutex> hold(state.lock);
    load(state, now_ms);
    Key id{device_id, key};
    if (state.claimed.contains(id)) return {KeyStatus::in_progress, {}};
    const auto at = state.live.find(id);
    if (at != state.live.end() && !expired(state, at->second.at_ms, now_ms)) {
        if (at->second.fingerprint != fingerprint) return {KeyStatus::other_request, {}};
        return {KeyStatus::replay, nlohmann::ordered_json::parse(at->second.answer)};
    }
    state.claimed.insert(std::move(id));
    return {KeyStatus::new_request, {}};
}

void keep_answer(IdempotencyRecords& records, const std::string& device_id, const std::string& key,
                 const std::string& fingerprint, const nlohmann::ordered_json& answer, std::int64_t now_ms) {
    State& state = *records.state;
    const std::lock_guard<std::mutex> hold(state.lock);
    Key id{device_id, key};
    struct Unclaim {
        State& state;
        const Key& id;
        ~Unclaim() { state.claimed.erase(id); }
    } unclaim{state, id};
    prune(state, now_ms);
    Record record{fingerprint, now_ms, json_text(answer)};
    append_record(state, id, record);
    ++state.lines;
    add(state, id, std::move(record));
    // Rewritten once dead lines outnumber live ones: each compaction follows at least as many
    // appends or expiries as it writes lines, so its cost per upload stays constant.
    if (state.lines - state.live.size() > state.live.size()) compact(state);
}

void release_key(IdempotencyRecords& records, const std::string& device_id, const std::string& key) {
    State& state = *records.state;
    const std::lock_guard<std::mutex> hold(state.lock);
    state.claimed.erase({device_id, key});
}

RemovedFiles remove_abandoned_idempotency_files(const fs::path& path) {
    return remove_abandoned_replacements(path);
}

}  // namespace mirrovane
