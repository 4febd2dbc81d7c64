#include "web/connections.hpp"

#include <iterator>
#include <utility>
#include <vector>

namespace mirrovane {

namespace {

// Closes asked for count as gone before their connections have closed; this many at once is
// as far ahead of the descriptors actually freed as the accept loop may run.
constexpr std::size_t MAX_PENDING_CLOSES = 16;

std::list<OpenConnection>& list_of(ConnectionTable& table, const OpenConnection& connection) {
    return connection.phase == ConnectionPhase::waiting ? table.waiting : table.others;
}

// Moves the entry to the end of the list its new phase belongs in; the caller holds the lock.
void move_to(ConnectionTable& table, ConnectionEntry entry, ConnectionPhase phase) {
    std::list<OpenConnection>& from = list_of(table, *entry);
    if (entry->phase == ConnectionPhase::closing) --table.closing;
    if (phase == ConnectionPhase::closing) ++table.closing;
    entry->phase = phase;
    if (phase == ConnectionPhase::waiting) entry->waiting_since = std::chrono::steady_clock::now();
    std::list<OpenConnection>& to = list_of(table, *entry);
    to.splice(to.end(), from, entry);
}

}  // namespace

ConnectionSlot::ConnectionSlot(ConnectionTable& t, std::function<void()> close) : table(t) {
    const std::lock_guard<std::mutex> hold(table.lock);
    table.waiting.push_back(OpenConnection{.close = std::move(close)});
    entry = std::prev(table.waiting.end());
}

ConnectionSlot::~ConnectionSlot() {
    const std::lock_guard<std::mutex> hold(table.lock);
    if (entry->phase == ConnectionPhase::closing) --table.closing;
    list_of(table, *entry).erase(entry);
}

void mark_waiting(ConnectionSlot& slot) {
    const std::lock_guard<std::mutex> hold(slot.table.lock);
    move_to(slot.table, slot.entry, ConnectionPhase::waiting);
}

void mark_busy(ConnectionSlot& slot) {
    const std::lock_guard<std::mutex> hold(slot.table.lock);
    move_to(slot.table, slot.entry, ConnectionPhase::busy);
}

bool close_still_wanted(ConnectionSlot& slot) {
    const std::lock_guard<std::mutex> hold(slot.table.lock);
    return slot.entry->phase == ConnectionPhase::closing;
}

Room make_room(ConnectionTable& table, std::chrono::steady_clock::time_point now) {
    std::vector<std::function<void()>> closes;
    bool room = false;
    {
        const std::lock_guard<std::mutex> hold(table.lock);
        // More than one when closes asked for earlier were withdrawn since.
        while (table.waiting.size() + table.others.size() - table.closing >= table.max_open &&
               !table.waiting.empty() && table.closing < MAX_PENDING_CLOSES &&
               now - table.waiting.front().waiting_since >= table.reclaim_grace) {
            const ConnectionEntry oldest = table.waiting.begin();
            move_to(table, oldest, ConnectionPhase::closing);
            closes.push_back(oldest->close);
        }
        room = table.waiting.size() + table.others.size() - table.closing < table.max_open;
    }
    // Outside the lock: a close may take it itself.
    for (const auto& close : closes) close();
    if (!room) return Room::none;
    return closes.empty() ? Room::free : Room::made;
}

}  // namespace mirrovane
