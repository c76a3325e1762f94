// Shared engine types: the engine value, the trade record, scores, verdicts and errors.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/bytes.hpp"

namespace engine {

// ---------------------------------------------------------------------------------------------
// Errors

// What an engine error means to the caller; the module boundary maps each code to an
// exception type.
enum class ErrorCode : std::uint8_t {
    kInternal,  // a broken invariant or an environment the engine cannot work in
    kOverflow,  // counts whose sum does not fit in their type
};

struct Error {
    ErrorCode code;
    std::string message;
};

// ---------------------------------------------------------------------------------------------
// Short texts

// A text of bounded length held in place, so that the short texts of a call (messages,
// timestamps, recommendations) need no heap allocation.
template <std::size_t Capacity>
class FixedText {
public:
    static constexpr std::size_t kCapacity = Capacity;

    // Appends a text that fits by construction: each capacity is chosen above the longest
    // text its use can produce, so one that does not fit is a capacity mistake. Debug builds
    // stop on it; release builds keep what fits rather than overrun.
    FixedText& operator+=(std::string_view text) noexcept {
        assert(text.size() <= Capacity - len_ && "a FixedText's capacity is too small");
        append_prefix(text);
        return *this;
    }
    // Appends as much of `text` as fits, for the uses where a cut text is still meaningful.
    // Returns false when the text was cut.
    bool append_prefix(std::string_view text) noexcept {
        const std::string_view kept = text.substr(0, Capacity - len_);
        copy_bytes(buf_.data() + len_, kept.data(), kept.size());
        len_ += kept.size();
        return kept.size() == text.size();
    }
    [[nodiscard]] std::string_view view() const noexcept { return {buf_.data(), len_}; }

private:
    std::array<char, Capacity> buf_;  // only the first len_ bytes are ever read
    std::size_t len_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Engine configuration

inline constexpr std::int32_t kDefaultKThreshold = 5;
inline constexpr double kDefaultLThreshold = 3.0;
inline constexpr double kDefaultReconstructionThreshold = 0.15;
inline constexpr std::string_view kAssessmentVersion = "1.0";

// One engine's configuration; fixed at construction and only read afterwards.
struct RiskEngine {
    std::int32_t k_threshold = kDefaultKThreshold;
    double l_threshold = kDefaultLThreshold;
    double reconstruction_threshold = kDefaultReconstructionThreshold;
    // The fields a trade must give (bit f for Field f): one the reading leaves absent blocks
    // it. None for RiskEngineCore; a screener's option.
    std::uint16_t required_fields = 0;
    // Whether a trade with an input problem (an unreadable field, a near-miss key) is
    // blocked (engine/input_problems.hpp). Never for RiskEngineCore; a screener's option.
    bool strict = false;
    std::string assessment_version;
    // The thresholds as blocking messages write them, rendered once since they never change.
    std::string k_threshold_text;
    std::string l_threshold_text;
    std::string reconstruction_threshold_text;
};

[[nodiscard]] RiskEngine make_risk_engine(std::int32_t k_threshold, double l_threshold,
                                          double reconstruction_threshold);

// ---------------------------------------------------------------------------------------------
// Abstracted trade record

// The nine quasi-identifier fields, in reading and rendering order.
enum class Field : std::uint8_t {
    kAssetClass,
    kSector,
    kRegion,
    kLiquidityTier,
    kVolatilityTier,
    kTradeSizeBucket,
    kClientProfileClass,
    kJurisdictionClass,
    kSettlementCategory,
};

enum class FieldKind : std::uint8_t { kText, kInteger };

struct FieldInfo {
    Field field;
    std::string_view name;
    FieldKind kind;
};

inline constexpr std::size_t kFieldCount = 9;

inline constexpr std::array<FieldInfo, kFieldCount> kFields{{
    {Field::kAssetClass, "asset_class", FieldKind::kText},
    {Field::kSector, "sector", FieldKind::kText},
    {Field::kRegion, "region", FieldKind::kText},
    {Field::kLiquidityTier, "liquidity_tier", FieldKind::kInteger},
    {Field::kVolatilityTier, "volatility_tier", FieldKind::kInteger},
    {Field::kTradeSizeBucket, "trade_size_bucket", FieldKind::kInteger},
    {Field::kClientProfileClass, "client_profile_class", FieldKind::kText},
    {Field::kJurisdictionClass, "jurisdiction_class", FieldKind::kText},
    {Field::kSettlementCategory, "settlement_category", FieldKind::kText},
}};

constexpr bool fields_in_enum_order() {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (static_cast<std::size_t>(kFields[i].field) != i) return false;
    }
    return true;
}
static_assert(fields_in_enum_order(), "kFields must list every Field in enum order");

inline constexpr std::size_t kTextFieldCount = static_cast<std::size_t>(
    std::count_if(kFields.begin(), kFields.end(),
                  [](const FieldInfo& info) { return info.kind == FieldKind::kText; }));

// The engine's record of one abstracted trade: every field optional, an empty text present
// and distinct from absent. Texts are views into bytes that the reader keeps alive for as long
// as the record is used (the str values of the trade dictionary, for one call).
struct TradeView {
    std::optional<std::string_view> asset_class;
    std::optional<std::string_view> sector;
    std::optional<std::string_view> region;
    std::optional<std::int32_t> liquidity_tier;
    std::optional<std::int32_t> volatility_tier;
    std::optional<std::int32_t> trade_size_bucket;
    std::optional<std::string_view> client_profile_class;
    std::optional<std::string_view> jurisdiction_class;
    std::optional<std::string_view> settlement_category;

    using TextMember = std::optional<std::string_view> TradeView::*;
    using IntMember = std::optional<std::int32_t> TradeView::*;

    // The member holding a text field; null for an integer field.
    [[nodiscard]] static constexpr TextMember text_member(Field f) noexcept {
        switch (f) {
            case Field::kAssetClass: return &TradeView::asset_class;
            case Field::kSector: return &TradeView::sector;
            case Field::kRegion: return &TradeView::region;
            case Field::kClientProfileClass: return &TradeView::client_profile_class;
            case Field::kJurisdictionClass: return &TradeView::jurisdiction_class;
            case Field::kSettlementCategory: return &TradeView::settlement_category;
            default: return nullptr;
        }
    }
    // The member holding an integer field; null for a text field.
    [[nodiscard]] static constexpr IntMember int_member(Field f) noexcept {
        switch (f) {
            case Field::kLiquidityTier: return &TradeView::liquidity_tier;
            case Field::kVolatilityTier: return &TradeView::volatility_tier;
            case Field::kTradeSizeBucket: return &TradeView::trade_size_bucket;
            default: return nullptr;
        }
    }

    // The text slot of a text field; null for an integer field.
    [[nodiscard]] std::optional<std::string_view>* text_slot(Field f) noexcept {
        const TextMember m = text_member(f);
        return m != nullptr ? &(this->*m) : nullptr;
    }
    [[nodiscard]] const std::optional<std::string_view>* text_slot(Field f) const noexcept {
        return const_cast<TradeView*>(this)->text_slot(f);
    }
    // The integer slot of an integer field; null for a text field.
    [[nodiscard]] std::optional<std::int32_t>* int_slot(Field f) noexcept {
        const IntMember m = int_member(f);
        return m != nullptr ? &(this->*m) : nullptr;
    }
    [[nodiscard]] const std::optional<std::int32_t>* int_slot(Field f) const noexcept {
        return const_cast<TradeView*>(this)->int_slot(f);
    }
};

// ---------------------------------------------------------------------------------------------
// Scores and verdict

struct RiskScores {
    std::int32_t k_anonymity_score = 1;
    double l_diversity_score = 0.0;
    double t_closeness_score = 0.0;
    double rarity_index = 0.0;
    double uniqueness_score = 0.0;
    double reconstruction_risk_score = 0.0;
};

// The two population-derived scores; absent in estimate mode.
struct PopulationCounts {
    std::int32_t k_anonymity_score = 1;
    double l_diversity_score = 1.0;
};

// A lookup of a subject's population counts under way: the sizes of its two keys, one after
// the other at the start of the caller's buffer, and their hashes.
struct CountsQuery {
    std::size_t key_size = 0;
    std::size_t grouping_size = 0;
    std::uint64_t key_hash = 0;
    std::uint64_t grouping_hash = 0;
};

enum class RiskLevel : std::uint8_t { kLow, kMedium, kHigh, kCritical };

struct RiskLevelInfo {
    RiskLevel level;
    std::string_view name;
};

// Indexed by the number of failed threshold tests.
inline constexpr std::array<RiskLevelInfo, 4> kRiskLevels{{
    {RiskLevel::kLow, "low"},
    {RiskLevel::kMedium, "medium"},
    {RiskLevel::kHigh, "high"},
    {RiskLevel::kCritical, "critical"},
}};

constexpr bool levels_in_enum_order() {
    for (std::size_t i = 0; i < kRiskLevels.size(); ++i) {
        if (static_cast<std::size_t>(kRiskLevels[i].level) != i) return false;
    }
    return true;
}
static_assert(levels_in_enum_order(), "kRiskLevels must list every RiskLevel in enum order");

[[nodiscard]] constexpr std::string_view risk_level_name(RiskLevel level) noexcept {
    return kRiskLevels[static_cast<std::size_t>(level)].name;
}

// Any number in a message: a double in fixed notation takes at most 309 integer digits, or
// "0." and 323 zeros before the last digit of the smallest subnormal in shortest form.
inline constexpr std::size_t kNumberCapacity = 400;
using NumberText = FixedText<kNumberCapacity>;

// The longest message holds two numbers and under 64 bytes of text, or every field name.
using BlockingReason = FixedText<2 * kNumberCapacity + 64>;
// Up to three failed thresholds, high rarity and absent required fields.
inline constexpr std::size_t kMaxBlockingReasons = 5;

struct RiskVerdict {
    RiskLevel level = RiskLevel::kLow;
    bool can_send = true;
    std::array<BlockingReason, kMaxBlockingReasons> reasons;
    std::size_t reason_count = 0;

    // The reasons in order; empty whenever the trade may be sent.
    [[nodiscard]] std::span<const BlockingReason> blocking_reasons() const noexcept {
        return {reasons.data(), reason_count};
    }
    BlockingReason& add_reason() noexcept { return reasons[reason_count++]; }
};

}  // namespace engine
