// Explaining a verdict from the counts of every withheld release.
#include "engine/explain.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace engine {

namespace {

// The fields a profile keeps, in its encoding's order.
inline constexpr std::array<Field, 8> kProfileFields{
    Field::kAssetClass,
    Field::kSector,
    Field::kRegion,
    Field::kLiquidityTier,
    Field::kVolatilityTier,
    Field::kTradeSizeBucket,
    Field::kClientProfileClass,
    Field::kJurisdictionClass,
};

constexpr char kAbsent = 0;
constexpr char kPresent = 1;

void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint32_t get_u32(std::string_view bytes) noexcept {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    }
    return value;
}

// The 512 withheld sets, fewest fields first, then in the fields' order (the sorted list of
// field positions compared lexicographically).
bool fields_before(FieldMask a, FieldMask b) noexcept {
    const int na = std::popcount(static_cast<unsigned>(a));
    const int nb = std::popcount(static_cast<unsigned>(b));
    if (na != nb) return na < nb;
    // Equal sizes: compare the sorted position lists; the first position where they differ
    // decides.
    while (a != 0 && b != 0) {
        const int pa = std::countr_zero(static_cast<unsigned>(a));
        const int pb = std::countr_zero(static_cast<unsigned>(b));
        if (pa != pb) return pa < pb;
        a = static_cast<FieldMask>(a & (a - 1));
        b = static_cast<FieldMask>(b & (b - 1));
    }
    return false;
}

std::array<FieldMask, kWithholdings> withholdings_by_size() {
    std::array<FieldMask, kWithholdings> order{};
    for (std::size_t w = 0; w < kWithholdings; ++w) order[w] = static_cast<FieldMask>(w);
    std::sort(order.begin(), order.end(), fields_before);
    return order;
}

const std::array<FieldMask, kWithholdings>& withholdings() {
    static const std::array<FieldMask, kWithholdings> order = withholdings_by_size();
    return order;
}

// The mask of the grouping fields, one bit per position in kGroupingFields.
FieldMask grouping_mask_of(std::size_t subset) noexcept {
    FieldMask withheld = 0;
    for (std::size_t i = 0; i < kGroupingFields.size(); ++i) {
        if ((subset >> i) & 1U)
            withheld = static_cast<FieldMask>(withheld | field_bit(kGroupingFields[i]));
    }
    return withheld;
}

bool subset_of(FieldMask part, FieldMask whole) noexcept { return (part & whole) == part; }

// The highest scores against the thresholds, tested as a release's scores are.
Reachability reachability_of(double highest_k, double highest_l, const RiskEngine& engine,
                             double l_margin = 0.0) noexcept {
    RiskScores best;
    best.k_anonymity_score = static_cast<std::int32_t>(highest_k);
    best.l_diversity_score = highest_l + l_margin;
    const ThresholdTests tests = threshold_tests(best, engine);
    return {{highest_k, static_cast<double>(engine.k_threshold), !tests.k_fails},
            {highest_l, engine.l_threshold, !tests.l_fails}};
}

TestOutcome outcome(double value, double threshold, bool fails, double by) noexcept {
    return {value, threshold, fails, fails ? by : 0.0};
}

}  // namespace

std::string_view dominant_term(const RiskTerms& terms) noexcept {
    const std::array<double, kRiskTermNames.size()> values{terms.k, terms.l, terms.rarity,
                                                           terms.uniqueness};
    std::size_t largest = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        if (values[i] > values[largest]) largest = i;
    }
    return kRiskTermNames[largest];
}

TradeView withhold(const TradeView& trade, FieldMask withheld) noexcept {
    TradeView out = trade;
    for (const FieldInfo& info : kFields) {
        if ((withheld & field_bit(info.field)) == 0) continue;
        if (auto* text = out.text_slot(info.field)) {
            text->reset();
        } else {
            out.int_slot(info.field)->reset();
        }
    }
    return out;
}

std::size_t grouping_subset(FieldMask withheld) noexcept {
    std::size_t subset = 0;
    for (std::size_t i = 0; i < kGroupingFields.size(); ++i) {
        if ((withheld & field_bit(kGroupingFields[i])) != 0) subset |= std::size_t{1} << i;
    }
    return subset;
}

// ---------------------------------------------------------------------------------------------
// Profiles

// Each field in order: a tag byte, absent or present; a present text as its length (u32 LE)
// and bytes, a present integer as its value (u32 LE, two's complement).
void ProfileCounts::encode(std::string& out, const TradeView& entry) {
    out.clear();
    for (const Field field : kProfileFields) {
        if (const auto* text = entry.text_slot(field)) {
            if (!*text) {
                out.push_back(kAbsent);
                continue;
            }
            out.push_back(kPresent);
            if ((*text)->size() > std::numeric_limits<std::uint32_t>::max()) {
                throw Error{ErrorCode::kInternal, "a text of 4 GiB or more cannot be indexed"};
            }
            put_u32(out, static_cast<std::uint32_t>((*text)->size()));
            out.append(**text);
        } else {
            const auto& value = *entry.int_slot(field);
            if (!value) {
                out.push_back(kAbsent);
                continue;
            }
            out.push_back(kPresent);
            put_u32(out, static_cast<std::uint32_t>(*value));
        }
    }
}

std::optional<TradeView> ProfileCounts::try_decode(std::string_view key) noexcept {
    TradeView view;
    std::size_t pos = 0;
    for (const Field field : kProfileFields) {
        if (pos >= key.size()) return std::nullopt;
        const char tag = key[pos++];
        if (tag == kAbsent) continue;
        if (tag != kPresent || key.size() - pos < 4) return std::nullopt;
        const std::uint32_t word = get_u32(key.substr(pos, 4));
        pos += 4;
        if (auto* text = view.text_slot(field)) {
            if (key.size() - pos < word) return std::nullopt;
            *text = key.substr(pos, word);
            pos += word;
        } else {
            *view.int_slot(field) = static_cast<std::int32_t>(word);
        }
    }
    if (pos != key.size()) return std::nullopt;
    return view;
}

TradeView ProfileCounts::decode(std::string_view key) noexcept {
    // Every stored key was written by encode() or checked by add_encoded().
    return try_decode(key).value_or(TradeView());
}

void ProfileCounts::add(const TradeView& entry, std::uint64_t occurrences) {
    encode(scratch_, entry);
    profiles_.value(profiles_.add(scratch_).first) += occurrences;
}

void ProfileCounts::merge(const ProfileCounts& other) {
    if (&other == this) {
        scale(2);
        return;
    }
    for (std::uint32_t p = 0; p < other.profiles_.size(); ++p) {
        profiles_.value(profiles_.add(other.profiles_.key(p)).first) += other.profiles_.value(p);
    }
}

void ProfileCounts::scale(std::uint64_t factor) noexcept {
    for (std::uint32_t p = 0; p < profiles_.size(); ++p) profiles_.value(p) *= factor;
}

std::vector<std::pair<std::string_view, std::uint64_t>> ProfileCounts::sorted() const {
    std::vector<std::pair<std::string_view, std::uint64_t>> out;
    out.reserve(profiles_.size());
    for (std::uint32_t p = 0; p < profiles_.size(); ++p) {
        out.emplace_back(profiles_.key(p), profiles_.value(p));
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool ProfileCounts::add_encoded(std::string_view profile, std::uint64_t occurrences) {
    if (occurrences == 0 || !try_decode(profile)) return false;
    const auto [number, added] = profiles_.add(profile);
    profiles_.value(number) = occurrences;
    return added;  // each profile appears once in a well-formed byte form
}

// ---------------------------------------------------------------------------------------------
// Counts of every withheld release

namespace {

constexpr std::uint32_t kNoPlace = std::numeric_limits<std::uint32_t>::max();

// The positions of the grouping fields among the quasi-identifier parts.
constexpr std::array<std::size_t, kGroupingFields.size()> grouping_positions() {
    std::array<std::size_t, kGroupingFields.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::size_t>(kGroupingFields[i]);
    return out;
}
constexpr auto kGroupingPositions = grouping_positions();
constexpr std::array<std::size_t, kQuasiIdentifierFields.size()> kAllPositions{0, 1, 2, 3, 4, 5};

// The positions kept by a grouping subset, as bits over the quasi-identifier parts.
unsigned grouping_kept(std::size_t subset) noexcept {
    unsigned kept = 0;
    for (std::size_t i = 0; i < kGroupingPositions.size(); ++i) {
        if (((subset >> i) & 1U) == 0) kept |= 1U << kGroupingPositions[i];
    }
    return kept;
}

// A joined key's N parts; false unless it has exactly N - 1 separators.
template <std::size_t N>
bool split_parts(std::string_view key, std::array<std::string_view, N>& parts) noexcept {
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < N; ++i) {
        const std::size_t bar = key.find('|', start);
        if (bar == std::string_view::npos) return false;
        parts[i] = key.substr(start, bar - start);
        start = bar + 1;
    }
    parts[N - 1] = key.substr(start);
    return parts[N - 1].find('|') == std::string_view::npos;
}

template <class T>
std::size_t bytes_of(const std::vector<T>& v) noexcept {
    return v.capacity() * sizeof(T);
}

}  // namespace

WithheldCounts::WithheldCounts(const PopulationIndex& index) : index_(&index) {
    // Each key whose values can be read back, as the parts of the key those values make
    // (the key every release of its entries is counted under, with some parts emptied).
    std::string key;
    std::array<std::string_view, kParts> parts;
    rows_.reserve(index.keys_.size());
    for (std::uint32_t k = 0; k < index.keys_.size(); ++k) {
        const auto values = quasi_identifier_values(index.keys_.key(k));
        if (!values) continue;  // an ambiguous key: its entries are counted from their profiles
        key.clear();
        append_combination_key(key, *values, kQuasiIdentifierFields);
        if (!split_parts(key, parts)) {
            throw Error{ErrorCode::kInternal, "a key's values do not make a key of six parts"};
        }
        Row row;
        for (std::size_t p = 0; p < kParts; ++p) row.parts[p] = parts_.add(parts[p]).first;
        row.key = k;
        row.entries = index.keys_.value(k).counts.size();
        row_entries_ += row.entries;
        rows_.push_back(row);
    }
    if (rows_.size() > std::numeric_limits<std::uint32_t>::max()) detail::throw_too_many_keys();
    for (std::size_t p = 0; p < kParts; ++p) {
        auto& places = places_[p];
        places.assign(parts_.size(), kNoPlace);
        for (const Row& row : rows_) places[row.parts[p]] = 0;
        for (std::uint32_t& place : places) {
            if (place == 0) place = distinct_[p]++;
        }
    }
    for (std::size_t p = 0; p < kParts; ++p) order_[p] = p;
    std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
        return distinct_[a] != distinct_[b] ? distinct_[a] > distinct_[b] : a < b;
    });
    std::sort(rows_.begin(), rows_.end(), [&](const Row& a, const Row& b) {
        for (const std::size_t p : order_) {
            if (a.parts[p] != b.parts[p]) return a.parts[p] < b.parts[p];
        }
        return a.key < b.key;
    });
    for (std::size_t p = 0; p < kParts; ++p) {
        Postings& postings = postings_[p];
        postings.starts.assign(parts_.size() + 1, 0);
        for (const Row& row : rows_) ++postings.starts[row.parts[p] + 1];
        for (std::uint32_t part = 0; part < parts_.size(); ++part) {
            postings.starts[part + 1] += postings.starts[part];
        }
        postings.rows.resize(rows_.size());
        std::vector<std::uint32_t> next(postings.starts.begin(), postings.starts.end() - 1);
        for (std::uint32_t r = 0; r < rows_.size(); ++r) {
            postings.rows[next[rows_[r].parts[p]]++] = r;
        }
    }

    // Profiles: every withheld release of each, with its attribute texts.
    const auto number = [&](std::string_view text) {
        const auto found = index.texts_.find(text);
        if (!found) throw Error{ErrorCode::kInternal, "a profile's text is not in its index"};
        return *found;
    };
    index.profiles_.for_each([&](const TradeView& profile, std::uint64_t entries) {
        for (std::size_t withheld = 0; withheld < kQuasiIdentifierSubsets; ++withheld) {
            key.clear();
            append_combination_key(key, profile, kQuasiIdentifierFields,
                                   static_cast<FieldMask>(withheld));
            auto& table = profile_matches_[withheld];
            table.value(table.add(key).first) += entries;
        }
        for (std::size_t subset = 0; subset < kGroupingSubsets; ++subset) {
            key.clear();
            append_combination_key(key, profile, kGroupingFields, grouping_mask_of(subset));
            auto& table = profile_groups_[subset];
            auto& group = table.value(table.add(key).first);
            group.add_entries(entries);
            if (profile.client_profile_class) {
                group.histogram(Attribute::kClientProfile)
                    .add(number(*profile.client_profile_class), entries);
            }
            if (profile.jurisdiction_class) {
                group.histogram(Attribute::kJurisdiction)
                    .add(number(*profile.jurisdiction_class), entries);
            }
        }
    });
}

bool ProfileCounts::ambiguous(const TradeView& entry) noexcept {
    const auto bar = [](const std::optional<std::string_view>& text) {
        return text && text->find('|') != std::string_view::npos;
    };
    return bar(entry.asset_class) || bar(entry.sector) || bar(entry.region);
}

template <std::size_t N>
bool WithheldCounts::subject_parts(std::string_view key,
                                   const std::array<std::size_t, N>& positions, unsigned withheld,
                                   Parts& out) const noexcept {
    std::array<std::string_view, N> parts;
    if (!split_parts(key, parts)) return false;
    for (std::size_t i = 0; i < N; ++i) {
        if (((withheld >> i) & 1U) != 0) {
            if (!parts[i].empty()) return false;  // a row's key has nothing there
            continue;
        }
        const auto found = parts_.find(parts[i]);
        if (!found) return false;
        out[positions[i]] = *found;
    }
    return true;
}

std::size_t WithheldCounts::dense_cells(unsigned kept) const noexcept {
    std::size_t cells = 1;
    for (std::size_t p = 0; p < kParts; ++p) {
        if (((kept >> p) & 1U) == 0) continue;
        cells *= std::max<std::size_t>(distinct_[p], 1);
        if (cells > kDenseCells) return 0;
    }
    return cells;
}

bool WithheldCounts::cell_of(const Parts& parts, unsigned kept, std::size_t& cell) const noexcept {
    cell = 0;
    for (std::size_t p = 0; p < kParts; ++p) {
        if (((kept >> p) & 1U) == 0) continue;
        const std::uint32_t place = places_[p][parts[p]];
        if (place == kNoPlace) return false;
        cell = cell * distinct_[p] + place;
    }
    return true;
}

template <class Visit>
void WithheldCounts::for_candidates(const Parts& parts, unsigned kept, Visit&& visit) const {
    // The run of rows that share the kept parts leading the rows' order.
    std::size_t lead = 0;
    while (lead < kParts && ((kept >> order_[lead]) & 1U) != 0) ++lead;
    const auto compare = [&](const Row& row, const Parts& subject) {
        for (std::size_t i = 0; i < lead; ++i) {
            const std::size_t p = order_[i];
            if (row.parts[p] != subject[p]) return row.parts[p] < subject[p] ? -1 : 1;
        }
        return 0;
    };
    const auto first = std::lower_bound(
        rows_.begin(), rows_.end(), parts,
        [&](const Row& row, const Parts& subject) { return compare(row, subject) < 0; });
    const auto last = std::upper_bound(
        first, rows_.end(), parts,
        [&](const Parts& subject, const Row& row) { return compare(row, subject) > 0; });
    // The rows of the subject's rarest kept part.
    std::span<const std::uint32_t> rarest;
    bool any = false;
    for (std::size_t p = 0; p < kParts; ++p) {
        if (((kept >> p) & 1U) == 0) continue;
        const Postings& postings = postings_[p];
        const std::span<const std::uint32_t> rows(
            postings.rows.data() + postings.starts[parts[p]],
            postings.starts[parts[p] + 1] - postings.starts[parts[p]]);
        if (!any || rows.size() < rarest.size()) rarest = rows;
        any = true;
    }
    if (static_cast<std::size_t>(last - first) <= rarest.size()) {
        for (auto row = first; row != last; ++row) {
            if (same_parts(row->parts, parts, kept)) visit(*row);
        }
        return;
    }
    for (const std::uint32_t r : rarest) {
        if (same_parts(rows_[r].parts, parts, kept)) visit(rows_[r]);
    }
}

bool WithheldCounts::same_parts(const Parts& a, const Parts& b, unsigned kept) noexcept {
    for (std::size_t p = 0; p < kParts; ++p) {
        if (((kept >> p) & 1U) != 0 && a[p] != b[p]) return false;
    }
    return true;
}

const WithheldCounts::Dense& WithheldCounts::dense(unsigned kept) {
    auto& slot = dense_[kQuasiIdentifierMask & ~kept];
    if (!slot) {
        auto made = std::make_unique<Dense>();  // kept only once complete
        made->matches.assign(dense_cells(kept), 0);
        for (const Row& row : rows_) {
            std::size_t cell = 0;
            (void)cell_of(row.parts, kept, cell);  // every row's parts have places
            made->matches[cell] += row.entries;
        }
        slot = std::move(made);
    }
    return *slot;
}

GroupEntropies WithheldCounts::entropies_of(std::uint64_t size) {
    GroupEntropies out;
    out.size = size;
    const auto entropy = [&](Attribute a) {
        counts_scratch_.clear();
        histograms_[static_cast<std::size_t>(a)].for_each(
            [&](std::uint32_t, std::uint64_t n) { counts_scratch_.push_back(n); });
        return entropy_bits(counts_scratch_);
    };
    out.client_profile = entropy(Attribute::kClientProfile);
    out.jurisdiction = entropy(Attribute::kJurisdiction);
    for (DenseHistogram& h : histograms_) h.clear();
    return out;
}

const WithheldCounts::DenseGroups& WithheldCounts::dense_groups(unsigned kept, std::size_t subset) {
    auto& slot = dense_groups_[subset];
    if (!slot) {
        auto made = std::make_unique<DenseGroups>();
        const std::size_t cells = dense_cells(kept);
        // The rows of each cell together, cell by cell.
        std::vector<std::uint32_t> cell_of_row(rows_.size());
        std::vector<std::uint32_t> starts(cells + 1, 0);
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            std::size_t cell = 0;
            (void)cell_of(rows_[r].parts, kept, cell);
            cell_of_row[r] = static_cast<std::uint32_t>(cell);
            ++starts[cell + 1];
        }
        for (std::size_t c = 0; c < cells; ++c) starts[c + 1] += starts[c];
        std::vector<std::uint32_t> ordered(rows_.size());
        {
            std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
            for (std::uint32_t r = 0; r < rows_.size(); ++r) ordered[next[cell_of_row[r]]++] = r;
        }
        made->entropies.resize(cells);
        made->starts.assign(cells + 1, 0);
        try {
            for (std::size_t c = 0; c < cells; ++c) {
                std::uint64_t size = 0;
                for (std::uint32_t i = starts[c]; i < starts[c + 1]; ++i) {
                    const Row& row = rows_[ordered[i]];
                    size += row.entries;
                    const auto& counts = index_->keys_.value(row.key).counts;
                    for (const Attribute a : kAttributes) {
                        auto& sum = histograms_[static_cast<std::size_t>(a)];
                        counts.histogram(a).for_each(
                            [&](std::uint32_t text, std::uint64_t n) { sum.add(text, n); });
                    }
                }
                for (const Attribute a : kAttributes) {
                    histograms_[static_cast<std::size_t>(a)].for_each(
                        [&](std::uint32_t text, std::uint64_t n) {
                            made->texts.emplace_back(text * 2 + static_cast<std::uint32_t>(a), n);
                        });
                }
                made->starts[c + 1] = static_cast<std::uint32_t>(made->texts.size());
                made->entropies[c] = size == 0 ? GroupEntropies{} : entropies_of(size);
            }
        } catch (...) {
            for (DenseHistogram& h : histograms_) h.clear();
            throw;
        }
        for (DenseHistogram& h : histograms_) h.clear();
        slot = std::move(made);
    }
    return *slot;
}

std::uint64_t WithheldCounts::add_group_rows(const Parts& parts, unsigned kept) {
    std::uint64_t size = 0;
    const auto add_row = [&](const Row& row) {
        size += row.entries;
        const auto& counts = index_->keys_.value(row.key).counts;
        for (const Attribute a : kAttributes) {
            auto& sum = histograms_[static_cast<std::size_t>(a)];
            counts.histogram(a).for_each(
                [&](std::uint32_t text, std::uint64_t n) { sum.add(text, n); });
        }
    };
    if (kept == 0) {
        for (const Row& row : rows_) add_row(row);
        return size;
    }
    for_candidates(parts, kept, add_row);
    return size;
}

std::uint64_t WithheldCounts::matches(const TradeView& subject, FieldMask withheld,
                                      std::string& scratch) {
    const auto quasi = static_cast<FieldMask>(withheld & kQuasiIdentifierMask);
    scratch.clear();
    append_combination_key(scratch, subject, kQuasiIdentifierFields, quasi);
    std::uint64_t count = 0;
    const auto& profiles = profile_matches_[quasi];
    if (const auto found = profiles.find(scratch)) count = profiles.value(*found);
    Parts parts{};
    if (!subject_parts(scratch, kAllPositions, quasi, parts)) return count;
    const unsigned kept = kQuasiIdentifierMask & ~quasi;
    if (kept == 0) return count + row_entries_;
    if (dense_cells(kept) != 0) {
        std::size_t cell = 0;
        if (!cell_of(parts, kept, cell)) return count;
        return count + dense(kept).matches[cell];
    }
    for_candidates(parts, kept, [&](const Row& row) { count += row.entries; });
    return count;
}

GroupEntropies WithheldCounts::group(const TradeView& subject, FieldMask withheld,
                                     std::string& scratch) {
    const std::size_t subset = grouping_subset(withheld);
    scratch.clear();
    append_combination_key(scratch, subject, kGroupingFields, grouping_mask_of(subset));
    const GroupCounts<NumberHistogram>* profiles = nullptr;
    if (const auto found = profile_groups_[subset].find(scratch)) {
        profiles = &profile_groups_[subset].value(*found);
    }
    Parts parts{};
    const unsigned kept = grouping_kept(subset);
    const bool rows =
        subject_parts(scratch, kGroupingPositions, static_cast<unsigned>(subset), parts);
    const std::size_t cells = dense_cells(kept);
    std::size_t cell = 0;
    const bool has_cell = rows && cells != 0 && cell_of(parts, kept, cell);
    if (profiles == nullptr) {
        if (!rows) return {};
        if (cells != 0)
            return has_cell ? dense_groups(kept, subset).entropies[cell] : GroupEntropies{};
    }
    // Summed from the rows and the profiles.
    std::uint64_t size = 0;
    try {
        if (has_cell) {
            const DenseGroups& table = dense_groups(kept, subset);
            size += table.entropies[cell].size;
            for (std::uint32_t i = table.starts[cell]; i < table.starts[cell + 1]; ++i) {
                const auto [text, n] = table.texts[i];
                histograms_[text % 2].add(text / 2, n);
            }
        } else if (rows && cells == 0) {
            size += add_group_rows(parts, kept);
        }
        if (profiles != nullptr) {
            size += profiles->size();
            for (const Attribute a : kAttributes) {
                auto& sum = histograms_[static_cast<std::size_t>(a)];
                profiles->histogram(a).for_each(
                    [&](std::uint32_t text, std::uint64_t n) { sum.add(text, n); });
            }
        }
    } catch (...) {
        for (DenseHistogram& h : histograms_) h.clear();
        throw;
    }
    if (size == 0) {
        for (DenseHistogram& h : histograms_) h.clear();
        return {};
    }
    return entropies_of(size);
}

std::size_t WithheldCounts::memory_bytes() const noexcept {
    std::size_t bytes =
        sizeof(*this) + parts_.size() * 48 + bytes_of(rows_) + bytes_of(counts_scratch_);
    for (std::size_t p = 0; p < kParts; ++p) {
        bytes += bytes_of(postings_[p].starts) + bytes_of(postings_[p].rows) + bytes_of(places_[p]);
    }
    for (const auto& table : dense_) {
        if (table) bytes += sizeof(Dense) + bytes_of(table->matches);
    }
    for (const auto& table : dense_groups_) {
        if (table) {
            bytes += sizeof(DenseGroups) + bytes_of(table->entropies) + bytes_of(table->starts) +
                     bytes_of(table->texts);
        }
    }
    // A table's entry, its two slots and its key's bytes.
    for (const auto& table : profile_matches_) bytes += table.size() * 96;
    for (const auto& table : profile_groups_) bytes += table.size() * 256;
    return bytes;
}

Reachability population_reachability(const PopulationIndex& index, const RiskEngine& engine) {
    const auto texts = index.attribute_text_counts();
    const auto bits = [&](Attribute a) {
        const std::size_t distinct = texts[static_cast<std::size_t>(a)];
        return distinct == 0 ? 0.0 : std::log2(static_cast<double>(distinct));
    };
    const double bound = std::max(
        l_diversity_of(bits(Attribute::kClientProfile), bits(Attribute::kJurisdiction)), 1.0);
    const auto highest_k = static_cast<double>(k_anonymity_from_matches(index.entries()));
    // A group's entropy, summed term by term, may round a little above the logarithm that
    // bounds it: the margin keeps such a group from being called out of reach.
    return reachability_of(highest_k, bound, engine, 1e-9 * std::max(bound, 1.0));
}

// ---------------------------------------------------------------------------------------------
// The explanation

Explanation explain(const TradeView& subject, WithheldCounts* population,
                    const RiskEngine& engine) {
    // The population side of every release: k depends only on the quasi-identifier fields
    // withheld, the group only on the grouping fields withheld.
    std::array<std::uint64_t, kQuasiIdentifierSubsets> matches{};
    std::array<GroupEntropies, kGroupingSubsets> groups{};
    if (population != nullptr) {
        std::string scratch;
        for (std::size_t w = 0; w < kQuasiIdentifierSubsets; ++w) {
            matches[w] = population->matches(subject, static_cast<FieldMask>(w), scratch);
        }
        for (std::size_t s = 0; s < kGroupingSubsets; ++s) {
            groups[s] = population->group(subject, grouping_mask_of(s), scratch);
        }
    }
    const auto scores_of = [&](FieldMask withheld) {
        const TradeView release = withhold(subject, withheld);
        if (population == nullptr) return compute_risk_scores(release, std::nullopt);
        const GroupEntropies& group = groups[grouping_subset(withheld)];
        PopulationCounts counts;
        counts.k_anonymity_score =
            k_anonymity_from_matches(matches[withheld & kQuasiIdentifierMask]);
        if (group.size != 0) {
            // A withheld attribute has no texts in the release, so no entropy.
            const bool no_client = (withheld & field_bit(Field::kClientProfileClass)) != 0;
            const bool no_jurisdiction = (withheld & field_bit(Field::kJurisdictionClass)) != 0;
            counts.l_diversity_score = l_diversity_of(no_client ? 0.0 : group.client_profile,
                                                      no_jurisdiction ? 0.0 : group.jurisdiction);
        }
        return compute_risk_scores(release, counts);
    };

    Explanation out;
    out.scores = scores_of(0);
    const RiskScores& s = out.scores;
    const ThresholdTests tests = threshold_tests(s, engine);
    out.k_test = outcome(
        s.k_anonymity_score, engine.k_threshold, tests.k_fails,
        static_cast<double>(static_cast<std::int64_t>(engine.k_threshold) - s.k_anonymity_score));
    out.l_test = outcome(s.l_diversity_score, engine.l_threshold, tests.l_fails,
                         engine.l_threshold - s.l_diversity_score);
    out.reconstruction_test = outcome(
        s.reconstruction_risk_score, engine.reconstruction_threshold, tests.reconstruction_fails,
        s.reconstruction_risk_score - engine.reconstruction_threshold);
    out.terms =
        risk_terms(s.k_anonymity_score, s.l_diversity_score, s.rarity_index, s.uniqueness_score);
    out.rarity = rarity_components(subject);
    out.markers = uniqueness_markers(subject);

    if (population != nullptr) {
        // k only grows as fields are withheld, but l need not: every grouping subset counts.
        double highest_k = 0.0;
        double highest_l = 0.0;
        for (std::size_t w = 0; w < kQuasiIdentifierSubsets; ++w) {
            highest_k =
                std::max(highest_k, static_cast<double>(k_anonymity_from_matches(matches[w])));
        }
        for (std::size_t g = 0; g < kGroupingSubsets; ++g) {
            const double l = scores_of(grouping_mask_of(g)).l_diversity_score;
            if (l > highest_l) highest_l = l;
        }
        out.reachability = reachability_of(highest_k, highest_l, engine);
    }

    if (population != nullptr) {
        std::vector<IdentifyingSet> identifying;
        for (const FieldMask kept : withholdings()) {
            if ((kept & ~kQuasiIdentifierMask) != 0) continue;
            const std::uint64_t count =
                matches[static_cast<FieldMask>(kQuasiIdentifierMask & ~kept)];
            if (engine.k_threshold <= 0 ||
                count >= static_cast<std::uint64_t>(engine.k_threshold)) {
                continue;
            }
            const bool minimal = std::none_of(
                identifying.begin(), identifying.end(),
                [kept](const IdentifyingSet& found) { return subset_of(found.fields, kept); });
            if (minimal) identifying.push_back({kept, count});
        }
        std::sort(identifying.begin(), identifying.end(),
                  [](const IdentifyingSet& a, const IdentifyingSet& b) {
                      const int na = std::popcount(static_cast<unsigned>(a.fields));
                      const int nb = std::popcount(static_cast<unsigned>(b.fields));
                      if (na != nb) return na < nb;
                      if (a.count != b.count) return a.count < b.count;
                      return fields_before(a.fields, b.fields);
                  });
        out.identifying_sets = std::move(identifying);
    }

    // A release that leaves a required field absent is blocked whatever its scores: a trade
    // missing one has no remedy, and no remedy withholds one.
    const bool complete = absent_required(subject, engine) == 0;
    for (const FieldMask withheld : withholdings()) {
        if (!complete || (withheld & engine.required_fields) != 0) continue;
        const bool minimal =
            std::none_of(out.remedies.begin(), out.remedies.end(),
                         [withheld](const Remedy& r) { return subset_of(r.withheld, withheld); });
        if (!minimal) continue;
        const RiskScores scores = scores_of(withheld);
        if (threshold_tests(scores, engine).failed() == 0)
            out.remedies.push_back({withheld, scores});
    }
    // By size, then lowest risk, then the fields' order. The risk of a sendable release is
    // never NaN (a NaN fails its test), so the order is total.
    std::sort(out.remedies.begin(), out.remedies.end(), [](const Remedy& a, const Remedy& b) {
        const int na = std::popcount(static_cast<unsigned>(a.withheld));
        const int nb = std::popcount(static_cast<unsigned>(b.withheld));
        if (na != nb) return na < nb;
        const double ra = a.scores.reconstruction_risk_score;
        const double rb = b.scores.reconstruction_risk_score;
        if (ra != rb) return ra < rb;
        return fields_before(a.withheld, b.withheld);
    });
    return out;
}

}  // namespace engine
