#include "store/object_registry.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <istream>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <streambuf>
#include <string_view>
#include <thread>
#include <utility>

#include "logsetup/logsetup.hpp"
#include "ops/metrics.hpp"
#include "platform/os.hpp"
#include "registry/known_users.hpp"
#include "registry/registration_batches.hpp"
#include "store/layout.hpp"
#include "store/store_unavailable.hpp"

namespace mirrovane {

namespace {

constexpr std::size_t NO_SIZE_LIMIT = std::numeric_limits<std::size_t>::max();
// Writes lost to other servers' before a batch gives up. Each lost write means another
// server's batch was stored, so that running out takes as many batches of others landing
// in between every read and write of this one.
constexpr int MAX_ATTEMPTS = 16;
// The wait before the next attempt is drawn at random up to a bound that doubles from the
// first to the last, so that servers that lost together do not come back together.
constexpr auto FIRST_BACKOFF = std::chrono::milliseconds(5);
constexpr auto MAX_BACKOFF = std::chrono::milliseconds(250);

// One users.json object: its queue, and its entries as last read or written. The entries
// are touched only by the queue's writer, outside the queue's lock.
struct ObjectRegistry {
    RegistrationBatches batches;
    KnownUsers users;
    bool loaded = false;
    std::string etag;  // of the object the entries stand for; empty when there was none
};

struct ObjectRegistries {
    std::mutex lock;
    std::map<std::string, ObjectRegistry> objects;
};

// The registry of the object at the location as configured (endpoint, bucket, key); an
// object's registry stays where it is in the map.
ObjectRegistry& object_registry(const S3Bucket& bucket) {
    static ObjectRegistries state;
    const std::lock_guard<std::mutex> hold(state.lock);
    return state.objects[bucket.endpoint.url + '\n' + bucket.name + '\n' + object_key(bucket, USERS_NAME)];
}

// Bytes held in memory as a stream, without a copy of a registry that may be megabytes.
struct BytesIn : std::streambuf {
    explicit BytesIn(std::string_view bytes) {
        char* begin = const_cast<char*>(bytes.data());  // only ever read
        setg(begin, begin, begin + bytes.size());
    }
};

std::optional<std::list<UserEntry>> entries_of(std::string_view bytes) {
    BytesIn buffer(bytes);
    std::istream in(&buffer);
    return read_users_file(in);
}

bool holds_text_of(std::string_view bytes, const std::list<UserEntry>& entries) {
    BytesIn buffer(bytes);
    std::istream in(&buffer);
    return holds_users_file(in, entries);
}

// The bytes with each line end as this platform writes it: what a server on the other
// platform writes is the same registry with other line ends.
std::string with_local_line_ends(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size() + bytes.size() / 8);
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        if (bytes[at] == '\r' && at + 1 < bytes.size() && bytes[at + 1] == '\n') continue;
        if (bytes[at] == '\n') text += LINE_END;
        else text += bytes[at];
    }
    return text;
}

// Keeps the bytes of an unreadable users.json as users.json.unreadable-<ms> before they are
// replaced, under a name nobody holds yet.
void keep_unreadable_aside(const S3Bucket& bucket, std::string_view bytes) {
    for (std::int64_t ms = now_ms();; ++ms) {
        const std::string aside = object_key(bucket, unreadable_users_name(ms));
        const S3Answer put = put_object(bucket.endpoint, bucket.name, aside, bytes, {.if_absent = true});
        if (put.status == 200) {
            logger->warn("{} could not be read; its bytes were kept as {}", object_key(bucket, USERS_NAME), aside);
            return;
        }
        if (put.status != 412) throw_store_failure(put, "keeping an unreadable users.json aside");
    }
}

// Brings the entries up to date with the object: a GET that answers 304 while the object is
// the one they stand for, so that another server's write, an operator's edit or a removal is
// seen by the next registration.
void catch_up(ObjectRegistry& registry, const S3Bucket& bucket) {
    // Read whatever its size, as the file is: a registry past a cap would fail every upload.
    S3Answer got = get_object(bucket.endpoint, bucket.name, object_key(bucket, USERS_NAME),
                              registry.loaded ? registry.etag : std::string(), NO_SIZE_LIMIT);
    if (got.status == 304) return;
    const bool none = names_no_object(got);
    if (got.status != 200 && !none) throw_store_failure(got, "reading users.json");
    registry.loaded = false;
    std::optional<std::list<UserEntry>> read = none ? std::list<UserEntry>{} : entries_of(got.body);
    if (!read) keep_unreadable_aside(bucket, got.body);
    registry.users = known_users(read ? std::move(*read) : std::list<UserEntry>{});
    // A known text lets new devices extend it rather than have the whole registry made anew.
    if (got.status == 200 && read && holds_text_of(got.body, registry.users.entries)) {
        registry.users.in_form = true;
        registry.users.text = std::move(got.body);
    } else if (got.status == 200 && read && holds_text_of(with_local_line_ends(got.body), registry.users.entries)) {
        // Written by a server of the other platform: in form all the same, or servers of both
        // would rewrite it in turn for a known device. A change writes it with this one's.
        registry.users.in_form = true;
    }
    registry.etag = got.status == 200 ? got.etag : std::string();
    registry.loaded = true;
}

void back_off(int attempt) {
    thread_local std::minstd_rand random(std::random_device{}());
    const auto bound = std::min<std::chrono::milliseconds>(FIRST_BACKOFF * (1 << std::min(attempt, 16)), MAX_BACKOFF);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(0, bound.count())(random)));
}

// One read-change-write of the object for registrations in arrival order, written only when
// its bytes would change, and only over the version read: when another server wrote it in
// between, the registrations are applied again to what it wrote.
void record(ObjectRegistry& registry, const S3Bucket& bucket, const std::vector<Registration>& registrations) {
    S3Answer lost;
    for (int attempt = 1;; ++attempt) {
        try {
            catch_up(registry, bucket);
            const bool changed = apply_registrations(registry.users, registrations);
            set_registry_devices(registry.users.entries.size());
            if (!changed) return;
            PutCondition condition{.if_absent = registry.etag.empty(), .if_match = registry.etag};
            const S3Answer put = put_object(bucket.endpoint, bucket.name, object_key(bucket, USERS_NAME),
                                            registry.users.text, condition);
            // The entries now hold this batch: read them again whatever the answer was.
            registry.loaded = false;
            if (put.status == 200) {
                count_registry_write();
                registry.etag = put.etag;
                registry.users.in_form = true;
                registry.loaded = !put.etag.empty();
                return;
            }
            // 412: another version than the one read; 404: removed since (If-Match on no object),
            // unless the whole bucket went. A Ceph gateway answers some writes that lose such a
            // race 500 instead, and a 5xx may even be a write that landed: reading again and
            // applying the batch again is right in every case, since applied to what holds it
            // already it changes nothing.
            if (put.status != 412 && !names_no_object(put) && put.status < 500) throw_store_failure(put, "writing users.json");
            lost = put;
        } catch (...) {
            registry.loaded = false;
            throw;
        }
        if (attempt == MAX_ATTEMPTS) {
            if (lost.status >= 500) throw_store_failure(lost, "writing users.json");
            throw StoreUnavailable("users.json was written by others between each of " + std::to_string(MAX_ATTEMPTS) +
                                   " reads and writes of it");
        }
        back_off(attempt);
    }
}

}  // namespace

void register_device(const S3Bucket& bucket, const std::string& device_id, const std::string& username,
                     const std::string& device_label) {
    if (device_id.empty()) return;
    ObjectRegistry& registry = object_registry(bucket);
    register_in_batch(registry.batches, {device_id, username, device_label},
                      [&](const std::vector<Registration>& batch) { record(registry, bucket, batch); });
}

std::vector<UserEntry> load_users(const S3Bucket& bucket) {
    const S3Answer got = get_object(bucket.endpoint, bucket.name, object_key(bucket, USERS_NAME), {}, NO_SIZE_LIMIT);
    if (names_no_object(got)) return {};
    if (got.status != 200) throw_store_failure(got, "reading users.json");
    // Unreadable bytes read as no entries, as an unreadable file does.
    std::optional<std::list<UserEntry>> entries = entries_of(got.body);
    if (!entries) return {};
    return {std::make_move_iterator(entries->begin()), std::make_move_iterator(entries->end())};
}

}  // namespace mirrovane
