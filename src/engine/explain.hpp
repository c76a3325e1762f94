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
#include <span>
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

// The counts of every withheld release of a population, answered for one subject at a time:
// for each of the 64 subsets of the quasi-identifier fields left out, the number of entries
// whose key equals the subject's with those fields left out of both; for each of the 16
// subsets of the grouping fields, the size and attribute entropies of the subject's group.
//
// Nothing is derived for every subset and every key. The index's keys are read back into
// their six parts once (each part a number), with, for each part, the keys that hold it. A
// subset with few possible combinations of the parts it keeps gets a table of all of them,
// made the first time it is asked about and at most kDenseCells cells; any other subset is
// answered by going through the keys that share the subject's rarest kept part. Entries
// whose key is ambiguous are counted from their profiles, in tables of their own. So the
// memory grows with the number of keys, never with the number of subsets times the keys.
//
// Not const once built (the tables are made on demand): one thread at a time.
class WithheldCounts {
public:
    explicit WithheldCounts(const PopulationIndex& index);

    // Entries whose quasi-identifier key, with the fields of `withheld` left out of both,
    // equals the subject's.
    [[nodiscard]] std::uint64_t matches(const TradeView& subject, FieldMask withheld,
                                        std::string& scratch);
    // The subject's group with the grouping fields of `withheld` left out of both.
    [[nodiscard]] GroupEntropies group(const TradeView& subject, FieldMask withheld,
                                       std::string& scratch);
    // The index these counts were derived from.
    [[nodiscard]] const PopulationIndex* source() const noexcept { return index_; }
    // The bytes held now, tables made on demand included.
    [[nodiscard]] std::size_t memory_bytes() const noexcept;

    // The most cells a table of one subset may have.
    static constexpr std::size_t kDenseCells = std::size_t{1} << 16;

private:
    static constexpr std::size_t kParts = kQuasiIdentifierFields.size();
    using Parts = std::array<std::uint32_t, kParts>;
    struct Row {
        Parts parts;            // the key's parts, as numbers in parts_
        std::uint32_t key = 0;  // its number in the index
        std::uint64_t entries = 0;
    };
    // One part number's keys in one position: rows_ numbers, ascending.
    struct Postings {
        std::vector<std::uint32_t> starts;  // by part number, and one past the last
        std::vector<std::uint32_t> rows;
    };
    // A subset's table of every combination of the parts it keeps.
    struct Dense {
        std::vector<std::uint64_t> matches;
    };
    struct DenseGroups {
        std::vector<GroupEntropies> entropies;
        // Each cell's texts and counts, so that a profile's may be added to them.
        std::vector<std::uint32_t> starts;  // by cell, and one past the last
        std::vector<std::pair<std::uint32_t, std::uint64_t>> texts;  // text * 2 + attribute
    };

    // The part numbers of the positions `positions` of a joined key, into `out`; false when
    // no row's key, with the positions of `withheld` (bits over `positions`) empty, is it.
    template <std::size_t N>
    [[nodiscard]] bool subject_parts(std::string_view key,
                                     const std::array<std::size_t, N>& positions, unsigned withheld,
                                     Parts& out) const noexcept;
    // The cells of a table over the positions of `kept`, or 0 if it would be too large.
    [[nodiscard]] std::size_t dense_cells(unsigned kept) const noexcept;
    // The subject's cell; false if no row has its parts.
    [[nodiscard]] bool cell_of(const Parts& parts, unsigned kept, std::size_t& cell) const noexcept;
    // Visits the rows that may share the subject's kept parts: those of its rarest one, or
    // the run of rows that share the leading parts of the rows' order it keeps.
    template <class Visit>
    void for_candidates(const Parts& parts, unsigned kept, Visit&& visit) const;
    [[nodiscard]] static bool same_parts(const Parts& a, const Parts& b, unsigned kept) noexcept;
    // Adds the attribute texts of the rows that share the subject's kept grouping parts to
    // the histograms, and gives their entries.
    std::uint64_t add_group_rows(const Parts& parts, unsigned kept);
    [[nodiscard]] GroupEntropies entropies_of(std::uint64_t size);
    const Dense& dense(unsigned kept);
    const DenseGroups& dense_groups(unsigned kept, std::size_t subset);

    const PopulationIndex* index_;
    KeyTable<NoValue> parts_;  // the distinct texts of key parts
    std::vector<Row> rows_;    // every key whose parts can be read back, in order_
    // The positions by which rows_ is sorted: those with the most distinct parts first.
    std::array<std::size_t, kParts> order_{};
    std::array<Postings, kParts> postings_;
    // By position: each part number's place among the parts that occur there, or kNoPlace.
    std::array<std::vector<std::uint32_t>, kParts> places_;
    std::array<std::uint32_t, kParts> distinct_{};
    std::uint64_t row_entries_ = 0;
    std::array<std::unique_ptr<Dense>, kQuasiIdentifierSubsets> dense_;
    std::array<std::unique_ptr<DenseGroups>, kGroupingSubsets> dense_groups_;
    // The profiles of ambiguous keys, counted under every withheld release.
    std::array<KeyTable<std::uint64_t>, kQuasiIdentifierSubsets> profile_matches_;
    std::array<KeyTable<GroupCounts<NumberHistogram>>, kGroupingSubsets> profile_groups_;
    // For summing a group's texts.
    std::array<DenseHistogram, kAttributeCount> histograms_;
    std::vector<std::uint64_t> counts_scratch_;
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

// Whether a threshold can be met at all: the highest score any release reaches, beside the
// threshold it is tested against.
struct Reach {
    double highest = 0.0;
    double threshold = 0.0;
    bool reachable = true;
};
struct Reachability {
    Reach k;
    Reach l;
};

// The reachability of the thresholds for any trade screened against `index`: the highest k is
// that of a release with every quasi-identifier field withheld (all entries share its key);
// no group's l exceeds the mean of the logarithms of the numbers of distinct client profile
// and jurisdiction texts in the population, and a trade outside every group scores 1.
[[nodiscard]] Reachability population_reachability(const PopulationIndex& index,
                                                   const RiskEngine& engine);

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
    // Present only with a population: the highest k and l of any of the trade's releases.
    std::optional<Reachability> reachability;
    // Every minimal withheld set whose release may be sent: smallest first, then by lowest
    // reconstruction risk, then by the fields' order.
    std::vector<Remedy> remedies;
};

// The explanation of a trade's verdict, counted in `population` or estimated without one.
[[nodiscard]] Explanation explain(const TradeView& subject, WithheldCounts* population,
                                  const RiskEngine& engine);

}  // namespace engine
