// Module initialisation: the single-phase entry point, the module body and its attributes.
#include <atomic>
#include <cstdint>

#include "engine/engine.hpp"
#include "engine/types.hpp"
#include "engine/worker_pool.hpp"
#include "python/errors.hpp"
#include "python/ref.hpp"
#include "python/type.hpp"

namespace py {

namespace {

constexpr int kApiVersion = 1013;

// The interpreter that first imported the module; -1 until then. Consulted before any other
// state, hence atomic.
std::atomic<std::int64_t> g_first_interpreter{-1};
// The module object; made once, never released.
PyObject* g_module = nullptr;
PyObject* g_all_name = nullptr;

PyModuleDef g_module_def = {
    /* .m_base = */ PyModuleDef_HEAD_INIT,
    /* .m_name = */ "_core",
    /* .m_doc = */ "Python module definition",
    /* .m_size = */ 0,
    /* .m_methods = */ nullptr,
    /* .m_slots = */ nullptr,
    /* .m_traverse = */ nullptr,
    /* .m_clear = */ nullptr,
    /* .m_free = */ nullptr,
};

// The module's __all__ list, made empty when the attribute does not exist yet.
Ref module_all(Borrowed module) {
    if (g_all_name == nullptr) g_all_name = check(PyUnicode_InternFromString("__all__"));
    Ref all = Ref::steal(PyObject_GetAttr(module, g_all_name));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrAlreadySet{};
        PyErr_Clear();
        all = check_new(PyList_New(0));
        check(PyObject_SetAttr(module, g_all_name, all.get()));
    }
    if (!PyList_Check(all.get())) throw_cannot_convert(all.get(), "PyList");
    return all;
}

// Adds a name to __all__ and then sets the attribute, always as a pair.
void add_exported(Borrowed module, const char* name, Ref value) {
    Ref all = module_all(module);
    Ref text = check_new(PyUnicode_FromString(name));
    if (PyList_Append(all.get(), text.get()) < 0) {
        throw Fault{"could not append __name__ to __all__"};
    }
    check(PyObject_SetAttrString(module, name, value.get()));
}

void exec_module(Borrowed module) {
    const Borrowed type = engine_type();
    add_exported(module, "RiskEngineCore", Ref::newref(type));
    add_exported(module, "__version__", check_new(PyUnicode_FromString("1.0.0")));
    intern_call_strings();
}

Ref init_module() {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    const std::int64_t id = PyInterpreterState_GetID(interpreter);
    if (id == -1) throw_pending_error();

    std::int64_t expected = -1;
    if (!g_first_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "the _core module does not support sub-interpreters: it can only be "
                        "imported in the interpreter that imported it first");
        throw PyErrAlreadySet{};
    }

    // A repeated initialisation (the module was dropped from sys.modules) returns the same
    // module; the body does not run again.
    if (g_module != nullptr) return Ref::newref(g_module);

    if (!engine::prepare_fingerprints()) {
        PyErr_SetString(PyExc_ImportError, engine::kNoDigest);
        throw PyErrAlreadySet{};
    }
    engine::prepare_exception_state();
    Ref module = Ref::steal(PyModule_Create2(&g_module_def, kApiVersion));
    if (!module) throw_pending_error();
    exec_module(module.get());

    if (g_module == nullptr) g_module = Ref::newref(module.get()).release();
    return Ref::newref(g_module);
}

}  // namespace

}  // namespace py

PyMODINIT_FUNC PyInit__core() noexcept {
    try {
        return py::entry_result(py::init_module().release());
    } catch (...) {
        py::set_error_from_current_exception();
        return py::entry_result(nullptr);
    }
}
