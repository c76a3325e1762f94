// Counting a reference population: the group counting rule, the one-call pass and the index.
#include "engine/population.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/explain.hpp"

namespace engine {

std::int32_t k_anonymity_from_matches(std::uint64_t matches) noexcept {
    constexpr auto kMaxK = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return matches >= 2 ? static_cast<std::int32_t>(std::min(matches, kMaxK)) : 1;
}

double entropy_bits(std::span<std::uint64_t> counts) {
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

bool NumberHistogram::add_more(std::uint32_t text, std::uint64_t n) {
    if (!more_) more_ = std::make_unique<More>();
    auto& counts = more_->counts;
    auto& places = more_->places;
    if (places) {
        if (const auto place = places->find(text); place != places->end()) {
            counts[place->second].second += n;
            return false;
        }
    } else {
        for (auto& [number, count] : counts) {
            if (number == text) {
                count += n;
                return false;
            }
        }
    }
    counts.emplace_back(text, n);
    try {
        if (places) {
            places->emplace(text, static_cast<std::uint32_t>(counts.size() - 1));
        } else if (counts.size() > kSearched) {
            auto made = std::make_unique<std::unordered_map<std::uint32_t, std::uint32_t>>();
            for (std::size_t i = 0; i < counts.size(); ++i) {
                made->emplace(counts[i].first, static_cast<std::uint32_t>(i));
            }
            places = std::move(made);
        }
    } catch (...) {
        counts.pop_back();
        throw;
    }
    return true;
}

void NumberHistogram::scale(std::uint64_t factor) noexcept {
    for (std::size_t i = 0; i < size_; ++i) counts_[i] *= factor;
    if (more_) {
        for (auto& entry : more_->counts) entry.second *= factor;
    }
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

void CountsLookup::reserve(std::size_t keys) {
    if (keys * 2 <= cells_.size()) return;
    decltype(cells_) cells(std::bit_ceil(std::max<std::size_t>(16, keys * 2)), Cell{});
    const std::size_t mask = cells.size() - 1;
    for (const Cell& cell : cells_) {
        if (cell.number_plus_one == 0) continue;
        std::size_t i = static_cast<std::size_t>(cell.hash) & mask;
        while (cells[i].number_plus_one != 0) i = (i + 1) & mask;
        cells[i] = cell;
    }
    cells_ = std::move(cells);
}

namespace detail {
void throw_too_many_keys() {
    throw Error{ErrorCode::kInternal, "too many distinct keys in one population index"};
}
}  // namespace detail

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
    const std::optional<std::string_view>& text, Attribute attribute) {
    if (!text) return std::nullopt;
    return recent_texts_[static_cast<std::size_t>(attribute)].number(texts_, *text);
}

std::uint32_t PopulationIndex::key_number(std::string_view quasi_identifier_key,
                                          std::uint64_t hash) {
    const auto [key, added] = keys_.add(quasi_identifier_key, hash);
    if (added) {
        if (!grouping_key_of(quasi_identifier_key, grouping_scratch_)) {
            throw Error{ErrorCode::kInternal, "malformed quasi-identifier key"};
        }
        const std::uint32_t group = groups_.add(grouping_scratch_).first;
        Group& joined = groups_.value(group);
        KeyCounts& counts = keys_.value(key);
        counts.group = group;
        counts.next_in_group = joined.last_key;
        joined.last_key = key;
        ++joined.key_count;
    }
    return key;
}

void PopulationIndex::mark_dirty(std::uint32_t group) {
    Group& value = groups_.value(group);
    if (value.dirty) return;
    dirty_.push_back(group);  // may throw; only then is the flag set
    value.dirty = true;
}

PopulationIndex::PopulationIndex() = default;
PopulationIndex::PopulationIndex(PopulationIndex&&) noexcept = default;
PopulationIndex& PopulationIndex::operator=(PopulationIndex&&) noexcept = default;
PopulationIndex::~PopulationIndex() = default;

WithheldCounts& PopulationIndex::withheld_counts() {
    check_usable();
    // Counts moved here with the index were derived from it where it was before.
    if (!withheld_ || withheld_->source() != this)
        withheld_ = std::make_unique<WithheldCounts>(*this);
    return *withheld_;
}

std::array<std::size_t, kAttributeCount> PopulationIndex::attribute_text_counts() const {
    check_usable();
    std::array<std::vector<bool>, kAttributeCount> seen;
    for (auto& texts : seen) texts.assign(texts_.size(), false);
    for (std::uint32_t k = 0; k < keys_.size(); ++k) {
        for (const Attribute a : kAttributes) {
            keys_.value(k).counts.histogram(a).for_each([&](std::uint32_t text, std::uint64_t) {
                seen[static_cast<std::size_t>(a)][text] = true;
            });
        }
    }
    std::array<std::size_t, kAttributeCount> out{};
    for (std::size_t a = 0; a < kAttributeCount; ++a) {
        out[a] = static_cast<std::size_t>(std::count(seen[a].begin(), seen[a].end(), true));
    }
    return out;
}

std::size_t PopulationIndex::withheld_counts_bytes() const noexcept {
    return withheld_ ? withheld_->memory_bytes() : 0;
}

namespace {

// Equal values, compared without a call.
bool same_words(const std::array<std::uint32_t, 6>& a, const std::array<std::uint32_t, 6>& b) {
    std::uint32_t differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i) differ |= a[i] ^ b[i];
    return differ == 0;
}

}  // namespace

// The steps of counting an entry are inlined into the loops that count: the values they pass
// on, returned through memory from calls, each cost the reader a stalled load.
[[gnu::always_inline]] inline ValuesTable::Key ValuesTable::find(
    const Values& values, std::uint64_t hash) const noexcept {
    if (slots_.empty()) return Key{kNotFound};
    const std::uint32_t flags = values.present | kUsed;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.flags == 0) return Key{kNotFound};
        if ((slot.flags & ~kAmbiguous) == flags && same_words(slot.words, values.words)) {
            return Key{slot.key, (slot.flags & kAmbiguous) != 0};
        }
    }
}

void ValuesTable::add(const Values& values, std::uint64_t hash, Key key) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(hash) & mask;
    while (slots_[i].flags != 0) i = (i + 1) & mask;
    slots_[i] =
        Slot{values.words, values.present | kUsed | (key.ambiguous ? kAmbiguous : 0), key.number};
    ++size_;
}

[[gnu::always_inline]] inline std::uint64_t ValuesTable::hash(const Values& values) noexcept {
    Hasher h;
    const auto pair = [&](std::size_t i) {
        return values.words[i] | static_cast<std::uint64_t>(values.words[i + 1]) << 32;
    };
    h.word(pair(0));
    h.word(pair(2));
    h.word(pair(4) ^ static_cast<std::uint64_t>(values.present) << 61);
    return h.finish();
}

void ValuesTable::grow() {
    std::vector<Slot> old(std::max<std::size_t>(64, slots_.size() * 2), Slot{});
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.flags == 0) continue;
        Values values{slot.words, slot.flags & ~(kUsed | kAmbiguous)};
        std::size_t i = static_cast<std::size_t>(hash(values)) & mask;
        while (slots_[i].flags != 0) i = (i + 1) & mask;
        slots_[i] = slot;
    }
}

// The entry's values in the quasi-identifier fields, its texts numbered.
[[gnu::always_inline]] inline ValuesTable::Values PopulationIndex::entry_values(
    const TradeView& entry) {
    ValuesTable::Values values;
    const auto text = [&](std::size_t i, const std::optional<std::string_view>& value) {
        if (!value) return;
        values.words[i] = recent_key_texts_[i].number(key_texts_, *value);
        values.present |= 1U << i;
    };
    const auto number = [&](std::size_t i, const std::optional<std::int32_t>& value) {
        if (!value) return;
        values.words[i] = static_cast<std::uint32_t>(*value);
        values.present |= 1U << i;
    };
    text(0, entry.asset_class);
    text(1, entry.sector);
    text(2, entry.region);
    number(3, entry.liquidity_tier);
    number(4, entry.volatility_tier);
    number(5, entry.trade_size_bucket);
    return values;
}

// The key an entry with these values is counted under; a first entry with them builds it.
[[gnu::always_inline]] inline ValuesTable::Key PopulationIndex::entry_key(
    const TradeView& entry, const ValuesTable::Values& values, std::uint64_t hash) {
    if (const ValuesTable::Key found = values_.find(values, hash);
        found.number != ValuesTable::kNotFound) {
        return found;
    }
    return new_entry_key(entry, values, hash);
}

ValuesTable::Key PopulationIndex::new_entry_key(const TradeView& entry,
                                                const ValuesTable::Values& values,
                                                std::uint64_t hash) {
    scratch_.clear();
    append_combination_key(scratch_, entry, kQuasiIdentifierFields);
    const ValuesTable::Key key{key_number(scratch_), ProfileCounts::ambiguous(entry)};
    values_.add(values, hash, key);
    return key;
}

void PopulationIndex::count(const TradeView& entry, ValuesTable::Key key,
                            std::uint64_t occurrences) {
    if (key.ambiguous) profiles_.add(entry, occurrences);
    const auto client_profile = text_number(entry.client_profile_class, Attribute::kClientProfile);
    const auto jurisdiction = text_number(entry.jurisdiction_class, Attribute::kJurisdiction);
    KeyCounts& counts = keys_.value(key.number);
    if (!counts.dirty) {
        mark_dirty(counts.group);
        counts.dirty = true;
    }
    counts.counts.add(client_profile, jurisdiction, occurrences);
    entries_ += occurrences;
}

namespace {

// Refuses, before anything changes, counts that would grow past what their type holds. Every
// count of an index is at most its entry count, so bounding that sum bounds every other.
void check_sum(std::uint64_t count, std::uint64_t added) {
    if (added > std::numeric_limits<std::uint64_t>::max() - count) {
        throw Error{ErrorCode::kOverflow, "population index counts would overflow"};
    }
}

}  // namespace

void PopulationIndex::add_skipped() {
    check_sum(skipped_, 1);
    ++skipped_;
}

void PopulationIndex::add(const TradeView& entry, std::uint64_t occurrences) {
    check_sum(entries_, occurrences);
    Mutation mutation(*this);
    withheld_.reset();
    const ValuesTable::Values values = entry_values(entry);
    count(entry, entry_key(entry, values, ValuesTable::hash(values)), occurrences);
    mutation.done();
}

void PopulationIndex::add(std::span<const TradeView* const> entries) {
    constexpr std::size_t kStride = 16;
    check_sum(entries_, entries.size());
    Mutation mutation(*this);
    withheld_.reset();
    std::array<ValuesTable::Values, kStride> values;
    std::array<std::uint64_t, kStride> hashes;
    std::array<ValuesTable::Key, kStride> keys;
    for (std::size_t start = 0; start < entries.size(); start += kStride) {
        const auto part = entries.subspan(start, std::min(kStride, entries.size() - start));
        // Three passes, each starting the memory loads that the next one waits for.
        for (std::size_t i = 0; i < part.size(); ++i) {
            values[i] = entry_values(*part[i]);
            hashes[i] = ValuesTable::hash(values[i]);
            values_.prefetch(hashes[i]);
        }
        for (std::size_t i = 0; i < part.size(); ++i) {
            keys[i] = entry_key(*part[i], values[i], hashes[i]);
            const char* counts = reinterpret_cast<const char*>(&keys_.value(keys[i].number));
            for (std::size_t line = 0; line < sizeof(KeyCounts); line += 64) {
                __builtin_prefetch(counts + line);
            }
        }
        for (std::size_t i = 0; i < part.size(); ++i) count(*part[i], keys[i], 1);
    }
    mutation.done();
}

void PopulationIndex::merge(const PopulationIndex& other) {
    check_usable();
    other.check_usable();
    // Checked before anything changes, so that a refused merge leaves this index as it was.
    check_sum(entries_, other.entries_);
    check_sum(skipped_, other.skipped_);
    if (&other == this) {
        merge_self();
        return;
    }
    Mutation mutation(*this);
    withheld_.reset();
    profiles_.merge(other.profiles_);
    std::vector<std::uint32_t> texts(other.texts_.size());  // their text numbers, as ours
    for (std::uint32_t t = 0; t < texts.size(); ++t)
        texts[t] = texts_.add(other.texts_.key(t)).first;
    // A few keys at a time, in passes that each start the memory loads the next one waits
    // for: their slots here, then their entries here.
    constexpr std::uint32_t kStride = 16;
    std::array<std::uint32_t, kStride> numbers{};
    const auto their_keys = static_cast<std::uint32_t>(other.keys_.size());
    for (std::uint32_t start = 0; start < their_keys; start += kStride) {
        const std::uint32_t end = std::min(their_keys, start + kStride);
        for (std::uint32_t k = start; k < end; ++k) keys_.prefetch(other.keys_.hash(k));
        for (std::uint32_t k = start; k < end; ++k) {
            numbers[k - start] = key_number(other.keys_.key(k), other.keys_.hash(k));
            keys_.prefetch_entry(numbers[k - start]);
        }
        for (std::uint32_t k = start; k < end; ++k) {
            const auto& theirs = other.keys_.value(k).counts;
            KeyCounts& mine = keys_.value(numbers[k - start]);
            mark_dirty(mine.group);
            for (const Attribute a : kAttributes) {
                theirs.histogram(a).for_each([&](std::uint32_t text, std::uint64_t n) {
                    mine.counts.histogram(a).add(texts[text], n);
                });
            }
            mine.counts.add_entries(theirs.size());
        }
    }
    entries_ += other.entries_;
    skipped_ += other.skipped_;
    field_tally_.add(other.field_tally_);
    mutation.done();
}

void PopulationIndex::merge_self() {
    Mutation mutation(*this);
    withheld_.reset();
    profiles_.scale(2);
    dirty_.reserve(groups_.size());
    for (std::uint32_t k = 0; k < keys_.size(); ++k) keys_.value(k).counts.scale(2);
    for (std::uint32_t g = 0; g < groups_.size(); ++g) mark_dirty(g);
    entries_ *= 2;
    skipped_ *= 2;
    field_tally_.scale(2);
    mutation.done();
}

void PopulationIndex::prepare() {
    check_usable();
    // The only steps that allocate come first: should one fail, the groups stay out of date
    // and the index unprepared.
    key_counts_.reserve(keys_.size());
    group_counts_.reserve(groups_.size());
    // A group's counts are the sum of its keys' counts; most groups have one key.
    GroupCounts<DenseHistogram> sum;
    for (const std::uint32_t g : dirty_) {
        Group& group = groups_.value(g);
        if (group.key_count == 1) {
            group.l_diversity = keys_.value(group.last_key).counts.l_diversity();
        } else {
            sum.clear();
            for (std::uint32_t key = group.last_key; key != kNoKey;) {
                const KeyCounts& counts = keys_.value(key);
                key = counts.next_in_group;
                sum.add(counts.counts);
            }
            group.l_diversity = sum.l_diversity();
        }
        for (std::uint32_t key = group.last_key; key != kNoKey;) {
            KeyCounts& counts = keys_.value(key);
            key_counts_.set(keys_, key,
                            {k_anonymity_from_matches(counts.counts.size()), group.l_diversity});
            key = counts.next_in_group;
            counts.dirty = false;
        }
        group_counts_.set(groups_, g, {1, group.l_diversity});
        group.dirty = false;
    }
    dirty_.clear();
}

CountsQuery PopulationIndex::begin_counts(const TradeView& subject, std::string& scratch) const {
    check_usable();
    if (!prepared()) {
        throw Error{ErrorCode::kInternal, "the population index was read before it was prepared"};
    }
    // The subject's key, then its grouping key, in `scratch`; both cells are fetched at once,
    // so that a key no entry has costs no second wait for its group's.
    // Written over whatever the buffer held, which only ever grows: the query says where the
    // keys end.
    const std::size_t bound = lookup_keys_bound(subject);
    if (scratch.size() < bound) scratch.resize(bound);
    const LookupKeySizes sizes = write_lookup_keys(scratch.data(), subject);
    const std::string_view keys(scratch);
    const CountsQuery query{sizes.key, sizes.grouping, hash_bytes(keys.substr(0, sizes.key)),
                            hash_bytes(keys.substr(sizes.key, sizes.grouping))};
    key_counts_.prefetch(query.key_hash);
    group_counts_.prefetch(query.grouping_hash);
    return query;
}

PopulationCounts PopulationIndex::end_counts(const CountsQuery& query,
                                             std::string_view scratch) const noexcept {
    const std::string_view key = scratch.substr(0, query.key_size);
    if (const auto* counts = key_counts_.find(keys_, key, query.key_hash)) return *counts;
    PopulationCounts counts;  // no match: k 1, and l 1.0 for an empty group
    const std::string_view grouping_key = scratch.substr(query.key_size, query.grouping_size);
    if (const auto* group = group_counts_.find(groups_, grouping_key, query.grouping_hash)) {
        counts.l_diversity_score = group->l_diversity_score;
    }
    return counts;
}

std::optional<TradeView> quasi_identifier_values(std::string_view key) noexcept {
    std::array<std::string_view, kQuasiIdentifierFields.size()> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t bar = i + 1 < parts.size() ? key.find('|', start) : key.size();
        if (bar == std::string_view::npos) return std::nullopt;
        parts[i] = key.substr(start, bar - start);
        start = bar + 1;
    }
    if (parts.back().find('|') != std::string_view::npos) return std::nullopt;
    TradeView values;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Field field = kQuasiIdentifierFields[i];
        if (auto* text = values.text_slot(field)) {
            *text = parts[i];
        } else if (!parts[i].empty()) {
            std::int32_t value = 0;
            const auto [end, error] =
                std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), value);
            if (error != std::errc() || end != parts[i].data() + parts[i].size()) {
                return std::nullopt;
            }
            *values.int_slot(field) = value;
        }
    }
    return values;
}

bool is_key_of_its_values(std::string_view key, std::string& scratch) {
    const auto values = quasi_identifier_values(key);
    if (!values) return false;
    // Reading is looser than writing ("01" reads as 1): only the bytes its values key to
    // again are that key, so that no reader of the key takes it for another one.
    scratch.clear();
    append_combination_key(scratch, *values, kQuasiIdentifierFields);
    return scratch == key;
}

namespace {

// The longest text of a 32-bit integer, "-2147483648".
inline constexpr std::size_t kLongestInt = 11;

inline char* put_key_text(char* p, const std::optional<std::string_view>& text) noexcept {
    if (!text) return p;
    copy_bytes(p, text->data(), text->size());
    return p + text->size();
}

inline char* put_key_int(char* p, const std::optional<std::int32_t>& value) noexcept {
    if (!value) return p;
    if (*value >= 0 && *value < 10) {
        *p = static_cast<char>('0' + *value);
        return p + 1;
    }
    return std::to_chars(p, p + kLongestInt, *value).ptr;
}

}  // namespace

std::size_t lookup_keys_bound(const TradeView& subject) noexcept {
    const auto size = [](const std::optional<std::string_view>& text) {
        return text ? text->size() : 0;
    };
    // The asset class, sector and region twice, with their two separators each; the three
    // integers, the trade size bucket again, and a separator before each.
    const std::size_t head =
        size(subject.asset_class) + size(subject.sector) + size(subject.region) + 2;
    return 2 * head + 4 * (1 + kLongestInt);
}

LookupKeySizes write_lookup_keys(char* out, const TradeView& subject) noexcept {
    // The keys of append_combination_key: the quasi-identifier fields, then the grouping
    // fields, each joined by "|" with an absent field as an empty part. Integer texts hold no
    // "|", so the grouping key's parts are the quasi-identifier key's first three and its last.
    static_assert(kQuasiIdentifierFields[0] == Field::kAssetClass &&
                  kQuasiIdentifierFields[1] == Field::kSector &&
                  kQuasiIdentifierFields[2] == Field::kRegion &&
                  kQuasiIdentifierFields[3] == Field::kLiquidityTier &&
                  kQuasiIdentifierFields[4] == Field::kVolatilityTier &&
                  kQuasiIdentifierFields[5] == Field::kTradeSizeBucket &&
                  kQuasiIdentifierFields.size() == 6);
    static_assert(kGroupingFields[0] == Field::kAssetClass &&
                  kGroupingFields[1] == Field::kSector && kGroupingFields[2] == Field::kRegion &&
                  kGroupingFields[3] == Field::kTradeSizeBucket && kGroupingFields.size() == 4);
    char* p = put_key_text(out, subject.asset_class);
    *p++ = '|';
    p = put_key_text(p, subject.sector);
    *p++ = '|';
    p = put_key_text(p, subject.region);
    const auto head = static_cast<std::size_t>(p - out);
    *p++ = '|';
    p = put_key_int(p, subject.liquidity_tier);
    *p++ = '|';
    p = put_key_int(p, subject.volatility_tier);
    char* const tail = p;  // the separator before the trade size bucket, and the bucket
    *p++ = '|';
    p = put_key_int(p, subject.trade_size_bucket);
    const auto key = static_cast<std::size_t>(p - out);
    const auto tail_size = static_cast<std::size_t>(p - tail);
    copy_text(p, out, head);
    copy_bytes(p + head, tail, tail_size);
    return {key, head + tail_size};
}

std::size_t append_lookup_keys(std::string& out, const TradeView& subject) {
    const std::size_t start = out.size();
    out.resize(start + lookup_keys_bound(subject));
    const LookupKeySizes sizes = write_lookup_keys(out.data() + start, subject);
    out.resize(start + sizes.key + sizes.grouping);
    return sizes.key;
}

std::size_t grouping_shard(std::string_view grouping_key, std::size_t count) noexcept {
    // Seeded apart from the tables' hashes, whose low bits place a key in its shard's own
    // tables; the high bits of the product spread the hash evenly over the shards.
    constexpr std::uint64_t kShardSeed = 0x5348415244ULL;
    const std::uint64_t hash = hash_bytes(grouping_key, kShardSeed);
    return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * count) >> 64);
}

std::size_t subject_shard(const TradeView& subject, std::size_t count, std::string& scratch) {
    scratch.clear();
    const std::size_t key_size = append_lookup_keys(scratch, subject);
    return grouping_shard(std::string_view(scratch).substr(key_size), count);
}

std::vector<PopulationIndex> PopulationIndex::shards(std::size_t count) const {
    check_usable();
    if (count == 0) throw Error{ErrorCode::kInternal, "an index split in no shards"};
    std::vector<PopulationIndex> parts(count);
    std::vector<std::size_t> shard_of_group(groups_.size());
    for (std::uint32_t g = 0; g < groups_.size(); ++g) {
        shard_of_group[g] = grouping_shard(groups_.key(g), count);
    }
    for (std::uint32_t k = 0; k < keys_.size(); ++k) {
        const KeyCounts& theirs = keys_.value(k);
        PopulationIndex& part = parts[shard_of_group[theirs.group]];
        const std::uint32_t key = part.key_number(keys_.key(k));
        KeyCounts& mine = part.keys_.value(key);
        part.mark_dirty(mine.group);
        for (const Attribute a : kAttributes) {
            theirs.counts.histogram(a).for_each([&](std::uint32_t text, std::uint64_t n) {
                mine.counts.histogram(a).add(part.texts_.add(texts_.key(text)).first, n);
            });
        }
        mine.counts.add_entries(theirs.counts.size());
        part.entries_ += theirs.counts.size();
    }
    // A profile's key is one of the ambiguous keys, so its shard is that key's group's.
    std::string scratch;
    profiles_.for_each([&](const TradeView& profile, std::uint64_t occurrences) {
        parts[subject_shard(profile, count, scratch)].profiles_.add(profile, occurrences);
    });
    parts[0].skipped_ = skipped_;
    for (PopulationIndex& part : parts) part.prepare();
    return parts;
}

std::optional<GroupingKeyParts> grouping_key_parts(std::string_view quasi_identifier_key) {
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
    return GroupingKeyParts{bars[2], bars[0]};
}

bool grouping_key_of(std::string_view quasi_identifier_key, std::string& out) {
    const auto parts = grouping_key_parts(quasi_identifier_key);
    if (!parts) return false;
    out.assign(quasi_identifier_key.substr(0, parts->head));
    out.append(quasi_identifier_key.substr(parts->tail));
    return true;
}

}  // namespace engine
