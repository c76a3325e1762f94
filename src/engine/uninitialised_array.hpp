// An array of trivial values left uninitialised, for the columnar scorers' memos and tables.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>

#include "engine/block_cache.hpp"

namespace engine::columnar {

// One of 8 MB or more (a memo for tens of thousands of rows) is a block of its own
// (block_cache.hpp, kept for the next call once freed), offered to the kernel for huge pages:
// a memo that large is read at random, and with 4 KB pages nearly every lookup would first
// miss the address cache. The offer is only a hint; a kernel that declines it leaves ordinary
// pages. Smaller arrays come from the allocator, which keeps their memory for the next call.
// Objects of a trivial type begin their lifetime in either kind of memory as they are written.
template <class T>
class UninitialisedArray {
    static_assert(std::is_trivially_default_constructible_v<T> &&
                  std::is_trivially_destructible_v<T> && alignof(T) <= 64);

public:
    explicit UninitialisedArray(std::size_t n) : bytes_(bytes_for(n)) {
        if (bytes_ >= kOwnMapping) {
            data_ = static_cast<T*>(acquire_block(bytes_, true));
        } else {
            data_ = static_cast<T*>(::operator new(bytes_, kAlignment));
        }
    }
    UninitialisedArray(const UninitialisedArray&) = delete;
    UninitialisedArray& operator=(const UninitialisedArray&) = delete;
    ~UninitialisedArray() {
        if (bytes_ >= kOwnMapping) {
            release_block(data_, bytes_, true);
        } else {
            ::operator delete(data_, kAlignment);
        }
    }

    [[nodiscard]] T& operator[](std::size_t i) noexcept { return data_[i]; }
    [[nodiscard]] const T& operator[](std::size_t i) const noexcept { return data_[i]; }

private:
    static constexpr std::size_t kOwnMapping = std::size_t{8} << 20;
    static constexpr std::align_val_t kAlignment{64};

    static std::size_t bytes_for(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        return std::max<std::size_t>(n * sizeof(T), 1);
    }

    std::size_t bytes_;
    T* data_ = nullptr;
};

}  // namespace engine::columnar
