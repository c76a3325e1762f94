// Explaining a verdict: every withheld release of a trade, the fields that single it out, and
// the smallest sets of fields whose withholding lets it be sent.
//
// Withholding a set W of fields is the release in which they are absent from the trade and
// from every population entry. Its k and l are therefore counted on keys in which the withheld
// fields are empty, and every other score is read from the trade without them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "engine/engine.hpp"
#include "engine/population.hpp"

namespace engine {

inline constexpr FieldMask kAllFields = static_cast<FieldMask>((1U << kFieldCount) - 1);
inline constexpr std::size_t kWithholdings = std::size_t{1} << kFieldCount;
// The quasi-identifier fields are the first six of the record.
inline constexpr FieldMask kQuasiIdentifierMask = 0x3F;
inline constexpr std::size_t kQuasiIdentifierSubsets = std::size_t{1}
                                                       << kQuasiIdentifierFields.size();
inline constexpr std::size_t kGroupingSubsets = std::size_t{1} << kGroupingFields.size();

constexpr bool quasi_identifiers_lead() {
    for (std::size_t i = 0; i < kQuasiIdentifierFields.size(); ++i) {
        if (static_cast<std::size_t>(kQuasiIdentifierFields[i]) != i) return false;
    }
    return true;
}
static_assert(quasi_identifiers_lead(), "the quasi-identifier fields must be the record's first");

// The record with the fields of `withheld` absent.
[[nodiscard]] TradeView withhold(const TradeView& trade, FieldMask withheld) noexcept;

// The number of the grouping-field subset (0 to 15) that `withheld` leaves out.
[[nodiscard]] std::size_t grouping_subset(FieldMask withheld) noexcept;

// A group's size and the entropy in bits of each sensitive attribute over it.
struct GroupEntropies {
    std::uint64_t size = 0;
    double client_profile = 0.0;
    double jurisdiction = 0.0;
};

// The counts of every withheld release of a population: for each of the 64 subsets of the
// quasi-identifier fields left out, the number of entries per key; for each of the 16
// subsets of the grouping fields, each group's size and attribute entropies. Derived from an
// index's keys, read back into their values, and from its profiles where a key is ambiguous.
// Const once built: safe to read from many threads.
class WithheldCounts {
public:
    explicit WithheldCounts(const PopulationIndex& index);

    // Entries whose quasi-identifier key, with the fields of `withheld` left out of both,
    // equals the subject's.
    [[nodiscard]] std::uint64_t matches(const TradeView& subject, FieldMask withheld,
                                        std::string& scratch) const;
    // The subject's group with the grouping fields of `withheld` left out of both.
    [[nodiscard]] GroupEntropies group(const TradeView& subject, FieldMask withheld,
                                       std::string& scratch) const;
    [[nodiscard]] std::size_t key_count() const noexcept;

private:
    std::array<KeyTable<std::uint64_t>, kQuasiIdentifierSubsets> matches_;
    std::array<KeyTable<GroupEntropies>, kGroupingSubsets> groups_;
};

// Which field each rarity component weighs, in the order the components are added.
inline constexpr std::array<Field, std::tuple_size_v<RarityComponents>> kRarityComponentFields{
    Field::kAssetClass, Field::kLiquidityTier, Field::kTradeSizeBucket,
    Field::kSector,     Field::kRegion,
};

// Each specificity marker: the field it reads and, for a reader, when it holds.
struct MarkerInfo {
    Field field;
    std::string_view condition;
};
inline constexpr std::array<MarkerInfo, std::tuple_size_v<UniquenessMarkers>> kUniquenessMarkers{{
    {Field::kAssetClass, "is microcap_equity"},
    {Field::kLiquidityTier, "is 4 or more"},
    {Field::kVolatilityTier, "is 4 or more"},
    {Field::kTradeSizeBucket, "is 4 or more"},
    {Field::kJurisdictionClass, "is offshore, sanctioned_adjacent or multi_jurisdiction"},
    {Field::kSettlementCategory, "is delayed or non_standard"},
}};

// The names of the four risk terms, in RiskTerms order, and the largest of them (the first
// on a tie).
inline constexpr std::array<std::string_view, 4> kRiskTermNames{"k", "l", "rarity", "uniqueness"};
[[nodiscard]] std::string_view dominant_term(const RiskTerms& terms) noexcept;

// One threshold test: the score, the threshold, whether it fails and by how much (zero when
// it passes; for k and l the threshold less the score, for the reconstruction risk the score
// less the threshold).
struct TestOutcome {
    double value = 0.0;
    double threshold = 0.0;
    bool fails = false;
    double by = 0.0;
};

struct IdentifyingSet {
    FieldMask fields = 0;
    std::uint64_t count = 0;
};

struct Remedy {
    FieldMask withheld = 0;
    RiskScores scores;
};

struct Explanation {
    RiskScores scores;
    TestOutcome k_test;
    TestOutcome l_test;
    TestOutcome reconstruction_test;
    RiskTerms terms;
    RarityComponents rarity{};
    UniquenessMarkers markers{};
    // Present only with a population: every minimal set of quasi-identifier fields on which
    // fewer than k_threshold entries share the trade's values, smallest first, then by count.
    std::optional<std::vector<IdentifyingSet>> identifying_sets;
    // Every minimal withheld set whose release may be sent: smallest first, then by lowest
    // reconstruction risk, then by the fields' order.
    std::vector<Remedy> remedies;
};

// The explanation of a trade's verdict, counted in `population` or estimated without one.
[[nodiscard]] Explanation explain(const TradeView& subject, const WithheldCounts* population,
                                  const RiskEngine& engine);

}  // namespace engine
