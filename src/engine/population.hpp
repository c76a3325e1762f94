// Counting a reference population: the per-group counting rule, the one-call streaming pass of
// population mode, and the population index that keeps the counts of a whole population.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/engine.hpp"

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
        double sum = 0.0;
        std::vector<std::uint64_t> counts;
        for (const Attribute a : kAttributes) {
            counts.clear();
            histogram(a).for_each([&](const TextKey&, std::uint64_t n) { counts.push_back(n); });
            sum += entropy_bits(counts);
        }
        return sum * 0.5;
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

// Text numbers to counts, for an index's groups: a short list searched in place while the
// group has few distinct texts, a hash map once it has many.
class NumberHistogram {
public:
    using key_type = std::uint32_t;
    bool add(std::uint32_t text, std::uint64_t n);
    template <class F>
    void for_each(F&& f) const {
        if (large_) {
            for (const auto& [text, count] : *large_) f(text, count);
        } else {
            for (const auto& [text, count] : small_) f(text, count);
        }
    }
    void scale(std::uint64_t factor) noexcept;
    [[nodiscard]] std::size_t size() const noexcept {
        return large_ ? large_->size() : small_.size();
    }

private:
    static constexpr std::size_t kSmall = 16;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> small_;
    std::unique_ptr<std::unordered_map<std::uint32_t, std::uint64_t>> large_;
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

// A fast 64-bit hash of a byte string.
[[nodiscard]] std::uint64_t hash_bytes(std::string_view bytes) noexcept;

// Distinct byte strings, numbered from 0 in the order they were first added: a flat
// open-addressing table over one arena of bytes, so that a lookup costs one hash and, almost
// always, one probe and one comparison. find() is const and safe from many threads at once.
class KeyTable {
public:
    // The key's number, and whether it was added by this call.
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
    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
    void reserve(std::size_t keys, std::size_t bytes);

private:
    struct Entry {
        std::uint64_t hash;
        std::size_t offset;
        std::size_t size;
    };
    void rehash(std::size_t slots);

    std::vector<Entry> entries_;
    std::vector<std::uint32_t> slots_;  // entry number + 1, or 0 for an empty slot
    std::string arena_;
};

// A blob that is not a well-formed population index of a supported format version.
struct IndexFormatError {
    std::string message;
};

// The counts of a whole population: per quasi-identifier key the number of entries, per
// grouping key the group's counts and its l-diversity. Memory grows with the number of
// distinct keys and attribute texts, never with the number of entries; no entry is kept.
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
    // Counts one readable entry; its texts need only live for the duration of the call.
    void add(const TradeView& entry);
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

    // The canonical byte form: equal indexes give equal bytes, whatever the order in which
    // their entries were added or merged.
    [[nodiscard]] std::string to_bytes() const;
    // Reads the byte form; throws IndexFormatError for anything else.
    [[nodiscard]] static PopulationIndex from_bytes(std::span<const unsigned char> data);

private:
    struct Group {
        GroupCounts<NumberHistogram> counts;
        double l_diversity = 1.0;
        bool dirty = false;
    };
    class Mutation;
    friend class IndexReader;

    void check_usable() const;
    std::optional<std::uint32_t> text_number(const std::optional<std::string_view>& text);
    std::uint32_t group_of(std::string_view quasi_identifier_key);
    void mark_dirty(std::uint32_t group);
    void merge_self();

    std::uint64_t entries_ = 0;
    std::uint64_t skipped_ = 0;
    KeyTable texts_;                           // attribute texts
    KeyTable groups_;                          // grouping keys
    std::vector<Group> group_counts_;          // by group number
    KeyTable keys_;                            // quasi-identifier keys
    std::vector<std::uint64_t> key_entries_;   // by key number
    std::vector<std::uint32_t> key_group_;     // by key number: the group of its entries
    std::vector<std::uint32_t> dirty_;         // groups whose l-diversity is out of date
    std::string scratch_;
    bool broken_ = false;
};

// The grouping key of the entries whose quasi-identifier key is `key`: integer texts never
// hold "|", so the last three parts of a quasi-identifier key are its two tiers and its
// bucket, and what comes before them is the asset class, sector and region of its grouping
// key. Absent for a text with fewer than five "|".
[[nodiscard]] std::optional<std::string> grouping_key_of(std::string_view quasi_identifier_key);

}  // namespace engine
