// Risk scoring: k-anonymity, l-diversity, t-closeness, rarity, uniqueness, reconstruction risk.
#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "engine/bytes.hpp"
#include "engine/engine.hpp"

namespace engine {

namespace {

struct TextWeight {
    std::string_view text;
    double weight;
};

struct IntWeight {
    std::int32_t value;
    double weight;
};

inline constexpr double kDefaultWeight = 0.3;

inline constexpr std::array<TextWeight, 7> kAssetClassWeights{{
    {"equity", 0.1},
    {"microcap_equity", 0.7},
    {"fixed_income", 0.2},
    {"commodity", 0.4},
    {"derivative", 0.5},
    {"structured_product", 0.6},
    {"alternative", 0.8},
}};

inline constexpr std::array<IntWeight, 4> kTradeSizeWeights{{
    {1, 0.1},
    {2, 0.2},
    {3, 0.5},
    {4, 0.8},
}};
inline constexpr std::int32_t kAbsentTradeSizeBucket = 2;

inline constexpr std::array<TextWeight, 5> kSectorWeights{{
    {"extractive", 0.6},
    {"resource", 0.4},
    {"financial", 0.1},
    {"technology", 0.2},
    {"healthcare", 0.3},
}};

inline constexpr std::array<TextWeight, 5> kRegionWeights{{
    {"oecd_resource_jurisdiction", 0.5},
    {"offshore_jurisdiction", 0.7},
    {"emerging_market", 0.4},
    {"developed_market", 0.1},
    {"eu_regulated", 0.2},
}};

// Whether `text` is the table's text `expected`: its length is a constant where the table is
// known, so that the comparison is a few word loads and no call; texts arrive in any order, so
// each is compared in the same few steps whatever it holds.
[[gnu::always_inline]] inline bool is_text(std::string_view text,
                                           std::string_view expected) noexcept {
    if (text.size() != expected.size()) return false;
    // Both views are as long as `expected`.
    // NOLINTBEGIN(bugprone-suspicious-stringview-data-usage)
    return same_bytes(text.data(), expected.data(), expected.size());
    // NOLINTEND(bugprone-suspicious-stringview-data-usage)
}

// The weight of the one row whose text is `text` (a table's texts are distinct), unrolled.
template <const auto& kTable, std::size_t... I>
[[gnu::always_inline]] inline double weight_of(std::string_view text,
                                               std::index_sequence<I...>) noexcept {
    double weight = kDefaultWeight;
    ((weight = is_text(text, kTable[I].text) ? kTable[I].weight : weight), ...);
    return weight;
}

template <const auto& kTable>
double text_weight(const std::optional<std::string_view>& text) noexcept {
    if (!text) return kDefaultWeight;
    return weight_of<kTable>(*text, std::make_index_sequence<kTable.size()>{});
}

double trade_size_weight(const std::optional<std::int32_t>& bucket) noexcept {
    const std::int32_t value = bucket.value_or(kAbsentTradeSizeBucket);
    for (const IntWeight& row : kTradeSizeWeights) {
        if (row.value == value) return row.weight;
    }
    return kDefaultWeight;
}

[[gnu::always_inline]] inline bool equals(const std::optional<std::string_view>& text,
                                          std::string_view expected) noexcept {
    return text && is_text(*text, expected);
}

bool at_least(const std::optional<std::int32_t>& value, std::int32_t bound) noexcept {
    return value && *value >= bound;
}

// Estimate-mode rules.
inline constexpr std::int32_t kBaseK = 100;
inline constexpr std::int32_t kMicrocapBaseK = 20;
inline constexpr std::int32_t kSpecificTier = 4;  // tiers and buckets from here on are specific
inline constexpr double kBaseL = 3.0;
inline constexpr double kOffshoreL = 2.5;
inline constexpr double kCorporateClientPenalty = 0.3;
inline constexpr double kMinimumEstimatedL = 1.0;
inline constexpr double kTClosenessScore = 0.3;
inline constexpr double kAbsentLiquidityComponent = 0.5;
inline constexpr double kLiquidityStep = 0.25;
inline constexpr double kRarityComponents = 5.0;
inline constexpr double kSpecificityMarkers = 6.0;

// Reconstruction risk weights.
inline constexpr double kKWeight = 0.3;
inline constexpr double kLWeight = 0.2;
inline constexpr double kRarityWeight = 0.25;
inline constexpr double kUniquenessWeight = 0.25;

}  // namespace

std::int32_t estimate_k_anonymity(const TradeView& subject) noexcept {
    std::int32_t k = equals(subject.asset_class, "microcap_equity") ? kMicrocapBaseK : kBaseK;
    if (at_least(subject.liquidity_tier, kSpecificTier)) k /= 3;
    if (equals(subject.sector, "extractive")) k /= 2;
    if (equals(subject.region, "oecd_resource_jurisdiction")) k /= 2;
    if (at_least(subject.trade_size_bucket, kSpecificTier)) k /= 4;
    return k == 0 ? 1 : k;
}

double estimate_l_diversity(const TradeView& subject) noexcept {
    double l = kBaseL;
    if (equals(subject.jurisdiction_class, "offshore") ||
        equals(subject.jurisdiction_class, "sanctioned_adjacent")) {
        l = kOffshoreL;
    }
    const auto& client = subject.client_profile_class;
    if (client && !client->empty() && client->front() == 'C') l -= kCorporateClientPenalty;
    return std::max(l, kMinimumEstimatedL);
}

RarityComponents rarity_components(const TradeView& subject) noexcept {
    // The liquidity component is computed in 64 bits so that the lowest tier cannot overflow.
    return {
        text_weight<kAssetClassWeights>(subject.asset_class),
        subject.liquidity_tier
            ? static_cast<double>(static_cast<std::int64_t>(*subject.liquidity_tier) - 1) *
                  kLiquidityStep
            : kAbsentLiquidityComponent,
        trade_size_weight(subject.trade_size_bucket),
        text_weight<kSectorWeights>(subject.sector),
        text_weight<kRegionWeights>(subject.region),
    };
}

double rarity_index(const TradeView& subject) noexcept {
    const RarityComponents c = rarity_components(subject);
    return ((((c[0] + c[1]) + c[2]) + c[3]) + c[4]) / kRarityComponents;
}

namespace {

// Inlined into uniqueness_score, which adds the markers where they are computed: read back
// from memory, a marker stored a moment before waits for its store.
[[gnu::always_inline]] inline UniquenessMarkers markers_of(const TradeView& subject) noexcept {
    const auto& jurisdiction = subject.jurisdiction_class;
    const auto& settlement = subject.settlement_category;
    return {
        equals(subject.asset_class, "microcap_equity"),
        at_least(subject.liquidity_tier, kSpecificTier),
        at_least(subject.volatility_tier, kSpecificTier),
        at_least(subject.trade_size_bucket, kSpecificTier),
        equals(jurisdiction, "offshore") || equals(jurisdiction, "sanctioned_adjacent") ||
            equals(jurisdiction, "multi_jurisdiction"),
        equals(settlement, "delayed") || equals(settlement, "non_standard"),
    };
}

// Each count of markers held, as a score: the same quotients, computed once.
inline constexpr auto kUniquenessScores = [] {
    std::array<double, std::tuple_size_v<UniquenessMarkers> + 1> scores{};
    for (std::size_t held = 0; held < scores.size(); ++held) {
        scores[held] = static_cast<double>(held) / kSpecificityMarkers;
    }
    return scores;
}();

}  // namespace

UniquenessMarkers uniqueness_markers(const TradeView& subject) noexcept {
    return markers_of(subject);
}

double uniqueness_score(const TradeView& subject) noexcept {
    const UniquenessMarkers markers = markers_of(subject);
    std::size_t held = 0;
    for (const bool marker : markers) held += marker ? 1 : 0;
    return kUniquenessScores[held];
}

namespace {

double k_term_of(std::int32_t k) noexcept {
    const double k_plus_one = static_cast<double>(static_cast<std::int64_t>(k) + 1);
    return (1.0 / (std::log(k_plus_one) + 1.0)) * kKWeight;
}

// The k term of the small k that most subjects have, computed once by the same expression:
// a logarithm per subject costs as much as the rest of its scores.
inline constexpr std::int32_t kTabledK = 256;

double k_term(std::int32_t k) noexcept {
    static const auto kTerms = [] {
        std::array<double, kTabledK> terms{};
        for (std::int32_t i = 0; i < kTabledK; ++i)
            terms[static_cast<std::size_t>(i)] = k_term_of(i);
        return terms;
    }();
    if (k >= 0 && k < kTabledK) return kTerms[static_cast<std::size_t>(k)];
    return k_term_of(k);
}

}  // namespace

RiskTerms risk_terms(std::int32_t k, double l, double rarity, double uniqueness) noexcept {
    RiskTerms terms;
    terms.k = k_term(k);
    terms.l = (1.0 / (l + 1.0)) * kLWeight;
    terms.rarity = rarity * kRarityWeight;
    terms.uniqueness = uniqueness * kUniquenessWeight;
    terms.total = ((terms.l + terms.k) + terms.rarity) + terms.uniqueness;
    return terms;
}

double reconstruction_risk(std::int32_t k, double l, double rarity, double uniqueness) noexcept {
    const double r = risk_terms(k, l, rarity, uniqueness).total;
    return std::min(1.0, std::max(0.0, r));
}

RiskScores compute_risk_scores(const TradeView& subject,
                               const std::optional<PopulationCounts>& population) {
    RiskScores scores;
    if (population) {
        scores.k_anonymity_score = population->k_anonymity_score;
        scores.l_diversity_score = population->l_diversity_score;
    } else {
        scores.k_anonymity_score = estimate_k_anonymity(subject);
        scores.l_diversity_score = estimate_l_diversity(subject);
    }
    scores.t_closeness_score = kTClosenessScore;
    scores.rarity_index = rarity_index(subject);
    scores.uniqueness_score = uniqueness_score(subject);
    scores.reconstruction_risk_score =
        reconstruction_risk(scores.k_anonymity_score, scores.l_diversity_score, scores.rarity_index,
                            scores.uniqueness_score);
    return scores;
}

}  // namespace engine
