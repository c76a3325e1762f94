// A trade dictionary's input problems, by the engine's rules.
#include "screen/problems.hpp"

#include <string>

#include "engine/reading.hpp"
#include "python/errors.hpp"
#include "python/result.hpp"

namespace screen {

using py::Borrowed;
using py::check_new;
using py::PyErrAlreadySet;
using py::Ref;

namespace {

// collections.abc.Mapping, imported once and kept for the life of the process.
PyObject* g_mapping = nullptr;

bool is_mapping(Borrowed value) {
    if (PyDict_Check(value)) return true;
    if (g_mapping == nullptr) {
        Ref module = check_new(PyImport_ImportModule("collections.abc"));
        g_mapping = check_new(PyObject_GetAttrString(module.get(), "Mapping")).release();
    }
    const int found = PyObject_IsInstance(value, g_mapping);
    if (found < 0) throw PyErrAlreadySet{};
    return found == 1;
}

bool has_lone_surrogate(Borrowed text) noexcept {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
    const int kind = PyUnicode_KIND(text.get());
    const void* data = PyUnicode_DATA(text.get());
    if (kind == PyUnicode_1BYTE_KIND) return false;
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

}  // namespace

std::u32string code_points(Borrowed text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
    const int kind = PyUnicode_KIND(text.get());
    const void* data = PyUnicode_DATA(text.get());
    std::u32string out;
    out.reserve(static_cast<std::size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
        out += static_cast<char32_t>(PyUnicode_READ(kind, data, i));
    }
    return out;
}

std::string value_words(Borrowed value) {
    using engine::ValueKind;
    if (PyBool_Check(value)) return engine::value_kind_words(ValueKind::kBoolean);
    if (PyLong_Check(value)) {
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (number == -1 && PyErr_Occurred() != nullptr) throw PyErrAlreadySet{};
        const bool within = overflow == 0 && engine::read_tier(static_cast<std::int64_t>(number));
        return engine::value_kind_words(engine::integer_kind(within));
    }
    if (PyFloat_Check(value)) {
        return engine::value_kind_words(engine::float_kind(PyFloat_AS_DOUBLE(value.get())));
    }
    if (PyUnicode_Check(value)) {
        return engine::value_kind_words(has_lone_surrogate(value) ? ValueKind::kStringLoneSurrogate
                                                                  : ValueKind::kString);
    }
    if (PyList_Check(value)) return engine::value_kind_words(ValueKind::kList);
    if (is_mapping(value)) return engine::value_kind_words(ValueKind::kObject);
    Ref name = check_new(PyType_GetName(Py_TYPE(value.get())));
    return engine::value_kind_words(ValueKind::kOther, py::to_text(name.get()));
}

engine::InputProblems trade_problems(Borrowed trade, const py::FieldKeys& keys,
                                     const engine::TradeView& read) {
    engine::InputProblems problems;
    for (const engine::FieldInfo& info : engine::kFields) {
        if (!engine::field_absent(read, info.field)) continue;
        // A new reference: the type checks below may run code that drops it from the trade.
        Ref value = Ref::newref(PyDict_GetItemWithError(trade.get(), keys[info.field]));
        if (!value) {
            if (PyErr_Occurred() != nullptr) throw PyErrAlreadySet{};
            continue;
        }
        if (value.get() == Py_None) continue;
        problems.add_unreadable(info.field, value_words(value.get()));
    }
    // Going over the keys runs no Python code, so the dictionary cannot change meanwhile.
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(trade.get(), &position, &key, &value)) {
        if (!PyUnicode_Check(key)) continue;
        const std::u32string text = code_points(key);
        if (const auto field = engine::near_miss(text)) {
            problems.add_near_miss(*field, engine::near_miss_reason(*field, text));
        }
    }
    return problems;
}

Ref text_list(const std::vector<std::string>& texts) {
    Ref list = check_new(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py::text_value(texts[i]).release());
    }
    return list;
}

void block_assessment(Borrowed assessment, const engine::InputProblems& problems) {
    py::check(PyDict_SetItemString(assessment.get(), "can_send_to_llm", Py_False));
    const Borrowed reasons =
        PyDict_GetItemWithError(assessment.get(), py::text_value("blocking_reasons").get());
    if (reasons == nullptr || !PyList_Check(reasons)) {
        if (PyErr_Occurred() == nullptr) {
            PyErr_SetString(PyExc_SystemError, "an assessment without its blocking reasons");
        }
        throw PyErrAlreadySet{};
    }
    for (const std::string& reason : problems.reasons) {
        py::check(PyList_Append(reasons.get(), py::text_value(reason).get()));
    }
}

}  // namespace screen
