#include "engine/block_cache.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define ENGINE_BLOCKS_FROM_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ENGINE_BLOCKS_FROM_ALLOCATOR 1
#endif
#endif

namespace engine {

namespace {

// Sizes are rounded up to one of four classes per doubling, so that a block freed by one call
// fits the same request of the next while rounding wastes at most a quarter (of address
// space: pages never written cost no memory).
// 0 where no class holds `bytes`.
std::size_t size_class(std::size_t bytes) noexcept {
    const std::size_t step = std::max<std::size_t>(std::bit_floor(bytes) / 4, 1);
    if (bytes > std::numeric_limits<std::size_t>::max() - step) return 0;
    return (bytes + step - 1) / step * step;
}

std::size_t checked_size_class(std::size_t bytes) {
    const std::size_t size = size_class(bytes);
    if (size == 0) throw std::bad_alloc();
    return size;
}

#ifndef ENGINE_BLOCKS_FROM_ALLOCATOR

void* map_block(std::size_t bytes, bool huge) {
    void* block =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (huge) (void)::madvise(block, bytes, MADV_HUGEPAGE);
#else
    (void)huge;
#endif
    return block;
}

// The kernel may take the block's pages back at any time from now on; until it does, they
// stay. Where it can't be told so, they are dropped now, and only the mapping is kept.
void advise_free(void* block, std::size_t bytes) noexcept {
#ifdef MADV_FREE
    const bool told = ::madvise(block, bytes, MADV_FREE) == 0;
#else
    const bool told = false;
#endif
    if (!told) (void)::madvise(block, bytes, MADV_DONTNEED);
}

// Freed blocks by size class and kind. Made once and never destroyed, so that a block freed
// while the process ends finds it still there.
class Cache {
public:
    void* take(std::size_t bytes, bool huge) noexcept {
        const std::lock_guard lock(mutex_);
        const auto found = free_.find({bytes, huge});
        if (found == free_.end() || found->second.empty()) return nullptr;
        const Freed block = found->second.back();
        found->second.pop_back();
        by_age_.erase(block.order);
        held_ -= bytes;
        if (!block.advised) unadvised_ -= bytes;
        return block.address;
    }

    // False when the block is larger than the cache may hold, or the cache can't record it.
    // Where the block would take the cache past its bound, the blocks freed longest ago are
    // unmapped to make room: a process's calls of other sizes and thread counts leave blocks
    // of their own sizes, and the block freed last (a call's memo is freed after its results)
    // is the likeliest to be asked for again. The freed blocks' first kUnadvisedBytes keep
    // their pages as they are; the kernel is told that it may take those of any block beyond
    // (MADV_FREE). Telling it costs a pass over the block's page table and a stop of every
    // processor that runs a thread of the process, to drop the pages from its address cache:
    // small calls on many threads, each freeing a dozen blocks, spent a large share of their
    // system time telling it.
    bool keep(void* block, std::size_t bytes, bool huge) noexcept {
        if (bytes > bound_) return false;
        std::vector<std::pair<void*, std::size_t>> given_back;  // address and bytes
        bool room = false;
        bool advised = false;
        try {
            const std::lock_guard lock(mutex_);
            // Blocks being kept by other threads have their room taken but are not listed
            // yet: there may be no listed block left to unmap.
            while (bytes > bound_ - held_ && !by_age_.empty()) {
                const auto oldest = by_age_.begin();
                std::deque<Freed>& list = free_.at(oldest->second);
                const std::size_t size = oldest->second.first;
                // May throw: nothing has changed yet.
                given_back.emplace_back(list.front().address, size);
                if (!list.front().advised) unadvised_ -= size;
                list.pop_front();
                by_age_.erase(oldest);
                held_ -= size;
            }
            room = bytes <= bound_ - held_;
            if (room) {
                advised = bytes > kUnadvisedBytes - std::min(unadvised_, kUnadvisedBytes);
                held_ += bytes;  // its room taken, while the kernel is told
                if (!advised) unadvised_ += bytes;
            }
        } catch (const std::exception&) {
            room = false;  // the blocks already taken off the lists are unmapped below
        }
        for (const auto& [address, size] : given_back) ::munmap(address, size);
        if (!room) return false;
        // Before the block is in the list: once there, another thread may write to it.
        if (advised) advise_free(block, bytes);
        const std::lock_guard lock(mutex_);
        const std::uint64_t order = next_order_++;
        try {
            std::deque<Freed>& list = free_[{bytes, huge}];
            list.push_back({block, advised, order});
            try {
                by_age_.emplace(order, std::pair{bytes, huge});
            } catch (const std::bad_alloc&) {
                list.pop_back();
                throw;
            }
        } catch (const std::bad_alloc&) {
            held_ -= bytes;
            if (!advised) unadvised_ -= bytes;
            return false;
        }
        return true;
    }

    std::size_t held() noexcept {
        const std::lock_guard lock(mutex_);
        return held_;
    }

    void lock() noexcept { mutex_.lock(); }
    void unlock() noexcept { mutex_.unlock(); }

private:
    static std::size_t bound() noexcept {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long page = ::sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page <= 0) return kMaxCachedBytes;
        const auto memory =
            static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page);
        return static_cast<std::size_t>(std::min<unsigned long long>(kMaxCachedBytes, memory / 4));
    }

    struct Freed {
        void* address;
        bool advised;         // the kernel may have taken its pages
        std::uint64_t order;  // when it was freed: later blocks have higher numbers
    };

    const std::size_t bound_ = bound();
    std::mutex mutex_;
    // Each list oldest first, and every block in it listed by its order too.
    std::map<std::pair<std::size_t, bool>, std::deque<Freed>> free_;
    std::map<std::uint64_t, std::pair<std::size_t, bool>> by_age_;
    std::uint64_t next_order_ = 0;
    std::size_t held_ = 0;
    std::size_t unadvised_ = 0;  // of held_, in blocks whose pages the kernel may not take
};

Cache& cache();

// A process forked while another thread holds the cache's lock would find it held for ever:
// the lock is taken across a fork, as the allocator's are, and released on both sides.
void lock_for_fork() noexcept { cache().lock(); }
void unlock_after_fork() noexcept { cache().unlock(); }

Cache& cache() {
    static Cache* const instance = [] {
        auto* made = new Cache();
        (void)::pthread_atfork(&lock_for_fork, &unlock_after_fork, &unlock_after_fork);
        return made;
    }();
    return *instance;
}

#endif

}  // namespace

#ifdef ENGINE_BLOCKS_FROM_ALLOCATOR

void* acquire_block(std::size_t bytes, bool /*huge*/) {
    return ::operator new(checked_size_class(bytes), std::align_val_t{4096});
}

void release_block(void* block, std::size_t /*bytes*/, bool /*huge*/) noexcept {
    ::operator delete(block, std::align_val_t{4096});
}

std::size_t cached_block_bytes() noexcept { return 0; }

#else

void* acquire_block(std::size_t bytes, bool huge) {
    const std::size_t size = checked_size_class(bytes);
    if (void* block = cache().take(size, huge)) return block;
    return map_block(size, huge);
}

void release_block(void* block, std::size_t bytes, bool huge) noexcept {
    if (block == nullptr) return;
    const std::size_t size = size_class(bytes);
    if (!cache().keep(block, size, huge)) ::munmap(block, size);
}

std::size_t cached_block_bytes() noexcept { return cache().held(); }

#endif

}  // namespace engine
