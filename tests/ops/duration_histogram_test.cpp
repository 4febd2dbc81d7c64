/*
 * Feeds known durations to a DurationHistogram and checks the Prometheus metric it collects:
 * cumulative bucket counts, sample count, sum and labels.
 */
#include "ops/duration_histogram.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace mirrovane::testing {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// The cumulative count of each bucket, the unbounded one last.
std::vector<std::uint64_t> cumulative_counts(const prometheus::ClientMetric& metric) {
    std::vector<std::uint64_t> counts;
    // The buckets already hold running totals, so they are copied without adding them up.
    for (const auto& bucket : metric.histogram.bucket) counts.push_back(bucket.cumulative_count);
    return counts;
}

TEST(DurationHistogram, CountsEachDurationInTheFirstBucketWhoseBoundHoldsIt) {
    const struct {
        std::chrono::steady_clock::duration took;
        std::vector<std::uint64_t> counts;  // for bounds 1 ms, 10 ms, then unbounded
    } cases[] = {
        {microseconds(0), {1, 1, 1}},      {microseconds(999), {1, 1, 1}},  {milliseconds(1), {1, 1, 1}},
        {microseconds(1001), {0, 1, 1}},   {milliseconds(10), {0, 1, 1}},   {milliseconds(11), {0, 0, 1}},
        {std::chrono::hours(1), {0, 0, 1}}, {-milliseconds(5), {1, 1, 1}},  // a clock step counts as no time
    };
    for (const auto& c : cases) {
        // All cases share the same expectations, so a failure needs the duration, in microseconds,
        // to tell which one broke.
        SCOPED_TRACE(std::chrono::duration_cast<microseconds>(c.took).count());
        // Bounds are in seconds, and a fresh histogram for each case keeps earlier durations out
        // of its counts. A bound includes its own value: 1 ms gives {1, 1, 1}, while 1001 us
        // misses the first bucket and gives {0, 1, 1}.
        DurationHistogram histogram({0.001, 0.01});
        histogram.observe(c.took);
        const prometheus::ClientMetric metric = histogram.collect({});
        EXPECT_EQ(cumulative_counts(metric), c.counts);
        EXPECT_EQ(metric.histogram.sample_count, 1u);
        EXPECT_TRUE(std::isinf(metric.histogram.bucket.back().upper_bound));
    }
}

TEST(DurationHistogram, SumsTheDurationsAndKeepsTheLabels) {
    DurationHistogram histogram({0.5});
    for (const auto took : {milliseconds(250), milliseconds(750), milliseconds(1500)}) histogram.observe(took);
    const prometheus::ClientMetric metric = histogram.collect({{"kind", "photo"}});
    // Only 250 ms fits under 0.5 s; the unbounded bucket counts all three.
    EXPECT_EQ(cumulative_counts(metric), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(metric.histogram.sample_count, 3u);
    // In seconds: 0.25 + 0.75 + 1.5 = 2.5.
    EXPECT_DOUBLE_EQ(metric.histogram.sample_sum, 2.5);
    // Stops the test here on a wrong count, since the next lines index the first label.
    ASSERT_EQ(metric.label.size(), 1u);
    EXPECT_EQ(metric.label[0].name, "kind");
    EXPECT_EQ(metric.label[0].value, "photo");
}

}  // namespace
}  // namespace mirrovane::testing
