#include "store/free_space.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace mirrovane::testing {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

// Uploads that arrive together each find room on the disk when asked alone; counted together,
// only those that fit with the reserve left are let in, and room comes back as each one ends.
TEST(FreeSpace, UploadsReceivingAtOnceCannotFillTheDiskTogether) {
    FreeSpaceReading reading;
    int reads = 0;
    const auto read_space = [&reads]() -> std::optional<std::filesystem::space_info> {
        ++reads;
        return std::filesystem::space_info{.capacity = 160 * MIB, .free = 160 * MIB, .available = 160 * MIB};
    };
    std::vector<std::shared_ptr<void>> held;
    for (int upload = 0; upload < 4; ++upload) held.push_back(take_room(reading, 16 * MIB, 50 * MIB, read_space));
    EXPECT_NE(held[0], nullptr);
    EXPECT_NE(held[1], nullptr);
    EXPECT_EQ(held[2], nullptr);
    EXPECT_EQ(held[3], nullptr);
    EXPECT_EQ(reads, 4) << "near the reserve every upload reads the disk afresh";

    held[0].reset();
    EXPECT_NE(take_room(reading, 16 * MIB, 50 * MIB, read_space), nullptr);
    EXPECT_EQ(take_room(reading, 16 * MIB, 95 * MIB, read_space), nullptr);
    held.clear();
    EXPECT_NE(take_room(reading, 16 * MIB, 144 * MIB, read_space), nullptr);
    EXPECT_EQ(take_room(reading, 16 * MIB, 144 * MIB + 1, read_space), nullptr);
}

TEST(FreeSpace, AReserveOfZeroOrADiskThatCannotTellAlwaysHasRoom) {
    FreeSpaceReading reading;
    const auto full = [] { return std::optional(std::filesystem::space_info{.capacity = MIB, .free = 0, .available = 0}); };
    const auto unknown = [] { return std::optional<std::filesystem::space_info>(); };
    EXPECT_NE(take_room(reading, 0, 50 * MIB, full), nullptr);
    EXPECT_NE(take_room(reading, 16 * MIB, 50 * MIB, unknown), nullptr);
    EXPECT_EQ(take_room(reading, 16 * MIB, 1, full), nullptr);
}

// Far from the reserve a reading stands for a second, so that most uploads cost no statfs.
TEST(FreeSpace, AnAmpleReadingIsReusedForASecond) {
    FreeSpaceReading reading;
    int reads = 0;
    const auto plenty = [&reads] {
        ++reads;
        return std::optional(std::filesystem::space_info{.capacity = 1024 * 1024 * MIB, .free = 1024 * 1024 * MIB,
                                                         .available = 1024 * 1024 * MIB});
    };
    for (int upload = 0; upload < 10; ++upload) EXPECT_NE(take_room(reading, 64 * MIB, MIB, plenty), nullptr);
    EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace mirrovane::testing
