// The enrichment table as Python data: for listing it, and for telling a combination the
// table holds from one that gets the default count.
#include "screen/enrichment.hpp"

#include "engine/engine.hpp"
#include "screen/entry.hpp"

namespace screen {

namespace {

Ref text(std::string_view value) {
    return py::check_new(
        PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

}  // namespace

Ref enrichment_table_impl(PyObject* /*module*/) {
    const auto entries = engine::enrichment_entries();
    Ref table = py::check_new(PyTuple_New(static_cast<Py_ssize_t>(entries.size())));
    Py_ssize_t position = 0;
    for (const engine::EnrichmentEntry& entry : entries) {
        Ref row = py::check_new(PyTuple_New(4));
        PyTuple_SET_ITEM(row.get(), 0, text(entry.sector).release());
        PyTuple_SET_ITEM(
            row.get(), 1,
            entry.sub_sector.empty() ? Py_NewRef(Py_None) : text(entry.sub_sector).release());
        PyTuple_SET_ITEM(row.get(), 2, text(entry.region).release());
        PyTuple_SET_ITEM(row.get(), 3, py::check(PyLong_FromLong(entry.k)));
        PyTuple_SET_ITEM(table.get(), position++, row.release());
    }
    return table;
}

}  // namespace screen
