// Arrow data in and out of the screening module: the PyCapsule interface on both sides.
#pragma once

#include <functional>

#include "engine/columnar.hpp"
#include "python/ref.hpp"

namespace py::arrow {

// Scores every row of `data`, any object with __arrow_c_stream__ or __arrow_c_array__, with
// `population` (estimate mode when null), on `threads` threads with the interpreter lock
// released. `threads` is the bound argument, null when omitted. Returns an AssessmentTable.
// A malformed batch raises ValueError and nothing is returned.
[[nodiscard]] Ref assess(const engine::RiskEngine& engine,
                         const engine::columnar::PopulationLookup* population, PyObject* data,
                         PyObject* threads, const char* full_name);

// Offers every row of `data` to `offer`, in order, for building an index from columns. The
// interpreter lock stays held, so nothing else can change what `offer` adds to meanwhile.
void for_each_row(PyObject* data, const char* full_name,
                  const std::function<void(const engine::TradeView&)>& offer);

// The class of assess's results, made on first need; null with an error set if it cannot be.
[[nodiscard]] PyObject* assessment_table_type() noexcept;

}  // namespace py::arrow
