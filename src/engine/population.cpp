// Counting a reference population: the group counting rule, the one-call pass and the index.
#include "engine/population.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace engine {

namespace {

// Shannon entropy in bits of the texts counted in `histogram`, `total` of them in all. The
// terms are added in ascending order of count, so equal histograms give equal bits.
double entropy_bits(const GroupCounts::Histogram& histogram) {
    if (histogram.empty()) return 0.0;
    std::vector<std::uint64_t> counts;
    counts.reserve(histogram.size());
    std::uint64_t total = 0;
    for (const auto& [text, occurrences] : histogram) {
        counts.push_back(occurrences);
        total += occurrences;
    }
    std::sort(counts.begin(), counts.end());
    const double n = static_cast<double>(total);
    double entropy = 0.0;
    for (const std::uint64_t occurrences : counts) {
        const double p = static_cast<double>(occurrences) / n;
        entropy -= p * std::log2(p);
    }
    return entropy;
}

}  // namespace

std::int32_t k_anonymity_from_matches(std::uint64_t matches) noexcept {
    constexpr auto kMaxK = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return matches >= 2 ? static_cast<std::int32_t>(std::min(matches, kMaxK)) : 1;
}

void GroupCounts::scale(std::uint64_t factor) noexcept {
    for (Histogram& histogram : histograms_) {
        for (auto& entry : histogram) entry.second *= factor;
    }
    size_ *= factor;
}

double GroupCounts::l_diversity() const {
    if (size_ == 0) return 1.0;
    return (entropy_bits(histogram(Attribute::kClientProfile)) +
            entropy_bits(histogram(Attribute::kJurisdiction))) *
           0.5;
}

// ---------------------------------------------------------------------------------------------
// One call

PopulationScorer::PopulationScorer(const TradeView& subject)
    : quasi_identifier_key_(quasi_identifier_key(subject)), grouping_key_(grouping_key(subject)) {}

NewTexts PopulationScorer::add(const TradeView& entry) {
    if (combination_key_equals(quasi_identifier_key_, entry, kQuasiIdentifierFields)) {
        ++quasi_identifier_matches_;
    }
    if (!combination_key_equals(grouping_key_, entry, kGroupingFields)) return {};
    // The caller keeps the entry's texts alive, so the group holds the views as they are.
    return group_.add(entry.client_profile_class, entry.jurisdiction_class,
                      [](std::string_view text) { return text; });
}

PopulationCounts PopulationScorer::counts() const {
    return {k_anonymity_from_matches(quasi_identifier_matches_), group_.l_diversity()};
}

// ---------------------------------------------------------------------------------------------
// The index

// Marks the index broken for the length of a mutation; only a mutation that completes marks
// it whole again, so an exception part-way leaves an index that refuses to answer.
class PopulationIndex::Mutation {
public:
    explicit Mutation(PopulationIndex& index) : index_(index) {
        index_.check_usable();
        index_.broken_ = true;
    }
    Mutation(const Mutation&) = delete;
    Mutation& operator=(const Mutation&) = delete;
    ~Mutation() = default;
    void done() noexcept { index_.broken_ = false; }

private:
    PopulationIndex& index_;
};

void PopulationIndex::check_usable() const {
    if (broken_) {
        throw Error{ErrorCode::kInternal,
                    "the population index is incomplete: an earlier update of it failed"};
    }
}

std::string_view PopulationIndex::keep_text(std::string_view text) {
    auto it = texts_.find(text);
    if (it == texts_.end()) it = texts_.emplace(text).first;
    return *it;
}

PopulationIndex::Group& PopulationIndex::group_at(std::string_view grouping_key) {
    auto it = groups_.find(grouping_key);
    if (it == groups_.end()) it = groups_.emplace(std::string(grouping_key), Group()).first;
    return it->second;
}

void PopulationIndex::mark_dirty(Group& group) {
    if (group.dirty) return;
    dirty_.push_back(&group);  // may throw; only then is the flag set
    group.dirty = true;
}

void PopulationIndex::add(const TradeView& entry) {
    Mutation mutation(*this);
    scratch_.clear();
    append_combination_key(scratch_, entry, kQuasiIdentifierFields);
    auto key = keys_.find(std::string_view(scratch_));
    if (key == keys_.end()) {
        std::string grouping;
        append_combination_key(grouping, entry, kGroupingFields);
        Group& group = group_at(grouping);
        key = keys_.emplace(scratch_, Key{0, &group}).first;
    }
    Group& group = *key->second.group;
    mark_dirty(group);
    group.counts.add(entry.client_profile_class, entry.jurisdiction_class,
                     [this](std::string_view text) { return keep_text(text); });
    ++key->second.entries;
    ++entries_;
    mutation.done();
}

void PopulationIndex::merge(const PopulationIndex& other) {
    check_usable();
    other.check_usable();
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Every count is at most its index's entry count, so this bounds every sum below.
    if (entries_ > kMax - other.entries_ || skipped_ > kMax - other.skipped_) {
        throw Error{ErrorCode::kInternal, "population index counts would overflow"};
    }
    if (&other == this) {
        merge_self();
        return;
    }
    Mutation mutation(*this);
    for (const auto& [grouping, theirs] : other.groups_) {
        Group& mine = group_at(grouping);
        mark_dirty(mine);
        mine.counts.add(theirs.counts, 1, [this](std::string_view text) { return keep_text(text); });
    }
    for (const auto& [quasi_identifier, theirs] : other.keys_) {
        auto key = keys_.find(quasi_identifier);
        if (key == keys_.end()) {
            // Both indexes filed these entries under the same grouping key; find ours by it.
            const auto grouping = grouping_key_of(quasi_identifier);
            const auto group = grouping ? groups_.find(*grouping) : groups_.end();
            if (group == groups_.end()) {
                throw Error{ErrorCode::kInternal, "population index key without its group"};
            }
            key = keys_.emplace(quasi_identifier, Key{0, &group->second}).first;
        }
        key->second.entries += theirs.entries;
    }
    entries_ += other.entries_;
    skipped_ += other.skipped_;
    mutation.done();
}

void PopulationIndex::merge_self() {
    Mutation mutation(*this);
    dirty_.reserve(groups_.size());
    for (auto& [grouping, group] : groups_) {
        group.counts.scale(2);
        mark_dirty(group);
    }
    for (auto& [quasi_identifier, key] : keys_) key.entries *= 2;
    entries_ *= 2;
    skipped_ *= 2;
    mutation.done();
}

void PopulationIndex::prepare() {
    check_usable();
    for (Group* group : dirty_) {
        group->l_diversity = group->counts.l_diversity();
        group->dirty = false;
    }
    dirty_.clear();
}

PopulationCounts PopulationIndex::counts_for(const TradeView& subject, std::string& scratch) const {
    check_usable();
    if (!prepared()) {
        throw Error{ErrorCode::kInternal, "the population index was read before it was prepared"};
    }
    PopulationCounts counts;  // no match: k 1, and l 1.0 for an empty group
    const Group* group = nullptr;
    scratch.clear();
    append_combination_key(scratch, subject, kQuasiIdentifierFields);
    if (const auto key = keys_.find(std::string_view(scratch)); key != keys_.end()) {
        counts.k_anonymity_score = k_anonymity_from_matches(key->second.entries);
        group = key->second.group;
    } else {
        scratch.clear();
        append_combination_key(scratch, subject, kGroupingFields);
        if (const auto found = groups_.find(std::string_view(scratch)); found != groups_.end()) {
            group = &found->second;
        }
    }
    if (group != nullptr) counts.l_diversity_score = group->l_diversity;
    return counts;
}

std::optional<std::string> grouping_key_of(std::string_view quasi_identifier_key) {
    // Positions of the last three separators, and of the one before them.
    std::array<std::size_t, 4> bars{};
    std::size_t end = quasi_identifier_key.size();
    for (std::size_t& bar : bars) {
        if (end == 0) return std::nullopt;
        bar = quasi_identifier_key.rfind('|', end - 1);
        if (bar == std::string_view::npos) return std::nullopt;
        end = bar;
    }
    // Five separators in all: asset class, sector and region hold at least two between them.
    if (quasi_identifier_key.substr(0, bars[3]).find('|') == std::string_view::npos) {
        return std::nullopt;
    }
    std::string key(quasi_identifier_key.substr(0, bars[2]));
    key.append(quasi_identifier_key.substr(bars[0]));
    return key;
}

}  // namespace engine
