// Argument binding: positional and keyword arguments onto a callable's parameters.
#include "python/bind.hpp"

#include <string>

namespace py {

namespace {

// The slot of the parameter that `keyword` names, or -1. Keywords from call sites are
// interned, so identity usually decides; otherwise the texts must be equal exactly.
Py_ssize_t parameter_index(const Signature& signature, Borrowed keyword) {
    for (std::size_t i = 0; i < signature.count; ++i) {
        if (signature.interned[i] == keyword) return static_cast<Py_ssize_t>(i);
    }
    for (std::size_t i = 0; i < signature.count; ++i) {
        if (PyUnicode_CompareWithASCIIString(keyword, signature.names[i]) == 0) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    return -1;
}

std::size_t positional_count(const Signature& signature) {
    return signature.count - signature.keyword_only;
}

[[noreturn]] void throw_too_many_positional(const Signature& signature, Py_ssize_t given) {
    const char* verb = given == 1 ? "was" : "were";
    const std::size_t positional = positional_count(signature);
    if (signature.required < positional) {
        PyErr_Format(PyExc_TypeError,
                     "%s takes from %zu to %zu positional arguments but %zd %s given",
                     signature.full_name, signature.required, positional, given, verb);
    } else {
        PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                     signature.full_name, positional, given, verb);
    }
    throw PyErrAlreadySet{};
}

[[noreturn]] void throw_missing(const Signature& signature, const BoundArguments& bound) {
    std::string names;
    std::size_t missing = 0;
    for (std::size_t i = 0; i < signature.required; ++i) missing += bound[i] == nullptr;
    std::size_t listed = 0;
    for (std::size_t i = 0; i < signature.required; ++i) {
        if (bound[i] != nullptr) continue;
        if (listed > 0) {
            if (missing == 2) {
                names += " and ";
            } else if (listed + 1 == missing) {
                names += ", and ";
            } else {
                names += ", ";
            }
        }
        names += '\'';
        names += signature.names[i];
        names += '\'';
        ++listed;
    }
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional argument%s: %s",
                 signature.full_name, missing, missing == 1 ? "" : "s", names.c_str());
    throw PyErrAlreadySet{};
}

void bind_keyword(const Signature& signature, BoundArguments& bound, Borrowed keyword,
                  Borrowed value) {
    const Py_ssize_t index = parameter_index(signature, keyword);
    if (index < 0) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
                     signature.full_name, keyword.get());
        throw PyErrAlreadySet{};
    }
    Borrowed& slot = bound[static_cast<std::size_t>(index)];
    if (slot != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                     signature.full_name, signature.names[static_cast<std::size_t>(index)]);
        throw PyErrAlreadySet{};
    }
    slot = value;
}

void bind_positional(const Signature& signature, BoundArguments& bound, PyObject* const* args,
                     Py_ssize_t nargs) {
    if (nargs > static_cast<Py_ssize_t>(positional_count(signature))) {
        throw_too_many_positional(signature, nargs);
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[static_cast<std::size_t>(i)] = args[i];
}

void check_required(const Signature& signature, const BoundArguments& bound) {
    for (std::size_t i = 0; i < signature.required; ++i) {
        if (bound[i] == nullptr) throw_missing(signature, bound);
    }
}

}  // namespace

void intern_parameter_names(Signature& signature) {
    for (std::size_t i = 0; i < signature.count; ++i) {
        if (signature.interned[i] == nullptr) {
            signature.interned[i] = check(PyUnicode_InternFromString(signature.names[i]));
        }
    }
}

BoundArguments bind_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                             Borrowed kwnames) {
    BoundArguments bound{};
    // The vectorcall convention may set a flag bit in nargs.
    nargs = PyVectorcall_NARGS(static_cast<std::size_t>(nargs));
    bind_positional(signature, bound, args, nargs);
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames.get());
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            bind_keyword(signature, bound, PyTuple_GET_ITEM(kwnames.get(), i), args[nargs + i]);
        }
    }
    check_required(signature, bound);
    return bound;
}

BoundArguments bind_tuple_dict(const Signature& signature, Borrowed args, Borrowed kwargs) {
    BoundArguments bound{};
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args.get());
    bind_positional(signature, bound, nargs > 0 ? &PyTuple_GET_ITEM(args.get(), 0) : nullptr,
                    nargs);
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* keyword = nullptr;
        PyObject* value = nullptr;
        // Nothing in bind_keyword runs Python code, so the dictionary cannot change meanwhile.
        while (PyDict_Next(kwargs, &pos, &keyword, &value)) {
            bind_keyword(signature, bound, keyword, value);
        }
    }
    check_required(signature, bound);
    return bound;
}

}  // namespace py
