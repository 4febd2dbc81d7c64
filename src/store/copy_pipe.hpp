#pragma once

// copy_objects_through's bytes between the thread doing its GETs and the one doing its PUT.
// The GETs' side waits while the ring is full and the PUT's while it is empty, so neither runs
// ahead of the other by more than the ring (1 MiB).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace mirrovane {

struct CopyPipe {
    // size: the bytes the PUT sends. aborted: set while the store's requests are aborted, which
    // ends any wait within a second.
    CopyPipe(std::uint64_t size, const std::atomic<bool>& aborted);

    // From a GET's write callback: false stops the GET. Of a source longer than `size` only
    // the first `size` bytes go on, and the PUT is then not completed (see pull).
    bool push(std::string_view bytes);

    // From the PUT's read callback: up to `room` bytes, or nothing when the PUT must be aborted.
    // The bytes that would complete the PUT wait for the GETs' end, so that a GET which then
    // turns out longer than `size`, or breaks off, leaves the PUT unfinished rather than stored.
    std::optional<std::size_t> pull(char* buffer, std::size_t room);

    // complete: the GETs answered 2xx with exactly `size` bytes.
    void end_get(bool complete);

    void end_put();

    // Waits under `lock` until `ready`; false when the store's requests were aborted meanwhile.
    bool wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready);

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<char> ring;
    std::size_t head = 0;   // where the oldest byte not yet pulled is
    std::size_t count = 0;  // bytes in the ring
    const std::uint64_t size;
    std::uint64_t pushed = 0;
    std::uint64_t pulled = 0;
    bool too_long = false;
    bool stopped_for_put = false;
    bool get_ended = false;
    bool get_complete = false;
    bool put_ended = false;
    const std::atomic<bool>& aborted;
};

}  // namespace mirrovane
