// Counting a text of JSON Lines into a population index, and screening one into result
// lines, without making an object per line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "engine/population.hpp"

namespace engine {

// Counts into `index` every line of `text` (lines end at "\n" only; the last need not) that
// is one JSON object this reader takes, with each field read from its JSON value:
//   - a text field from a string (its unescaped UTF-8); from any other value it is absent;
//   - an integer field from a number by the engine's rule (read_tier: an integer within 32
//     bits, or a whole number such as 5.0 or 5e0 within them), or from true (1) and false
//     (0); from any other value (a wider integer, a fraction, a string, null, an array or
//     an object) it is absent;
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

// How a text of trades is screened: the key whose value is copied to each result as "id",
// whether results carry their list of input problems, the engine and the population (null:
// estimate mode).
struct LineScreening {
    std::string_view id_field;
    bool input_problems = false;
    const RiskEngine* engine = nullptr;
    const PopulationIndex* index = nullptr;
};

// A text of trades screened: its result lines and their counts, each list in the order its
// values first came.
struct ScreenedLines {
    std::string lines;  // one per trade, each ending in "\n"
    std::size_t trades = 0;
    std::size_t sendable = 0;
    std::vector<std::pair<RiskLevel, std::size_t>> levels;
    std::vector<std::pair<std::string, std::size_t>> reasons;
    // Bit f set: field f given a value other than null.
    std::vector<std::pair<std::uint32_t, std::size_t>> given;
    // The keys that name no field, each once, in the order they first came.
    std::vector<std::string> other_keys;
};

// The result line of every line of `text` (numbered from `first_line`), each as the command's
// JSON Lines writer writes the result of that trade read as json.loads reads it:
//   {"line":N,"id":ID,"assessment":{...},"input_problems":[]}
// ("id" only where the trade has the key, "input_problems" only when asked for). A strict
// engine blocks a trade with a key that is a near miss of a field name, its reasons after the
// verdict's, and lists them among its input problems. Nullopt,
// leaving the whole text to the caller, when some line is one `index_json_lines` leaves to its
// caller, or gives a field a value other than null that the field cannot take, or has an id
// other than a string, a 64-bit integer or a boolean, or when a line would need any escape or
// hold "null" (the writer writes such a line another way), or a number in an exponent form,
// or when the text has more than a few distinct keys that name no field.
[[nodiscard]] std::optional<ScreenedLines> screen_json_lines(std::string_view text,
                                                             std::size_t first_line,
                                                             const LineScreening& how);

}  // namespace engine
