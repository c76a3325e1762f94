// The engine's operations: trade record forms, scoring, verdict, enrichment, prompt, time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/types.hpp"

namespace engine {

// Lower-case hexadecimal digits, for JSON escapes and the fingerprint.
inline constexpr std::string_view kHexDigits = "0123456789abcdef";

// ---------------------------------------------------------------------------------------------
// Trade record forms

// The decimal text of an integer field, held in place so that no allocation is needed.
class IntText {
public:
    explicit IntText(std::int64_t value) noexcept;
    [[nodiscard]] std::string_view view() const noexcept { return {buf_.data(), len_}; }

private:
    std::array<char, 24> buf_{};
    std::size_t len_ = 0;
};

// The text of one field looked up by its exact name; absent for an unknown name or an absent
// field. Integers render in plain decimal.
[[nodiscard]] std::optional<std::string> field_text(const TradeView& trade, std::string_view name);

inline constexpr std::array<Field, 6> kQuasiIdentifierFields{
    Field::kAssetClass,    Field::kSector,         Field::kRegion,
    Field::kLiquidityTier, Field::kVolatilityTier, Field::kTradeSizeBucket,
};
inline constexpr std::array<Field, 4> kGroupingFields{
    Field::kAssetClass,
    Field::kSector,
    Field::kRegion,
    Field::kTradeSizeBucket,
};

// A set of fields, one bit per Field in enum order.
using FieldMask = std::uint16_t;
[[nodiscard]] constexpr FieldMask field_bit(Field field) noexcept {
    return static_cast<FieldMask>(1U << static_cast<unsigned>(field));
}

// The listed fields' texts joined by "|", absent fields as empty text, nothing escaped.
[[nodiscard]] std::string combination_key(const TradeView& trade, std::span<const Field> fields);
// Appends the same key to `out`, with the fields in `withheld` written as absent: the key the
// record would have if those fields were left out of it.
void append_combination_key(std::string& out, const TradeView& trade, std::span<const Field> fields,
                            FieldMask withheld = 0);
[[nodiscard]] std::string quasi_identifier_key(const TradeView& trade);
[[nodiscard]] std::string grouping_key(const TradeView& trade);

// Whether combination_key(trade, fields) == key, decided without building the joined text.
[[nodiscard]] bool combination_key_equals(std::string_view key, const TradeView& trade,
                                          std::span<const Field> fields) noexcept;

// Receives a text piece by piece, in order; each piece is valid only during the call.
class TextSink {
public:
    virtual void write(std::string_view piece) = 0;

protected:
    TextSink() = default;
    TextSink(const TextSink&) = default;
    TextSink& operator=(const TextSink&) = default;
    ~TextSink() = default;
};

// JSON renderings of all nine fields in field order, absent fields as null.
// The compact form fed to `out` through a small fixed buffer: short pieces are gathered, long
// runs of text are passed on in place, so rendering needs no memory that grows with the trade.
void stream_compact_json(const TradeView& trade, TextSink& out);
[[nodiscard]] std::string compact_json(const TradeView& trade);
// The same form written at `out`, which has room for compact_json_bound(trade) bytes (a bound
// that grows with the trade's texts); returns where it ends.
[[nodiscard]] std::size_t compact_json_bound(const TradeView& trade) noexcept;
char* write_compact_json(char* out, const TradeView& trade) noexcept;
[[nodiscard]] std::string pretty_json(const TradeView& trade);
void append_pretty_json(std::string& out, const TradeView& trade);
[[nodiscard]] std::size_t pretty_json_size(const TradeView& trade) noexcept;

// ---------------------------------------------------------------------------------------------
// Risk scoring

[[nodiscard]] std::int32_t estimate_k_anonymity(const TradeView& subject) noexcept;
[[nodiscard]] double estimate_l_diversity(const TradeView& subject) noexcept;
// The five rarity weights, in the order they are added: asset class, liquidity tier, trade
// size bucket, sector, region.
using RarityComponents = std::array<double, 5>;
[[nodiscard]] RarityComponents rarity_components(const TradeView& subject) noexcept;
[[nodiscard]] double rarity_index(const TradeView& subject) noexcept;
// The six specificity markers: microcap asset class, liquidity, volatility and trade size from
// the specific tier on, an offshore-like jurisdiction, a non-standard settlement.
using UniquenessMarkers = std::array<bool, 6>;
[[nodiscard]] UniquenessMarkers uniqueness_markers(const TradeView& subject) noexcept;
[[nodiscard]] double uniqueness_score(const TradeView& subject) noexcept;
// The four weighted terms of the reconstruction risk and their sum before clamping.
struct RiskTerms {
    double k = 0.0;
    double l = 0.0;
    double rarity = 0.0;
    double uniqueness = 0.0;
    double total = 0.0;
};
[[nodiscard]] RiskTerms risk_terms(std::int32_t k, double l, double rarity,
                                   double uniqueness) noexcept;
[[nodiscard]] double reconstruction_risk(std::int32_t k, double l, double rarity,
                                         double uniqueness) noexcept;

// Scores in estimate mode (no population) or with the counts of a population.
[[nodiscard]] RiskScores compute_risk_scores(const TradeView& subject,
                                             const std::optional<PopulationCounts>& population);

// ---------------------------------------------------------------------------------------------
// Verdict and report

// Which of the three threshold tests fail; a NaN score or threshold fails its test.
struct ThresholdTests {
    bool k_fails = false;
    bool l_fails = false;
    bool reconstruction_fails = false;
    [[nodiscard]] int failed() const noexcept {
        return int{k_fails} + int{l_fails} + int{reconstruction_fails};
    }
};
[[nodiscard]] ThresholdTests threshold_tests(const RiskScores& scores,
                                             const RiskEngine& engine) noexcept;
[[nodiscard]] RiskVerdict decide_verdict(const RiskScores& scores, const RiskEngine& engine);
// The required fields (engine.required_fields) that the subject leaves absent.
[[nodiscard]] FieldMask absent_required(const TradeView& subject,
                                        const RiskEngine& engine) noexcept;
// Blocks the verdict of a subject that leaves a required field absent, with the reason
// "Required field absent: NAME[, NAME...]" (in field order) after the others; its risk level
// stays the scores' own. Applied wherever a verdict is decided for a subject as read.
void require_fields(RiskVerdict& verdict, const TradeView& subject, const RiskEngine& engine);

// First 16 lower-case hex digits of the SHA-256 of the compact JSON form. Safe to call from
// several threads at once. Throws std::bad_alloc when no digest context can be made, and Error
// when the digest fails; a later call tries again.
using Fingerprint = std::array<char, 16>;
[[nodiscard]] Fingerprint trade_fingerprint(const TradeView& trade);
// Fetches the digest ahead of the first fingerprint, for a module's initialisation: OpenSSL
// sets itself up on its first use, once per process, and when memory runs out part-way it
// keeps a half-made state that crashes every later call. False when the digest cannot be had:
// the module then does not load, and OpenSSL is not asked again (every later fingerprint
// throws Error). Never throws.
[[nodiscard]] bool prepare_fingerprints() noexcept;
inline constexpr const char* kNoDigest =
    "OpenSSL's SHA-256 digest could not be fetched (memory may have run out while OpenSSL "
    "set itself up): trades cannot be fingerprinted in this process";

// The SHA-256 of `bytes`, with the fingerprints' digest. Throws std::bad_alloc when no digest
// context can be made, and Error when the digest fails.
[[nodiscard]] std::array<unsigned char, 32> sha256_of(std::string_view bytes);

// The same fingerprints from one digest context held for many of them, by one thread at a
// time: a batch of trades takes no context from the shared ones per trade, so threads that
// fingerprint batches side by side never touch each other's state.
class FingerprintDigest {
public:
    FingerprintDigest();
    FingerprintDigest(const FingerprintDigest&) = delete;
    FingerprintDigest& operator=(const FingerprintDigest&) = delete;
    ~FingerprintDigest();

    [[nodiscard]] Fingerprint fingerprint(const TradeView& trade);

private:
    class Context;
    std::unique_ptr<Context> context_;
};

// Number forms used in messages (integers use IntText).
// Fixed-point with `decimals` digits, rounded to nearest from the exact binary value.
[[nodiscard]] NumberText fixed_text(double value, int decimals);
// The shortest digits that read back as the same double (those of Python's repr), written
// out without exponent and, for a whole number, without a decimal point: 1e23 renders as a 1
// and 23 zeros, not as the 99999999999999991611392 that is the double's exact value.
[[nodiscard]] NumberText shortest_text(double value);

// ---------------------------------------------------------------------------------------------
// Enrichment validation

inline constexpr std::int32_t kDefaultEnrichmentK = 5;
inline constexpr std::int32_t kDefaultKMinimum = 5;

// The recommendation's longest form, "Do NOT include sub-sector: k=" and two 32-bit integers
// around " < ", is 29 + 11 + 3 + 11 = 54 bytes.
using Recommendation = FixedText<64>;

struct EnrichmentResult {
    bool safe = false;
    std::int32_t k_score = kDefaultEnrichmentK;
    Recommendation recommendation;
};

// The key of a combination: sector "|" sub-sector "|" region, with an empty middle part
// without a sub-sector. Held in place; a key longer than every table key is kept only up to
// this capacity, which is still longer than every table key, so it cannot match one either.
inline constexpr std::size_t kEnrichmentKeyCapacity = 64;
using EnrichmentKey = FixedText<kEnrichmentKeyCapacity>;

[[nodiscard]] EnrichmentKey enrichment_key(std::string_view sector,
                                           std::optional<std::string_view> sub_sector,
                                           std::string_view region) noexcept;
// The population count of a key; kDefaultEnrichmentK when the key is not in the table.
[[nodiscard]] std::int32_t enrichment_population(std::string_view key) noexcept;
[[nodiscard]] std::size_t enrichment_table_size() noexcept;

// One entry of the table, its key split into its parts; an empty sub-sector for a key
// without one.
struct EnrichmentEntry {
    std::string_view sector;
    std::string_view sub_sector;
    std::string_view region;
    std::int32_t k;
};
// Every entry of the table, in key order: what a combination "in the table" means.
[[nodiscard]] std::span<const EnrichmentEntry> enrichment_entries() noexcept;
[[nodiscard]] EnrichmentResult validate_enrichment(std::string_view sector,
                                                   std::optional<std::string_view> sub_sector,
                                                   std::string_view region, std::int32_t k_minimum);

// ---------------------------------------------------------------------------------------------
// Adversarial reconstruction test

inline constexpr std::string_view kAdversarialTestType = "adversarial_reconstruction";
inline constexpr std::string_view kAdversarialLlmResponse = "Unable to identify specific entities";
inline constexpr std::array<std::string_view, 3> kConfidenceScoreNames{
    "issuer_identification",
    "client_identification",
    "date_identification",
};

[[nodiscard]] std::string adversarial_prompt(const TradeView& trade);

// The synchronous test: the prompt for the caller to send, and verdict fields that are a fixed
// skeleton, since no model has answered yet: passed, the placeholder answer, every confidence 0.
struct AdversarialResult {
    std::string_view test_type = kAdversarialTestType;
    bool passed = true;
    std::string prompt;
    std::string_view llm_response = kAdversarialLlmResponse;
    std::array<std::uint32_t, kConfidenceScoreNames.size()> confidence_scores{};
};

[[nodiscard]] AdversarialResult run_adversarial_test(const TradeView& trade);

// ---------------------------------------------------------------------------------------------
// Timestamps

// RFC 3339 UTC text: the longest form from a real clock (a four-digit year and nine fraction
// digits) is 35 bytes; 64-bit seconds reach at most a twelve-digit year, 43 bytes.
using Timestamp = FixedText<48>;

// The text of an instant at or after the Unix epoch; `nanoseconds` below one billion.
[[nodiscard]] Timestamp format_timestamp(std::int64_t seconds, std::uint32_t nanoseconds) noexcept;
// The real-time clock, formatted; throws Error when the clock reads before 1970.
[[nodiscard]] Timestamp current_timestamp();

}  // namespace engine
