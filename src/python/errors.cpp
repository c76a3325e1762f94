// Exception objects and the one translator from C++ failures to Python exceptions.
#include "python/errors.hpp"

#include <exception>
#include <new>
#include <string>
#include <vector>

#include "engine/types.hpp"

namespace py {

namespace {

// Process-wide objects, made on first need and deliberately never released.
PyObject* g_panic_type = nullptr;
PyObject* g_qualname = nullptr;

constexpr const char kFailedTypeName[] = "<failed to extract type name>";

// The text of a str with each lone surrogate replaced by U+FFFD, one per code point, so that
// it always has a UTF-8 form.
Ref lossless_or_replaced(Borrowed text) noexcept {
    if (PyUnicode_AsUTF8AndSize(text, nullptr) != nullptr) return Ref::newref(text);
    if (!clear_if_discardable()) return Ref();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
    const int kind = PyUnicode_KIND(text.get());
    const void* data = PyUnicode_DATA(text.get());
    std::vector<Py_UCS4> chars;
    try {
        chars.resize(static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return Ref();
    }
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        chars[static_cast<std::size_t>(i)] = (ch >= 0xD800 && ch <= 0xDFFF) ? 0xFFFD : ch;
    }
    return Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(), length));
}

// str(exc) for a message; when str() raises, that error goes to the unraisable hook and the
// text "<unprintable X object>" stands in, X naming the type of the error str() raised.
Ref message_text(Borrowed exc) noexcept {
    Ref text = Ref::steal(PyObject_Str(exc));
    if (text) return lossless_or_replaced(text.get());
    Ref str_error = take_exception();
    Ref name = type_name(str_error.get());
    if (!name) return Ref();  // the error that reading the name raised ends the call
    restore_exception(std::move(str_error));
    PyErr_WriteUnraisable(exc);
    return Ref::steal(PyUnicode_FromFormat("<unprintable %U object>", name.get()));
}

}  // namespace

bool clear_if_discardable() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) {
        return false;
    }
    PyErr_Clear();
    return true;
}

Ref take_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return Ref();
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Ref::steal(value);
#endif
}

void restore_exception(Ref exc) noexcept {
    if (!exc) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.release());
#else
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())));
    PyObject* traceback = PyException_GetTraceback(exc.get());
    PyErr_Restore(type, exc.release(), traceback);
#endif
}

Borrowed panic_exception_type() noexcept {
    if (g_panic_type == nullptr) {
        g_panic_type = PyErr_NewExceptionWithDoc(
            "_core.PanicException",
            "An internal fault of the risk engine. It derives from BaseException so that "
            "handlers for Exception do not mistake it for a verdict.",
            PyExc_BaseException, nullptr);
    }
    return g_panic_type;
}

void raise_panic(std::string_view message) noexcept {
    PyObject* type = panic_exception_type();
    if (type == nullptr) return;  // the creation error stays set
    Ref text = Ref::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) return;
    PyErr_SetObject(type, text.get());
}

namespace {

void set_missing_error() noexcept {
    if (PyErr_Occurred() == nullptr) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
}

}  // namespace

void throw_pending_error() {
    set_missing_error();
    throw PyErrAlreadySet{};
}

void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const PyErrAlreadySet&) {
        set_missing_error();
    } catch (const Fault& fault) {
        raise_panic(fault.message);
    } catch (const engine::Error& error) {
        switch (error.code) {
            case engine::ErrorCode::kInternal: raise_panic(error.message); break;
            case engine::ErrorCode::kOverflow:
                PyErr_SetString(PyExc_OverflowError, error.message.c_str());
                break;
        }
    } catch (const std::bad_alloc&) {
        // Memory ran out in C++ as it can in the interpreter: the same MemoryError, not a fault.
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        raise_panic(error.what());
    } catch (...) {
        raise_panic("unknown internal fault");
    }
}

Ref type_name(Borrowed obj) noexcept {
    if (g_qualname == nullptr) g_qualname = PyUnicode_InternFromString("__qualname__");
    if (g_qualname != nullptr) {
        Ref name =
            Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(obj)), g_qualname));
        if (name && PyUnicode_Check(name.get())) {
            // The name is embedded in messages, so it needs a UTF-8 form.
            return lossless_or_replaced(name.get());
        }
    }
    // A name that cannot be read is replaced by the fallback text; an error that may not be
    // discarded ends the call instead.
    if (PyErr_Occurred() != nullptr && !clear_if_discardable()) return Ref();
    return Ref::steal(PyUnicode_FromString(kFailedTypeName));
}

void throw_cannot_convert(Borrowed obj, const char* target) {
    Ref name = type_name(obj);
    if (!name) throw PyErrAlreadySet{};
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", name.get(), target);
    throw PyErrAlreadySet{};
}

void reword_conversion_error(const char* parameter) noexcept {
    if (PyErr_Occurred() == nullptr) return;
    Ref exc = take_exception();
    if (!exc || Py_TYPE(exc.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        restore_exception(std::move(exc));
        return;
    }
    Ref text = message_text(exc.get());
    if (!text) return;  // a memory error is now pending instead
    Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", parameter, text.get()));
    if (!message) return;
    Ref reworded = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    if (!reworded) return;
    // PyException_SetCause steals the cause (null clears it) and marks the context suppressed.
    PyException_SetCause(reworded.get(), PyException_GetCause(exc.get()));
    restore_exception(std::move(reworded));
}

}  // namespace py
