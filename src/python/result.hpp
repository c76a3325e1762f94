// Engine result to Python: result dictionaries and their value kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "python/ref.hpp"

namespace py {

// Every key a result dictionary uses.
enum class Key : std::uint8_t {
    kUuid,
    kAssessmentVersion,
    kAssessedAt,
    kKAnonymityScore,
    kLDiversityScore,
    kTClosenessScore,
    kRarityIndex,
    kUniquenessScore,
    kReconstructionRiskScore,
    kOverallRiskLevel,
    kCanSendToLlm,
    kBlockingReasons,
    kSafe,
    kKScore,
    kRecommendation,
    kSector,
    kSubSector,
    kRegion,
    kTestType,
    kPassed,
    kAdversarialPrompt,
    kLlmResponse,
    kConfidenceScores,
    kIssuerIdentification,
    kClientIdentification,
    kDateIdentification,
    kTestedAt,
    kCount,
};

// Creates the key strings; called once at module initialisation.
void intern_result_keys();

// Value kinds. A value the interpreter cannot create throws PyErrAlreadySet with its error
// (a MemoryError) set.
[[nodiscard]] Ref text_value(std::string_view text);
[[nodiscard]] Ref float_value(double value);
[[nodiscard]] Ref int_value(std::int64_t value);
[[nodiscard]] Ref bool_value(bool value) noexcept;
[[nodiscard]] Ref optional_text_value(const std::optional<std::string_view>& text);
[[nodiscard]] Ref text_list_value(std::span<const std::string_view> texts);

// A new dict filled entry by entry in insertion order, sized up front for its entries so that
// filling it never resizes.
class DictBuilder {
public:
    explicit DictBuilder(Py_ssize_t entries);
    void set(Key key, Ref value);
    [[nodiscard]] Ref finish() noexcept { return std::move(dict_); }

private:
    Ref dict_;
};

[[nodiscard]] Ref build_assessment_report(const engine::RiskScores& scores,
                                          const engine::RiskVerdict& verdict,
                                          const engine::Fingerprint& fingerprint,
                                          std::string_view assessment_version);
// Scores the subject (estimate mode without counts), decides the verdict and builds the report.
[[nodiscard]] Ref assess_subject(const engine::TradeView& subject,
                                 const std::optional<engine::PopulationCounts>& counts,
                                 const engine::RiskEngine& engine);
[[nodiscard]] Ref build_enrichment_report(const engine::EnrichmentResult& result,
                                          std::string_view sector,
                                          std::optional<std::string_view> sub_sector,
                                          std::string_view region);
[[nodiscard]] Ref build_adversarial_report(std::string_view prompt);

}  // namespace py
