/*
 * Lends out buffers, the last returned first; each comes back through its deleter, so the pool
 * must outlive every chunk.
 */
#include "web/chunk_pool.hpp"

namespace mirrovane {

ChunkPool::ChunkPool(std::size_t chunk_bytes, std::size_t max_kept) : chunk_bytes_(chunk_bytes), max_kept_(max_kept) {}

void ChunkPool::GiveBack::operator()(char* chunk) const { pool->give_back(chunk); }

ChunkPool::Chunk ChunkPool::take() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (!kept_.empty()) {
            Chunk chunk(kept_.back().release(), GiveBack{this});
            kept_.pop_back();
            return chunk;
        }
    }
    // The lock is already released here, so a slow allocation holds up no other thread.
    return Chunk(new char[chunk_bytes_], GiveBack{this});
}

void ChunkPool::give_back(char* chunk) {
    // Declared before the lock, so a buffer beyond max_kept_ is freed only after unlocking.
    std::unique_ptr<char[]> owned(chunk);
    const std::lock_guard<std::mutex> hold(lock_);
    if (kept_.size() < max_kept_) kept_.push_back(std::move(owned));
}

}  // namespace mirrovane
