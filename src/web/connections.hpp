#pragma once

// The open connections of one server, kept below a limit so that the process never runs out
// of descriptors: when the limit is reached, the connection that has waited longest for a
// request is closed to make room, as a busy web server reclaims idle keep-alive connections.
// A connection with a request in progress is never closed for this, nor one that began to
// wait only a moment ago: it may be in the middle of its TLS handshake or of sending its head.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>

namespace mirrovane {

enum class ConnectionPhase {
    waiting,  // for its first or next request, or still reading its head
    busy,     // a request in progress: its body, its answer, or the lingering close after it
    closing,  // asked to close to make room, and not yet closed
};

struct OpenConnection {
    // Asks the connection to close; called by the accept loop, so it must not block. The
    // connection confirms with close_still_wanted before it closes.
    std::function<void()> close;
    ConnectionPhase phase = ConnectionPhase::waiting;
    std::chrono::steady_clock::time_point waiting_since = std::chrono::steady_clock::now();
};

using ConnectionEntry = std::list<OpenConnection>::iterator;

// Shared by the accept loop and every connection of one server; each list is guarded by `lock`.
struct ConnectionTable {
    std::size_t max_open = 0;
    // How long a connection waits before it may be closed to make room.
    std::chrono::steady_clock::duration reclaim_grace{};
    std::mutex lock;
    std::list<OpenConnection> waiting;  // the one waiting longest first
    std::list<OpenConnection> others;   // busy or closing
    std::size_t closing = 0;
};

// A connection's entry in the table from when it is accepted until it has ended.
struct ConnectionSlot {
    ConnectionTable& table;
    ConnectionEntry entry;

    // Enters the connection as waiting for its first request.
    ConnectionSlot(ConnectionTable& table, std::function<void()> close);
    ~ConnectionSlot();
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
};

// The connection waits for a request: it may be closed to make room, after every connection
// that has waited longer. A close asked for meanwhile is withdrawn: the connection counts
// again, and make_room closes another in its place.
void mark_waiting(ConnectionSlot& slot);

// The connection has a request in progress: it is not closed to make room, and a close asked
// for while it was waiting is withdrawn.
void mark_busy(ConnectionSlot& slot);

// Whether a close asked for by make_room still stands, that is, the connection has not
// started a request since. The connection asks this before it closes.
bool close_still_wanted(ConnectionSlot& slot);

enum class Room {
    free,  // below the limit
    made,  // the connections waiting longest were asked to close, and count as gone already
    none,  // every connection has a request in progress, or many closes are still pending
};

// Called for each new connection before it is entered, to keep the connections open below the limit:
// asks as many connections to close, those waiting longest first, as it takes, of those that
// have waited reclaim_grace by `now`.
Room make_room(ConnectionTable& table, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace mirrovane
