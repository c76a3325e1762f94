// Engine result to Python: result dictionaries and their value kinds.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/assessment.hpp"
#include "engine/engine.hpp"
#include "python/ref.hpp"

namespace py {

// Every key a result dictionary uses: first the assessment's, Key(i) for the engine's
// assessment column i (named by the engine's table), then the others.
enum class Key : std::uint8_t {
    kSafe = engine::kAssessmentColumnCount,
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

// The key of an assessment column.
[[nodiscard]] constexpr Key key_of(engine::AssessmentColumn column) noexcept {
    return static_cast<Key>(column);
}

template <std::size_t... column>
constexpr std::array<Key, sizeof...(column)> assessment_keys(std::index_sequence<column...>) {
    return {key_of(engine::kAssessmentColumns[column].column)...};
}

// The keys of each result dictionary, in insertion order: the assessment's in the order of the
// engine's table.
inline constexpr std::array<Key, engine::kAssessmentColumnCount> kAssessmentKeys =
    assessment_keys(std::make_index_sequence<engine::kAssessmentColumnCount>{});
inline constexpr std::array kEnrichmentKeys{
    Key::kSafe, Key::kKScore, Key::kRecommendation, Key::kSector, Key::kSubSector, Key::kRegion,
};
inline constexpr std::array kAdversarialKeys{
    Key::kTestType,    Key::kPassed,           Key::kAdversarialPrompt,
    Key::kLlmResponse, Key::kConfidenceScores, Key::kTestedAt,
};

// A new dict filled entry by entry in the order of its key list, sized up front for all of
// them so that filling it never resizes. Debug builds check that the entries come in exactly
// that order and that none is missing.
class DictBuilder {
public:
    explicit DictBuilder(std::span<const Key> keys);
    void set(Key key, Ref value);
    [[nodiscard]] Ref finish() noexcept {
        assert(next_ == keys_.size() && "a result dictionary is missing entries");
        return std::move(dict_);
    }

private:
    Ref dict_;
    std::span<const Key> keys_;
    std::size_t next_ = 0;
};

[[nodiscard]] Ref build_assessment_report(const engine::RiskScores& scores,
                                          const engine::RiskVerdict& verdict,
                                          const engine::Fingerprint& fingerprint,
                                          std::string_view assessment_version);
// Scores the subject (estimate mode without counts), decides the verdict and builds the report.
[[nodiscard]] Ref assess_subject(const engine::TradeView& subject,
                                 const std::optional<engine::PopulationCounts>& counts,
                                 const engine::RiskEngine& engine);
// The same with the subject's fingerprint already taken.
[[nodiscard]] Ref assess_subject(const engine::TradeView& subject,
                                 const std::optional<engine::PopulationCounts>& counts,
                                 const engine::Fingerprint& fingerprint,
                                 const engine::RiskEngine& engine);
[[nodiscard]] Ref build_enrichment_report(const engine::EnrichmentResult& result,
                                          std::string_view sector,
                                          std::optional<std::string_view> sub_sector,
                                          std::string_view region);
[[nodiscard]] Ref build_adversarial_report(const engine::AdversarialResult& result);

}  // namespace py
