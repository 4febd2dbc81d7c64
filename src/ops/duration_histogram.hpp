#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <prometheus/client_metric.h>

namespace mirrovane {

// A histogram of durations in seconds whose observe is a few atomic additions. prometheus-cpp
// 1.0's own Histogram takes a mutex on every observation, which every upload would pass.
class DurationHistogram {
public:
    // Upper bounds of the buckets in seconds, ascending; a last bucket without bound follows.
    explicit DurationHistogram(std::vector<double> bounds);

    void observe(std::chrono::steady_clock::duration took);

    // The counts so far, with the given labels. Read bucket by bucket while observations go
    // on, so the sum may hold an observation that no bucket shows yet: one scrape is off by
    // what happened during it.
    prometheus::ClientMetric collect(std::vector<prometheus::ClientMetric::Label> labels) const;

private:
    std::vector<double> bounds_;
    std::vector<std::chrono::nanoseconds> bounds_ns_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // one per bucket, not cumulative
    std::atomic<std::uint64_t> sum_ns_{0};
};

}  // namespace mirrovane
