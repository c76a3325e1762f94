// Copies and comparisons of byte runs, inline for the short runs that texts here mostly are:
// for a few bytes a call to memcpy or memcmp costs more than the work. Runs of up to 32 bytes
// are handled by overlapping loads and stores that together cover every byte and touch no
// byte outside the runs, and comparisons of up to 128 bytes by such loads in a loop; longer
// ones go to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace engine {

// The word whose bytes start at `p`, at any alignment.
template <class Word>
[[nodiscard]] inline Word load_word(const char* p) noexcept {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

namespace bytes_detail {

template <class Word>
inline void store(char* p, Word w) noexcept {
    std::memcpy(p, &w, sizeof w);
}

// Out of line, so that a short run's known bounds are never checked against this branch.
[[gnu::noinline]] inline void copy_long(char* to, const char* from, std::size_t n) noexcept {
    std::memcpy(to, from, n);
}

}  // namespace bytes_detail

inline constexpr std::size_t kShortRun = 32;
// Comparisons stay inline up to this many bytes (the keys of the columnar memos).
inline constexpr std::size_t kMediumRun = 128;

// Copies `n` bytes from `from` to `to`; the two runs do not overlap.
inline void copy_bytes(char* to, const char* from, std::size_t n) noexcept {
    using bytes_detail::store;
    using W8 = std::uint64_t;
    using W4 = std::uint32_t;
    if (n > kShortRun) {
        bytes_detail::copy_long(to, from, n);
    } else if (n > 16) {
        const W8 a = load_word<W8>(from), b = load_word<W8>(from + 8);
        const W8 c = load_word<W8>(from + n - 16), d = load_word<W8>(from + n - 8);
        store(to, a);
        store(to + 8, b);
        store(to + n - 16, c);
        store(to + n - 8, d);
    } else if (n >= 8) {
        const W8 a = load_word<W8>(from), b = load_word<W8>(from + n - 8);
        store(to, a);
        store(to + n - 8, b);
    } else if (n >= 4) {
        const W4 a = load_word<W4>(from), b = load_word<W4>(from + n - 4);
        store(to, a);
        store(to + n - 4, b);
    } else if (n != 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// The same for runs that are often a little longer (blocking reasons, joined keys): up to 64
// bytes stay inline.
inline void copy_text(char* to, const char* from, std::size_t n) noexcept {
    if (n <= kShortRun || n > 2 * kShortRun) {
        copy_bytes(to, from, n);
        return;
    }
    // Two runs of 32 bytes, the second ending where the bytes end.
    char head[kShortRun];
    char tail[kShortRun];
    std::memcpy(head, from, kShortRun);
    std::memcpy(tail, from + n - kShortRun, kShortRun);
    std::memcpy(to, head, kShortRun);
    std::memcpy(to + n - kShortRun, tail, kShortRun);
}

// Whether the `n` bytes at `a` equal the `n` bytes at `b`.
// Whether two runs of `n` bytes, at most kShortRun, are equal; always inlined, for callers
// that compare many such runs in a loop.
[[nodiscard, gnu::always_inline]] inline bool same_short_bytes(const char* a, const char* b,
                                                               std::size_t n) noexcept {
    using W8 = std::uint64_t;
    using W4 = std::uint32_t;
    if (n > 16) {
        return ((load_word<W8>(a) ^ load_word<W8>(b)) |
                (load_word<W8>(a + 8) ^ load_word<W8>(b + 8)) |
                (load_word<W8>(a + n - 16) ^ load_word<W8>(b + n - 16)) |
                (load_word<W8>(a + n - 8) ^ load_word<W8>(b + n - 8))) == 0;
    }
    if (n >= 8) {
        return ((load_word<W8>(a) ^ load_word<W8>(b)) |
                (load_word<W8>(a + n - 8) ^ load_word<W8>(b + n - 8))) == 0;
    }
    if (n >= 4) {
        return ((load_word<W4>(a) ^ load_word<W4>(b)) |
                (load_word<W4>(a + n - 4) ^ load_word<W4>(b + n - 4))) == 0;
    }
    if (n == 0) return true;
    return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

[[nodiscard]] inline bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
    using W8 = std::uint64_t;
    if (n > kShortRun) {
        if (n > kMediumRun) return std::memcmp(a, b, n) == 0;
        // Runs of 32 bytes, the last one ending where the bytes end.
        const auto differ = [&](std::size_t at) {
            return (load_word<W8>(a + at) ^ load_word<W8>(b + at)) |
                   (load_word<W8>(a + at + 8) ^ load_word<W8>(b + at + 8)) |
                   (load_word<W8>(a + at + 16) ^ load_word<W8>(b + at + 16)) |
                   (load_word<W8>(a + at + 24) ^ load_word<W8>(b + at + 24));
        };
        W8 found = differ(n - kShortRun);
        for (std::size_t at = 0; at + kShortRun < n; at += kShortRun) found |= differ(at);
        return found == 0;
    }
    return same_short_bytes(a, b, n);
}

}  // namespace engine
