// The object store's ceiling: writers doing PutObject straight to an S3 gateway, as the server
// will send a received photo (from a file whose SHA-256 is known, with If-None-Match: *),
// each to a key of its own. Prints objects/s, MB/s (10^6 bytes) and latency per size.
//
// Usage: mirrovane_s3_probe [--sizes 100k,4m] [--writers 8] [--duration 10]
//        mirrovane_s3_probe --remove PREFIX     removes every object below PREFIX
// What the probe stores it removes again, so that runs never fill the gateway's disk.
// The gateway comes from the MIRROVANE_TEST_S3_* variables that scripts/ceph.sh writes to
// its s3.env; bench/s3_probe.sh starts one and runs this.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/hash.hpp"
#include "platform/os.hpp"
#include "store/s3_client.hpp"

namespace {

using namespace mirrovane;
using std::chrono::steady_clock;

// An empty variable counts as unset, so a half-filled s3.env stops the probe before it sends a
// request.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) throw std::runtime_error(std::string(name) + " is not set (see scripts/ceph.sh)");
    return value;
}

// Suffixes are powers of 1024 and a bare number is bytes: "100k" gives 100 * 1024 = 102400. Empty
// text reaches stoull, which throws.
std::uint64_t parse_size(std::string text) {
    std::uint64_t unit = 1;
    switch (text.empty() ? '\0' : text.back()) {
        case 'k': unit = 1ull << 10; break;
        case 'm': unit = 1ull << 20; break;
        case 'g': unit = 1ull << 30; break;
    }
    if (unit != 1) text.pop_back();
    return std::stoull(text) * unit;
}

// One writer's tally, and also the sum of all of them. Only the sum has its seconds filled in.
struct Row {
    std::uint64_t stored = 0;
    std::uint64_t failed = 0;
    double seconds = 0;
    std::vector<double> latencies_ms;
};

// Each writer sends its next put once the last one is answered, so at most `writers` puts are
// under way at a time. They all send the same file. If-None-Match needs a prefix with no objects
// below it yet.
Row run(const S3Endpoint& endpoint, const std::string& bucket, const std::filesystem::path& file,
        const std::string& sha256, int writers, double duration_s, const std::string& prefix) {
    std::vector<Row> rows(static_cast<std::size_t>(writers));
    std::vector<std::thread> threads;
    const auto started = steady_clock::now();
    // Checked only before a put is sent, so a put under way at the deadline still finishes and
    // counts. With 10 s asked and a last put sent at 9.9 s that takes 0.5 s, the run lasts 10.4 s.
    const auto deadline = started + std::chrono::duration<double>(duration_s);
    for (int w = 0; w < writers; ++w) {
        // w is copied because the loop goes on changing it; the rest can be shared by reference
        // since the threads are joined before run returns.
        threads.emplace_back([&, w] {
            // No lock is needed: a thread touches only its own row, and the vector never grows
            // after the threads start.
            Row& row = rows[static_cast<std::size_t>(w)];
            for (std::uint64_t n = 0; steady_clock::now() < deadline; ++n) {
                const auto sent = steady_clock::now();
                const std::string key = prefix + std::to_string(w) + "/" + std::to_string(n);
                const S3Answer answer = put_object_file(endpoint, bucket, key, file, sha256, {.if_absent = true});
                // Taken before the status is looked at, so failed puts are part of the percentiles
                // too.
                row.latencies_ms.push_back(std::chrono::duration<double, std::milli>(steady_clock::now() - sent).count());
                if (answer.status == 200) {
                    ++row.stored;
                } else if (++row.failed == 1) {
                    // Only a writer's first failure in a run is printed, so a gateway that refuses
                    // everything does not flood the terminal.
                    std::fprintf(stderr, "writer %d: %ld %s %s\n", w, answer.status, answer.error_code.c_str(),
                                 answer.message.c_str());
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    Row total;
    // Measured after the joins, so the rates divide by the time the puts really took and not by
    // the duration asked for.
    total.seconds = std::chrono::duration<double>(steady_clock::now() - started).count();
    for (const Row& row : rows) {
        total.stored += row.stored;
        total.failed += row.failed;
        total.latencies_ms.insert(total.latencies_ms.end(), row.latencies_ms.begin(), row.latencies_ms.end());
    }
    // percentile picks by position and needs ascending order.
    std::sort(total.latencies_ms.begin(), total.latencies_ms.end());
    return total;
}

// Removes every object below prefix, several at a time; returns how many there were.
std::uint64_t remove_below(const S3Endpoint& endpoint, const std::string& bucket, const std::string& prefix) {
    std::uint64_t removed = 0;
    // The empty token asks for the first page; each page then names the token of the next.
    for (std::string token;;) {
        const ObjectListing page = list_objects(endpoint, bucket, prefix, token);
        if (page.answer.status != 200)
            throw std::runtime_error("listing " + prefix + " answered " + std::to_string(page.answer.status));
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> removers;
        for (int r = 0; r < 8; ++r)
            removers.emplace_back([&] {
                // next++ hands each index to exactly one thread. A thread stops at the first index
                // past the page.
                for (std::size_t i; (i = next++) < page.objects.size();)
                    delete_object(endpoint, bucket, page.objects[i].key);
            });
        // The threads read page and next, which end with this round of the loop.
        for (auto& remover : removers) remover.join();
        removed += page.objects.size();
        token = page.next_token;
        if (token.empty()) return removed;
    }
}

// Takes the value at position p * n, rounded down: of 150 values, p = 0.99 gives 148.5 and so
// index 148. The min keeps p = 1 inside the vector.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

int probe(int argc, char** argv) {
    std::string sizes = "100k,4m";
    int writers = 8;
    double duration_s = 10;
    std::string remove;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--remove") remove = argv[i + 1];
        else if (option == "--sizes") sizes = argv[i + 1];
        else if (option == "--writers") writers = std::stoi(argv[i + 1]);
        else if (option == "--duration") duration_s = std::stod(argv[i + 1]);
        else throw std::runtime_error("unknown option " + option);
    }
    const S3Endpoint endpoint{.url = environment("MIRROVANE_TEST_S3_ENDPOINT"),
                              .region = environment("MIRROVANE_TEST_S3_REGION"),
                              .access_key_id = environment("MIRROVANE_TEST_S3_ACCESS_KEY_ID"),
                              .secret_access_key = environment("MIRROVANE_TEST_S3_SECRET_ACCESS_KEY")};
    const std::string bucket = environment("MIRROVANE_TEST_S3_BUCKET");
    // Asked first, so that a wrong key or bucket ends in one clear message instead of a table of
    // failed puts.
    const S3Answer head = head_bucket(endpoint, bucket);
    if (head.status != 200) throw std::runtime_error("HeadBucket answered " + std::to_string(head.status) + " " + head.message);
    // An empty prefix counts as none given, so it starts a measurement and never empties the
    // bucket.
    if (!remove.empty()) {
        std::printf("removed %llu objects below %s\n", static_cast<unsigned long long>(remove_below(endpoint, bucket, remove)),
                    remove.c_str());
        return 0;
    }

    const auto folder = std::filesystem::temp_directory_path() / ("mirrovane-s3-probe-" + random_hex());
    std::filesystem::create_directories(folder);
    std::printf("%d writers, %.0f s per size, PutObject from a file with If-None-Match: * to %s\n", writers,
                duration_s, endpoint.url.c_str());
    std::printf("%8s %10s %8s %10s %10s %8s\n", "size", "objects/s", "MB/s", "p50 ms", "p99 ms", "failed");
    // New for each run: keys left by a run that was broken off would make If-None-Match refuse the
    // puts.
    const std::string run_prefix = "s3-probe/" + random_hex() + "/";
    // The last size has no comma after it, so min turns npos into the text's end. For "100k,4m" at
    // goes 0, 5, 8, and 8 is past the length of 7.
    for (std::size_t at = 0; at <= sizes.size();) {
        const std::size_t comma = std::min(sizes.find(',', at), sizes.size());
        const std::string size_text = sizes.substr(at, comma - at);
        at = comma + 1;
        const std::uint64_t size = parse_size(size_text);
        // Random bytes, so that nothing on the way can make them smaller.
        std::string bytes;
        while (bytes.size() < size) bytes += hash_of(HashAlgorithm::sha512, random_hex());
        // Whole digests overshoot: a size of 100 takes two of 64 bytes, cut here from 128.
        bytes.resize(size);
        const auto file = folder / ("photo-" + size_text);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a writer reads it.
        std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        const std::string sha256 = to_hex(hash_of(HashAlgorithm::sha256, bytes));

        const Row row = run(endpoint, bucket, file, sha256, writers, duration_s, run_prefix + size_text + "/");
        // Outside the measured time, as run has already taken its seconds. It also frees the keys,
        // should the same size be listed twice.
        remove_below(endpoint, bucket, run_prefix + size_text + "/");
        // Failed puts add nothing to the rates: 5000 objects of 100k stored in 10 s print as 500.0
        // objects/s and 51.2 MB/s.
        std::printf("%8s %10.1f %8.1f %10.1f %10.1f %8llu\n", size_text.c_str(), double(row.stored) / row.seconds,
                    double(row.stored) * double(size) / row.seconds / 1e6, percentile(row.latencies_ms, 0.5),
                    percentile(row.latencies_ms, 0.99), static_cast<unsigned long long>(row.failed));
        // Shows each row as it is ready, even when the output goes to a pipe.
        std::fflush(stdout);
    }
    std::filesystem::remove_all(folder);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return probe(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "s3 probe: %s\n", e.what());
        return 1;
    }
}
