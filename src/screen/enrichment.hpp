// Module-level functions of trade_anonymity._screen.
#pragma once

#include "python/ref.hpp"

namespace screen {

// The module's function table (enrichment_table), ending in a null entry.
PyMethodDef* module_functions() noexcept;

}  // namespace screen
