// Shared pieces of trade_anonymity._screen's entry points (the entries themselves are the
// boundary's, python/entry.hpp).
#pragma once

#include <cstddef>
#include <string_view>

#include "python/entry.hpp"
#include "python/errors.hpp"
#include "python/ref.hpp"

namespace screen {

using py::Ref;

using py::as_cfunction;
using py::fastcall_entry;
using py::getter_entry;
using py::new_entry;
using py::noargs_entry;

// Releases the interpreter lock for its lifetime; nothing in its scope may touch Python.
class WithoutInterpreterLock {
public:
    WithoutInterpreterLock() noexcept : state_(PyEval_SaveThread()) {}
    WithoutInterpreterLock(const WithoutInterpreterLock&) = delete;
    WithoutInterpreterLock& operator=(const WithoutInterpreterLock&) = delete;
    ~WithoutInterpreterLock() { PyEval_RestoreThread(state_); }

    // On the thread that released the lock: takes it back for a moment to run the signal
    // handlers, and throws PyErrAlreadySet (the lock released again) when one raised.
    void check_signals() {
        PyEval_RestoreThread(state_);
        const bool raised = PyErr_CheckSignals() < 0;
        state_ = PyEval_SaveThread();
        if (raised) throw py::PyErrAlreadySet{};
    }

private:
    PyThreadState* state_;
};

// The bytes of a bytes argument, which cannot change and which the call's argument keeps
// alive: they may be read with the lock released. Any other object is the parameter's
// conversion error.
[[nodiscard]] std::string_view bytes_argument(const char* parameter, py::Borrowed obj);

// TypeError "'X' object at position N cannot be converted to 'PyDict'", for an item of an
// iterable argument.
[[noreturn]] void throw_not_dict_at(PyObject* item, std::size_t position);

// A new, uninitialised instance of a heap type; throws with an error set if none can be made.
Ref allocate(PyTypeObject* type);

// Makes a heap type from its C-API type spec; a failure is RuntimeError naming the class, with
// the creation error as its cause.
PyObject* make_type(PyType_Spec& type_spec, const char* class_name);

}  // namespace screen
