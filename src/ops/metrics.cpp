/*
 * Keeps the process's counts in one set of Prometheus metrics and turns them into the text a
 * scrape reads. The set is built by whichever call needs it first, and the counting functions then
 * update their metric without a search by name. Durations go to three histograms that the registry
 * does not know, while free space, memory and descriptors are measured by the caller and handed in
 * at a scrape. metrics_text joins these: it sets the measured gauges under a mutex, collects the
 * registry, appends the histograms and serializes the result.
 */
#include "ops/metrics.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <system_error>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "ops/duration_histogram.hpp"
#include "platform/os.hpp"

#ifndef MIRROVANE_VERSION
// Lets a build without a version work; the text becomes the version label of mirrovane_build_info.
#define MIRROVANE_VERSION "unknown"
#endif

namespace mirrovane {

namespace fs = std::filesystem;
using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::Counter;
using prometheus::Gauge;

namespace {

// Taken when the program is loaded, which is as near to the process's start as matters.
const double PROCESS_START_SECONDS = static_cast<double>(now_ms()) / 1000.0;

// HTTP statuses run from 100 to 599; anything else Beast would not send.
constexpr unsigned STATUS_SLOTS = 600;

// From a small photo on a fast disk to a large one on a slow network.
const std::vector<double> UPLOAD_SECONDS{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300};
// A flush of a good disk takes a millisecond or less; a busy or failing one, seconds.
const std::vector<double> FLUSH_SECONDS{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                        0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5};

// Returns the family and not a gauge, for callers that add labels or remove the gauge again.
prometheus::Family<Gauge>& gauges(prometheus::Registry& registry, const char* name, const char* help) {
    return BuildGauge().Name(name).Help(help).Register(registry);
}

// Each returns the one metric of a family without labels, registered now.
Counter& counter(prometheus::Registry& registry, const char* name, const char* help) {
    // Add({}) makes the metric at once, so it is scraped as 0 before anything is counted.
    return BuildCounter().Name(name).Help(help).Register(registry).Add({});
}

Gauge& gauge(prometheus::Registry& registry, const char* name, const char* help) {
    return gauges(registry, name, help).Add({});
}

// Every metric of the process, made once; the counting calls keep to these references.
struct Metrics {
    // Must stay the first member: members are initialized in the order they are declared, and the
    // references below are made from it.
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();

    // The family is kept because the status label is known only once an answer is counted.
    prometheus::Family<Counter>& upload_requests = BuildCounter()
        .Name("mirrovane_upload_requests_total")
        .Help("POST /upload requests answered, by status")
        .Register(*registry);
    // Made on a status's first answer, then only read: Family::Add locks, the hot path must not.
    std::array<std::atomic<Counter*>, STATUS_SLOTS> upload_requests_by_status{};

    // Outside the registry, which has no lock-free histogram; added to its families when scraped.
    DurationHistogram upload_duration{UPLOAD_SECONDS};
    // Photo and folder flushes are observed apart but share their bounds, and a scrape shows them
    // as one family told apart by the label kind.
    DurationHistogram photo_flush{FLUSH_SECONDS};
    DurationHistogram folder_flush{FLUSH_SECONDS};

    Counter& photo_bytes = counter(*registry, "mirrovane_photo_bytes_stored_total",
        "Bytes of the photos stored");
    Gauge& uploads_in_progress = gauge(*registry, "mirrovane_uploads_in_progress",
        "Uploads whose head is read and whose answer is not sent yet");
    Gauge& open_connections = gauge(*registry, "mirrovane_open_connections",
        "Client connections open");
    Counter& reclaimed_connections = counter(*registry, "mirrovane_connections_reclaimed_total",
        "Idle connections closed to make room for new ones at the connection limit");
    Counter& accept_failures = counter(*registry, "mirrovane_accept_failures_total",
        "Connections that could not be accepted (out of descriptors, say)");
    Counter& idempotent_replays = counter(*registry, "mirrovane_idempotent_replays_total",
        "Uploads answered with the kept answer of an Idempotency-Key seen before");
    Gauge& registry_devices = gauge(*registry, "mirrovane_registry_devices",
        "Devices in users.json as of the last upload");
    Counter& registry_writes = counter(*registry, "mirrovane_registry_writes_total",
        "Writes of users.json");
    Counter& lost_log_records = counter(*registry, "mirrovane_log_records_lost_total",
        "Log records that could not be written (a full disk, say)");
    // Stepped up and down as uploads open and close; set_partial_uploads_in_progress replaces the
    // whole figure.
    Gauge& partial_uploads = gauge(*registry, "mirrovane_partial_uploads_in_progress",
        "Resumable uploads begun and neither complete nor expired");
    Counter& partial_upload_bytes = counter(*registry, "mirrovane_partial_upload_bytes_total",
        "Bytes appended to resumable uploads and kept");
    Counter& partial_uploads_resumed = counter(*registry, "mirrovane_partial_uploads_resumed_total",
        "Offsets asked of resumable uploads begun before: a device resuming after a break");
    Counter& partial_uploads_expired = counter(*registry, "mirrovane_partial_uploads_expired_total",
        "Resumable uploads removed after they were not touched for resumable_hours");

    // Set at each scrape, by one scrape at a time: a figure that could not be measured is
    // removed, and a concurrent scrape must not be setting it then.
    std::mutex scraping;
    // Held as a family, like the memory and descriptor figures below, because its gauge is removed
    // whenever there is no value. A reference to the gauge itself would then dangle.
    prometheus::Family<Gauge>& free_bytes = gauges(*registry, "mirrovane_upload_root_free_bytes",
        "Bytes available to the server where photos are received (the upload root's file system, or the spool's)");
    Gauge& start_time = gauge(*registry, "process_start_time_seconds",
        "Start time of the process since the Unix epoch in seconds");
    prometheus::Family<Gauge>& resident_memory = gauges(*registry, "process_resident_memory_bytes",
        "Resident memory size in bytes");
    prometheus::Family<Gauge>& open_fds = gauges(*registry, "process_open_fds",
        "Number of open file descriptors");

    // Metric values are numbers, so the version travels as a label on a gauge fixed at 1. No
    // reference is kept, as neither ever changes.
    Metrics() {
        gauges(*registry, "mirrovane_build_info", "The server's version; always 1")
            .Add({{"version", MIRROVANE_VERSION}})
            .Set(1);
        start_time.Set(PROCESS_START_SECONDS);
    }
};

// Built on the first call, and only once even when threads race to it. That call must not come
// from another file's static initializer, which may run before the bucket bounds above are filled.
Metrics& metrics() {
    static Metrics made;
    return made;
}

// Finds the counter of a status, making it on the first use. A status of 600 or more shares slot 0
// with status 0, labelled "other": 700 would index past the array otherwise.
Counter& upload_requests_with(unsigned status) {
    Metrics& m = metrics();
    if (status >= STATUS_SLOTS) status = 0;
    std::atomic<Counter*>& slot = m.upload_requests_by_status[status];
    // Pairs with the release store below: a thread that sees the pointer also sees the finished
    // counter behind it.
    Counter* counter = slot.load(std::memory_order_acquire);
    if (!counter) {
        // Two first answers of one status at once both get the one counter: Add returns the
        // metric already made for the same labels.
        counter = &m.upload_requests.Add({{"status", status ? std::to_string(status) : "other"}});
        // A racing thread stores the same pointer, so it does not matter who is last.
        slot.store(counter, std::memory_order_release);
    }
    return *counter;
}

// Add returns the gauge if it is there and makes it if not. Without a value it is removed, so the
// scrape shows no sample rather than an old figure or a false 0; the next value makes it anew.
void set_or_leave_out(prometheus::Family<Gauge>& family, const std::optional<std::uint64_t>& value) {
    Gauge& gauge = family.Add({});
    if (value) gauge.Set(static_cast<double>(*value));
    else family.Remove(&gauge);
}

}  // namespace

// Observes on leaving the scope, so a flush that ends in an exception is timed as well.
FlushTimer::~FlushTimer() {
    Metrics& m = metrics();
    (kind_ == FlushKind::photo ? m.photo_flush : m.folder_flush).observe(std::chrono::steady_clock::now() - started_);
}

// Counted by the object's lifetime, so every way a connection ends takes it off the gauge again.
CountedConnection::CountedConnection() { metrics().open_connections.Increment(); }
CountedConnection::~CountedConnection() { metrics().open_connections.Decrement(); }

// The duration is observed whatever the status was, so quick refusals are in the histogram
// together with stored photos.
void count_upload_answer(unsigned status, std::chrono::steady_clock::duration took) {
    upload_requests_with(status).Increment();
    metrics().upload_duration.observe(took);
}

// The caller gets a token: the upload counts as in progress until the last copy of it is gone.
std::shared_ptr<void> upload_in_progress() {
    Gauge& gauge = metrics().uploads_in_progress;
    gauge.Increment();
    // The pointer is null, yet the shared_ptr owns a deleter and runs it once, so the token must
    // not be tested for being set. Should its allocation fail, the deleter still runs and the
    // gauge stays balanced.
    return std::shared_ptr<void>(nullptr, [&gauge](void*) { gauge.Decrement(); });
}

// The library counts in doubles, which hold whole bytes exactly up to 2^53, about 9 * 10^15.
void count_photo_stored(std::uint64_t bytes) { metrics().photo_bytes.Increment(static_cast<double>(bytes)); }
void count_connection_reclaimed() { metrics().reclaimed_connections.Increment(); }
void count_accept_failure() { metrics().accept_failures.Increment(); }
void count_idempotent_replay() { metrics().idempotent_replays.Increment(); }
// The log file sink calls this with its mutex held, so nothing on this path may write to that log:
// the thread would wait for itself.
void count_log_record_lost() { metrics().lost_log_records.Increment(); }
void count_partial_upload_opened() { metrics().partial_uploads.Increment(); }
void count_partial_upload_closed() { metrics().partial_uploads.Decrement(); }
// Overwrites the gauge; later opened and closed calls step on from this figure.
void set_partial_uploads_in_progress(std::uint64_t uploads) {
    metrics().partial_uploads.Set(static_cast<double>(uploads));
}
void count_partial_upload_bytes(std::uint64_t bytes) {
    metrics().partial_upload_bytes.Increment(static_cast<double>(bytes));
}
void count_partial_upload_resumed() { metrics().partial_uploads_resumed.Increment(); }
// Takes a whole batch at once; 0 adds nothing.
void count_partial_uploads_expired(std::uint64_t uploads) {
    metrics().partial_uploads_expired.Increment(static_cast<double>(uploads));
}

void count_registry_write() { metrics().registry_writes.Increment(); }
// A level and not a sum: each call replaces the last figure.
void set_registry_devices(std::uint64_t devices) { metrics().registry_devices.Set(static_cast<double>(devices)); }

std::string metrics_text(const std::optional<std::uint64_t>& free_bytes, const ProcessStats& process) {
    Metrics& m = metrics();
    // Held until the text is made, so one scrape cannot remove a gauge that another is setting,
    // and each collects the figures it was given.
    const std::lock_guard<std::mutex> hold(m.scraping);
    set_or_leave_out(m.free_bytes, free_bytes);
    set_or_leave_out(m.resident_memory, process.resident_bytes);
    set_or_leave_out(m.open_fds, process.open_fds);
    // Yields a copy of the values, to which the histograms can be appended without touching the
    // registry.
    std::vector<prometheus::MetricFamily> families = m.registry->Collect();
    families.push_back({.name = "mirrovane_upload_duration_seconds",
                        .help = "Time from an upload's head read to its answer sent",
                        .type = prometheus::MetricType::Histogram,
                        .metric = {m.upload_duration.collect({})}});
    // One family with two metrics, since a name may have only one help and type in the text.
    families.push_back({.name = "mirrovane_flush_duration_seconds",
                        .help = "Time to make a stored photo, or a folder's entries, durable",
                        .type = prometheus::MetricType::Histogram,
                        .metric = {m.photo_flush.collect({{"kind", "photo"}}),
                                   m.folder_flush.collect({{"kind", "folder"}})}});
    return prometheus::TextSerializer().Serialize(families);
}

}  // namespace mirrovane
