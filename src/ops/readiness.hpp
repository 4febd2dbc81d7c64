#pragma once

// What the server last learned of its own ability to work: written by the probes that run
// away from the network threads, read by GET /ready, GET /metrics and the watchdog at the
// cost of a few atomic loads, so that a balancer may poll every second and a hung disk never
// holds a network thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "ops/process_stats.hpp"

namespace mirrovane {

struct Readiness {
    using Clock = std::chrono::steady_clock;

    // How long a part may go without showing progress before it counts as stuck.
    Clock::duration bound = std::chrono::seconds(10);

    std::atomic<bool> stopping{false};
    // The last time the store took a photo or answered a probe.
    std::atomic<Clock::time_point> store_answered{Clock::time_point{}};
    // Whether the disk pool and the store's own writer each did a no-op within the bound.
    std::atomic<bool> disk_pool_responsive{true};
    std::atomic<bool> store_writer_responsive{true};

    // Figures for the metrics, measured by the probes.
    std::mutex figures_lock;
    std::optional<std::uint64_t> free_bytes;
    ProcessStats process;
};

struct ReadyAnswer {
    bool ready = false;
    std::string reason;   // a short code: "stopping", "disk_pool_stuck", ...; empty when ready
    std::string message;  // one sentence for an operator
};

// Whether the server can store photos now: not stopping, its disk pool and store writer
// responsive, and its store heard from within the bound.
ReadyAnswer ready_answer(const Readiness& readiness, Readiness::Clock::time_point now);

// Whether the watchdog may be fed: the parts that would hold every upload if stuck (the disk
// pool and the store's writer) are responsive. A store that is away is not a hang.
bool makes_progress(const Readiness& readiness);

}  // namespace mirrovane
