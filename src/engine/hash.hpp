// Fast non-cryptographic hashes for the engine's tables and caches. A hash only ever picks a
// slot or rules a candidate out: every use compares the bytes or values themselves before it
// takes a match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/bytes.hpp"

namespace engine {

// Values folded into a 64-bit hash one word at a time.
class Hasher {
public:
    void word(std::uint64_t w) noexcept {
        // The 128-bit product folded in half, so that high input bits reach the low bits too.
        const unsigned __int128 product =
            static_cast<unsigned __int128>(state_ ^ w) * 0x9E3779B97F4A7C15ULL;
        state_ = static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
    }
    // The length, then the bytes: a text and its prefix start from different words.
    void bytes(std::string_view text) noexcept {
        const char* p = text.data();
        std::size_t n = text.size();
        word(n);
        for (; n >= 8; p += 8, n -= 8) word(load_word<std::uint64_t>(p));
        if (n >= 4) {
            word(load_word<std::uint32_t>(p) |
                 static_cast<std::uint64_t>(load_word<std::uint32_t>(p + n - 4)) << 32);
        } else if (n > 0) {
            word(static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) |
                 static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
                 static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16);
        }
    }
    // The folded products already carry every input bit into the low bits that pick a slot.
    [[nodiscard]] std::uint64_t finish() const noexcept { return state_; }

private:
    std::uint64_t state_ = 0x243F6A8885A308D3ULL;
};

// A hash of a byte string.
[[nodiscard]] inline std::uint64_t hash_bytes(std::string_view bytes) noexcept {
    Hasher h;
    h.bytes(bytes);
    return h.finish();
}

}  // namespace engine
