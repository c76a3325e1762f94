// The memo of the columnar scorers (arrow_score.cpp): remembered values by key, one slot per
// hash, direct-mapped, a newer key replacing an older one, read and written by the threads of
// a call at once. Equality is decided exactly, never by the hash: a remembered value is taken
// only when the whole key stored with it equals the key looked up byte for byte. The hash only
// chooses the slot.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "engine/bytes.hpp"
#include "engine/columnar.hpp"
#include "engine/uninitialised_array.hpp"

namespace engine::columnar {

// A key and the hash that chooses its slot.
struct MemoKey {
    std::string_view bytes;
    std::uint64_t hash = 0;

    MemoKey() noexcept = default;
    MemoKey(std::string_view key, std::uint64_t key_hash) noexcept
        : bytes(key), hash(key_hash | 1U) {}  // 0 marks an empty slot
};

// What a slot holds: the key's hash as its tag (0 while empty), the value, and the key (at
// most KeyBytes long). The tag comes first, so that a lookup that finds another key's tag
// reads the slot's first line alone. No byte is padding when Value's own bytes are all
// members: every one is written, so that the entry's words are whole values.
template <std::size_t KeyBytes, class Value>
struct MemoEntry {
    static_assert(std::is_trivially_copyable_v<Value> && alignof(Value) <= 8 &&
                  sizeof(Value) % 2 == 0);
    static_assert(KeyBytes <= 0xFFFF);
    static constexpr std::size_t kTailBytes =
        (8 - (sizeof(Value) + sizeof(std::uint16_t) + KeyBytes) % 8) % 8;

    std::uint64_t tag;
    Value value;
    std::uint16_t key_size;
    std::array<char, KeyBytes> key;
    std::array<char, kTailBytes> tail;

    // `k` at most KeyBytes long.
    void set(const MemoKey& k, const Value& v) noexcept {
        tag = k.hash;
        value = v;
        key_size = static_cast<std::uint16_t>(k.bytes.size());
        copy_bytes(key.data(), k.bytes.data(), k.bytes.size());
    }
};

// A slot that the threads of one call read and write at once, with a sequence number of its
// own that says whether its entry is being written (odd) or may be read (even, 0 while
// empty). A reader copies the entry and then checks that the number did not change
// meanwhile; a writer makes the number odd, writes the entry and makes it even again, and
// leaves the slot alone when another thread is writing it (the value is then not kept). Every
// word of a slot is read and written as an atomic word, so that a copy made while another
// thread writes is a torn copy that the check discards, never a race; on this machine's
// processors such loads and stores are plain moves. The number and the tag come first, so
// that a lookup reads the slot's lines alone: with the tags in an array of their own, each
// lookup read one more line, from memory too.
template <std::size_t KeyBytes, class Value>
class SeqlockSlot {
public:
    using Entry = MemoEntry<KeyBytes, Value>;

    // Before any other thread uses the slot.
    void clear() noexcept { sequence_ = 0; }

    // Whether `key` is remembered, its value then copied to `value`. The key is compared
    // with the slot's words where they lie, and the value read only when it matches: a copy
    // of the whole slot before the comparison cost most of a found row's time.
    [[nodiscard]] bool find(const MemoKey& key, Value& value) const noexcept {
        const std::uint64_t before = word(sequence_).load(std::memory_order_acquire);
        if (before == 0 || (before & 1U) != 0) return false;
        // Each word is read with acquire, against the writer's release stores: a word of an
        // entry written since `before` brings with it the odd number that began that write,
        // so the check below sees the number changed; and the check is not made before these
        // reads. Acquire loads are plain moves on this machine's processors; a fence in their
        // place is not modelled by ThreadSanitizer, and a read-modify-write of the number
        // would cost a locked instruction per lookup.
        if (word(words_[0]).load(std::memory_order_acquire) != key.hash) return false;
        if (key.bytes.size() > KeyBytes) return false;
        // The key's size and bytes, as the words that hold them in an entry that was set to
        // it: every byte after the key is 0 there (set() writes into a cleared entry).
        const std::size_t sized = sizeof(std::uint16_t) + key.bytes.size();
        for (std::size_t at = 0; at < sized; at += sizeof(std::uint64_t)) {
            if (word(words_[kKeyWord + at / sizeof(std::uint64_t)])
                    .load(std::memory_order_acquire) != expected_word(key, at)) {
                return false;
            }
        }
        std::array<std::uint64_t, kValueWords> copy;
        for (std::size_t i = 0; i < kValueWords; ++i) {
            copy[i] = word(words_[1 + i]).load(std::memory_order_acquire);
        }
        if (word(sequence_).load(std::memory_order_relaxed) != before) return false;
        value = std::bit_cast<Value>(copy);
        return true;
    }

    // The bytes of the slot that find() reads for `key`, from its start: the number, the tag,
    // the value and the key's size and bytes.
    [[nodiscard]] static constexpr std::size_t bytes_read(const MemoKey& key) noexcept {
        return offsetof(SeqlockSlot, words_) + offsetof(Entry, key_size) + sizeof(std::uint16_t) +
               std::min(key.bytes.size(), KeyBytes);
    }

    // Remembers `value` for `key` (at most KeyBytes long), in place of whatever the slot
    // held, unless another thread is writing the slot.
    void store(const MemoKey& key, const Value& value) noexcept {
        std::uint64_t sequence = word(sequence_).load(std::memory_order_relaxed);
        // Acquire, against the last writer's even number: that writer's words come before this
        // one's in each word's order, so the slot ends up holding this entry whole.
        if ((sequence & 1U) != 0 ||
            !word(sequence_).compare_exchange_strong(
                sequence, sequence + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            return;
        }
        Entry entry{};
        entry.set(key, value);
        const auto words = std::bit_cast<std::array<std::uint64_t, kWords>>(entry);
        // Release: a reader that sees any of these words sees the odd number before it.
        for (std::size_t i = 0; i < kWords; ++i) {
            word(words_[i]).store(words[i], std::memory_order_release);
        }
        word(sequence_).store(sequence + 2, std::memory_order_release);
    }

private:
    static_assert(sizeof(Entry) == sizeof(std::uint64_t) + sizeof(Value) + sizeof(std::uint16_t) +
                                       KeyBytes + Entry::kTailBytes,
                  "no byte of a shared entry is padding");
    static_assert(offsetof(Entry, tag) == 0, "the tag is the entry's first word");
    static constexpr std::size_t kWords = sizeof(Entry) / sizeof(std::uint64_t);
    // The value's words follow the tag, and the key's size begins a word: a key is compared
    // word by word without its words being shifted.
    static_assert(sizeof(Value) % sizeof(std::uint64_t) == 0 &&
                  offsetof(Entry, value) == sizeof(std::uint64_t) &&
                  offsetof(Entry, key_size) == sizeof(std::uint64_t) + sizeof(Value) &&
                  offsetof(Entry, key) == offsetof(Entry, key_size) + sizeof(std::uint16_t));
    static constexpr std::size_t kValueWords = sizeof(Value) / sizeof(std::uint64_t);
    static constexpr std::size_t kKeyWord = offsetof(Entry, key_size) / sizeof(std::uint64_t);

    // The word at byte `at` (a word's first, below the size of the two) of the key's size
    // followed by its bytes, 0 after the last byte. From whole words of the key where it has
    // one: bytes stored one at a time and read as a word wait for the stores.
    [[nodiscard]] static std::uint64_t expected_word(const MemoKey& key, std::size_t at) noexcept {
        constexpr std::size_t kWord = sizeof(std::uint64_t);
        constexpr std::size_t kSize = sizeof(std::uint16_t);
        const std::size_t n = key.bytes.size();
        const char* bytes_of_key = key.bytes.data();
        if (n >= kWord) {
            if (at == 0) return (load_word<std::uint64_t>(bytes_of_key) << (8 * kSize)) | n;
            const std::size_t first = at - kSize;  // the word's first byte in the key
            if (first + kWord <= n) return load_word<std::uint64_t>(bytes_of_key + first);
            // The key's last word, shifted down to its bytes from `first` on.
            return load_word<std::uint64_t>(bytes_of_key + n - kWord) >>
                   (8 * (kWord - (n - first)));
        }
        std::array<char, sizeof(std::uint64_t)> bytes{};
        std::size_t from = 0;  // the first byte of `bytes` taken from the key
        if (at == 0) {
            const auto size = static_cast<std::uint16_t>(key.bytes.size());
            std::memcpy(bytes.data(), &size, sizeof size);
            from = sizeof size;
        }
        const std::size_t first = at + from - sizeof(std::uint16_t);  // in the key's bytes
        if (first < key.bytes.size()) {
            const std::size_t n = std::min(key.bytes.size() - first, sizeof(std::uint64_t) - from);
            std::memcpy(bytes.data() + from, key.bytes.data() + first, n);
        }
        return std::bit_cast<std::uint64_t>(bytes);
    }

    [[nodiscard]] static std::atomic_ref<std::uint64_t> word(std::uint64_t& w) noexcept {
        return std::atomic_ref<std::uint64_t>(w);
    }

    // Written through atomic_ref from const members too: a slot's words are shared state.
    mutable std::uint64_t sequence_;
    mutable std::array<std::uint64_t, kWords> words_;  // an Entry
};

// Slots by hash: as many as rows are expected, rounded up to a power of two, and at most
// `max_slots` (a power of two).
template <std::size_t KeyBytes, class Value>
class SharedMemo {
    using Slot = SeqlockSlot<KeyBytes, Value>;
    static_assert(std::is_trivially_default_constructible_v<Slot>);

public:
    // Cleared on up to `threads` threads, before any thread reads the table.
    SharedMemo(std::size_t rows, std::size_t max_slots, unsigned threads)
        : mask_(std::bit_ceil(std::clamp<std::size_t>(rows, 1, max_slots)) - 1), slots_(mask_ + 1) {
        constexpr std::size_t kSlotsPerTask = std::size_t{1} << 16;
        const std::size_t tasks = (mask_ + kSlotsPerTask) / kSlotsPerTask;
        run_parallel(tasks, threads, [this](std::size_t task) {
            const std::size_t first = task * kSlotsPerTask;
            const std::size_t last = std::min(first + kSlotsPerTask, mask_ + 1);
            for (std::size_t i = first; i < last; ++i) slots_[i].clear();
        });
    }

    [[nodiscard]] std::size_t slots() const noexcept { return mask_ + 1; }

    // Starts fetching the memory that find() and store() for `key` will read, so that a
    // large table's slot is in the cache by the time the key is looked up: every line of the
    // slot (points a line apart miss none between them, and the last byte is in the last line).
    // (The lines that find() reads for a found key: those after its last byte wait for a
    // store, which a miss alone makes.) Inlined where it is called: the compiler takes a call
    // of it for one without effects, whose result is unused, and drops it.
    [[gnu::always_inline]] void prefetch(const MemoKey& key) const noexcept {
        const auto* slot = reinterpret_cast<const char*>(&slot_for(key));
        const std::size_t bytes = Slot::bytes_read(key);
        for (std::size_t line = 0; line < sizeof(Slot); line += kCacheLine) {
            if (line < bytes) __builtin_prefetch(slot + line);
        }
        __builtin_prefetch(slot + bytes - 1);
    }

    [[nodiscard]] bool find(const MemoKey& key, Value& value) const noexcept {
        return slot_for(key).find(key, value);
    }
    void store(const MemoKey& key, const Value& value) noexcept { slot_for(key).store(key, value); }

private:
    static constexpr std::size_t kCacheLine = 64;

    // By the hash's bits above its lowest, which a key's hash always has set (MemoKey): with
    // it, every key went to an odd slot, and half the slots were never used.
    [[nodiscard]] std::size_t place_of(const MemoKey& key) const noexcept {
        return (key.hash >> 1) & mask_;
    }
    [[nodiscard]] const Slot& slot_for(const MemoKey& key) const noexcept {
        return slots_[place_of(key)];
    }
    [[nodiscard]] Slot& slot_for(const MemoKey& key) noexcept { return slots_[place_of(key)]; }

    std::size_t mask_;
    UninitialisedArray<Slot> slots_;
};

}  // namespace engine::columnar
