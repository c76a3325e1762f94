// The engine's reading of many trades at once, as bit sets.
#include "screen/readings.hpp"

#include <cstddef>

#include "engine/input_problems.hpp"
#include "engine/reading.hpp"
#include "engine/types.hpp"
#include "python/bind.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/result.hpp"
#include "screen/entry.hpp"
#include "screen/problems.hpp"

namespace screen {

using py::check_new;
using py::PyErrAlreadySet;

namespace {

py::Signature kFieldReadingsSignature{
    .full_name = "field_readings()",
    .names = {"trades", nullptr, nullptr, nullptr},
    .count = 1,
    .required = 1,
};

py::Signature kNearMissSignature{
    .full_name = "near_miss()",
    .names = {"key", nullptr, nullptr, nullptr},
    .count = 1,
    .required = 1,
};

py::Signature kReadTierSignature{
    .full_name = "read_tier()",
    .names = {"value", nullptr, nullptr, nullptr},
    .count = 1,
    .required = 1,
};

// Bit 9 + f of a reading: a value other than None is given under field f's name.
constexpr unsigned kGivenShift = engine::kFieldCount;

bool read_field(const engine::TradeView& view, const engine::FieldInfo& info) noexcept {
    if (info.kind == engine::FieldKind::kText) return view.text_slot(info.field)->has_value();
    return view.int_slot(info.field)->has_value();
}

}  // namespace

Ref field_readings_impl(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    const py::BoundArguments bound =
        py::bind_fastcall(kFieldReadingsSignature, args, nargs, kwnames);
    PyObject* const trades = py::convert_argument("trades", [&] {
        if (!PyList_Check(bound[0])) py::throw_cannot_convert(bound[0], "list");
        return bound[0];
    });
    Ref out = check_new(PyList_New(0));
    py::FieldKeys keys;
    py::ReadTrade subject;
    py::SignalPoll signals;
    // The list's length is read again after every item: a key's comparison may run code
    // that changes it.
    for (Py_ssize_t position = 0; position < PyList_GET_SIZE(trades); ++position) {
        Ref trade = Ref::newref(PyList_GET_ITEM(trades, position));
        signals.step();
        if (!PyDict_Check(trade.get())) {
            py::convert_argument("trades", [&] {
                throw_not_dict_at(trade.get(), static_cast<std::size_t>(position));
            });
        }
        if (position == 0) keys.learn_from(trade.get());
        if (!py::read_trade(trade.get(), keys, py::Reading::kWholeNumbers, subject))
            throw PyErrAlreadySet{};
        unsigned long reading = 0;
        for (const engine::FieldInfo& info : engine::kFields) {
            const auto f = static_cast<unsigned>(info.field);
            if (read_field(subject.view, info)) {
                reading |= (1UL << f) | (1UL << (kGivenShift + f));
                continue;
            }
            const py::Borrowed value = PyDict_GetItemWithError(trade.get(), keys[info.field]);
            if (value == nullptr) {
                if (PyErr_Occurred() != nullptr) throw PyErrAlreadySet{};
            } else if (value != Py_None) {
                reading |= 1UL << (kGivenShift + f);
            }
        }
        Ref number = check_new(PyLong_FromUnsignedLong(reading));
        py::check(PyList_Append(out.get(), number.get()));
    }
    return out;
}

Ref read_tier_impl(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
    const py::BoundArguments bound = py::bind_fastcall(kReadTierSignature, args, nargs, kwnames);
    const py::Borrowed value = bound[0];
    std::optional<std::int32_t> tier;
    if (PyUnicode_Check(value)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value, &size);
        if (data == nullptr) {
            if (!py::clear_if_discardable()) throw PyErrAlreadySet{};
        } else {
            tier = engine::read_tier(std::string_view(data, static_cast<std::size_t>(size)));
        }
    } else {
        // Any other value as a trade dictionary's tier reads, by that very reading.
        Ref trade = check_new(PyDict_New());
        py::check(PyDict_SetItemString(trade.get(), "liquidity_tier", value));
        py::ReadTrade read;
        if (!py::read_trade(trade.get(), py::Reading::kWholeNumbers, read)) throw PyErrAlreadySet{};
        tier = read.view.liquidity_tier;
    }
    if (!tier) return Ref::newref(Py_None);
    return check_new(PyLong_FromLong(*tier));
}

Ref near_miss_impl(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
    const py::BoundArguments bound = py::bind_fastcall(kNearMissSignature, args, nargs, kwnames);
    const py::Borrowed key = py::convert_argument("key", [&] {
        if (!PyUnicode_Check(bound[0])) py::throw_cannot_convert(bound[0], "PyString");
        return bound[0];
    });
    const std::optional<engine::Field> field = engine::near_miss(code_points(key));
    if (!field) return Ref::newref(Py_None);
    return py::text_value(engine::kFields[static_cast<std::size_t>(*field)].name);
}

void intern_readings_strings() {
    py::intern_parameter_names(kNearMissSignature);
    py::intern_parameter_names(kFieldReadingsSignature);
    py::intern_parameter_names(kReadTierSignature);
}

}  // namespace screen
