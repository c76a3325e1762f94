// Counting a reference population: the per-group counting rule, the one-call streaming pass of
// population mode, and the population index that keeps the counts of a whole population.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "engine/hash.hpp"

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
[[nodiscard]] double entropy_bits(std::vector<std::uint64_t>& counts);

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
        std::vector<std::uint64_t> counts;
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

// Text numbers to counts, for an index: the first few texts held in place, the rest in a
// hash map, so that the common case touches no memory beyond the histogram itself.
class NumberHistogram {
public:
    using key_type = std::uint32_t;
    bool add(std::uint32_t text, std::uint64_t n);
    template <class F>
    void for_each(F&& f) const {
        for (std::size_t i = 0; i < size_; ++i) f(texts_[i], counts_[i]);
        for (const auto& [text, count] : more_) f(text, count);
    }
    void scale(std::uint64_t factor) noexcept;

private:
    static constexpr std::size_t kInPlace = 2;
    static constexpr std::size_t kSearched = 32;  // beyond this many more, look texts up
    std::array<std::uint32_t, kInPlace> texts_{};
    std::uint32_t size_ = 0;
    std::array<std::uint64_t, kInPlace> counts_{};
    std::vector<std::pair<std::uint32_t, std::uint64_t>> more_;
    std::unique_ptr<std::unordered_map<std::uint32_t, std::uint32_t>> places_;  // in more_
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
    std::pair<std::uint32_t, bool> add(std::string_view key, std::uint64_t hash);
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
    [[nodiscard]] Value& value(std::uint32_t number) noexcept { return entries_[number].value; }
    [[nodiscard]] const Value& value(std::uint32_t number) const noexcept {
        return entries_[number].value;
    }
    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
    void reserve(std::size_t keys);

private:
    struct Entry {
        std::uint64_t hash;
        std::size_t offset;
        std::size_t size;
        Value value;
    };
    void rehash(std::size_t slots);

    std::vector<Entry> entries_;
    std::vector<std::uint32_t> slots_;  // entry number + 1, or 0 for an empty slot
    std::string arena_;
};

struct NoValue {};

namespace detail {
inline constexpr std::size_t kInitialSlots = 16;
[[noreturn]] void throw_too_many_keys();

}  // namespace detail

template <class Value>
std::pair<std::uint32_t, bool> KeyTable<Value>::add(std::string_view key, std::uint64_t hash) {
    if (const auto found = find(key, hash)) return {*found, false};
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
    slots_[i] = number + 1;
    return {number, true};
}

template <class Value>
std::optional<std::uint32_t> KeyTable<Value>::find(std::string_view key,
                                                   std::uint64_t hash) const noexcept {
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
        const std::uint32_t slot = slots_[i];
        if (slot == 0) return std::nullopt;
        const Entry& entry = entries_[slot - 1];
        if (entry.hash == hash && entry.size == key.size() &&
            std::memcmp(arena_.data() + entry.offset, key.data(), key.size()) == 0) {
            return slot - 1;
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
    std::vector<std::uint32_t> table(slots, 0);
    const std::size_t mask = slots - 1;
    for (std::size_t n = 0; n < entries_.size(); ++n) {
        std::size_t i = static_cast<std::size_t>(entries_[n].hash) & mask;
        while (table[i] != 0) i = (i + 1) & mask;
        table[i] = static_cast<std::uint32_t>(n + 1);
    }
    slots_ = std::move(table);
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

class WithheldCounts;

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
    // Counts an entry that was left out because it could not be read.
    void add_skipped() noexcept { ++skipped_; }
    // Adds the other index's counts (the other may be this index). Either order of merging
    // two indexes gives the same index.
    void merge(const PopulationIndex& other);

    // Computes the l-diversity of every group that gained entries since the last call.
    void prepare();
    [[nodiscard]] bool prepared() const noexcept { return dirty_.empty(); }

    // The subject's k-anonymity and l-diversity over the indexed population. The index must be
    // prepared. `scratch` holds the keys being looked up.
    [[nodiscard]] PopulationCounts counts_for(const TradeView& subject, std::string& scratch) const;

    [[nodiscard]] std::uint64_t entries() const noexcept { return entries_; }
    [[nodiscard]] std::uint64_t skipped() const noexcept { return skipped_; }
    [[nodiscard]] std::size_t group_count() const noexcept { return groups_.size(); }
    [[nodiscard]] std::size_t key_count() const noexcept { return keys_.size(); }
    [[nodiscard]] std::size_t text_count() const noexcept { return texts_.size(); }
    [[nodiscard]] std::size_t profile_count() const noexcept { return profiles_.size(); }

    // The counts of every withheld release of the population, derived from its profiles on
    // first use after a change. Not for use while another thread derives or mutates.
    [[nodiscard]] const WithheldCounts& withheld_counts();

    // The canonical byte form: equal indexes give equal bytes, whatever the order in which
    // their entries were added or merged.
    [[nodiscard]] std::string to_bytes() const;
    // Reads the byte form; throws IndexFormatError for anything else.
    [[nodiscard]] static PopulationIndex from_bytes(std::span<const unsigned char> data);

private:
    struct KeyCounts {
        GroupCounts<NumberHistogram> counts;  // the entries with this key, and their texts
        std::uint32_t group = 0;              // the group they belong to
    };
    struct Group {
        std::vector<std::uint32_t> keys;  // its quasi-identifier keys
        double l_diversity = 1.0;
        bool dirty = false;
    };
    class Mutation;
    friend class IndexReader;
    friend class WithheldCounts;

    void check_usable() const;
    std::optional<std::uint32_t> text_number(const std::optional<std::string_view>& text);
    // The key's number; a new key joins the group its grouping key names.
    std::uint32_t key_number(std::string_view quasi_identifier_key);
    void mark_dirty(std::uint32_t group);
    void merge_self();

    std::uint64_t entries_ = 0;
    std::uint64_t skipped_ = 0;
    KeyTable<NoValue> texts_;           // attribute texts
    KeyTable<KeyCounts> keys_;          // quasi-identifier keys
    KeyTable<Group> groups_;            // grouping keys
    std::vector<std::uint32_t> dirty_;  // groups whose l-diversity is out of date
    std::string scratch_;
    std::string grouping_scratch_;
    // The profiles of the entries whose keys are ambiguous, and the counts of every withheld
    // release once derived (dropped whenever the index changes).
    ProfileCounts profiles_;
    std::unique_ptr<WithheldCounts> withheld_;
    bool broken_ = false;
};

// The grouping key of the entries whose quasi-identifier key is `key`, into `out`: integer
// texts never hold "|", so the last three parts of a quasi-identifier key are its two tiers
// and its bucket, and what comes before them is the asset class, sector and region of its
// grouping key. False for a text with fewer than five "|".
[[nodiscard]] bool grouping_key_of(std::string_view quasi_identifier_key, std::string& out);

}  // namespace engine
