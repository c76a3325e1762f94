// Counting a text of JSON Lines into a population index without making an object per line.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "engine/population.hpp"

namespace engine {

// Counts into `index` every line of `text` (lines end at "\n" only; the last need not) that
// is one JSON object this reader takes, with each field read from its JSON value:
//   - a text field from a string (its unescaped UTF-8); from any other value it is absent;
//   - an integer field from an integer within 32 bits, or from true (1) and false (0); from
//     any other value (a wider integer, a number with a fraction or an exponent, a string,
//     null, an array or an object) it is absent;
//   - of a key given twice, the last value.
// A line it does not take is left to the caller, its number (from 0) in `refused`, in order:
// one that is blank, not strictly JSON, nested more than a few levels, very long, or holds an
// integer beyond 64 bits or a string escape that is a lone surrogate. Every line it takes is
// read exactly as Python's json.loads followed by the engine's reading of the dictionary
// would read it; the lines it leaves are those where that takes more than strict JSON.
struct JsonLinesRead {
    std::size_t lines = 0;  // of the text: its line feeds, plus one
    std::vector<std::size_t> refused;
};
[[nodiscard]] JsonLinesRead index_json_lines(std::string_view text, PopulationIndex& index);

}  // namespace engine
