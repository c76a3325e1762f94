// The RiskEngineCore heap type: instance layout, slots and method table.
#pragma once

#include "python/ref.hpp"

namespace py {

// The class object, created on first need and kept for the life of the process. Throws
// PyErrAlreadySet (RuntimeError with the creation error as its cause) when it cannot be made.
Borrowed engine_type();

// The process-wide strings the methods use (parameter, field and result key names).
void intern_call_strings();

}  // namespace py
