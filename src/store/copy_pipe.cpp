/*
 * Hands bytes from the thread that downloads to the one that uploads through a bounded ring,
 * guarded by one mutex and one condition variable that both sides wait on and signal. push fills
 * the ring and pull drains it, while end_get and end_put tell the other side that no more will
 * come or be taken. The last bytes leave only once end_get has confirmed the whole length.
 */
#include "store/copy_pipe.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace mirrovane {

namespace {

constexpr std::size_t PIPE_BYTES = 1 << 20;
// How often a side that waits for the other looks at `aborted`: its own transfer's progress
// callback does not run while it waits.
constexpr std::chrono::seconds PIPE_ABORT_CHECK{1};

}  // namespace

CopyPipe::CopyPipe(std::uint64_t size, const std::atomic<bool>& aborted)
    : ring(PIPE_BYTES), size(size), aborted(aborted) {}

bool CopyPipe::push(std::string_view bytes) {
    std::unique_lock lock(mutex);
    if (bytes.size() > size - pushed) {
        too_long = true;
        bytes = bytes.substr(0, static_cast<std::size_t>(size - pushed));
    }
    while (!bytes.empty()) {
        if (!wait(lock, [&] { return put_ended || count < ring.size(); }) || put_ended) {
            stopped_for_put = true;
            return false;
        }
        // With head at 1,000,000 and count 40,000, tail is 1,040,000: of 10,000 bytes, 8,576 fill
        // the ring to its end and the next turn puts 1,424 at index 0.
        const std::size_t tail = (head + count) % ring.size();
        const std::size_t n = std::min({bytes.size(), ring.size() - count, ring.size() - tail});
        std::memcpy(ring.data() + tail, bytes.data(), n);
        count += n;
        pushed += n;
        bytes.remove_prefix(n);
        changed.notify_all();
    }
    return !too_long;
}

std::optional<std::size_t> CopyPipe::pull(char* buffer, std::size_t room) {
    std::unique_lock lock(mutex);
    // pulled + count equals pushed, so once `size` bytes have arrived, what is left in the ring
    // waits for end_get. After a complete end, an empty ring yields 0 bytes.
    if (!wait(lock, [&] { return get_ended || (count > 0 && pulled + count < size); })) return std::nullopt;
    if (get_ended && !get_complete) return std::nullopt;
    const std::size_t n = std::min({room, count, ring.size() - head});
    std::memcpy(buffer, ring.data() + head, n);
    head = (head + n) % ring.size();
    count -= n;
    pulled += n;
    changed.notify_all();
    return n;
}

void CopyPipe::end_get(bool complete) {
    const std::lock_guard lock(mutex);
    get_ended = true;
    get_complete = complete && !too_long && pushed == size;
    changed.notify_all();
}

void CopyPipe::end_put() {
    const std::lock_guard lock(mutex);
    put_ended = true;
    changed.notify_all();
}

bool CopyPipe::wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) {
    while (!changed.wait_for(lock, PIPE_ABORT_CHECK, ready)) {
        if (aborted) return false;
    }
    return true;
}

}  // namespace mirrovane
