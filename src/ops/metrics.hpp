#pragma once

// The figures an operator's monitoring scrapes from GET /metrics. The counting calls are made
// on the request path: each is a few atomic operations on a metric made once, never a lookup
// and never a lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ops/process_stats.hpp"

namespace mirrovane {

// One answer of POST /upload, with the time from its head read to its answer sent.
void count_upload_answer(unsigned status, std::chrono::steady_clock::duration took);

// Holds one upload as in progress for as long as the returned object lives.
std::shared_ptr<void> upload_in_progress();

// A photo of this many bytes now stored under its name.
void count_photo_stored(std::uint64_t bytes);

enum class FlushKind { photo, folder };

// Times the flush made while it lives: a photo's bytes or a folder's entries reaching the disk.
class FlushTimer {
public:
    explicit FlushTimer(FlushKind kind) : kind_(kind), started_(std::chrono::steady_clock::now()) {}
    FlushTimer(const FlushTimer&) = delete;
    FlushTimer& operator=(const FlushTimer&) = delete;
    ~FlushTimer();

private:
    FlushKind kind_;
    std::chrono::steady_clock::time_point started_;
};

// Holds one connection as open for as long as it lives.
class CountedConnection {
public:
    CountedConnection();
    CountedConnection(const CountedConnection&) = delete;
    CountedConnection& operator=(const CountedConnection&) = delete;
    ~CountedConnection();
};

void count_connection_reclaimed();    // an idle connection closed to make room for a new one
void count_accept_failure();
void count_idempotent_replay();       // a kept answer sent again for a known Idempotency-Key
void count_registry_write();          // users.json written
void set_registry_devices(std::uint64_t devices);  // the devices users.json holds now
void count_log_record_lost();

// Uploads sent in several requests.
void count_partial_upload_opened();     // one more kept and not complete: created, or taken up at start
void count_partial_upload_closed();     // one fewer: completed, terminated or expired
void set_partial_uploads_in_progress(std::uint64_t uploads);  // as a shared store counted them
void count_partial_upload_bytes(std::uint64_t bytes);  // bytes appended and kept
void count_partial_upload_resumed();    // a device asked where an upload it had begun stands
void count_partial_uploads_expired(std::uint64_t uploads);

// The metrics in the Prometheus text format 0.0.4, with free_bytes where photos are received
// and the process's figures, both as last measured away from the network threads; a figure
// that is nothing is left out. Never measures anything itself, so it never waits on a disk.
std::string metrics_text(const std::optional<std::uint64_t>& free_bytes, const ProcessStats& process);

// The media type of metrics_text.
inline constexpr const char* METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace mirrovane
