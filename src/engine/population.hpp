// Counting a reference population: the per-group counting rule, the one-call streaming pass of
// population mode, and the population index that keeps the counts of a whole population.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/block_cache.hpp"
#include "engine/bytes.hpp"
#include "engine/engine.hpp"
#include "engine/hash.hpp"
#include "engine/reading.hpp"

namespace engine {

// k-anonymity from the number of entries that share the subject's quasi-identifier key.
[[nodiscard]] std::int32_t k_anonymity_from_matches(std::uint64_t matches) noexcept;

// The two sensitive attributes counted per group.
enum class Attribute : std::uint8_t { kClientProfile, kJurisdiction };
inline constexpr std::size_t kAttributeCount = 2;
inline constexpr std::array<Attribute, kAttributeCount> kAttributes{Attribute::kClientProfile,
                                                                    Attribute::kJurisdiction};

// Which of an entry's attribute texts a group counts for the first time.
struct NewTexts {
    bool client_profile = false;
    bool jurisdiction = false;
};

// Shannon entropy in bits of a histogram's counts; the terms are added in ascending order of
// count, so equal histograms give equal bits, whatever order their texts arrived in.
[[nodiscard]] double entropy_bits(std::span<std::uint64_t> counts);

// l-diversity of a non-empty group from its two attributes' entropies in bits.
[[nodiscard]] constexpr double l_diversity_of(double client_profile, double jurisdiction) noexcept {
    return (client_profile + jurisdiction) * 0.5;
}

// The counts of one group: its number of entries and, for each sensitive attribute, how often
// each distinct text occurs. `Histogram` maps a text's key (a view of its bytes, or a number
// standing for it) to its count. This is the only place where l-diversity is counted from a
// population: population mode counts the subject's group with it, the index every group.
template <class Histogram>
class GroupCounts {
public:
    using TextKey = typename Histogram::key_type;

    // Counts `entries` entries with these attribute texts.
    NewTexts add(const std::optional<TextKey>& client_profile,
                 const std::optional<TextKey>& jurisdiction, std::uint64_t entries = 1) {
        NewTexts added;
        if (client_profile) {
            added.client_profile =
                histogram(Attribute::kClientProfile).add(*client_profile, entries);
        }
        if (jurisdiction) {
            added.jurisdiction = histogram(Attribute::kJurisdiction).add(*jurisdiction, entries);
        }
        size_ += entries;
        return added;
    }
    // Counts entries without reading their attributes (restoring or merging counts).
    void add_entries(std::uint64_t entries) noexcept { size_ += entries; }
    // Adds every count of another group's histograms.
    template <class Other>
    void add(const GroupCounts<Other>& other) {
        for (const Attribute a : kAttributes) {
            other.histogram(a).for_each(
                [&](const TextKey& text, std::uint64_t n) { histogram(a).add(text, n); });
        }
        size_ += other.size();
    }
    void clear() noexcept {
        for (Histogram& h : histograms_) h.clear();
        size_ = 0;
    }

    [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
    [[nodiscard]] const Histogram& histogram(Attribute a) const noexcept {
        return histograms_[static_cast<std::size_t>(a)];
    }
    [[nodiscard]] Histogram& histogram(Attribute a) noexcept {
        return histograms_[static_cast<std::size_t>(a)];
    }

    // 1.0 for an empty group; otherwise the mean of the two attributes' entropies, each over
    // the entries in which the attribute is present.
    [[nodiscard]] double l_diversity() const {
        if (size_ == 0) return 1.0;
        return l_diversity_of(entropy(Attribute::kClientProfile),
                              entropy(Attribute::kJurisdiction));
    }

    // The entropy in bits of one attribute's texts over the entries that have it (0 if none).
    [[nodiscard]] double entropy(Attribute a) const {
        // Most groups have a few texts: their counts are gathered without an allocation.
        std::array<std::uint64_t, 16> few;
        std::size_t size = 0;
        histogram(a).for_each([&](const TextKey&, std::uint64_t) { ++size; });
        if (size <= few.size()) {
            size = 0;
            histogram(a).for_each([&](const TextKey&, std::uint64_t n) { few[size++] = n; });
            return entropy_bits(std::span(few.data(), size));
        }
        std::vector<std::uint64_t> counts;
        counts.reserve(size);
        histogram(a).for_each([&](const TextKey&, std::uint64_t n) { counts.push_back(n); });
        return entropy_bits(counts);
    }

    // Multiplies every count (an index merged with itself).
    void scale(std::uint64_t factor) noexcept {
        for (Histogram& h : histograms_) h.scale(factor);
        size_ *= factor;
    }

private:
    std::uint64_t size_ = 0;
    std::array<Histogram, kAttributeCount> histograms_;
};

// Text views to counts, for one call's group.
class TextHistogram {
public:
    using key_type = std::string_view;
    bool add(std::string_view text, std::uint64_t n);
    template <class F>
    void for_each(F&& f) const {
        for (const auto& [text, count] : counts_) f(text, count);
    }
    void scale(std::uint64_t factor) noexcept {
        for (auto& entry : counts_) entry.second *= factor;
    }

private:
    std::unordered_map<std::string_view, std::uint64_t> counts_;
};

// Text numbers to counts, for an index: the first few texts held in place, the rest beside
// them, looked up through a hash map once there are many, so that the common case touches no
// memory beyond the histogram itself. Eight in place, as many as an attribute's classes
// usually number: a text held beside them costs a visit to other memory each time it is
// counted.
class NumberHistogram {
public:
    using key_type = std::uint32_t;
    bool add(std::uint32_t text, std::uint64_t n) {
        // All the places compared at once (unused ones hold kNone), so that where the text
        // sits decides no branch.
        unsigned found = 0;
        for (std::size_t i = 0; i < kInPlace; ++i) {
            found |= static_cast<unsigned>(texts_[i] == text) << i;
        }
        if (found != 0) {
            counts_[static_cast<std::size_t>(std::countr_zero(found))] += n;
            return false;
        }
        if (size_ < kInPlace) {
            texts_[size_] = text;
            counts_[size_] = n;
            ++size_;
            return true;
        }
        return add_more(text, n);
    }
    template <class F>
    void for_each(F&& f) const {
        for (std::size_t i = 0; i < size_; ++i) f(texts_[i], counts_[i]);
        if (more_) {
            for (const auto& [text, count] : more_->counts) f(text, count);
        }
    }
    void scale(std::uint64_t factor) noexcept;

private:
    static constexpr std::size_t kInPlace = 8;
    static constexpr std::size_t kSearched = 32;  // past this many more, a map finds them
    struct More {
        std::vector<std::pair<std::uint32_t, std::uint64_t>> counts;
        std::unique_ptr<std::unordered_map<std::uint32_t, std::uint32_t>> places;  // in counts
    };
    bool add_more(std::uint32_t text, std::uint64_t n);

    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    std::array<std::uint32_t, kInPlace> texts_{kNone, kNone, kNone, kNone,
                                               kNone, kNone, kNone, kNone};
    std::uint32_t size_ = 0;
    std::array<std::uint64_t, kInPlace> counts_{};
    std::unique_ptr<More> more_;
};

// Text numbers to counts in a table indexed by number, for summing many histograms into
// one: adding is one indexed step, and clearing visits only the texts that were added.
class DenseHistogram {
public:
    using key_type = std::uint32_t;
    bool add(std::uint32_t text, std::uint64_t n) {
        if (text >= counts_.size()) counts_.resize(static_cast<std::size_t>(text) + 1, 0);
        std::uint64_t& count = counts_[text];
        const bool added = count == 0;
        if (added) touched_.push_back(text);
        count += n;
        return added;
    }
    template <class F>
    void for_each(F&& f) const {
        for (const std::uint32_t text : touched_) f(text, counts_[text]);
    }
    void clear() noexcept {
        for (const std::uint32_t text : touched_) counts_[text] = 0;
        touched_.clear();
    }

private:
    std::vector<std::uint64_t> counts_;
    std::vector<std::uint32_t> touched_;
};

// Population mode for one call: entries are offered one at a time and only the subject's
// group is counted. Its histograms hold views of the entries' texts, so the caller keeps the
// bytes of every text that `add` reports as new alive until counts() has been taken.
class PopulationScorer {
public:
    explicit PopulationScorer(const TradeView& subject);

    NewTexts add(const TradeView& entry);
    [[nodiscard]] PopulationCounts counts() const;

private:
    std::string quasi_identifier_key_;
    std::string grouping_key_;
    std::uint64_t quasi_identifier_matches_ = 0;
    GroupCounts<TextHistogram> group_;
};

// Distinct byte strings, numbered from 0 in the order they were first added, each with a
// value beside it: a flat open-addressing table over one arena of bytes, so that a lookup
// costs one hash and, almost always, one probe and one comparison. find() is const and safe
// from many threads at once.
template <class Value>
class KeyTable {
public:
    // The key's number, and whether this call added it (with a default value).
    std::pair<std::uint32_t, bool> add(std::string_view key, std::uint64_t hash) {
        if (const auto found = find(key, hash)) return {*found, false};
        return {insert(key, hash), true};
    }
    std::pair<std::uint32_t, bool> add(std::string_view key) { return add(key, hash_bytes(key)); }
    [[nodiscard]] std::optional<std::uint32_t> find(std::string_view key,
                                                    std::uint64_t hash) const noexcept;
    [[nodiscard]] std::optional<std::uint32_t> find(std::string_view key) const noexcept {
        return find(key, hash_bytes(key));
    }
    // The bytes of a key; valid until the next add().
    [[nodiscard]] std::string_view key(std::uint32_t number) const noexcept {
        const Entry& entry = entries_[number];
        return std::string_view(arena_).substr(entry.offset, entry.size);
    }
    [[nodiscard]] std::uint64_t hash(std::uint32_t number) const noexcept {
        return entries_[number].hash;
    }
    [[nodiscard]] Value& value(std::uint32_t number) noexcept { return entries_[number].value; }
    [[nodiscard]] const Value& value(std::uint32_t number) const noexcept {
        return entries_[number].value;
    }
    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
    void reserve(std::size_t keys);
    // Starts loading the slot where a search for `hash` begins.
    void prefetch(std::uint64_t hash) const noexcept {
        if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    }
    // Starts loading a key's entry (its hash, place and value).
    void prefetch_entry(std::uint32_t number) const noexcept {
        const char* entry = reinterpret_cast<const char*>(&entries_[number]);
        for (std::size_t line = 0; line < sizeof(Entry); line += 64) {
            __builtin_prefetch(entry + line);
        }
    }

private:
    struct Entry {
        std::uint64_t hash;
        std::size_t offset;
        std::size_t size;
        Value value;
    };
    // Adds a key that is not in the table; kept out of line, as it is rarely taken.
    [[gnu::noinline]] std::uint32_t insert(std::string_view key, std::uint64_t hash);
    void rehash(std::size_t slots);

    std::vector<Entry> entries_;
    // Entry number + 1 (0 for an empty slot) in the low half, the hash's high half beside it,
    // so that a probe rules out most other keys without reading their entries.
    std::vector<std::uint64_t> slots_;
    std::string arena_;

    [[nodiscard]] static std::uint64_t slot_of(std::uint32_t number, std::uint64_t hash) noexcept {
        return (hash & 0xFFFFFFFF00000000ULL) | (static_cast<std::uint64_t>(number) + 1);
    }
};

struct NoValue {};

namespace detail {
inline constexpr std::size_t kInitialSlots = 16;
[[noreturn]] void throw_too_many_keys();

}  // namespace detail

template <class Value>
std::uint32_t KeyTable<Value>::insert(std::string_view key, std::uint64_t hash) {
    if (entries_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
        detail::throw_too_many_keys();
    }
    if ((entries_.size() + 1) * 2 > slots_.size()) {
        rehash(std::max(detail::kInitialSlots, slots_.size() * 2));
    }
    if (entries_.size() == entries_.capacity()) {
        entries_.reserve(std::max<std::size_t>(16, entries_.size() * 2));
    }
    arena_.append(key);  // the steps that allocate come before any change is kept
    entries_.push_back(Entry{hash, arena_.size() - key.size(), key.size(), Value()});
    const auto number = static_cast<std::uint32_t>(entries_.size() - 1);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(hash) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot_of(number, hash);
    return number;
}

template <class Value>
std::optional<std::uint32_t> KeyTable<Value>::find(std::string_view key,
                                                   std::uint64_t hash) const noexcept {
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    const std::uint64_t tag = hash & 0xFFFFFFFF00000000ULL;
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
        const std::uint64_t slot = slots_[i];
        if (slot == 0) return std::nullopt;
        if ((slot & 0xFFFFFFFF00000000ULL) != tag) continue;
        const auto number = static_cast<std::uint32_t>(slot) - 1;
        const Entry& entry = entries_[number];
        if (entry.hash == hash && entry.size == key.size() &&
            same_bytes(arena_.data() + entry.offset, key.data(), key.size())) {
            return number;
        }
    }
}

template <class Value>
void KeyTable<Value>::reserve(std::size_t keys) {
    entries_.reserve(keys);
    std::size_t slots = detail::kInitialSlots;
    while (slots < keys * 2) slots *= 2;
    if (slots > slots_.size()) rehash(slots);
}

template <class Value>
void KeyTable<Value>::rehash(std::size_t slots) {
    std::vector<std::uint64_t> table(slots, 0);
    const std::size_t mask = slots - 1;
    for (std::size_t n = 0; n < entries_.size(); ++n) {
        const std::uint64_t hash = entries_[n].hash;
        std::size_t i = static_cast<std::size_t>(hash) & mask;
        while (table[i] != 0) i = (i + 1) & mask;
        table[i] = slot_of(static_cast<std::uint32_t>(n), hash);
    }
    slots_ = std::move(table);
}

// An allocator whose large allocations are blocks offered huge pages (block_cache.hpp): the
// cells of a lookup are read at random, and over small pages most lookups in a table of
// megabytes would also wait for the page's address to be found.
template <class T>
struct HugePageAllocator {
    using value_type = T;
    HugePageAllocator() noexcept = default;
    template <class U>
    explicit HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    [[nodiscard]] T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= kLeastCachedBlock) return static_cast<T*>(acquire_block(bytes, true));
        return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= kLeastCachedBlock) {
            release_block(p, bytes, true);
        } else {
            ::operator delete(p, std::align_val_t{alignof(T)});
        }
    }
    bool operator==(const HugePageAllocator&) const noexcept = default;
};

// The counts a lookup answers with, kept beside their keys for reading alone: one cell of two
// cache lines per key of a KeyTable, with the key's hash, its counts and, when it fits, its
// bytes, so that finding a key costs one probe of memory where its table takes three (slot,
// entry, bytes). A longer key is compared against its table's bytes. The cells are set in
// place as counts change; find() is const and safe from many threads at once.
class CountsLookup {
public:
    // Room for `keys` keys in all, so that set() of up to that many never allocates.
    void reserve(std::size_t keys);
    // Sets the counts of the key numbered `number` in `table`; room must have been reserved.
    template <class Table>
    void set(const Table& table, std::uint32_t number, PopulationCounts counts) noexcept;
    // Starts fetching the cell where a find() of this hash begins, and the start of the next
    // one, which a search goes on to when the first cell holds another key (a key no entry
    // has ends its search at an empty cell, often the second).
    void prefetch(std::uint64_t hash) const noexcept {
        if (cells_.empty()) return;
        const std::size_t mask = cells_.size() - 1;
        const std::size_t i = static_cast<std::size_t>(hash) & mask;
        const auto* cell = reinterpret_cast<const char*>(&cells_[i]);
        __builtin_prefetch(cell);
        __builtin_prefetch(cell + 64);
        __builtin_prefetch(&cells_[(i + 1) & mask]);
    }
    // The counts of `key` (whose hash is `hash`) in `table`, or null.
    template <class Table>
    [[nodiscard]] const PopulationCounts* find(const Table& table, std::string_view key,
                                               std::uint64_t hash) const noexcept;

private:
    static constexpr std::uint32_t kLongKey = std::numeric_limits<std::uint32_t>::max();
    struct alignas(64) Cell {
        std::uint64_t hash;
        PopulationCounts counts;
        std::uint32_t number_plus_one;  // 0 for an empty cell
        std::uint32_t size;             // kLongKey when the bytes do not fit
        std::array<char, 96> bytes;
    };
    static_assert(sizeof(Cell) == 128);
    static constexpr std::size_t kInlineBytes = std::tuple_size_v<decltype(Cell::bytes)>;

    std::vector<Cell, HugePageAllocator<Cell>> cells_;
};

template <class Table>
void CountsLookup::set(const Table& table, std::uint32_t number, PopulationCounts counts) noexcept {
    const std::uint64_t hash = table.hash(number);
    const std::size_t mask = cells_.size() - 1;
    std::size_t i = static_cast<std::size_t>(hash) & mask;
    while (cells_[i].number_plus_one != 0 && cells_[i].number_plus_one != number + 1) {
        i = (i + 1) & mask;
    }
    Cell& cell = cells_[i];
    if (cell.number_plus_one == 0) {
        const std::string_view key = table.key(number);
        cell.hash = hash;
        cell.number_plus_one = number + 1;
        if (key.size() <= kInlineBytes) {
            cell.size = static_cast<std::uint32_t>(key.size());
            copy_bytes(cell.bytes.data(), key.data(), key.size());
        } else {
            cell.size = kLongKey;
        }
    }
    cell.counts = counts;
}

template <class Table>
const PopulationCounts* CountsLookup::find(const Table& table, std::string_view key,
                                           std::uint64_t hash) const noexcept {
    if (cells_.empty()) return nullptr;
    const bool long_key = key.size() > kInlineBytes;
    const auto size = long_key ? kLongKey : static_cast<std::uint32_t>(key.size());
    const std::size_t mask = cells_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
        const Cell& cell = cells_[i];
        if (cell.number_plus_one == 0) return nullptr;
        if (cell.hash != hash || cell.size != size) continue;
        if (long_key ? table.key(cell.number_plus_one - 1) == key
                     : same_bytes(cell.bytes.data(), key.data(), key.size())) {
            return &cell.counts;
        }
    }
}

// Distinct profiles of population entries, counted: the values of the six quasi-identifier
// fields and the two sensitive attributes, exactly as read. An index keeps them only for the
// entries whose joined key does not tell their values apart (a "|" inside the asset class,
// sector or region); every other entry's values can be read back from its joined key.
class ProfileCounts {
public:
    void add(const TradeView& entry, std::uint64_t occurrences = 1);
    void merge(const ProfileCounts& other);
    void scale(std::uint64_t factor) noexcept;

    [[nodiscard]] std::size_t size() const noexcept { return profiles_.size(); }

    // Whether an entry's joined quasi-identifier key holds its values ambiguously.
    [[nodiscard]] static bool ambiguous(const TradeView& entry) noexcept;

    // Visits each profile as a record whose texts view this object's bytes.
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (std::uint32_t p = 0; p < profiles_.size(); ++p) {
            visit(decode(profiles_.key(p)), profiles_.value(p));
        }
    }
    // The encoded profiles in byte order, with their counts, for the byte form.
    [[nodiscard]] std::vector<std::pair<std::string_view, std::uint64_t>> sorted() const;
    // Adds an encoded profile read back from the byte form; false if it is not a new, valid
    // profile with a count.
    [[nodiscard]] bool add_encoded(std::string_view profile, std::uint64_t occurrences);

private:
    static void encode(std::string& out, const TradeView& entry);
    [[nodiscard]] static std::optional<TradeView> try_decode(std::string_view profile) noexcept;
    [[nodiscard]] static TradeView decode(std::string_view profile) noexcept;

    KeyTable<std::uint64_t> profiles_;
    std::string scratch_;
};

// The numbers of texts in a table, found through a small direct-mapped cache of the texts
// looked up lately, placed by a text's length and three of its bytes (no pass over all of
// them). A slot holds a short text's bytes beside its number, so that a hit is checked
// against them without a call or a visit to the table; a longer text is checked against the
// table's own bytes. A text the cache does not hold is looked up in the table. The table's
// numbers never change, so the cache stays right as the table grows.
class RecentTexts {
public:
    std::uint32_t number(KeyTable<NoValue>& table, std::string_view text) {
        Slot& slot = slots_[place(text)];
        if (slot.number != 0 && slot.size == text.size()) {
            if (text.size() <= kHeld ? same_short_bytes(slot.bytes.data(), text.data(), text.size())
                                     : table.key(slot.number - 1) == text) {
                return slot.number - 1;
            }
        }
        const std::uint32_t found = table.add(text).first;
        slot.number = found + 1;
        slot.size = text.size();
        if (text.size() <= kHeld) copy_bytes(slot.bytes.data(), text.data(), text.size());
        return found;
    }

private:
    static constexpr unsigned kBits = 8;
    static constexpr std::size_t kHeld = 24;  // the longest text a slot holds
    static_assert(kHeld <= kShortRun);
    struct Slot {
        std::uint32_t number = 0;  // the text's number + 1; 0 for none
        std::size_t size = 0;
        std::array<char, kHeld> bytes{};
    };

    // From the length and three bytes, without branching on the length.
    [[nodiscard]] static std::size_t place(std::string_view text) noexcept {
        const std::size_t n = text.size();
        if (n == 0) return 0;
        const auto byte = [&](std::size_t i) {
            return static_cast<std::uint64_t>(static_cast<unsigned char>(text[i]));
        };
        const std::uint64_t mixed =
            (n | byte(0) << 8 | byte(n / 2) << 16 | byte(n - 1) << 24) * 0x9E3779B97F4A7C15ULL;
        return static_cast<std::size_t>(mixed >> (64 - kBits));
    }
    std::array<Slot, std::size_t{1} << kBits> slots_{};
};

class WithheldCounts;

// Entries' values in the six quasi-identifier fields, each distinct combination with the key
// it is counted under: the three texts as numbers, the three integers and which of the six are
// present, held in place in an open-addressing table, so that finding an entry's key costs one
// hash and, almost always, one memory access. Different values may name the same key (a "|"
// inside a text).
class ValuesTable {
public:
    struct Values {
        std::array<std::uint32_t, 6> words{};  // text numbers (of present texts), integers
        std::uint32_t present = 0;             // a bit for each present field
    };
    struct Key {
        std::uint32_t number = 0;
        bool ambiguous = false;  // whether the key's entries' profiles are counted
    };
    // No key's number: a table holds fewer keys (KeyTable).
    static constexpr std::uint32_t kNotFound = std::numeric_limits<std::uint32_t>::max();
    // The key of these values, or one numbered kNotFound. (Not an optional: kept in registers,
    // where an optional went through memory and was read back stalled.)
    [[nodiscard]] Key find(const Values& values, std::uint64_t hash) const noexcept;
    // Starts loading the slot where a search for `hash` begins.
    void prefetch(std::uint64_t hash) const noexcept {
        if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    }
    void add(const Values& values, std::uint64_t hash, Key key);
    [[nodiscard]] static std::uint64_t hash(const Values& values) noexcept;

private:
    // 32 bytes: two slots to a cache line.
    struct Slot {
        std::array<std::uint32_t, 6> words;
        std::uint32_t flags;  // the present bits, kUsed, and kAmbiguous
        std::uint32_t key;
    };
    static_assert(sizeof(Slot) == 32);
    static constexpr std::uint32_t kUsed = 1U << 30;
    static constexpr std::uint32_t kAmbiguous = 1U << 31;
    void grow();

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

// A blob that is not a well-formed population index of a supported format version.
struct IndexFormatError {
    std::string message;
};

// The counts of a whole population: per quasi-identifier key the number of entries and how
// often each attribute text occurs among them; per grouping key its l-diversity, computed
// from the counts of its quasi-identifier keys (every entry of a key belongs to one group).
// Memory grows with the number of distinct keys and attribute texts, never with the number
// of entries; no entry is kept. Counts for other subsets of the fields can be summed from the
// per-key counts the same way.
//
// Use: add() or merge() entries, prepare(), then counts_for() as often as needed.
// counts_for() is const and touches no shared mutable state, so once the index is prepared
// any number of threads may call it at once (each with its own scratch buffer), as long as
// nothing mutates the index meanwhile.
//
// Keys are built from a field list and a set of withheld fields (append_combination_key), so
// that counts for other field subsets can sit beside these ones.
//
// If a mutation fails part-way (memory exhausted), the index is broken: every later use
// throws instead of answering from partial counts.
class PopulationIndex {
public:
    PopulationIndex();
    PopulationIndex(const PopulationIndex&) = delete;
    PopulationIndex& operator=(const PopulationIndex&) = delete;
    PopulationIndex(PopulationIndex&&) noexcept;
    PopulationIndex& operator=(PopulationIndex&&) noexcept;
    ~PopulationIndex();

    // Counts one readable entry (or `occurrences` equal ones); its texts need only live for
    // the duration of the call.
    void add(const TradeView& entry, std::uint64_t occurrences = 1);
    // Counts readable entries, as add() does one at a time; a few dozen at once let the
    // lookups of one entry overlap with those of the others.
    void add(std::span<const TradeView* const> entries);
    // Counts an entry that was left out because it could not be read.
    void add_skipped();
    // The fields its readers left absent or found unreadable, entry by entry: for reporting
    // what was read, beside the counts (merged with them, but not in the byte form).
    [[nodiscard]] FieldTally& field_tally() noexcept { return field_tally_; }
    [[nodiscard]] const FieldTally& field_tally() const noexcept { return field_tally_; }
    // Adds the other index's counts (the other may be this index). Either order of merging
    // two indexes gives the same index. add(), add_skipped() and merge() throw an Error of
    // kOverflow, leaving the index unchanged, if a total would not fit in 64 bits.
    void merge(const PopulationIndex& other);

    // Computes the l-diversity of every group that gained entries since the last call.
    void prepare();
    [[nodiscard]] bool prepared() const noexcept { return dirty_.empty(); }

    // The subject's k-anonymity and l-diversity over the indexed population. The index must be
    // prepared. `scratch` holds the keys being looked up.
    [[nodiscard]] PopulationCounts counts_for(const TradeView& subject,
                                              std::string& scratch) const {
        const CountsQuery query = begin_counts(subject, scratch);  // fills scratch first
        return end_counts(query, scratch);
    }
    // The same in two steps, so that other work can be done while the memory a lookup reads
    // is fetched: begin_counts() builds the subject's keys in `scratch` and starts fetching
    // their cells, end_counts() finds them. `scratch` is left as it is in between.
    [[nodiscard]] CountsQuery begin_counts(const TradeView& subject, std::string& scratch) const;
    [[nodiscard]] PopulationCounts end_counts(const CountsQuery& query,
                                              std::string_view scratch) const noexcept;

    [[nodiscard]] std::uint64_t entries() const noexcept { return entries_; }
    [[nodiscard]] std::uint64_t skipped() const noexcept { return skipped_; }
    [[nodiscard]] std::size_t group_count() const noexcept { return groups_.size(); }
    [[nodiscard]] std::size_t key_count() const noexcept { return keys_.size(); }
    [[nodiscard]] std::size_t text_count() const noexcept { return texts_.size(); }
    [[nodiscard]] std::size_t profile_count() const noexcept { return profiles_.size(); }

    // The counts of every withheld release of the population, derived from its keys and
    // profiles on first use after a change. Not for use while another thread derives,
    // explains or mutates.
    [[nodiscard]] WithheldCounts& withheld_counts();
    // The number of distinct texts of each attribute among the entries.
    [[nodiscard]] std::array<std::size_t, kAttributeCount> attribute_text_counts() const;
    // The bytes those counts hold now (0 before they are derived).
    [[nodiscard]] std::size_t withheld_counts_bytes() const noexcept;

    // The canonical byte form: equal indexes give equal bytes, whatever the order in which
    // their entries were added or merged.
    [[nodiscard]] std::string to_bytes() const;
    // Reads the byte form; throws IndexFormatError for anything else.
    [[nodiscard]] static PopulationIndex from_bytes(std::span<const unsigned char> data);

    // The index split in `count` parts (1 or more) by the shard of each group's grouping key
    // (grouping_shard): part s holds every key of the groups of shard s, with their counts
    // and the profiles of its ambiguous keys, so that a subject of shard s (subject_shard)
    // gets from part s the counts it gets from the whole. The skipped entries go with part
    // 0: the parts merged again give this index.
    [[nodiscard]] std::vector<PopulationIndex> shards(std::size_t count) const;

private:
    static constexpr std::uint32_t kNoKey = std::numeric_limits<std::uint32_t>::max();
    struct KeyCounts {
        GroupCounts<NumberHistogram> counts;   // the entries with this key, and their texts
        std::uint32_t group = 0;               // the group they belong to
        std::uint32_t next_in_group = kNoKey;  // the group's key added before this one
        bool dirty = false;                    // set only while its group is dirty
    };
    struct Group {
        std::uint32_t last_key = kNoKey;  // its quasi-identifier keys, newest first
        std::uint32_t key_count = 0;
        double l_diversity = 1.0;
        bool dirty = false;
    };
    class Mutation;
    friend class IndexReader;
    friend class WithheldCounts;

    void check_usable() const;
    std::optional<std::uint32_t> text_number(const std::optional<std::string_view>& text,
                                             Attribute attribute);
    // The key's number; a new key joins the group its grouping key names.
    std::uint32_t key_number(std::string_view quasi_identifier_key) {
        return key_number(quasi_identifier_key, hash_bytes(quasi_identifier_key));
    }
    // The same for a key whose hash (hash_bytes) is known.
    std::uint32_t key_number(std::string_view quasi_identifier_key, std::uint64_t hash);
    void mark_dirty(std::uint32_t group);
    void merge_self();
    [[nodiscard]] ValuesTable::Values entry_values(const TradeView& entry);
    [[nodiscard]] ValuesTable::Key entry_key(const TradeView& entry,
                                             const ValuesTable::Values& values, std::uint64_t hash);
    // The same for values no entry had before; kept out of line, as it is rarely taken.
    [[gnu::noinline]] ValuesTable::Key new_entry_key(const TradeView& entry,
                                                     const ValuesTable::Values& values,
                                                     std::uint64_t hash);
    void count(const TradeView& entry, ValuesTable::Key key, std::uint64_t occurrences);

    std::uint64_t entries_ = 0;
    std::uint64_t skipped_ = 0;
    FieldTally field_tally_;
    KeyTable<NoValue> texts_;           // attribute texts
    KeyTable<KeyCounts> keys_;          // quasi-identifier keys
    KeyTable<Group> groups_;            // grouping keys
    std::vector<std::uint32_t> dirty_;  // groups whose l-diversity is out of date
    // What counts_for() reads, set by prepare(): each key's k and its group's l, and each
    // group's l for subjects whose own key no entry has.
    CountsLookup key_counts_;
    CountsLookup group_counts_;
    std::string scratch_;
    std::string grouping_scratch_;
    // The profiles of the entries whose keys are ambiguous, and the counts of every withheld
    // release once derived (dropped whenever the index changes).
    ProfileCounts profiles_;
    std::unique_ptr<WithheldCounts> withheld_;
    // For counting entries without building their keys: the texts of quasi-identifier fields,
    // numbered, and each distinct combination of values with its key. Not counts: they start
    // empty in a loaded index and fill as entries are added.
    KeyTable<NoValue> key_texts_;
    ValuesTable values_;
    // A cache for each field, so that no text of one field takes the place of another's.
    std::array<RecentTexts, 3> recent_key_texts_;  // the three texts of a key, in its order
    std::array<RecentTexts, kAttributeCount> recent_texts_;
    bool broken_ = false;
};

// The values a joined quasi-identifier key holds, when it has no "|" beyond its five
// separators: the three texts (an empty part reads as an empty text, which keys exactly as an
// absent one) and the three integers. Absent for an ambiguous key or a part that is no integer.
[[nodiscard]] std::optional<TradeView> quasi_identifier_values(std::string_view key) noexcept;
// Whether `key` has values (as above) whose key, built again, is exactly `key`; `scratch`
// holds the key built.
[[nodiscard]] bool is_key_of_its_values(std::string_view key, std::string& scratch);
// The subject's quasi-identifier key, then the grouping key its lookups read, appended to
// `out`; the size of the first.
std::size_t append_lookup_keys(std::string& out, const TradeView& subject);
// The same two keys written at `out`, which has room for lookup_keys_bound(subject) bytes.
struct LookupKeySizes {
    std::size_t key;
    std::size_t grouping;
};
[[nodiscard]] std::size_t lookup_keys_bound(const TradeView& subject) noexcept;
LookupKeySizes write_lookup_keys(char* out, const TradeView& subject) noexcept;
// The shard, from 0 to `count` - 1, of a grouping key: from its bytes alone, so that every
// process of one build agrees on it.
[[nodiscard]] std::size_t grouping_shard(std::string_view grouping_key, std::size_t count) noexcept;
// The shard of the grouping key a subject's lookups read. `scratch` holds its keys.
[[nodiscard]] std::size_t subject_shard(const TradeView& subject, std::size_t count,
                                        std::string& scratch);

// The grouping key of the entries whose quasi-identifier key is `key`, into `out`: integer
// texts never hold "|", so the last three parts of a quasi-identifier key are its two tiers
// and its bucket, and what comes before them is the asset class, sector and region of its
// grouping key. False for a text with fewer than five "|".
[[nodiscard]] bool grouping_key_of(std::string_view quasi_identifier_key, std::string& out);
// The same grouping key as two parts of the quasi-identifier key: its first `head` bytes,
// then its bytes from `tail` on.
struct GroupingKeyParts {
    std::size_t head;
    std::size_t tail;
};
[[nodiscard]] std::optional<GroupingKeyParts> grouping_key_parts(
    std::string_view quasi_identifier_key);

}  // namespace engine
