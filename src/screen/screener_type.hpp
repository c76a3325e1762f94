// The Screener heap type of trade_anonymity._screen.
#pragma once

#include "python/ref.hpp"

namespace screen {

// The class object, made once at module initialisation.
PyObject* screener_type();
void intern_screener_strings();

}  // namespace screen
