// Arrow data in and out of the screening module: the PyCapsule interface on both sides.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/columnar.hpp"
#include "engine/population.hpp"
#include "python/ref.hpp"
#include "screen/index_type.hpp"

namespace screen {

// What the scorers of a screener's last call to assess_arrow remembered, for its next call:
// the rows they remembered together and what each kept for itself, for the index as it then
// was (its `changes`). Only touched under the interpreter lock.
struct KeptScorers {
    std::uint64_t index_changes = 0;
    engine::columnar::RowScorer::KeptRows rows;
    std::vector<engine::columnar::RowScorer::KeptMemory> memories;
};

// Screener.assess_arrow: scores every row of `data`, any object with __arrow_c_stream__ or
// __arrow_c_array__, against `index` (estimate mode when null), on the number of threads the
// bound argument `threads` asks for (one when null), with the interpreter lock released while
// rows are scored. Returns an AssessmentTable; a malformed batch raises ValueError and
// nothing is returned. The scorers go on from what `kept` holds where it suits the call,
// and a call that succeeds leaves in it what its scorers remembered. With `listed`, the table
// has an "input_problems" column after the assessment's: each row's list, or null where the
// engine lists none.
[[nodiscard]] py::Ref assess_arrow(const engine::RiskEngine& engine, IndexObject* index,
                                   PyObject* data, PyObject* threads, bool listed,
                                   KeptScorers& kept);

// PopulationIndex.add_arrow: an index of every row of `data`, read as assess_arrow reads it,
// counted on the number of threads the bound argument `threads` asks for (one when null) with
// the interpreter lock released while rows are counted; equal to the index one thread counts.
[[nodiscard]] engine::PopulationIndex index_arrow(PyObject* data, PyObject* threads);

// PopulationIndex.shard_numbers: the shard (engine::subject_shard among `count`) of every row
// of `data`, read as assess_arrow reads it. The interpreter lock stays held.
[[nodiscard]] std::vector<std::uint32_t> shard_arrow(PyObject* data, std::size_t count);

// The class of assess_arrow's results, made once at module initialisation.
PyObject* assessment_table_type();

}  // namespace screen
