#pragma once

// Concurrent registrations for one registry, written together. A single writer at a time
// brings the entries up to date with the stored users.json, changes them and stores it again;
// registrations arriving meanwhile wait and are then handled together in arrival order. Each
// caller returns only once a write holding its change is stored, so concurrent uploads
// neither lose each other's entries nor pay one write each.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "registry/known_users.hpp"

namespace mirrovane {

struct RegistrationBatch;  // see registration_batches.cpp

// The queue of one registry; lives as long as the process.
struct RegistrationBatches {
    std::mutex lock;
    std::condition_variable written;
    std::condition_variable arrived;  // a registration joined the open batch
    bool writing = false;
    std::shared_ptr<RegistrationBatch> open;
    // The last write: how many registrations it held and how long it took.
    std::size_t last_batch = 0;
    std::chrono::steady_clock::duration last_write{};
};

// Adds the registration to the open batch and returns once `record` has stored a batch that
// holds it: `record` runs on one caller's thread at a time, outside the lock, with the batch's
// registrations in arrival order. Throws what `record` threw for the batch.
void register_in_batch(RegistrationBatches& batches, Registration registration,
                       const std::function<void(const std::vector<Registration>&)>& record);

}  // namespace mirrovane
