// Module initialisation of trade_anonymity._screen: the population index and the screener.
#include <atomic>
#include <cstdint>
#include <optional>

#include "engine/assessment.hpp"
#include "engine/engine.hpp"
#include "engine/reading.hpp"
#include "engine/worker_pool.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/ref.hpp"
#include "python/result.hpp"
#include "screen/arrow.hpp"
#include "screen/enrichment.hpp"
#include "screen/entry.hpp"
#include "screen/index_type.hpp"
#include "screen/readings.hpp"
#include "screen/screener_type.hpp"

namespace screen {

using py::Ref;

namespace {

// The interpreter that first imported the module; -1 until then.
std::atomic<std::int64_t> g_first_interpreter{-1};
// The module object; made once, never released.
PyObject* g_module = nullptr;

PyMethodDef g_functions[] = {
    {"enrichment_table", noargs_entry<enrichment_table_impl>, METH_NOARGS,
     "enrichment_table()\n--\n\n"
     "Every entry of the enrichment table as (sector, sub_sector, region, k), sub_sector None "
     "for a combination without one, in key order"},
    {"field_readings", as_cfunction(&fastcall_entry<field_readings_impl>),
     METH_FASTCALL | METH_KEYWORDS,
     "field_readings(trades)\n--\n\n"
     "For each trade dictionary of a list, an int: bit f set when the engine reads field f "
     "(in the engine's order), bit 9 + f when a value other than None is given under its name"},
    {"read_tier", as_cfunction(&fastcall_entry<read_tier_impl>), METH_FASTCALL | METH_KEYWORDS,
     "read_tier(value)\n--\n\n"
     "The integer a tier field reads from value on every screening path, or None: an int, "
     "or a float that is a whole number, within 32 bits; a str by the number it writes "
     "(\"5\", \"5.0\")"},
    {"near_miss", as_cfunction(&fastcall_entry<near_miss_impl>), METH_FASTCALL | METH_KEYWORDS,
     "near_miss(key)\n--\n\n"
     "The field name a str key nearly spells (the same but for case and \"-\" for \"_\", then "
     "for one character added, dropped or changed, or two neighbours swapped, or the name cut "
     "short to no fewer than six characters), or None, also for a field name itself"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module_def = {
    /* .m_base = */ PyModuleDef_HEAD_INIT,
    /* .m_name = */ "trade_anonymity._screen",
    /* .m_doc = */ "Population index and screener on the native risk engine",
    /* .m_size = */ 0,
    /* .m_methods = */ g_functions,
    /* .m_slots = */ nullptr,
    /* .m_traverse = */ nullptr,
    /* .m_clear = */ nullptr,
    /* .m_free = */ nullptr,
};

// The engine's assessment columns as ((name, Arrow type), ...), in order, for the Python
// writers and schemas to take theirs from.
Ref assessment_columns() {
    Ref columns =
        py::check_new(PyTuple_New(static_cast<Py_ssize_t>(engine::kAssessmentColumnCount)));
    for (std::size_t i = 0; i < engine::kAssessmentColumnCount; ++i) {
        const engine::AssessmentColumnInfo& info = engine::kAssessmentColumns[i];
        Ref name = py::text_value(info.name);
        Ref type = py::text_value(engine::arrow_type_name(info.kind));
        Ref column = py::check_new(PyTuple_Pack(2, name.get(), type.get()));
        // PyTuple_SET_ITEM steals the item's reference into the new tuple's empty slot.
        PyTuple_SET_ITEM(columns.get(), static_cast<Py_ssize_t>(i), column.release());
    }
    return columns;
}

// The engine's risk levels by the number of failed tests: ("low", ...).
Ref risk_levels() {
    Ref levels = py::check_new(PyTuple_New(static_cast<Py_ssize_t>(engine::kRiskLevels.size())));
    for (std::size_t i = 0; i < engine::kRiskLevels.size(); ++i) {
        PyTuple_SET_ITEM(levels.get(), static_cast<Py_ssize_t>(i),
                         py::text_value(engine::kRiskLevels[i].name).release());
    }
    return levels;
}

// The names of the fields of `kind` (or of every field), in the engine's order.
Ref field_names(std::optional<engine::FieldKind> kind) {
    Ref names = py::check_new(PyList_New(0));
    for (const engine::FieldInfo& info : engine::kFields) {
        if (kind && info.kind != *kind) continue;
        py::check(PyList_Append(names.get(), py::text_value(info.name).get()));
    }
    return py::check_new(PyList_AsTuple(names.get()));
}

// The least and greatest integer a tier field reads.
Ref tier_bounds() {
    Ref least = py::int_value(engine::kLeastTier);
    Ref greatest = py::int_value(engine::kGreatestTier);
    return py::check_new(PyTuple_Pack(2, least.get(), greatest.get()));
}

Ref init_module() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) py::throw_pending_error();
    std::int64_t expected = -1;
    if (!g_first_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "the _screen module does not support sub-interpreters: it can only be "
                        "imported in the interpreter that imported it first");
        throw py::PyErrAlreadySet{};
    }
    if (g_module != nullptr) return Ref::newref(g_module);

    if (!engine::prepare_fingerprints()) {
        PyErr_SetString(PyExc_ImportError, engine::kNoDigest);
        throw py::PyErrAlreadySet{};
    }
    engine::prepare_exception_state();
    py::intern_field_names();
    py::intern_result_keys();
    intern_index_strings();
    intern_screener_strings();
    intern_readings_strings();
    Ref module = Ref::steal(PyModule_Create(&g_module_def));
    if (!module) py::throw_pending_error();
    Ref all = py::check_new(Py_BuildValue("[ssssss]", "ASSESSMENT_COLUMNS", "AssessmentTable",
                                          "PopulationIndex", "RISK_LEVELS", "Screener",
                                          "enrichment_table"));
    py::check(PyObject_SetAttrString(module.get(), "__all__", all.get()));
    py::check(PyModule_AddObjectRef(module.get(), "PopulationIndex", index_type()));
    py::check(PyModule_AddObjectRef(module.get(), "Screener", screener_type()));
    py::check(PyModule_AddObjectRef(module.get(), "AssessmentTable", assessment_table_type()));
    py::check(
        PyModule_AddObjectRef(module.get(), "ASSESSMENT_COLUMNS", assessment_columns().get()));
    py::check(PyModule_AddObjectRef(module.get(), "RISK_LEVELS", risk_levels().get()));
    py::check(PyModule_AddObjectRef(module.get(), "FIELDS", field_names(std::nullopt).get()));
    py::check(PyModule_AddObjectRef(module.get(), "INTEGER_FIELDS",
                                    field_names(engine::FieldKind::kInteger).get()));
    py::check(PyModule_AddObjectRef(module.get(), "TIER_BOUNDS", tier_bounds().get()));
    g_module = Ref::newref(module.get()).release();
    return module;
}

}  // namespace

}  // namespace screen

PyMODINIT_FUNC PyInit__screen() noexcept {
    try {
        return py::entry_result(screen::init_module().release());
    } catch (...) {
        py::set_error_from_current_exception();
        return py::entry_result(nullptr);
    }
}
