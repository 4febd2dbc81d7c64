#include "store/copy_pipe.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace mirrovane::testing {
namespace {

TEST(CopyPipe, BytesComeOutAsTheyWentInThroughARingSmallerThanThem) {
    std::string bytes((3 << 20) + 7, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
    const std::atomic<bool> aborted = false;
    CopyPipe pipe(bytes.size(), aborted);
    // Chunks of sizes prime to the ring's and to each other, so that both sides wrap mid-chunk.
    std::jthread getter([&] {
        bool pushed = true;
        for (std::size_t at = 0; at < bytes.size() && pushed; at += 40009) {
            pushed = pipe.push(std::string_view(bytes).substr(at, 40009));
        }
        pipe.end_get(pushed);
    });
    std::string pulled;
    char buffer[65521];
    while (pulled.size() < bytes.size()) {
        const std::optional<std::size_t> n = pipe.pull(buffer, sizeof buffer);
        if (!n || *n == 0) {
            ADD_FAILURE() << "the pull ended after " << pulled.size() << " bytes";
            break;
        }
        pulled.append(buffer, *n);
    }
    // A getter still waiting for room, after a failure, is let go before it is joined.
    pipe.end_put();
    EXPECT_TRUE(pulled == bytes);
}

// The byte that would complete the PUT waits for the GETs' end, so that a source found longer
// or shorter than its size, or broken off, leaves the PUT unfinished rather than stored.
TEST(CopyPipe, TheLastByteGoesOnlyOnceTheGetsEndedWithExactlyTheSize) {
    const struct {
        const char* name;
        std::string rest;  // what the source holds after "hell"
        bool get_complete;
        bool last_byte_sent;
    } cases[] = {
        {"whole", "o", true, true},
        {"longer", "o!", true, false},
        {"shorter", "", true, false},
        {"broken off", "o", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> aborted = false;
        CopyPipe pipe(5, aborted);
        ASSERT_TRUE(pipe.push("hell"));
        char buffer[16];
        ASSERT_EQ(pipe.pull(buffer, sizeof buffer), 4u);
        EXPECT_EQ(std::string_view(buffer, 4), "hell");
        EXPECT_EQ(pipe.push(c.rest), c.rest.size() <= 1);
        if (c.last_byte_sent) {
            // A pull now waits for the GETs' end; the abort ends that wait within a second,
            // with nothing.
            aborted = true;
            EXPECT_EQ(pipe.pull(buffer, sizeof buffer), std::nullopt);
            aborted = false;
        }
        pipe.end_get(c.get_complete);
        const std::optional<std::size_t> last = pipe.pull(buffer, sizeof buffer);
        if (c.last_byte_sent) {
            ASSERT_EQ(last, 1u);
            EXPECT_EQ(buffer[0], 'o');
        } else {
            EXPECT_EQ(last, std::nullopt);
        }
    }
}

TEST(CopyPipe, AGetWaitingForRoomStopsWhenThePutEnds) {
    const std::atomic<bool> aborted = false;
    CopyPipe pipe(4 << 20, aborted);
    const std::string mebibyte(1 << 20, 'x');
    ASSERT_TRUE(pipe.push(mebibyte));
    std::jthread putter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pipe.end_put();
    });
    EXPECT_FALSE(pipe.push(mebibyte));
    EXPECT_TRUE(pipe.stopped_for_put);
    EXPECT_EQ(pipe.pushed, mebibyte.size());
}

}  // namespace
}  // namespace mirrovane::testing
