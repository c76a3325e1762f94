// The enrichment table as Python data.
#pragma once

#include "python/ref.hpp"

namespace screen {

// enrichment_table(): every entry of the table as (sector, sub_sector, region, k).
py::Ref enrichment_table_impl(PyObject* module);

}  // namespace screen
