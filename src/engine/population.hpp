// Counting a reference population: the per-group counting rule, the one-call streaming pass of
// population mode, and the population index that keeps the counts of a whole population.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/engine.hpp"

namespace engine {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
    }
};

// k-anonymity from the number of entries that share the subject's quasi-identifier key.
[[nodiscard]] std::int32_t k_anonymity_from_matches(std::uint64_t matches) noexcept;

// The two sensitive attributes counted per group.
enum class Attribute : std::uint8_t { kClientProfile, kJurisdiction };
inline constexpr std::size_t kAttributeCount = 2;

// Which of an entry's attribute texts a group now holds a view of for the first time.
struct NewTexts {
    bool client_profile = false;
    bool jurisdiction = false;
};

// The counts of one group: its number of entries and, for each sensitive attribute, how often
// each distinct text occurs. The histograms hold views; whoever fills a group keeps the bytes
// alive for as long as the group lives (the caller's strings for one call, or an index's own
// text pool). This is the only place where l-diversity is counted from a population.
class GroupCounts {
public:
    using Histogram = std::unordered_map<std::string_view, std::uint64_t>;

    // Counts one entry of the group. A text the group has not seen is stored as the view that
    // `keep(text)` returns, so that the caller can decide who owns its bytes.
    template <class Keep>
    NewTexts add(const std::optional<std::string_view>& client_profile,
                 const std::optional<std::string_view>& jurisdiction, Keep&& keep) {
        NewTexts added;
        added.client_profile = count(histogram(Attribute::kClientProfile), client_profile, 1, keep);
        added.jurisdiction = count(histogram(Attribute::kJurisdiction), jurisdiction, 1, keep);
        ++size_;
        return added;
    }

    // Adds the counts of another group (texts again through `keep`).
    template <class Keep>
    void add(const GroupCounts& other, std::uint64_t factor, Keep&& keep) {
        for (std::size_t a = 0; a < kAttributeCount; ++a) {
            for (const auto& [text, occurrences] : other.histograms_[a]) {
                count(histograms_[a], text, occurrences * factor, keep);
            }
        }
        size_ += other.size_ * factor;
    }

    // Multiplies every count (an index merged with itself).
    void scale(std::uint64_t factor) noexcept;

    // Restores counts read back from storage; the caller has checked them.
    void set_size(std::uint64_t size) noexcept { size_ = size; }

    [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
    [[nodiscard]] const Histogram& histogram(Attribute a) const noexcept {
        return histograms_[static_cast<std::size_t>(a)];
    }
    [[nodiscard]] Histogram& histogram(Attribute a) noexcept {
        return histograms_[static_cast<std::size_t>(a)];
    }

    // 1.0 for an empty group; otherwise the mean of the two attributes' Shannon entropies in
    // bits, each over the entries in which the attribute is present. The terms are added in
    // ascending order of their counts, so the result depends only on the counts, never on
    // the order in which entries or texts arrived.
    [[nodiscard]] double l_diversity() const;

private:
    template <class Keep>
    static bool count(Histogram& histogram, const std::optional<std::string_view>& text,
                      std::uint64_t occurrences, Keep& keep) {
        if (!text) return false;
        if (const auto it = histogram.find(*text); it != histogram.end()) {
            it->second += occurrences;
            return false;
        }
        const std::string_view kept = keep(*text);
        histogram.emplace(kept, occurrences);
        return true;
    }

    std::uint64_t size_ = 0;
    std::array<Histogram, kAttributeCount> histograms_;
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
    GroupCounts group_;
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
// If a mutation fails part-way (memory exhausted), the index is broken: every later use
// throws instead of answering from partial counts.
class PopulationIndex {
public:
    PopulationIndex() = default;
    PopulationIndex(const PopulationIndex&) = delete;
    PopulationIndex& operator=(const PopulationIndex&) = delete;
    PopulationIndex(PopulationIndex&&) noexcept = default;
    PopulationIndex& operator=(PopulationIndex&&) noexcept = default;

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
        GroupCounts counts;
        double l_diversity = 1.0;
        bool dirty = false;
    };
    struct Key {
        std::uint64_t entries = 0;
        Group* group = nullptr;  // the group of every entry with this key
    };
    using Groups = std::unordered_map<std::string, Group, TextHash, std::equal_to<>>;
    using Keys = std::unordered_map<std::string, Key, TextHash, std::equal_to<>>;

    class Mutation;
    friend class IndexReader;

    void check_usable() const;
    std::string_view keep_text(std::string_view text);
    Group& group_at(std::string_view grouping_key);
    void mark_dirty(Group& group);
    void merge_self();

    std::uint64_t entries_ = 0;
    std::uint64_t skipped_ = 0;
    // Attribute texts, each once; the groups' histograms view them (nodes never move).
    std::unordered_set<std::string, TextHash, std::equal_to<>> texts_;
    Groups groups_;
    Keys keys_;
    std::vector<Group*> dirty_;
    std::string scratch_;
    bool broken_ = false;
};

// The grouping key of the entries whose quasi-identifier key is `key`: integer texts never
// hold "|", so the last three parts of a quasi-identifier key are its two tiers and its
// bucket, and what comes before them is the asset class, sector and region of its grouping
// key. Absent for a text with fewer than five "|".
[[nodiscard]] std::optional<std::string> grouping_key_of(std::string_view quasi_identifier_key);

}  // namespace engine
