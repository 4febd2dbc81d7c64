/*
 * Checks the device registry, kept as users.json in an S3 bucket, by calling register_device and
 * load_users and then fetching the object directly to compare bytes, ids and ETags. The fixture's
 * helpers read and write the object without going through the registry, so a test can play another
 * server or damage the object between two registrations. The bucket is the shared state: tests
 * with several cases use a separate prefix for each, while the test of outside changes runs its
 * steps in order on one object, each starting from what the last one left.
 */
#include "store/object_registry.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os.hpp"
#include "registry/registry.hpp"
#include "support/files.hpp"
#include "support/s3_gateway.hpp"
#include "support/temp_dir.hpp"

namespace mirrovane::testing {
namespace {

class ObjectRegistryTest : public GatewayTest {
protected:
    ObjectRegistryTest() : GatewayTest("object-registry-test") {}

    // The same bucket below a prefix of its own: a registry the earlier steps never saw.
    S3Bucket below(const std::string& name) const {
        // Works on a copy, so the fixture's own bucket keeps its prefix: below("case-0") puts
        // users.json at that prefix followed by case-0/.
        S3Bucket other = bucket;
        other.prefix += name + "/";
        return other;
    }

    // The object's bytes, or nothing when there is none.
    static std::optional<std::string> stored(const S3Bucket& at, const std::string& name = "users.json") {
        const S3Answer got = get_object(at.endpoint, at.name, object_key(at, name));
        if (got.status == 404) return std::nullopt;
        // Only 404 counts as absent. Another status fails the test but does not stop it, and the
        // caller still gets whatever body came back.
        EXPECT_EQ(got.status, 200) << got.error_code;
        return got.body;
    }

    static std::string etag_of(const S3Bucket& at) {
        return get_object(at.endpoint, at.name, object_key(at, "users.json")).etag;
    }

    static void put_users(const S3Bucket& at, const std::string& bytes) {
        // A failed ASSERT leaves only this helper, which must return void for it; the calling test
        // runs on with the failure recorded.
        ASSERT_EQ(put_object(at.endpoint, at.name, object_key(at, "users.json"), bytes).status, 200);
    }

    static std::vector<std::string> ids(const S3Bucket& at) {
        std::vector<std::string> found;
        for (const UserEntry& entry : load_users(at)) found.push_back(entry.device_id);
        return found;
    }

    // The bytes kept aside as users.json.unreadable-<ms> for an ms from `from` to `to`, looked
    // for by several threads: each look is a request.
    static std::vector<std::string> kept_aside(const S3Bucket& at, std::int64_t from, std::int64_t to) {
        constexpr int LOOKERS = 8;
        std::vector<std::string> kept;
        std::mutex lock;
        std::vector<std::thread> lookers;
        for (int i = 0; i < LOOKERS; ++i) {
            lookers.emplace_back([&, i] {
                // Each thread starts at its own offset and strides by LOOKERS, so the range is
                // covered once, `to` included. From 100 to 117, thread 0 asks for 100, 108 and
                // 116, and thread 7 for 107 and 115. The order of `kept` is the order of the
                // answers, not of the stamps.
                for (std::int64_t ms = from + i; ms <= to; ms += LOOKERS) {
                    if (auto bytes = stored(at, "users.json.unreadable-" + std::to_string(ms))) {
                        const std::lock_guard<std::mutex> hold(lock);
                        kept.push_back(*bytes);
                    }
                }
            });
        }
        for (auto& looker : lookers) looker.join();
        return kept;
    }
};

// Adds a device as another program would: read, append, write if the object is still the
// one read, else again.
void add_by_swap(const S3Bucket& at, const std::string& device_id) {
    const std::string key = object_key(at, "users.json");
    // Every retry starts again from the read: the new device has to be appended to the entries
    // that won the race, under their ETag, or those would be dropped.
    for (;;) {
        const S3Answer got = get_object(at.endpoint, at.name, key);
        std::vector<UserEntry> entries;
        if (got.status == 200) {
            std::istringstream in(got.body);
            const auto read = read_users_file(in);
            if (read) entries.assign(read->begin(), read->end());
        }
        entries.push_back({device_id, "swap", ""});
        // An object that was absent may only be created, and one that was read may only be
        // replaced while its ETag still matches. A write landing between the read and this one
        // therefore makes it fail instead of being overwritten.
        const S3Answer put = put_object(at.endpoint, at.name, key, users_file_text(entries),
                                        {.if_absent = got.status == 404, .if_match = got.status == 200 ? got.etag : ""});
        if (put.status == 200) return;
        // The gateway answers some writes that lose the race 500 rather than 412.
        if (put.status != 412 && put.status != 500) {
            ADD_FAILURE() << "swap answered " << put.status << " " << put.error_code;
            return;
        }
    }
}

TEST_F(ObjectRegistryTest, HoldsTheBytesTheFileWouldHold) {
    struct Step {
        const char *device_id, *username, *device_label;
    };
    // Without `before`, neither file nor object exists at the start. Steps of one case build on
    // each other, so {"A17", "Bob", ""} meets the entry that {"A17", "Ana", "Cam-2"} made.
    const struct {
        const char* name;
        std::optional<std::string> before;
        std::vector<Step> steps;
    } cases[] = {
        {"new devices, new names, text to escape",
         std::nullopt,
         {{"A17", "Ana", "Cam-2"}, {"b", "", ""}, {"A17", "Bob", ""}, {"c\"\\\t", "J\xC3\xBCrgen", "x"}, {"b", " ", "L"}}},
        {"ids trimmed, blank ids recorded nowhere", std::nullopt, {{"  ", "x", ""}, {" d ", " u ", " l "}, {"d", "", ""}}},
        {"an id list, rewritten although nothing changes", R"({"users": ["a", "b", "a"]})", {{"b", "", ""}, {"a", "Ana", ""}}},
        {"written as the file is", users_file_text({{"a", "u", ""}}), {{"a", "u", ""}, {"e", "", ""}}},
        {"unreadable", "not json", {{"n", "n", ""}}},
    };
    TempDir dir;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const fs::path file = dir.path / ("users-" + std::to_string(i) + ".json");
        const S3Bucket object = below("case-" + std::to_string(i));
        if (cases[i].before) {
            write_file(file, *cases[i].before);
            put_users(object, *cases[i].before);
        }
        // Both stores are compared after each step, so a difference that a later step would cover
        // up still shows.
        for (const Step& step : cases[i].steps) {
            SCOPED_TRACE(step.device_id);
            register_device(file, step.device_id, step.username, step.device_label);
            register_device(object, step.device_id, step.username, step.device_label);
            const std::optional<std::string> bytes = stored(object);
            // Presence is checked apart from the bytes, because value_or("") below makes a missing
            // object look like an empty one. This matters for the blank id, which comes first in
            // its case, when neither store holds anything yet.
            EXPECT_EQ(bytes.has_value(), fs::exists(file));
            EXPECT_EQ(bytes.value_or(""), read_file(file));
        }
    }
}

TEST_F(ObjectRegistryTest, ServersRegisteringAtOnceNeverLoseEachOthersDevices) {
    // Each server has its own copy of the entries, as separate processes do: to this process
    // the same gateway named two ways is two registries.
    S3Bucket second = bucket;
    second.endpoint.url += "/";
    // Two servers with 4 threads of 8 devices register 64 ids, and the swapping writer adds 8, so
    // 72 are expected.
    constexpr int THREADS = 4, DEVICES = 8;
    std::set<std::string> expected;
    std::vector<std::thread> threads;
    for (const S3Bucket* server : {&bucket, &second}) {
        for (int t = 0; t < THREADS; ++t) {
            std::vector<std::string> devices;
            // Ids must be unique across threads: thread 3 gives 300 to 307, and the trailing slash
            // in the second URL keeps the two servers' ids apart.
            for (int i = 0; i < DEVICES; ++i) devices.push_back(server->endpoint.url + " " + std::to_string(t * 100 + i));
            expected.insert(devices.begin(), devices.end());
            // The thread needs its own copies, since `server` and `devices` are loop variables
            // that are gone or changed before it ends.
            threads.emplace_back([server, devices] {
                for (const std::string& id : devices) register_device(*server, id, "u", "");
            });
        }
    }
    // And a third writer that is not this code at all.
    std::vector<std::string> swapped;
    for (int i = 0; i < DEVICES; ++i) swapped.push_back("swap " + std::to_string(i));
    expected.insert(swapped.begin(), swapped.end());
    threads.emplace_back([&] {
        for (const std::string& id : swapped) add_by_swap(bucket, id);
    });
    for (auto& thread : threads) thread.join();

    const std::vector<UserEntry> entries = load_users(bucket);
    const std::vector<std::string> found = ids(bucket);
    std::vector<std::string> lost;
    for (const std::string& id : expected)
        if (std::find(found.begin(), found.end(), id) == found.end()) lost.push_back(id);
    // The message is built only when the check fails, so front() is not reached on an empty list.
    EXPECT_TRUE(lost.empty()) << lost.size() << " devices lost, such as " << lost.front();
    // Catches an id recorded twice, which the search for lost ones does not notice: `expected` is
    // a set, `found` keeps repeats.
    EXPECT_EQ(found.size(), expected.size());
    EXPECT_TRUE(stored(bucket) == users_file_text(entries));
}

// The text as a server on the other platform writes it.
std::string other_line_ends(const std::string& text) {
    std::string other;
    for (const char c : text) {
        if (c == '\r') continue;
        // Where LINE_END is "\n", "a\nb" becomes "a\r\nb"; elsewhere dropping each '\r' is the
        // whole change, and "a\r\nb" becomes "a\nb".
        other += c == '\n' && LINE_END == "\n" ? std::string("\r\n") : std::string(1, c);
    }
    return other;
}

TEST_F(ObjectRegistryTest, SeesWhatOthersDidToTheObjectBetweenRegistrations) {
    register_device(bucket, "A", "Ana", "");
    // `writes` says whether the registration itself must change the object's ETag. The order of
    // the steps matters: "nothing again" relies on B having just been put back.
    const struct {
        const char* change;
        std::function<void()> make;
        const char* device_id;
        std::vector<std::string> expected;
        bool writes;
    } steps[] = {
        {"nothing, a known device", [] {}, "A", {"A"}, false},
        {"nothing, a new device", [] {}, "B", {"A", "B"}, true},
        {"an entry added", [&] { put_users(bucket, users_file_text({{"A", "Ana", ""}, {"B", "u", ""}, {"Op", "", ""}})); },
         "C", {"A", "B", "Op", "C"}, true},
        {"an entry renamed",
         [&] { put_users(bucket, users_file_text({{"A", "Ana", ""}, {"B", "u", ""}, {"Oq", "", ""}, {"C", "u", ""}})); },
         "D", {"A", "B", "Oq", "C", "D"}, true},
        // The device is known and sends nothing new, yet it must come back.
        {"an entry removed", [&] { put_users(bucket, users_file_text({{"A", "Ana", ""}})); }, "B", {"A", "B"}, true},
        {"removed", [&] { delete_object(bucket.endpoint, bucket.name, object_key(bucket, "users.json")); }, "B", {"B"},
         true},
        {"nothing again", [] {}, "B", {"B"}, false},
        // Servers of both platforms share the object: neither rewrites it for a known device.
        {"written with the other platform's line ends", [&] { put_users(bucket, other_line_ends(users_file_text({{"B", "", ""}}))); },
         "B", {"B"}, false},
        {"a new device after that", [] {}, "E", {"B", "E"}, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.change);
        step.make();
        // Taken after the outside change, so that only a write by register_device can make the
        // ETag differ.
        const std::string before = etag_of(bucket);
        // The empty name and label bring nothing new for a known device, which leaves the state of
        // the object as the only reason to write.
        register_device(bucket, step.device_id, "", "");
        EXPECT_EQ(ids(bucket), step.expected);
        EXPECT_EQ(etag_of(bucket) != before, step.writes);
    }
}

TEST_F(ObjectRegistryTest, KeepsAnUnreadableObjectAsideBeforeReplacingIt) {
    const struct {
        const char* name;
        std::string bytes;
        bool known_device;  // registered before the damage: nothing new to write, yet replaced
    } cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF{\"users\": [\"precious\"]}", false},
        {"cut short, after it was read", "{\"users\": [\"precious\"", true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const S3Bucket object = below("case-" + std::to_string(i));
        // Lets the registry see a good object with this device first, so the later call has no new
        // entry that would cause a write by itself.
        if (cases[i].known_device) register_device(object, "old", "o", "");
        put_users(object, cases[i].bytes);
        // Reading an unreadable object gives an empty list and must leave the bytes in place,
        // since they are expected in the kept copy below.
        EXPECT_TRUE(load_users(object).empty());
        // The copy's name carries a millisecond stamp that the test cannot know, so the clock is
        // read on both sides of the call and every stamp between is tried.
        const std::int64_t from = now_ms();
        register_device(object, "old", "o", "");
        const std::int64_t to = now_ms();
        EXPECT_EQ(ids(object), std::vector<std::string>{"old"});
        // Comparing the whole list demands exactly one copy with the damaged bytes unchanged; none
        // or two would fail.
        EXPECT_EQ(kept_aside(object, from, to), std::vector<std::string>{cases[i].bytes});
    }
}

TEST_F(ObjectRegistryTest, AStoreThatIsAwayOrRefusesIsUnavailable) {
    for (const FailingStore& store : failing_stores(bucket)) {
        SCOPED_TRACE(store.name);
        expect_store_failure(store, [&] { register_device(store.bucket, "a", "u", ""); });
        // Reading must fail as well: an empty list here would pass an unreachable store off as a
        // registry without devices.
        expect_store_failure(store, [&] { load_users(store.bucket); });
    }
    // None of the failed registrations may have left a users.json under the working bucket's
    // prefix.
    EXPECT_EQ(stored(bucket), std::nullopt);
}

}  // namespace
}  // namespace mirrovane::testing
