// Engine result to Python: result dictionaries and their value kinds.
#include "python/result.hpp"

#include <array>
#include <string_view>

#include "engine/columnar.hpp"
#include "python/errors.hpp"

namespace py {

namespace {

struct KeyInfo {
    Key key;
    const char* text;
};

constexpr std::array<KeyInfo, static_cast<std::size_t>(Key::kCount)> kKeys{{
    {Key::kUuid, "uuid"},
    {Key::kAssessmentVersion, "assessment_version"},
    {Key::kAssessedAt, "assessed_at"},
    {Key::kKAnonymityScore, "k_anonymity_score"},
    {Key::kLDiversityScore, "l_diversity_score"},
    {Key::kTClosenessScore, "t_closeness_score"},
    {Key::kRarityIndex, "rarity_index"},
    {Key::kUniquenessScore, "uniqueness_score"},
    {Key::kReconstructionRiskScore, "reconstruction_risk_score"},
    {Key::kOverallRiskLevel, "overall_risk_level"},
    {Key::kCanSendToLlm, "can_send_to_llm"},
    {Key::kBlockingReasons, "blocking_reasons"},
    {Key::kSafe, "safe"},
    {Key::kKScore, "k_score"},
    {Key::kRecommendation, "recommendation"},
    {Key::kSector, "sector"},
    {Key::kSubSector, "sub_sector"},
    {Key::kRegion, "region"},
    {Key::kTestType, "test_type"},
    {Key::kPassed, "passed"},
    {Key::kAdversarialPrompt, "adversarial_prompt"},
    {Key::kLlmResponse, "llm_response"},
    {Key::kConfidenceScores, "confidence_scores"},
    {Key::kIssuerIdentification, "issuer_identification"},
    {Key::kClientIdentification, "client_identification"},
    {Key::kDateIdentification, "date_identification"},
    {Key::kTestedAt, "tested_at"},
}};

constexpr bool keys_in_enum_order() {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (static_cast<std::size_t>(kKeys[i].key) != i) return false;
    }
    return true;
}
static_assert(keys_in_enum_order(), "kKeys must list every Key in enum order");

// The columnar result names its columns on its own, without the interpreter; they must be the
// assessment's keys, in the assessment's order.
constexpr bool columns_are_the_assessment_keys() {
    if (kAssessmentKeys.size() != engine::columnar::kAssessmentColumnNames.size()) return false;
    for (std::size_t i = 0; i < kAssessmentKeys.size(); ++i) {
        const std::string_view key = kKeys[static_cast<std::size_t>(kAssessmentKeys[i])].text;
        if (key != engine::columnar::kAssessmentColumnNames[i]) return false;
    }
    return true;
}
static_assert(columns_are_the_assessment_keys(),
              "the columnar result's columns must be the assessment's keys in order");

// Key strings, made once and never released.
std::array<PyObject*, kKeys.size()> g_keys{};

constexpr std::array<Key, engine::kConfidenceScoreNames.size()> kConfidenceKeys{
    Key::kIssuerIdentification,
    Key::kClientIdentification,
    Key::kDateIdentification,
};

}  // namespace

void intern_result_keys() {
    for (const KeyInfo& info : kKeys) {
        PyObject*& key = g_keys[static_cast<std::size_t>(info.key)];
        if (key == nullptr) key = check(PyUnicode_InternFromString(info.text));
    }
}

Ref text_value(std::string_view text) {
    return check_new(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Ref float_value(double value) { return check_new(PyFloat_FromDouble(value)); }

Ref int_value(std::int64_t value) {
    return check_new(PyLong_FromLongLong(static_cast<long long>(value)));
}

Ref bool_value(bool value) noexcept { return Ref::newref(value ? Py_True : Py_False); }

Ref optional_text_value(const std::optional<std::string_view>& text) {
    if (!text) return Ref::newref(Py_None);
    return text_value(*text);
}

Ref text_list_value(std::span<const std::string_view> texts) {
    Ref list = check_new(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // PyList_SET_ITEM steals the item's reference into the new list's empty slot.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text_value(texts[i]).release());
    }
    return list;
}

// _PyDict_NewPresized is exported by every CPython from 3.11 on (the cpython/ headers); a dict
// made by PyDict_New holds five entries before it resizes, so larger results would resize once
// or twice while being filled.
DictBuilder::DictBuilder(std::span<const Key> keys)
    : dict_(check_new(_PyDict_NewPresized(static_cast<Py_ssize_t>(keys.size())))), keys_(keys) {}

void DictBuilder::set(Key key, Ref value) {
    assert(next_ < keys_.size() && keys_[next_] == key && "result entries out of order");
    ++next_;
    check(PyDict_SetItem(dict_.get(), g_keys[static_cast<std::size_t>(key)], value.get()));
}

Ref build_assessment_report(const engine::RiskScores& scores, const engine::RiskVerdict& verdict,
                            const engine::Fingerprint& fingerprint,
                            std::string_view assessment_version) {
    DictBuilder report(kAssessmentKeys);
    report.set(Key::kUuid, text_value(std::string_view(fingerprint.data(), fingerprint.size())));
    report.set(Key::kAssessmentVersion, text_value(assessment_version));
    // The clock is read when its entry's turn comes, after the two before it are stored.
    report.set(Key::kAssessedAt, text_value(engine::current_timestamp().view()));
    report.set(Key::kKAnonymityScore, int_value(scores.k_anonymity_score));
    report.set(Key::kLDiversityScore, float_value(scores.l_diversity_score));
    report.set(Key::kTClosenessScore, float_value(scores.t_closeness_score));
    report.set(Key::kRarityIndex, float_value(scores.rarity_index));
    report.set(Key::kUniquenessScore, float_value(scores.uniqueness_score));
    report.set(Key::kReconstructionRiskScore, float_value(scores.reconstruction_risk_score));
    report.set(Key::kOverallRiskLevel, text_value(engine::risk_level_name(verdict.level)));
    report.set(Key::kCanSendToLlm, bool_value(verdict.can_send));
    std::array<std::string_view, engine::kMaxBlockingReasons> reasons;
    const auto blocking = verdict.blocking_reasons();
    for (std::size_t i = 0; i < blocking.size(); ++i) reasons[i] = blocking[i].view();
    report.set(Key::kBlockingReasons, text_list_value(std::span(reasons.data(), blocking.size())));
    return report.finish();
}

Ref assess_subject(const engine::TradeView& subject,
                   const std::optional<engine::PopulationCounts>& counts,
                   const engine::RiskEngine& engine) {
    return assess_subject(subject, counts, engine::trade_fingerprint(subject), engine);
}

Ref assess_subject(const engine::TradeView& subject,
                   const std::optional<engine::PopulationCounts>& counts,
                   const engine::Fingerprint& fingerprint, const engine::RiskEngine& engine) {
    const engine::RiskScores scores = engine::compute_risk_scores(subject, counts);
    engine::RiskVerdict verdict = engine::decide_verdict(scores, engine);
    engine::require_fields(verdict, subject, engine);
    return build_assessment_report(scores, verdict, fingerprint, engine.assessment_version);
}

Ref build_enrichment_report(const engine::EnrichmentResult& result, std::string_view sector,
                            std::optional<std::string_view> sub_sector, std::string_view region) {
    DictBuilder report(kEnrichmentKeys);
    report.set(Key::kSafe, bool_value(result.safe));
    report.set(Key::kKScore, int_value(result.k_score));
    report.set(Key::kRecommendation, text_value(result.recommendation.view()));
    report.set(Key::kSector, text_value(sector));
    report.set(Key::kSubSector, optional_text_value(sub_sector));
    report.set(Key::kRegion, text_value(region));
    return report.finish();
}

Ref build_adversarial_report(const engine::AdversarialResult& result) {
    DictBuilder report(kAdversarialKeys);
    report.set(Key::kTestType, text_value(result.test_type));
    report.set(Key::kPassed, bool_value(result.passed));
    report.set(Key::kAdversarialPrompt, text_value(result.prompt));
    report.set(Key::kLlmResponse, text_value(result.llm_response));
    DictBuilder confidence(kConfidenceKeys);  // filled before it goes in
    for (std::size_t i = 0; i < kConfidenceKeys.size(); ++i) {
        confidence.set(kConfidenceKeys[i], int_value(result.confidence_scores[i]));
    }
    report.set(Key::kConfidenceScores, confidence.finish());
    report.set(Key::kTestedAt, text_value(engine::current_timestamp().view()));
    return report.finish();
}

}  // namespace py
