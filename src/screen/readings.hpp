// What the engine reads of each trade of a list, as bit sets: for telling the fields a trade
// leaves absent from those it gives but the engine cannot read.
#pragma once

#include "python/ref.hpp"

namespace screen {

// field_readings(trades): for each dictionary of the list, in order, an int whose bit f
// (f the field's place in the engine's order) is set when the engine reads field f from it, and
// whose bit 9 + f is set when the dictionary holds a value other than None under field f's name.
py::Ref field_readings_impl(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);

// read_tier(value): the integer a tier field reads from `value` on every screening path, or
// None: an int or float as a trade dictionary's tier reads, a str as a CSV cell's text reads
// (engine/reading.hpp).
py::Ref read_tier_impl(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames);

// near_miss(key): the field name a str key nearly spells, or None (engine/input_problems.hpp).
py::Ref near_miss_impl(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames);

void intern_readings_strings();

}  // namespace screen
