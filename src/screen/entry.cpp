// Shared pieces of trade_anonymity._screen's entry points.
#include "screen/entry.hpp"

#include "python/convert.hpp"

namespace screen {

std::string_view bytes_argument(const char* parameter, py::Borrowed obj) {
    PyObject* const data = py::convert_argument(parameter, [&] {
        if (!PyBytes_Check(obj.get())) py::throw_cannot_convert(obj, "bytes");
        return obj.get();
    });
    return {PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data))};
}

void throw_not_dict_at(PyObject* item, std::size_t position) {
    Ref name = py::type_name(item);
    if (!name) throw py::PyErrAlreadySet{};
    PyErr_Format(PyExc_TypeError, "'%U' object at position %zu cannot be converted to 'PyDict'",
                 name.get(), position);
    throw py::PyErrAlreadySet{};
}

Ref allocate(PyTypeObject* type) {
    allocfunc alloc = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
    Ref self = Ref::steal(alloc(type, 0));
    if (!self) {
        if (PyErr_Occurred() == nullptr) PyErr_NoMemory();
        throw py::PyErrAlreadySet{};
    }
    return self;
}

PyObject* make_type(PyType_Spec& type_spec, const char* class_name) {
    PyObject* type = PyType_FromSpec(&type_spec);
    if (type == nullptr) {
        Ref cause = py::take_exception();
        PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s",
                     class_name);
        Ref error = py::take_exception();
        PyException_SetCause(error.get(), cause.release());
        py::restore_exception(std::move(error));
        throw py::PyErrAlreadySet{};
    }
    return type;
}

}  // namespace screen
