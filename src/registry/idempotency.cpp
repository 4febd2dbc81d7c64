#include "registry/idempotency.hpp"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "logsetup/logsetup.hpp"
#include "registry/database.hpp"
#include "text/json_text.hpp"

namespace mirrovane {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t DAY_MS = 24 * 60 * 60 * 1000;
constexpr const char* JSONL_NAME = "idempotency.jsonl";

// Each connection keeps at most this much of the database in memory (a negative cache_size
// counts KiB). Memory-mapped I/O stays off: mapped pages would count against the process.
// The write-ahead log is cut back to 16 MiB after each checkpoint.
constexpr const char* CONNECTION_SETTINGS =
    "PRAGMA cache_size = -4096; PRAGMA mmap_size = 0; PRAGMA busy_timeout = 10000;"
    "PRAGMA journal_size_limit = 16777216;";

// `answer` is NULL while only the intent is recorded; `at_ms` is the intent's time, then the
// answer's, and the records expire by it. `photo_key` is the name the intent's photo is about
// to take; files of earlier versions lack the column until set_up adds it.
constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS records ("
    " device_id TEXT NOT NULL, key TEXT NOT NULL, fingerprint TEXT NOT NULL, at_ms INTEGER NOT NULL,"
    " day_folder TEXT, photo_sha256 TEXT, answer TEXT, photo_key TEXT, PRIMARY KEY (device_id, key));"
    "CREATE INDEX IF NOT EXISTS records_by_age ON records (at_ms);";

// Expired records deleted by each commit, per statement it holds: more than a commit adds,
// so that a backlog shrinks while the work of one commit stays bounded.
constexpr std::int64_t EXPIRED_PER_STATEMENT = 4;

using Key = std::pair<std::string, std::string>;  // device id, idempotency key


// Sets up the writer's connection and the schema, before any statement is prepared. Returns
// whether the database has a write-ahead log.
bool set_up(Database& db, bool created) {
    execute(db, CONNECTION_SETTINGS);
    // A file system without shared memory for the log (some network shares) falls back to a
    // rollback journal: slower, equally durable.
    const bool write_ahead_log = query_text(db, "PRAGMA journal_mode = WAL") == "wal";
    if (!write_ahead_log) logger->warn("{}: no write-ahead log on this file system", to_utf8(db.path));
    // Each commit is flushed before it returns: a record a device was answered on must
    // outlive a power cut.
    execute(db, "PRAGMA synchronous = FULL");
    execute(db, SCHEMA);
    // Versions before it wrote their intents without the photo's name; the column reads NULL
    // for those, and a server of such a version still writes to the table as it did.
    if (query_text(db, "SELECT count(*) FROM pragma_table_info('records') WHERE name = 'photo_key'") == "0")
        execute(db, "ALTER TABLE records ADD COLUMN photo_key TEXT");
    // The new file's name must outlive a crash as its records do.
    if (created) flush_folder(db.path.parent_path());
    return write_ahead_log;
}

}  // namespace

struct IdempotencyRecords::State {
    std::int64_t keep_ms;
    bool created;  // there was no database file
    // Writes go through one connection, lookups through another: with the write-ahead log a
    // lookup neither waits for a commit's flush nor sees a transaction before its commit.
    Database writer;
    // Set up here, between the connection and the statements prepared on it.
    bool write_ahead_log = set_up(writer, created);
    Database reader;
    Statement write_intent{writer,
                           "INSERT INTO records (device_id, key, fingerprint, at_ms, day_folder, photo_sha256, answer,"
                           " photo_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, ?7) ON CONFLICT (device_id, key) DO UPDATE"
                           " SET fingerprint = ?3, at_ms = ?4, day_folder = ?5, photo_sha256 = ?6, answer = NULL,"
                           " photo_key = ?7"};
    Statement write_answer{writer,
                           "INSERT INTO records (device_id, key, fingerprint, at_ms, answer) VALUES (?1, ?2, ?3, ?4, ?5)"
                           " ON CONFLICT (device_id, key) DO UPDATE SET"
                           " fingerprint = ?3, at_ms = ?4, answer = ?5, day_folder = NULL, photo_sha256 = NULL,"
                           " photo_key = NULL"};
    Statement delete_expired{writer,
                             "DELETE FROM records WHERE rowid IN"
                             " (SELECT rowid FROM records WHERE at_ms <= ?1 ORDER BY at_ms LIMIT ?2)"};
    Statement begin{writer, "BEGIN IMMEDIATE"};
    Statement commit{writer, "COMMIT"};
    Statement find{reader,
                   "SELECT fingerprint, at_ms, answer, day_folder, photo_sha256, photo_key FROM records"
                   " WHERE device_id = ?1 AND key = ?2"};

    std::mutex lock;  // for `claimed`, `answering` and the reader
    std::set<Key> claimed;
    // Answers kept and not yet committed. Lookups find them here until the writer has.
    struct Answer {
        std::string fingerprint;
        std::int64_t at_ms;
        std::string text;
    };
    std::map<Key, Answer> answering;

    // Group commit: one thread writes every statement queued while it was committing the
    // last batch in one transaction, so that concurrent requests share a flush.
    std::mutex write_lock;
    std::condition_variable work_queued;
    std::condition_variable committed;
    std::vector<std::shared_ptr<RecordWrite>> queue;
    bool stopping = false;
    bool flushing = true;  // the writer's synchronous setting: FULL, or NORMAL
    std::thread writer_thread;
    // The no-op write of writer_responsive still waiting, and when it was queued.
    std::shared_ptr<RecordWrite> probe;
    std::chrono::steady_clock::time_point probe_queued;

    State(const fs::path& path, std::int64_t keep);
    ~State();
};

struct RecordWrite {
    std::function<void()> run;
    std::int64_t now_ms = 0;
    bool flushed = true;  // the commit must reach stable storage before the write is done
    bool done = false;
    std::exception_ptr failure;
    std::function<void(const std::exception_ptr&)> after;  // runs on the writer once done
};

namespace {

using State = IdempotencyRecords::State;

// Runs a batch in one transaction. Returns the failure that every write of it shares.
std::exception_ptr write_batch(State& state, const std::vector<std::shared_ptr<RecordWrite>>& batch, bool flush) {
    // Unflushed commits are safe only with a write-ahead log: in a rollback journal a power cut
    // during one may leave the database damaged.
    flush = flush || !state.write_ahead_log;
    try {
        if (flush != state.flushing) {
            execute(state.writer, flush ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
            state.flushing = flush;
        }
        state.begin.run();
        std::int64_t now = 0;
        for (const auto& write : batch) {
            write->run();
            now = std::max(now, write->now_ms);
        }
        state.delete_expired.bind(1, now - state.keep_ms)
            .bind(2, EXPIRED_PER_STATEMENT * static_cast<std::int64_t>(batch.size()))
            .run();
        state.commit.run();
        return nullptr;
    } catch (...) {
        // A failed statement or commit may have ended the transaction itself; then there is
        // nothing to roll back and the rollback's own failure means nothing.
        try {
            execute(state.writer, "ROLLBACK");
        } catch (const std::exception&) {
        }
        return std::current_exception();
    }
}

void mark_done(State& state, const std::vector<std::shared_ptr<RecordWrite>>& batch, const std::exception_ptr& failure) {
    {
        const std::lock_guard<std::mutex> hold(state.write_lock);
        for (const auto& write : batch) {
            write->failure = failure;
            write->done = true;
        }
        state.committed.notify_all();
    }
    for (const auto& write : batch)
        if (write->after) write->after(failure);
}

// The writer thread: writes what is queued until the records close. Writes that need only
// be committed go first, in a transaction of their own, so that they never wait for the flush
// of those that must reach stable storage.
void write_queued(State& state) {
    for (;;) {
        std::vector<std::shared_ptr<RecordWrite>> batch;
        {
            std::unique_lock<std::mutex> hold(state.write_lock);
            state.work_queued.wait(hold, [&] { return state.stopping || !state.queue.empty(); });
            if (state.queue.empty()) return;
            batch = std::exchange(state.queue, {});
        }
        const auto durable = std::stable_partition(batch.begin(), batch.end(), [](const auto& w) { return !w->flushed; });
        std::vector<std::shared_ptr<RecordWrite>> quick(batch.begin(), durable);
        std::vector<std::shared_ptr<RecordWrite>> flushed(durable, batch.end());
        if (!quick.empty()) mark_done(state, quick, write_batch(state, quick, false));
        if (!flushed.empty()) mark_done(state, flushed, write_batch(state, flushed, true));
    }
}

std::shared_ptr<RecordWrite> queue_write(State& state, std::function<void()> run, std::int64_t now_ms, bool flushed,
                                         std::function<void(const std::exception_ptr&)> after = {}) {
    auto write = std::make_shared<RecordWrite>();
    write->run = std::move(run);
    write->now_ms = now_ms;
    write->flushed = flushed;
    write->after = std::move(after);
    const std::lock_guard<std::mutex> hold(state.write_lock);
    state.queue.push_back(write);
    state.work_queued.notify_one();
    return write;
}

void wait_for(State& state, const RecordWrite& write) {
    std::unique_lock<std::mutex> hold(state.write_lock);
    state.committed.wait(hold, [&] { return write.done; });
    if (write.failure) std::rethrow_exception(write.failure);
}

// Queues a statement and returns once a commit holding it is flushed. Throws what failed the
// batch it was in.
void commit(State& state, std::function<void()> run, std::int64_t now_ms) {
    wait_for(state, *queue_write(state, std::move(run), now_ms, true));
}

void put_answer(State& state, const Key& id, const std::string& fingerprint, std::int64_t at_ms,
                const std::string& answer) {
    state.write_answer.bind(1, id.first).bind(2, id.second).bind(3, fingerprint).bind(4, at_ms).bind(5, answer).run();
}

}  // namespace

IdempotencyRecords::State::State(const fs::path& path, std::int64_t keep)
    : keep_ms(keep), created(!fs::exists(path)), writer(path), reader(path) {
    execute(reader, CONNECTION_SETTINGS);
    writer_thread = std::thread([this] { write_queued(*this); });
}

IdempotencyRecords::State::~State() {
    {
        const std::lock_guard<std::mutex> hold(write_lock);
        stopping = true;
    }
    work_queued.notify_one();
    writer_thread.join();
}

IdempotencyRecords::IdempotencyRecords(fs::path path, std::int64_t keep_ms)
    : state(std::make_unique<State>(path, keep_ms)) {}

IdempotencyRecords::~IdempotencyRecords() = default;

std::int64_t retention_ms(std::int64_t days) { return days * DAY_MS; }

KeyLookup claim_key(IdempotencyRecords& records, const std::string& device_id, const std::string& key,
                    const std::string& fingerprint, std::int64_t now_ms) {
    State& state = *records.state;
    const std::lock_guard<std::mutex> hold(state.lock);
    Key id{device_id, key};
    if (state.claimed.contains(id)) return {KeyStatus::in_progress, {}, {}};
    if (const auto kept = state.answering.find(id);
        kept != state.answering.end() && now_ms - kept->second.at_ms < state.keep_ms) {
        if (kept->second.fingerprint != fingerprint) return {KeyStatus::other_request, {}, {}};
        return {KeyStatus::replay, nlohmann::ordered_json::parse(kept->second.text), {}};
    }
    KeyLookup lookup{KeyStatus::new_request, {}, {}};
    Statement& find = state.find;
    find.bind(1, device_id).bind(2, key);
    struct Reset {
        Statement& statement;
        ~Reset() { statement.reset(); }
    } reset{find};
    if (find.step() && now_ms - find.number(1) < state.keep_ms) {
        if (find.text(0) != fingerprint) return {KeyStatus::other_request, {}, {}};
        if (!find.is_null(2)) return {KeyStatus::replay, nlohmann::ordered_json::parse(find.text(2)), {}};
        lookup = {KeyStatus::unfinished, {}, {find.text(3), find.text(4), find.number(1), find.text(5)}};
    }
    state.claimed.insert(std::move(id));
    return lookup;
}

PendingCommit queue_intent(IdempotencyRecords& records, const std::string& device_id, const std::string& key,
                           const std::string& fingerprint, const Intent& intent) {
    State& state = *records.state;
    // The statement runs on the writer thread, perhaps after the caller has moved on: it
    // holds its own copies.
    return {&records, queue_write(
                          state,
                          [&state, device_id, key, fingerprint, intent] {
                              state.write_intent.bind(1, device_id)
                                  .bind(2, key)
                                  .bind(3, fingerprint)
                                  .bind(4, intent.at_ms)
                                  .bind(5, intent.day_folder)
                                  .bind(6, intent.photo_sha256)
                                  .bind(7, intent.photo_key)
                                  .run();
                          },
                          intent.at_ms, true)};
}

void wait_durable(PendingCommit& pending) {
    if (!pending.write) return;
    const std::shared_ptr<RecordWrite> write = std::exchange(pending.write, nullptr);
    wait_for(*pending.records->state, *write);
}

PendingCommit::~PendingCommit() {
    // Waited for even when the request failed first, so that its claim is never let go while
    // its record could still land over a retry's. Its failure no longer matters to anyone.
    try {
        wait_durable(*this);
    } catch (const std::exception&) {
    }
}

void keep_answer(IdempotencyRecords& records, const std::string& device_id, const std::string& key,
                 const std::string& fingerprint, const nlohmann::ordered_json& answer, std::int64_t now_ms) {
    State& state = *records.state;
    Key id{device_id, key};
    std::string text = json_text(answer);
    {
        const std::lock_guard<std::mutex> hold(state.lock);
        state.answering.insert_or_assign(id, State::Answer{fingerprint, now_ms, text});
        state.claimed.erase(id);
    }
    queue_write(
        state, [&state, id, fingerprint, now_ms, text] { put_answer(state, id, fingerprint, now_ms, text); }, now_ms,
        false, [&state, id](const std::exception_ptr& failure) {
            if (failure) {
                // The intent stays: a retry finds the stored photo by it and answers the same.
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    logger->error("Answer for idempotency key {} not recorded: {}", id.second, e.what());
                } catch (...) {
                    logger->error("Answer for idempotency key {} not recorded", id.second);
                }
            }
            const std::lock_guard<std::mutex> hold(state.lock);
            state.answering.erase(id);
        });
}

void wait_for_commits(IdempotencyRecords& records) {
    State& state = *records.state;
    // Batches are committed in order, and the flushed part of a batch last.
    wait_for(state, *queue_write(state, [] {}, 0, true));
}

bool writer_responsive(IdempotencyRecords& records, std::chrono::steady_clock::duration bound) {
    State& state = *records.state;
    const auto now = std::chrono::steady_clock::now();
    {
        const std::lock_guard<std::mutex> hold(state.write_lock);
        if (state.probe && !state.probe->done) return now - state.probe_queued <= bound;
    }
    // Not flushed: the writer's progress is in question here, not the disk's flush.
    std::shared_ptr<RecordWrite> probe = queue_write(state, [] {}, 0, false);
    const std::lock_guard<std::mutex> hold(state.write_lock);
    state.probe = std::move(probe);
    state.probe_queued = now;
    return true;
}

void release_key(IdempotencyRecords& records, const std::string& device_id, const std::string& key) {
    State& state = *records.state;
    const std::lock_guard<std::mutex> hold(state.lock);
    state.claimed.erase({device_id, key});
}

std::uint64_t import_jsonl_records(IdempotencyRecords& records, std::int64_t now_ms) {
    State& state = *records.state;
    const fs::path path = state.writer.path.parent_path() / JSONL_NAME;
    if (!fs::exists(path)) return 0;
    std::uint64_t taken = 0;
    std::uint64_t skipped = 0;
    // One transaction: a crash before its commit leaves the file to be read again, and after
    // it the same lines written over the same records change nothing.
    commit(
        state,
        [&] {
            std::ifstream in(path, std::ios::binary);
            if (!in) throw fs::filesystem_error("cannot open file", path, std::make_error_code(std::errc::io_error));
            std::string line;
            while (std::getline(in, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                const auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
                const auto has = [&](const char* name, bool (nlohmann::ordered_json::*kind)() const noexcept) {
                    const auto at = parsed.is_object() ? parsed.find(name) : parsed.end();
                    return at != parsed.end() && ((*at).*kind)();
                };
                using J = nlohmann::ordered_json;
                if (!has("device_id", &J::is_string) || !has("key", &J::is_string) ||
                    !has("fingerprint", &J::is_string) || !has("at_ms", &J::is_number_integer) ||
                    !has("answer", &J::is_object)) {
                    skipped += !line.empty();
                    continue;
                }
                const std::int64_t at_ms = parsed.at("at_ms").get<std::int64_t>();
                if (now_ms - at_ms >= state.keep_ms) continue;
                // Lines are in the order they were written: a later answer for a key replaces
                // an earlier one, as it did in memory.
                put_answer(state, {parsed.at("device_id"), parsed.at("key")}, parsed.at("fingerprint"), at_ms,
                           json_text(parsed.at("answer")));
                ++taken;
            }
            if (in.bad()) throw fs::filesystem_error("cannot read file", path, std::make_error_code(std::errc::io_error));
        },
        now_ms);
    fs::remove(path);
    flush_folder(path.parent_path());
    logger->info("Imported {} records from {} and removed it{}", taken, JSONL_NAME,
                 skipped ? " (" + std::to_string(skipped) + " damaged lines skipped)" : std::string());
    return taken;
}

RemovedFiles remove_abandoned_idempotency_files(const fs::path& path) {
    return remove_abandoned_replacements(path.parent_path() / JSONL_NAME);
}

}  // namespace mirrovane
