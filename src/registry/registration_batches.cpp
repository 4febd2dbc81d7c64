#include "registry/registration_batches.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace mirrovane {

using Clock = std::chrono::steady_clock;

struct RegistrationBatch {
    std::vector<Registration> registrations;
    bool written = false;
    std::exception_ptr failure;
};

namespace {

// The share of the last write's time that a writer waits for the registrations still on their
// way (see gather), and the longest wait, so that one write held up by a stalled store does
// not hold up the next registrations as long again.
constexpr int GATHER_SHARE = 2;
constexpr auto MAX_GATHER = std::chrono::milliseconds(50);

// Lets the registrations that are on their way join the batch before it is written. The
// devices of the last batch come back together, once their photos are stored: without this
// wait, the first of them would be written alone and the others in the write after it, so
// that a slow write (a large registry) would carry half the devices it could. Waits only
// while the batch is smaller than the last one, and at most a share of the last write's time.
void gather(RegistrationBatches& batches, const RegistrationBatch& batch, std::unique_lock<std::mutex>& hold) {
    if (batch.registrations.size() >= batches.last_batch) return;
    batches.arrived.wait_for(hold, std::min<Clock::duration>(batches.last_write / GATHER_SHARE, MAX_GATHER),
                             [&] { return batch.registrations.size() >= batches.last_batch; });
}

}  // namespace

void register_in_batch(RegistrationBatches& batches, Registration registration,
                       const std::function<void(const std::vector<Registration>&)>& record) {
    std::unique_lock<std::mutex> hold(batches.lock);
    if (!batches.open) batches.open = std::make_shared<RegistrationBatch>();
    const std::shared_ptr<RegistrationBatch> batch = batches.open;
    batch->registrations.push_back(std::move(registration));
    batches.arrived.notify_all();
    while (!batch->written) {
        if (batches.writing) {
            batches.written.wait(hold);
            continue;
        }
        // This caller writes its batch; later arrivals gather in the next one.
        batches.writing = true;
        gather(batches, *batch, hold);
        batches.open = std::make_shared<RegistrationBatch>();
        batches.last_batch = batch->registrations.size();
        hold.unlock();
        std::exception_ptr failure;
        const auto started = Clock::now();
        try {
            record(batch->registrations);
        } catch (...) {
            failure = std::current_exception();
        }
        hold.lock();
        batches.last_write = Clock::now() - started;
        batch->written = true;
        batch->failure = failure;
        batches.writing = false;
        batches.written.notify_all();
    }
    if (batch->failure) std::rethrow_exception(batch->failure);
}

}  // namespace mirrovane
