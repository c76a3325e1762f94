// Explaining a verdict from the counts of every withheld release.
#include "engine/explain.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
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

// The values a joined quasi-identifier key holds, when it has no "|" beyond its five
// separators: the three texts (an empty part reads as an empty text, which keys exactly as an
// absent one) and the three integers. Absent for an ambiguous key.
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

}  // namespace

WithheldCounts::WithheldCounts(const PopulationIndex& index) {
    std::string key;
    std::array<KeyTable<GroupCounts<NumberHistogram>>, kGroupingSubsets> groups;
    // Counts `entries` entries with these quasi-identifier values in every withheld release;
    // `texts` hands each of their attribute texts, by number, with its count.
    const auto count = [&](const TradeView& values, std::uint64_t entries, auto&& texts) {
        for (std::size_t withheld = 0; withheld < kQuasiIdentifierSubsets; ++withheld) {
            key.clear();
            append_combination_key(key, values, kQuasiIdentifierFields,
                                   static_cast<FieldMask>(withheld));
            auto& table = matches_[withheld];
            table.value(table.add(key).first) += entries;
        }
        for (std::size_t subset = 0; subset < kGroupingSubsets; ++subset) {
            key.clear();
            append_combination_key(key, values, kGroupingFields, grouping_mask_of(subset));
            auto& table = groups[subset];
            auto& group = table.value(table.add(key).first);
            group.add_entries(entries);
            texts([&](Attribute a, std::uint32_t text, std::uint64_t n) {
                group.histogram(a).add(text, n);
            });
        }
    };
    for (std::uint32_t k = 0; k < index.keys_.size(); ++k) {
        const auto values = quasi_identifier_values(index.keys_.key(k));
        if (!values) continue;  // an ambiguous key: its entries are counted from their profiles
        const auto& counts = index.keys_.value(k).counts;
        count(*values, counts.size(), [&](auto&& put) {
            for (const Attribute a : kAttributes) {
                counts.histogram(a).for_each(
                    [&](std::uint32_t text, std::uint64_t n) { put(a, text, n); });
            }
        });
    }
    const auto number = [&](std::string_view text) {
        const auto found = index.texts_.find(text);
        if (!found) throw Error{ErrorCode::kInternal, "a profile's text is not in its index"};
        return *found;
    };
    index.profiles_.for_each([&](const TradeView& profile, std::uint64_t entries) {
        count(profile, entries, [&](auto&& put) {
            if (profile.client_profile_class) {
                put(Attribute::kClientProfile, number(*profile.client_profile_class), entries);
            }
            if (profile.jurisdiction_class) {
                put(Attribute::kJurisdiction, number(*profile.jurisdiction_class), entries);
            }
        });
    });
    for (std::size_t subset = 0; subset < kGroupingSubsets; ++subset) {
        const auto& counted = groups[subset];
        auto& table = groups_[subset];
        table.reserve(counted.size());
        for (std::uint32_t g = 0; g < counted.size(); ++g) {
            const auto& counts = counted.value(g);
            table.value(table.add(counted.key(g)).first) =
                GroupEntropies{counts.size(), counts.entropy(Attribute::kClientProfile),
                               counts.entropy(Attribute::kJurisdiction)};
        }
    }
}

bool ProfileCounts::ambiguous(const TradeView& entry) noexcept {
    const auto bar = [](const std::optional<std::string_view>& text) {
        return text && text->find('|') != std::string_view::npos;
    };
    return bar(entry.asset_class) || bar(entry.sector) || bar(entry.region);
}

std::uint64_t WithheldCounts::matches(const TradeView& subject, FieldMask withheld,
                                      std::string& scratch) const {
    const FieldMask quasi = withheld & kQuasiIdentifierMask;
    scratch.clear();
    append_combination_key(scratch, subject, kQuasiIdentifierFields, quasi);
    const auto& table = matches_[quasi];
    const auto found = table.find(scratch);
    return found ? table.value(*found) : 0;
}

GroupEntropies WithheldCounts::group(const TradeView& subject, FieldMask withheld,
                                     std::string& scratch) const {
    const std::size_t subset = grouping_subset(withheld);
    scratch.clear();
    append_combination_key(scratch, subject, kGroupingFields, grouping_mask_of(subset));
    const auto& table = groups_[subset];
    const auto found = table.find(scratch);
    return found ? table.value(*found) : GroupEntropies{};
}

std::size_t WithheldCounts::key_count() const noexcept {
    std::size_t count = 0;
    for (const auto& table : matches_) count += table.size();
    for (const auto& table : groups_) count += table.size();
    return count;
}

// ---------------------------------------------------------------------------------------------
// The explanation

Explanation explain(const TradeView& subject, const WithheldCounts* population,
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
