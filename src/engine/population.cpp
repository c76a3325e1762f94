// Counting a reference population: the group counting rule, the one-call pass and the index.
#include "engine/population.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace engine {

namespace {

constexpr std::size_t kInitialSlots = 16;

// Room for one more element, growing geometrically (reserve alone would grow by one).
template <class T>
void reserve_one_more(std::vector<T>& items) {
    if (items.size() == items.capacity()) items.reserve(std::max<std::size_t>(16, items.size() * 2));
}

}  // namespace

// Eight bytes at a time, finished with a full avalanche mix.
std::uint64_t hash_bytes(std::string_view bytes) noexcept {
    constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
    const char* p = bytes.data();
    std::size_t n = bytes.size();
    std::uint64_t h = static_cast<std::uint64_t>(n) * kMultiplier;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        h = (h ^ (word * 0xBF58476D1CE4E5B9ULL)) * kMultiplier;
        h ^= h >> 29;
    }
    if (n > 0) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, n);
        h = (h ^ (word * 0xBF58476D1CE4E5B9ULL)) * kMultiplier;
    }
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 33;
    return h;
}

std::int32_t k_anonymity_from_matches(std::uint64_t matches) noexcept {
    constexpr auto kMaxK = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return matches >= 2 ? static_cast<std::int32_t>(std::min(matches, kMaxK)) : 1;
}

double entropy_bits(std::vector<std::uint64_t>& counts) {
    if (counts.empty()) return 0.0;
    std::sort(counts.begin(), counts.end());
    std::uint64_t total = 0;
    for (const std::uint64_t n : counts) total += n;
    const double n = static_cast<double>(total);
    double entropy = 0.0;
    for (const std::uint64_t occurrences : counts) {
        const double p = static_cast<double>(occurrences) / n;
        entropy -= p * std::log2(p);
    }
    return entropy;
}

bool TextHistogram::add(std::string_view text, std::uint64_t n) {
    const auto [it, inserted] = counts_.try_emplace(text, 0);
    it->second += n;
    return inserted;
}

bool NumberHistogram::add(std::uint32_t text, std::uint64_t n) {
    if (large_) {
        const auto [it, inserted] = large_->try_emplace(text, 0);
        it->second += n;
        return inserted;
    }
    for (auto& [number, count] : small_) {
        if (number == text) {
            count += n;
            return false;
        }
    }
    if (small_.size() < kSmall) {
        small_.emplace_back(text, n);
        return true;
    }
    auto large = std::make_unique<std::unordered_map<std::uint32_t, std::uint64_t>>(
        small_.begin(), small_.end());
    large->emplace(text, n);
    large_ = std::move(large);
    small_ = {};
    return true;
}

void NumberHistogram::scale(std::uint64_t factor) noexcept {
    if (large_) {
        for (auto& entry : *large_) entry.second *= factor;
    }
    for (auto& entry : small_) entry.second *= factor;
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
    return group_.add(entry.client_profile_class, entry.jurisdiction_class);
}

PopulationCounts PopulationScorer::counts() const {
    return {k_anonymity_from_matches(quasi_identifier_matches_), group_.l_diversity()};
}

// ---------------------------------------------------------------------------------------------
// Key tables

std::pair<std::uint32_t, bool> KeyTable::add(std::string_view key, std::uint64_t hash) {
    if (const auto found = find(key, hash)) return {*found, false};
    if (entries_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
        throw Error{ErrorCode::kInternal, "too many distinct keys in one population index"};
    }
    if ((entries_.size() + 1) * 2 > slots_.size()) {
        rehash(std::max(kInitialSlots, slots_.size() * 2));
    }
    reserve_one_more(entries_);
    arena_.append(key);  // the only steps that allocate come before any change is kept
    entries_.push_back(Entry{hash, arena_.size() - key.size(), key.size()});
    const auto number = static_cast<std::uint32_t>(entries_.size() - 1);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(hash) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = number + 1;
    return {number, true};
}

std::optional<std::uint32_t> KeyTable::find(std::string_view key,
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

void KeyTable::reserve(std::size_t keys, std::size_t bytes) {
    entries_.reserve(keys);
    arena_.reserve(bytes);
    std::size_t slots = kInitialSlots;
    while (slots < keys * 2) slots *= 2;
    if (slots > slots_.size()) rehash(slots);
}

void KeyTable::rehash(std::size_t slots) {
    std::vector<std::uint32_t> table(slots, 0);
    const std::size_t mask = slots - 1;
    for (std::size_t n = 0; n < entries_.size(); ++n) {
        std::size_t i = static_cast<std::size_t>(entries_[n].hash) & mask;
        while (table[i] != 0) i = (i + 1) & mask;
        table[i] = static_cast<std::uint32_t>(n + 1);
    }
    slots_ = std::move(table);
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

std::optional<std::uint32_t> PopulationIndex::text_number(
    const std::optional<std::string_view>& text) {
    if (!text) return std::nullopt;
    return texts_.add(*text).first;
}

std::uint32_t PopulationIndex::group_of(std::string_view quasi_identifier_key) {
    const auto grouping = grouping_key_of(quasi_identifier_key);
    if (!grouping) throw Error{ErrorCode::kInternal, "malformed quasi-identifier key"};
    const auto [group, added] = groups_.add(*grouping);
    if (added) group_counts_.emplace_back();
    return group;
}

void PopulationIndex::mark_dirty(std::uint32_t group) {
    Group& counts = group_counts_[group];
    if (counts.dirty) return;
    dirty_.push_back(group);  // may throw; only then is the flag set
    counts.dirty = true;
}

void PopulationIndex::add(const TradeView& entry) {
    Mutation mutation(*this);
    scratch_.clear();
    append_combination_key(scratch_, entry, kQuasiIdentifierFields);
    const auto [key, added] = keys_.add(scratch_);
    if (added) {
        key_entries_.push_back(0);
        key_group_.push_back(group_of(scratch_));
    }
    const std::uint32_t group = key_group_[key];
    mark_dirty(group);
    const auto client_profile = text_number(entry.client_profile_class);
    const auto jurisdiction = text_number(entry.jurisdiction_class);
    group_counts_[group].counts.add(client_profile, jurisdiction);
    ++key_entries_[key];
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
    // Their text numbers, as ours.
    std::vector<std::uint32_t> texts(other.texts_.size());
    for (std::uint32_t t = 0; t < texts.size(); ++t) texts[t] = texts_.add(other.texts_.key(t)).first;
    // Their group numbers, as ours.
    std::vector<std::uint32_t> groups(other.groups_.size());
    for (std::uint32_t g = 0; g < groups.size(); ++g) {
        const auto [group, added] = groups_.add(other.groups_.key(g));
        if (added) group_counts_.emplace_back();
        groups[g] = group;
        mark_dirty(group);
        const auto& theirs = other.group_counts_[g].counts;
        auto& mine = group_counts_[group].counts;
        for (const Attribute a : kAttributes) {
            theirs.histogram(a).for_each([&](std::uint32_t text, std::uint64_t n) {
                mine.histogram(a).add(texts[text], n);
            });
        }
        mine.add_entries(theirs.size());
    }
    for (std::uint32_t k = 0; k < other.keys_.size(); ++k) {
        const auto [key, added] = keys_.add(other.keys_.key(k));
        if (added) {
            key_entries_.push_back(0);
            key_group_.push_back(groups[other.key_group_[k]]);
        }
        key_entries_[key] += other.key_entries_[k];
    }
    entries_ += other.entries_;
    skipped_ += other.skipped_;
    mutation.done();
}

void PopulationIndex::merge_self() {
    Mutation mutation(*this);
    dirty_.reserve(group_counts_.size());
    for (std::uint32_t g = 0; g < group_counts_.size(); ++g) {
        group_counts_[g].counts.scale(2);
        mark_dirty(g);
    }
    for (std::uint64_t& entries : key_entries_) entries *= 2;
    entries_ *= 2;
    skipped_ *= 2;
    mutation.done();
}

void PopulationIndex::prepare() {
    check_usable();
    for (const std::uint32_t g : dirty_) {
        Group& group = group_counts_[g];
        group.l_diversity = group.counts.l_diversity();
        group.dirty = false;
    }
    dirty_.clear();
}

PopulationCounts PopulationIndex::counts_for(const TradeView& subject, std::string& scratch) const {
    check_usable();
    if (!prepared()) {
        throw Error{ErrorCode::kInternal, "the population index was read before it was prepared"};
    }
    PopulationCounts counts;  // no match: k 1, and l 1.0 for an empty group
    std::optional<std::uint32_t> group;
    scratch.clear();
    append_combination_key(scratch, subject, kQuasiIdentifierFields);
    if (const auto key = keys_.find(scratch)) {
        counts.k_anonymity_score = k_anonymity_from_matches(key_entries_[*key]);
        group = key_group_[*key];
    } else {
        scratch.clear();
        append_combination_key(scratch, subject, kGroupingFields);
        group = groups_.find(scratch);
    }
    if (group) counts.l_diversity_score = group_counts_[*group].l_diversity;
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
