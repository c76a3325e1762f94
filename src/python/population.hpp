// Population mode of assess_risk: one streaming pass over the population's dictionaries.
#pragma once

#include <optional>
#include <vector>

#include "engine/types.hpp"
#include "python/ref.hpp"

namespace py {

// The subject's counts over the entries (absent for no population). An entry whose lookup
// raises an ordinary error is left out and its error cleared (see clear_if_discardable).
[[nodiscard]] std::optional<engine::PopulationCounts> count_population(
    const engine::TradeView& subject, const std::optional<std::vector<Ref>>& population);

}  // namespace py
