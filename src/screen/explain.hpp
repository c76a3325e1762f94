// Explanations of verdicts as Python dictionaries.
#pragma once

#include "engine/explain.hpp"
#include "python/ref.hpp"

namespace screen {

// The explanation dictionary of a trade already read: `assessment` is its assessment as the
// screener gives it; the rest comes from `explanation`.
[[nodiscard]] py::Ref build_explanation(const engine::TradeView& subject,
                                        const engine::Explanation& explanation, py::Ref assessment,
                                        const engine::RiskEngine& engine);

// Creates the explanation's key strings; called once at module initialisation.
// The k and l thresholds' reachability as a dictionary: for each, the highest score, the
// threshold and whether it can be met.
[[nodiscard]] py::Ref build_reachability(const engine::Reachability& reachability);

void intern_explanation_strings();

}  // namespace screen
