// Fast non-cryptographic hashes for the engine's tables and caches. A hash only ever picks a
// slot or rules a candidate out: every use compares the bytes or values themselves before it
// takes a match.
#pragma once

#include <bit>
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
    // The folded products already carry every input bit into the low bits that pick a slot.
    [[nodiscard]] std::uint64_t finish() const noexcept { return state_; }

private:
    std::uint64_t state_ = 0x243F6A8885A308D3ULL;
};

// A hash of a byte string, and of a string that follows one whose hash is `seed`. Its words
// go to two chains by turns, so that each chain folds in one word of each 16 bytes and the two
// multiply at once: a chain of the string's words one after another waits for a product at
// every 8 bytes. The chains start apart (one from the length), and a string's last words are
// read where they end, overlapping the words before them, so that every byte is read once at
// least and no byte outside the string is read.
[[nodiscard]] inline std::uint64_t hash_bytes(std::string_view bytes,
                                              std::uint64_t seed = 0) noexcept {
    const char* p = bytes.data();
    std::size_t n = bytes.size();
    Hasher even;
    Hasher odd;
    even.word(seed);
    odd.word(n);
    if (n > 16) {
        for (; n > 16; p += 16, n -= 16) {
            even.word(load_word<std::uint64_t>(p));
            odd.word(load_word<std::uint64_t>(p + 8));
        }
        even.word(load_word<std::uint64_t>(p + n - 16));
        odd.word(load_word<std::uint64_t>(p + n - 8));
    } else if (n >= 8) {
        even.word(load_word<std::uint64_t>(p));
        odd.word(load_word<std::uint64_t>(p + n - 8));
    } else if (n >= 4) {
        even.word(load_word<std::uint32_t>(p) |
                  static_cast<std::uint64_t>(load_word<std::uint32_t>(p + n - 4)) << 32);
    } else if (n > 0) {
        even.word(static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) |
                  static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
                  static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16);
    }
    // Turned, so that the two chains' states do not cancel where they are equal.
    even.word(std::rotl(odd.finish(), 29));
    return even.finish();
}

}  // namespace engine
