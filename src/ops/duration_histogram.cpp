/*
 * Counts durations into buckets with relaxed atomic additions, so that threads can observe at once
 * without a lock. Each observation raises a single bucket; the running totals that Prometheus
 * expects are built only when the counts are collected.
 */
#include "ops/duration_histogram.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace mirrovane {

DurationHistogram::DurationHistogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<std::uint64_t>[bounds_.size() + 1]) {
    using std::chrono::duration_cast, std::chrono::nanoseconds;
    // Converted once, so that observe compares whole nanoseconds: 0.005 becomes 5,000,000.
    for (const double bound : bounds_) bounds_ns_.push_back(duration_cast<nanoseconds>(std::chrono::duration<double>(bound)));
    for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0);
}

void DurationHistogram::observe(std::chrono::steady_clock::duration took) {
    // A negative duration counts as zero; cast to unsigned, it would wrap to a huge sum.
    const auto ns = std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(took));
    // A bucket counts the durations up to and including its bound.
    const auto bucket = std::lower_bound(bounds_ns_.begin(), bounds_ns_.end(), ns) - bounds_ns_.begin();
    sum_ns_.fetch_add(static_cast<std::uint64_t>(ns.count()), std::memory_order_relaxed);
    // Past the last bound, lower_bound gives the end, which is the index of the extra bucket.
    counts_[static_cast<std::size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
}

prometheus::ClientMetric DurationHistogram::collect(std::vector<prometheus::ClientMetric::Label> labels) const {
    prometheus::ClientMetric metric;
    metric.label = std::move(labels);
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
        // Counts of 2, 3 and 1 are reported as 2, 5 and 6.
        cumulative += counts_[i].load(std::memory_order_relaxed);
        metric.histogram.bucket.push_back(
            {.cumulative_count = cumulative,
             .upper_bound = i < bounds_.size() ? bounds_[i] : std::numeric_limits<double>::infinity()});
    }
    // Taken from the same pass, so it equals the infinite bucket even while observations go on.
    metric.histogram.sample_count = cumulative;
    metric.histogram.sample_sum = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
    return metric;
}

}  // namespace mirrovane
