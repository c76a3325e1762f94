// A trade dictionary's input problems, found with the engine's rules (engine/input_problems.hpp)
// from the values the reading left absent and the keys that nearly spell a field name.
#pragma once

#include "engine/input_problems.hpp"
#include "python/convert.hpp"
#include "python/ref.hpp"

namespace screen {

// The problems of `trade` as read into `read`: each field it gives a value other than None
// under the field's key (`keys`) that the reading left absent, with the kind of that value,
// in field order; then each str key that is a near miss of a field name, in the dictionary's
// order. Throws PyErrAlreadySet when a lookup or a type check raises.
[[nodiscard]] engine::InputProblems trade_problems(py::Borrowed trade, const py::FieldKeys& keys,
                                                   const engine::TradeView& read);

// The kind of a value given to a field and not read, as words of the engine's reason.
[[nodiscard]] std::string value_words(py::Borrowed value);

// The code points of a str.
[[nodiscard]] std::u32string code_points(py::Borrowed text);

// A list of texts as a Python list of str.
[[nodiscard]] py::Ref text_list(const std::vector<std::string>& texts);

// Adds the engine's strict blocking to an assessment dictionary built for the trade: it may
// not be sent, and its reasons gain the problems'.
void block_assessment(py::Borrowed assessment, const engine::InputProblems& problems);

}  // namespace screen
