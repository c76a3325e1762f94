// A stand-in module for trying the columnar path before the screening module exists:
// assess_arrow in estimate mode only. It goes when the screener takes the path over.
#include "python/bind.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "screen/arrow.hpp"

namespace py {

namespace {

Signature kAssessArrowSignature{
    .full_name = "assess_arrow()",
    .names = {"data", "threads", "k_threshold", "l_threshold"},
    .count = 4,
    .required = 1,
};

Ref assess_arrow_impl(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    const BoundArguments bound = bind_fastcall(kAssessArrowSignature, args, nargs, kwnames);
    const std::int32_t k = bound[2] == nullptr ? engine::kDefaultKThreshold : to_int32(bound[2]);
    const double l = bound[3] == nullptr ? engine::kDefaultLThreshold : to_double(bound[3]);
    const engine::RiskEngine risk_engine =
        engine::make_risk_engine(k, l, engine::kDefaultReconstructionThreshold);
    return arrow::assess(risk_engine, nullptr, bound[0], bound[1], "assess_arrow()");
}

PyObject* assess_arrow(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
    try {
        return py::entry_result(assess_arrow_impl(module, args, nargs, kwnames).release());
    } catch (...) {
        set_error_from_current_exception();
        return py::entry_result(nullptr);
    }
}

PyMethodDef kMethods[] = {
    {"assess_arrow",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&assess_arrow)),
     METH_FASTCALL | METH_KEYWORDS, "assess_arrow(data, threads=1, k_threshold=5, l_threshold=3.0)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "_arrow_preview", nullptr, 0, kMethods, nullptr, nullptr, nullptr,
    nullptr,
};

}  // namespace

}  // namespace py

PyMODINIT_FUNC PyInit__arrow_preview() noexcept {
    try {
        py::intern_parameter_names(py::kAssessArrowSignature);
        py::Ref module = py::check_new(PyModule_Create(&py::g_module_def));
        PyObject* type = py::arrow::assessment_table_type();
        if (type == nullptr) throw py::PyErrAlreadySet{};
        py::check(PyModule_AddObjectRef(module.get(), "AssessmentTable", type));
        return py::entry_result(module.release());
    } catch (...) {
        py::set_error_from_current_exception();
        return py::entry_result(nullptr);
    }
}
