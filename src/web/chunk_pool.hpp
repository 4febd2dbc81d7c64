#pragma once

// Buffers that request bodies are read into, kept for the next request once one is done:
// a buffer freshly taken from the OS costs a page fault on every page it is filled with.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace mirrovane {

class ChunkPool {
public:
    // Buffers of `chunk_bytes`; at most `max_kept` are kept while unused, so that memory
    // settles back after a burst of uploads.
    ChunkPool(std::size_t chunk_bytes, std::size_t max_kept);

    struct GiveBack {
        ChunkPool* pool;
        void operator()(char* chunk) const;
    };
    using Chunk = std::unique_ptr<char[], GiveBack>;

    // A buffer of chunk_bytes, left uninitialised; it returns to the pool when released.
    Chunk take();
    std::size_t chunk_bytes() const { return chunk_bytes_; }

private:
    void give_back(char* chunk);

    const std::size_t chunk_bytes_;
    const std::size_t max_kept_;
    std::mutex lock_;
    std::vector<std::unique_ptr<char[]>> kept_;
};

}  // namespace mirrovane
