#include "web/connections.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mirrovane::testing {
namespace {

// A table whose connections only note that they were asked to close.
struct TableFixture : ::testing::Test {
    ConnectionTable table;
    std::vector<std::string> asked;
    std::vector<std::unique_ptr<ConnectionSlot>> slots;

    ConnectionSlot& open(const std::string& name) {
        slots.push_back(std::make_unique<ConnectionSlot>(table, [this, name] { asked.push_back(name); }));
        return *slots.back();
    }
};

TEST_F(TableFixture, ClosesTheConnectionWaitingLongestOnlyWhenFull) {
    table.max_open = 3;
    ConnectionSlot& a = open("a");
    ConnectionSlot& b = open("b");
    EXPECT_EQ(make_room(table), Room::free);
    ConnectionSlot& c = open("c");
    // a has served a request since it opened: b has now waited longest.
    mark_busy(a);
    mark_waiting(a);
    EXPECT_EQ(make_room(table), Room::made);
    EXPECT_EQ(asked, std::vector<std::string>{"b"});
    EXPECT_TRUE(close_still_wanted(b));
    EXPECT_FALSE(close_still_wanted(a));
    // b counts as gone: there is room for one more without closing another.
    ConnectionSlot& d = open("d");
    EXPECT_EQ(make_room(table), Room::made);
    EXPECT_EQ(asked, (std::vector<std::string>{"b", "c"}));
    EXPECT_TRUE(close_still_wanted(c));
    EXPECT_FALSE(close_still_wanted(d));
}

TEST_F(TableFixture, ClosesNoConnectionThatBeganToWaitWithinTheGrace) {
    table.max_open = 2;
    table.reclaim_grace = std::chrono::seconds(1);
    ConnectionSlot& older = open("older");
    const auto entered = std::chrono::steady_clock::now();
    open("newer");
    EXPECT_EQ(make_room(table, entered + std::chrono::milliseconds(500)), Room::none);
    EXPECT_EQ(asked, std::vector<std::string>{});
    EXPECT_EQ(make_room(table, entered + std::chrono::seconds(2)), Room::made);
    EXPECT_EQ(asked, std::vector<std::string>{"older"});
    EXPECT_TRUE(close_still_wanted(older));
}

TEST_F(TableFixture, NeverClosesAConnectionWithARequestInProgress) {
    table.max_open = 2;
    ConnectionSlot& upload = open("upload");
    mark_busy(upload);
    ConnectionSlot& idle = open("idle");
    EXPECT_EQ(make_room(table), Room::made);
    EXPECT_EQ(asked, std::vector<std::string>{"idle"});
    // The idle one starts a request before its close runs: the close is withdrawn, and with
    // both busy nothing can be closed.
    mark_busy(idle);
    EXPECT_FALSE(close_still_wanted(idle));
    EXPECT_EQ(make_room(table), Room::none);
    EXPECT_EQ(asked.size(), 1u);
    // Once one has ended, there is room again.
    slots.erase(slots.begin());
    EXPECT_EQ(make_room(table), Room::free);
}

TEST_F(TableFixture, AWithdrawnCloseIsMadeUpByTheNextCall) {
    table.max_open = 3;
    ConnectionSlot& a = open("a");
    ConnectionSlot& b = open("b");
    open("c");
    EXPECT_EQ(make_room(table), Room::made);
    // a turns out to have a request waiting to be read: it stays, and counts again.
    mark_waiting(a);
    EXPECT_FALSE(close_still_wanted(a));
    open("d");
    // Four open, none closing: two must go, b and c, for a has moved behind them.
    EXPECT_EQ(make_room(table), Room::made);
    EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(close_still_wanted(b));
    EXPECT_FALSE(close_still_wanted(a));
}

TEST_F(TableFixture, AClosedConnectionLeavesTheCountWhenItEnds) {
    table.max_open = 1;
    open("a");
    EXPECT_EQ(make_room(table), Room::made);
    open("b");
    // a is still open but counts as gone; b fills the table, and a is not asked twice.
    EXPECT_EQ(make_room(table), Room::made);
    EXPECT_EQ(asked, (std::vector<std::string>{"a", "b"}));
    slots.clear();
    EXPECT_EQ(table.closing, 0u);
    EXPECT_EQ(make_room(table), Room::free);
}

}  // namespace
}  // namespace mirrovane::testing
