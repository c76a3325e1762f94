// Explanations of verdicts as Python dictionaries.
#include "screen/explain.hpp"

#include <array>
#include <string>

#include "python/errors.hpp"
#include "python/result.hpp"

namespace screen {

using py::Ref;

namespace {

// Every key an explanation uses, in one table.
enum class Name : std::uint8_t {
    kAssessment,
    kTests,
    kKAnonymity,
    kLDiversity,
    kReconstructionRisk,
    kValue,
    kThreshold,
    kFails,
    kBy,
    kRiskTerms,
    kK,
    kL,
    kRarity,
    kUniqueness,
    kTotal,
    kDominant,
    kRarityComponents,
    kUniquenessMarkers,
    kField,
    kCondition,
    kHolds,
    kIdentifyingSets,
    kFields,
    kCount,
    kRemedies,
    kWithhold,
    kReachability,
    kHighest,
    kReachable,
    kNameCount,
};

constexpr std::array<const char*, static_cast<std::size_t>(Name::kNameCount)> kNames{
    "assessment",
    "tests",
    "k_anonymity",
    "l_diversity",
    "reconstruction_risk",
    "value",
    "threshold",
    "fails",
    "by",
    "risk_terms",
    "k",
    "l",
    "rarity",
    "uniqueness",
    "total",
    "dominant",
    "rarity_components",
    "uniqueness_markers",
    "field",
    "condition",
    "holds",
    "identifying_sets",
    "fields",
    "count",
    "remedies",
    "withhold",
    "reachability",
    "highest",
    "reachable",
};

// Key strings, made once and never released.
std::array<PyObject*, kNames.size()> g_names{};

class Dict {
public:
    Dict() : dict_(py::check_new(PyDict_New())) {}
    Dict& set(Name name, Ref value) {
        py::check(
            PyDict_SetItem(dict_.get(), g_names[static_cast<std::size_t>(name)], value.get()));
        return *this;
    }
    [[nodiscard]] Ref finish() noexcept { return std::move(dict_); }

private:
    Ref dict_;
};

Ref new_list() { return py::check_new(PyList_New(0)); }

void append(const Ref& list, Ref item) { py::check(PyList_Append(list.get(), item.get())); }

std::string_view field_name(engine::Field field) {
    return engine::kFields[static_cast<std::size_t>(field)].name;
}

// The names of the fields of a set, in field order.
Ref field_list(engine::FieldMask fields) {
    Ref list = new_list();
    for (const engine::FieldInfo& info : engine::kFields) {
        if ((fields & engine::field_bit(info.field)) != 0) {
            append(list, py::text_value(info.name));
        }
    }
    return list;
}

Ref test_dict(const engine::TestOutcome& test, bool whole) {
    const auto number = [whole](double value) {
        return whole ? py::int_value(static_cast<std::int64_t>(value)) : py::float_value(value);
    };
    return Dict()
        .set(Name::kValue, number(test.value))
        .set(Name::kThreshold, number(test.threshold))
        .set(Name::kFails, py::bool_value(test.fails))
        .set(Name::kBy, number(test.by))
        .finish();
}

Ref reach_dict(const engine::Reach& reach, bool whole) {
    const auto number = [whole](double value) {
        return whole ? py::int_value(static_cast<std::int64_t>(value)) : py::float_value(value);
    };
    return Dict()
        .set(Name::kHighest, number(reach.highest))
        .set(Name::kThreshold, number(reach.threshold))
        .set(Name::kReachable, py::bool_value(reach.reachable))
        .finish();
}

}  // namespace

Ref build_reachability(const engine::Reachability& reachability) {
    return Dict()
        .set(Name::kKAnonymity, reach_dict(reachability.k, true))
        .set(Name::kLDiversity, reach_dict(reachability.l, false))
        .finish();
}

void intern_explanation_strings() {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (g_names[i] == nullptr) g_names[i] = py::check(PyUnicode_InternFromString(kNames[i]));
    }
}

Ref build_explanation(const engine::TradeView& subject, const engine::Explanation& explanation,
                      Ref assessment, const engine::RiskEngine& engine) {
    Ref tests =
        Dict()
            .set(Name::kKAnonymity, test_dict(explanation.k_test, true))
            .set(Name::kLDiversity, test_dict(explanation.l_test, false))
            .set(Name::kReconstructionRisk, test_dict(explanation.reconstruction_test, false))
            .finish();

    const engine::RiskTerms& t = explanation.terms;
    Ref terms = Dict()
                    .set(Name::kK, py::float_value(t.k))
                    .set(Name::kL, py::float_value(t.l))
                    .set(Name::kRarity, py::float_value(t.rarity))
                    .set(Name::kUniqueness, py::float_value(t.uniqueness))
                    .set(Name::kTotal, py::float_value(t.total))
                    .set(Name::kDominant, py::text_value(engine::dominant_term(t)))
                    .finish();

    Ref components = py::check_new(PyDict_New());
    for (std::size_t i = 0; i < engine::kRarityComponentFields.size(); ++i) {
        const std::string_view name = field_name(engine::kRarityComponentFields[i]);
        Ref key = py::text_value(name);
        py::check(PyDict_SetItem(components.get(), key.get(),
                                 py::float_value(explanation.rarity[i]).get()));
    }

    Ref markers = new_list();
    for (std::size_t i = 0; i < engine::kUniquenessMarkers.size(); ++i) {
        const engine::MarkerInfo& marker = engine::kUniquenessMarkers[i];
        append(markers, Dict()
                            .set(Name::kField, py::text_value(field_name(marker.field)))
                            .set(Name::kCondition, py::text_value(marker.condition))
                            .set(Name::kHolds, py::bool_value(explanation.markers[i]))
                            .finish());
    }

    Ref identifying = Ref::newref(Py_None);
    if (explanation.identifying_sets) {
        identifying = new_list();
        for (const engine::IdentifyingSet& set : *explanation.identifying_sets) {
            append(identifying,
                   Dict()
                       .set(Name::kFields, field_list(set.fields))
                       .set(Name::kCount, py::int_value(static_cast<std::int64_t>(set.count)))
                       .finish());
        }
    }

    Ref remedies = new_list();
    for (const engine::Remedy& remedy : explanation.remedies) {
        const engine::TradeView release = engine::withhold(subject, remedy.withheld);
        engine::RiskVerdict verdict = engine::decide_verdict(remedy.scores, engine);
        engine::require_fields(verdict, release, engine);
        Ref report = py::build_assessment_report(
            remedy.scores, verdict, engine::trade_fingerprint(release), engine.assessment_version);
        append(remedies, Dict()
                             .set(Name::kWithhold, field_list(remedy.withheld))
                             .set(Name::kAssessment, std::move(report))
                             .finish());
    }

    Ref reachability = explanation.reachability ? build_reachability(*explanation.reachability)
                                                : Ref::newref(Py_None);

    return Dict()
        .set(Name::kAssessment, std::move(assessment))
        .set(Name::kTests, std::move(tests))
        .set(Name::kReachability, std::move(reachability))
        .set(Name::kRiskTerms, std::move(terms))
        .set(Name::kRarityComponents, std::move(components))
        .set(Name::kUniquenessMarkers, std::move(markers))
        .set(Name::kIdentifyingSets, std::move(identifying))
        .set(Name::kRemedies, std::move(remedies))
        .finish();
}

}  // namespace screen
