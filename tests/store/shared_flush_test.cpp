/*
 * Checks that callers of flush_after_now may share a flush without any of them returning on one
 * that began too early. A replacement flush and the caller threads draw stamps from one counter;
 * once the threads are joined, the tests compare those stamps to judge sharing, the limit on
 * parallel flushes and the handling of a failure.
 */
#include "store/shared_flush.hpp"

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mirrovane::testing {
namespace {

namespace fs = std::filesystem;

// Concurrent callers, each of which changes the folder and then waits for a flush. The flush
// is counted and slow, so that callers pile up behind it, and every step is stamped from one
// counter, so that the order of events can be checked afterwards.
struct SharedFlushCase : ::testing::Test {
    static constexpr int CALLERS = 16;
    SharedFlushes flushes;
    std::atomic<int> clock{0};
    // Guards done, since flushes may overlap. The tests read done without it, but only after the
    // callers are joined.
    std::mutex lock;
    struct Flush {
        int began, ended;
        bool failed;
    };
    std::vector<Flush> done;  // flushes in the order they ended
    std::atomic<int> failures_left{0};

    SharedFlushCase() {
        flushes.flush = [this](const fs::path&) {
            const int began = ++clock;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // fetch_sub returns the value before the subtraction: with 1 left, the first flush
            // sees 1 and fails, and later ones see 0 or less and succeed.
            const bool fail = failures_left.fetch_sub(1) > 0;
            const std::lock_guard<std::mutex> hold(lock);
            // The end stamp is taken under the lock, which keeps done in stamp order, and before
            // the throw, so that failed flushes are recorded too.
            done.push_back({began, ++clock, fail});
            if (fail) throw std::runtime_error("disk away");
        };
    }

    struct Call {
        int changed = 0, returned = 0;
        bool threw = false;
    };

    std::vector<Call> run_callers() {
        // Sized once and never grown, because the threads hold references to its elements.
        std::vector<Call> calls(CALLERS);
        std::vector<std::thread> threads;
        std::latch start(CALLERS);
        for (Call& call : calls)
            threads.emplace_back([this, &call, &start] {
                start.arrive_and_wait();
                call.changed = ++clock;
                try {
                    flush_after_now(flushes, "day");
                } catch (const std::runtime_error&) {
                    call.threw = true;
                }
                call.returned = ++clock;
            });
        for (auto& thread : threads) thread.join();
        return calls;
    }

    // Whether a flush that went well began after the change and ended before the return.
    bool covered(const Call& call) const {
        // For a change at 3 and a return at 12, a flush from 5 to 9 counts; one begun at 2 does
        // not, as it may have missed the change.
        for (const Flush& flush : done)
            if (!flush.failed && flush.began > call.changed && flush.ended < call.returned) return true;
        return false;
    }
};

TEST_F(SharedFlushCase, ConcurrentChangesShareFlushesAndNoneReturnsBeforeAFlushBegunAfterIt) {
    for (const std::size_t max_running : {1, 4}) {
        SCOPED_TRACE(max_running);
        flushes.max_running = max_running;
        done.clear();
        const std::vector<Call> calls = run_callers();
        EXPECT_LT(done.size(), static_cast<std::size_t>(CALLERS));
        for (const Call& call : calls) {
            EXPECT_FALSE(call.threw);
            EXPECT_TRUE(covered(call)) << "returned at " << call.returned << " for a change at " << call.changed;
        }
        EXPECT_TRUE(flushes.folders.empty()) << "a folder nobody waits on is still remembered";
    }
}

TEST_F(SharedFlushCase, NoMoreFlushesOfOneFolderRunAtOnceThanAllowed) {
    std::atomic<int> running{0}, most{0};
    const auto counted = flushes.flush;
    flushes.flush = [&](const fs::path& folder) {
        const int now = ++running;
        // Raises most to now without a lock: a failed exchange reloads seen, and the loop ends
        // once most is at least now.
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        counted(folder);
        --running;
    };
    run_callers();
    EXPECT_LE(most.load(), static_cast<int>(flushes.max_running));
    EXPECT_GT(most.load(), 1) << "flushes of one folder never overlapped";
}

TEST_F(SharedFlushCase, AFailedFlushFailsOnlyItsStarterAndTheOthersGetAFlushOfTheirOwn) {
    failures_left = 1;
    const std::vector<Call> calls = run_callers();
    int threw = 0;
    for (const Call& call : calls) {
        if (call.threw) {
            ++threw;
            continue;
        }
        EXPECT_TRUE(covered(call)) << "returned at " << call.returned << " for a change at " << call.changed;
    }
    EXPECT_EQ(threw, 1);
}

TEST_F(SharedFlushCase, ALoneCallerFlushesEveryTime) {
    for (int i = 0; i < 3; ++i) flush_after_now(flushes, "day");
    // With nobody to share with, each call needs a flush of its own, because the previous one
    // began before it.
    EXPECT_EQ(done.size(), 3u);
}

}  // namespace
}  // namespace mirrovane::testing
