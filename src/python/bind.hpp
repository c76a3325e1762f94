// Argument binding: positional and keyword arguments onto a callable's parameters.
#pragma once

#include <array>
#include <cstddef>

#include "python/ref.hpp"

namespace py {

inline constexpr std::size_t kMaxParameters = 6;

// How one callable takes its arguments. Every parameter is positional-or-keyword except the
// last `keyword_only` ones; the first `required` ones must be supplied.
struct Signature {
    const char* full_name;  // for messages, e.g. "RiskEngineCore.assess_risk()"
    std::array<const char*, kMaxParameters> names;
    std::size_t count;
    std::size_t required;
    std::size_t keyword_only = 0;
    // The names as interned strings, filled by intern_parameter_names.
    std::array<PyObject*, kMaxParameters> interned{};
};

// The bound arguments, borrowed from the call; null where a parameter was not given.
using BoundArguments = std::array<Borrowed, kMaxParameters>;

// Interns the parameter names so that keywords usually match by identity. Called once per
// signature at module initialisation; the strings are kept for the life of the process.
void intern_parameter_names(Signature& signature);

// Binds a vectorcall (positional arguments, then the values of the keywords in `kwnames`);
// `args` is the call's vector of borrowed references.
[[nodiscard]] BoundArguments bind_fastcall(const Signature& signature, PyObject* const* args,
                                           Py_ssize_t nargs, Borrowed kwnames);
// Binds a tuple and a keyword dictionary (walked in the dictionary's order), as tp_new gets.
[[nodiscard]] BoundArguments bind_tuple_dict(const Signature& signature, Borrowed args,
                                             Borrowed kwargs);

}  // namespace py
