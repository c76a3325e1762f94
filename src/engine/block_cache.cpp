#include "engine/block_cache.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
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

// Freed blocks by size class and kind. Made once and never destroyed, so that a block freed
// while the process ends finds it still there.
class Cache {
public:
    void* take(std::size_t bytes, bool huge) noexcept {
        const std::lock_guard lock(mutex_);
        const auto found = free_.find({bytes, huge});
        if (found == free_.end() || found->second.empty()) return nullptr;
        void* block = found->second.back();
        found->second.pop_back();
        held_ -= bytes;
        return block;
    }

    // False when the block would take the cache past its bound, or its list can't grow.
    bool keep(void* block, std::size_t bytes, bool huge) noexcept {
        const std::lock_guard lock(mutex_);
        if (bytes > bound_ - held_) return false;
        try {
            free_[{bytes, huge}].push_back(block);
        } catch (const std::bad_alloc&) {
            return false;
        }
        held_ += bytes;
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

    const std::size_t bound_ = bound();
    std::mutex mutex_;
    std::map<std::pair<std::size_t, bool>, std::vector<void*>> free_;
    std::size_t held_ = 0;
};

Cache& cache();

// A process forked while another thread holds the cache's lock would find it held for ever:
// the lock is taken across a fork, as the allocator's are, and let go on both sides.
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
    // The kernel may take the pages back at any time from now on; until it does, they stay.
    // Where it can't be told so, they are dropped now, and only the mapping is kept.
#ifdef MADV_FREE
    const bool told = ::madvise(block, size, MADV_FREE) == 0;
#else
    const bool told = false;
#endif
    if (!told) (void)::madvise(block, size, MADV_DONTNEED);
    if (!cache().keep(block, size, huge)) ::munmap(block, size);
}

std::size_t cached_block_bytes() noexcept { return cache().held(); }

#endif

}  // namespace engine
