// Large blocks of memory for result columns and memos, kept for reuse once freed.
//
// A call's result columns are fresh memory, and fresh memory costs the kernel a page fault and
// a page of zeros for every 4 KB first written, as much as the scoring of a few rows. A block
// freed here is not unmapped, and the next block of the same size class is that block again,
// its pages still in place. The first kUnadvisedBytes of freed blocks are kept without a word
// to the kernel, which costs more to tell than a small call costs to score; of any block
// beyond, the kernel is told it may take the pages whenever it needs memory (MADV_FREE), and
// pages it took read as zeros and fault in fresh as before.
// So the columns of a call, once their consumer has freed them, are the memory of the next.
//
// A block's contents are whatever was last written to it: like the allocator's, its memory is
// uninitialised. Under AddressSanitizer blocks come from the allocator, which it checks.
#pragma once

#include <cstddef>

namespace engine {

// Blocks smaller than this come from the allocator, which keeps them itself. (The columns of
// a scored range of 16,384 rows are from 64 KB to 2 MB each.)
inline constexpr std::size_t kLeastCachedBlock = std::size_t{64} << 10;
// The most that freed blocks may hold at once, or a quarter of the machine's memory where that
// is less (address space; the pages kept are those written and not taken back since): enough
// for the results of a call of millions of rows and the memos of the calls made beside them,
// so that repeated calls fault no pages in. Past it, the blocks freed longest ago are unmapped
// first.
inline constexpr std::size_t kMaxCachedBytes = std::size_t{8} << 30;
// Of those, the most whose pages stay the process's own: a stream of batches' columns, freed
// and taken again batch after batch. The kernel may take the pages of the blocks beyond.
inline constexpr std::size_t kUnadvisedBytes = std::size_t{256} << 20;

// At least `bytes` of memory, aligned to a page, its contents unspecified; `huge` offers the
// kernel huge pages for it (a hint). Throws std::bad_alloc when no memory can be had.
[[nodiscard]] void* acquire_block(std::size_t bytes, bool huge);
// Frees a block from acquire_block with the same `bytes` and `huge`: it is kept for reuse, or
// unmapped when the cache can't hold it.
void release_block(void* block, std::size_t bytes, bool huge) noexcept;

// The bytes held in freed blocks now (for tests and measurements).
[[nodiscard]] std::size_t cached_block_bytes() noexcept;

}  // namespace engine
