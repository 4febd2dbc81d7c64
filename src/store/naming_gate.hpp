#pragma once

// The point of no return of one request: the moment its photo is about to take its name. A
// stop answers 503 only to a request that has not passed it, and closes it for that request
// first, so that a device told "try again" never has its photo stored after all.

#include <atomic>

#include "store/store_unavailable.hpp"

namespace mirrovane {

class NamingGate {
public:
    // The request is past its point of no return; false when a stop has answered it already.
    bool pass() { return settle(PASSED); }
    // The request will be answered 503; false when it has passed its point of no return.
    bool close() { return settle(CLOSED); }
    bool closed() const { return state_ == CLOSED; }

private:
    static constexpr int OPEN = 0, PASSED = 1, CLOSED = 2;
    bool settle(int wanted) {
        int expected = OPEN;
        return state_.compare_exchange_strong(expected, wanted) || expected == wanted;
    }
    std::atomic<int> state_{OPEN};
};

// The gate of the request the calling thread is answering, if any.
inline thread_local NamingGate* current_naming_gate = nullptr;

// Binds a request's gate to the calling thread while its handler runs.
struct NamingGateScope {
    explicit NamingGateScope(NamingGate& gate) : previous(current_naming_gate) { current_naming_gate = &gate; }
    ~NamingGateScope() { current_naming_gate = previous; }
    NamingGateScope(const NamingGateScope&) = delete;
    NamingGateScope& operator=(const NamingGateScope&) = delete;
    NamingGate* previous;
};

// Called by a store just before a photo takes its name. Throws StoreUnavailable when the
// request was already answered 503 because the server is stopping; nothing is stored then.
// Outside a request (a test calling the store) it does nothing.
inline void pass_naming_gate() {
    if (current_naming_gate && !current_naming_gate->pass())
        throw StoreUnavailable("the server is stopping: the request was answered before its photo was stored");
}

}  // namespace mirrovane
