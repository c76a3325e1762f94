// Engine result to Python: result dictionaries and their value kinds.
#include "python/result.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "python/errors.hpp"

namespace py {

namespace {

struct KeyInfo {
    Key key;
    std::string_view text;
};

constexpr std::size_t kKeyCount = static_cast<std::size_t>(Key::kCount);
constexpr std::size_t kFirstOtherKey = engine::kAssessmentColumnCount;

// The keys after the assessment's, whose texts are the engine's column names.
constexpr std::array<KeyInfo, kKeyCount - kFirstOtherKey> kOtherKeys{{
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
    for (std::size_t i = 0; i < kOtherKeys.size(); ++i) {
        if (static_cast<std::size_t>(kOtherKeys[i].key) != kFirstOtherKey + i) return false;
    }
    return true;
}
static_assert(keys_in_enum_order(), "kOtherKeys must list every Key after kSafe in enum order");

constexpr std::string_view key_text(std::size_t key) noexcept {
    if (key < kFirstOtherKey) return engine::kAssessmentColumns[key].name;
    return kOtherKeys[key - kFirstOtherKey].text;
}

// Key strings, made once and never released.
std::array<PyObject*, kKeyCount> g_keys{};

constexpr std::array<Key, engine::kConfidenceScoreNames.size()> kConfidenceKeys{
    Key::kIssuerIdentification,
    Key::kClientIdentification,
    Key::kDateIdentification,
};

}  // namespace

void intern_result_keys() {
    for (std::size_t i = 0; i < kKeyCount; ++i) {
        if (g_keys[i] == nullptr) {
            g_keys[i] = check(PyUnicode_InternFromString(std::string(key_text(i)).c_str()));
        }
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
    using C = engine::AssessmentColumn;
    // Each value is made when its entry's turn comes: the clock is read after the entries
    // before it are stored.
    for (const engine::AssessmentColumnInfo& info : engine::kAssessmentColumns) {
        Ref value;
        switch (info.column) {
            case C::kUuid:
                value = text_value(std::string_view(fingerprint.data(), fingerprint.size()));
                break;
            case C::kAssessmentVersion: value = text_value(assessment_version); break;
            case C::kAssessedAt: value = text_value(engine::current_timestamp().view()); break;
            case C::kKAnonymityScore: value = int_value(scores.k_anonymity_score); break;
            case C::kLDiversityScore: value = float_value(scores.l_diversity_score); break;
            case C::kTClosenessScore: value = float_value(scores.t_closeness_score); break;
            case C::kRarityIndex: value = float_value(scores.rarity_index); break;
            case C::kUniquenessScore: value = float_value(scores.uniqueness_score); break;
            case C::kReconstructionRiskScore:
                value = float_value(scores.reconstruction_risk_score);
                break;
            case C::kOverallRiskLevel:
                value = text_value(engine::risk_level_name(verdict.level));
                break;
            case C::kCanSendToLlm: value = bool_value(verdict.can_send); break;
            case C::kBlockingReasons: {
                std::array<std::string_view, engine::kMaxBlockingReasons> reasons;
                const auto blocking = verdict.blocking_reasons();
                for (std::size_t i = 0; i < blocking.size(); ++i) reasons[i] = blocking[i].view();
                value = text_list_value(std::span(reasons.data(), blocking.size()));
                break;
            }
        }
        report.set(key_of(info.column), std::move(value));
    }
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
