// Owned and borrowed Python references, and the C++ exception that marks a set Python error.
//
// Ownership is in the types: an owned reference is a Ref, a reference that somebody else keeps
// alive (an argument, a dictionary value, a process-wide object) is Borrowed. Raw PyObject*
// appears only where CPython's own signatures dictate it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace py {

// Thrown right after a C-API call failed; the Python error indicator is already set.
struct PyErrAlreadySet {};

class Ref;

// A look-only view of an object that somebody else keeps alive.
class Borrowed {
public:
    Borrowed() noexcept = default;                   // none
    Borrowed(PyObject* ptr) noexcept : ptr_(ptr) {}  // NOLINT: implicit by design
    Borrowed(const Ref& ref) noexcept;               // NOLINT
    Borrowed(Ref&&) = delete;                        // a view of a temporary would dangle

    [[nodiscard]] PyObject* get() const noexcept { return ptr_; }
    operator PyObject*() const noexcept { return ptr_; }  // NOLINT

private:
    PyObject* ptr_ = nullptr;
};

// Owns one strong reference (or none). Move-only; made only through the named factories.
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        // Drop the old reference last: its destructor may run arbitrary Python code.
        PyObject* old = std::exchange(ptr_, std::exchange(other.ptr_, nullptr));
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    // Adopts a new reference returned by a C-API call (may be null).
    [[nodiscard]] static Ref steal(PyObject* ptr) noexcept { return Ref(ptr); }
    // Adds a reference to a borrowed object (may be null).
    [[nodiscard]] static Ref newref(Borrowed obj) noexcept {
        Py_XINCREF(obj.get());
        return Ref(obj.get());
    }

    [[nodiscard]] PyObject* get() const noexcept { return ptr_; }
    // Gives the reference away, for calls that steal it and for results returned to CPython.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

private:
    explicit Ref(PyObject* ptr) noexcept : ptr_(ptr) {}
    PyObject* ptr_ = nullptr;
};

inline Borrowed::Borrowed(const Ref& ref) noexcept : ptr_(ref.get()) {}

// Turns a C-API failure (null or -1) into PyErrAlreadySet.
inline PyObject* check(PyObject* ptr) {
    if (ptr == nullptr) throw PyErrAlreadySet{};
    return ptr;
}
inline int check(int rc) {
    if (rc < 0) throw PyErrAlreadySet{};
    return rc;
}
// Adopts the new reference of a C-API call, or throws PyErrAlreadySet when the call failed.
[[nodiscard]] inline Ref check_new(PyObject* ptr) { return Ref::steal(check(ptr)); }

}  // namespace py
