// Entry points of both native modules: each has one catch point, so no C++ exception reaches
// the interpreter. An entry wraps a function that returns a Ref and throws on failure (with
// the Python error set, or a C++ exception that the catch point translates).
#pragma once

#include "python/errors.hpp"
#include "python/ref.hpp"

namespace py {

namespace entry_detail {

// The one catch point: the call's result, or null with exactly one exception set.
template <class Call>
PyObject* guarded(const Call& call) noexcept {
    try {
        return entry_result(call().release());
    } catch (...) {
        set_error_from_current_exception();
        return entry_result(nullptr);
    }
}

}  // namespace entry_detail

// Impl(self, args, nargs, kwnames), for METH_FASTCALL | METH_KEYWORDS; self and kwnames may be
// taken as PyObject* or Borrowed.
template <auto Impl>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) noexcept {
    return entry_detail::guarded([&] { return Impl(self, args, nargs, kwnames); });
}

// Impl(type, args, kwargs), for tp_new.
template <auto Impl>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return entry_detail::guarded([&] { return Impl(type, args, kwargs); });
}

// Impl(self), for METH_NOARGS.
template <auto Impl>
PyObject* noargs_entry(PyObject* self, PyObject* /*unused*/) noexcept {
    return entry_detail::guarded([&] { return Impl(self); });
}

// Impl(self), for a getter.
template <auto Impl>
PyObject* getter_entry(PyObject* self, void* /*closure*/) noexcept {
    return entry_detail::guarded([&] { return Impl(self); });
}

// Fastcall functions are stored as PyCFunction; going through a plain function pointer type
// keeps the cast free of -Wcast-function-type.
template <class F>
PyCFunction as_cfunction(F* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace py
