/*
 * Turns the flags and the last store answer held in Readiness into a verdict; the first check that
 * fails, in the order tested, gives the reason.
 */
#include "ops/readiness.hpp"

namespace mirrovane {

ReadyAnswer ready_answer(const Readiness& readiness, Readiness::Clock::time_point now) {
    if (readiness.stopping) return {false, "stopping", "The server is stopping."};
    if (!readiness.disk_pool_responsive)
        return {false, "disk_pool_stuck", "The threads that store photos have done no work for too long."};
    if (!readiness.store_writer_responsive)
        return {false, "records_writer_stuck", "The records of keyed uploads have not been written for too long."};
    // With a bound of 10 s, an answer exactly 10 s old still passes and one of 10.001 s does not.
    if (now - readiness.store_answered.load() > readiness.bound)
        return {false, "store_not_answering", "The photo store has not answered for too long."};
    return {true, "", ""};
}

bool makes_progress(const Readiness& readiness) {
    return readiness.disk_pool_responsive && readiness.store_writer_responsive;
}

}  // namespace mirrovane
