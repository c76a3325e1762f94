// Python object to engine value: argument conversion kinds and reading trade dictionaries.
#include "python/convert.hpp"

#include <algorithm>
#include <limits>

#include "engine/bytes.hpp"
#include "engine/engine.hpp"
#include "engine/reading.hpp"

namespace py {

namespace {

// Field-name keys, made once and never released.
std::array<PyObject*, engine::kFieldCount> g_field_names{};

// The population vector reserves the length that the sequence reports, but no more than this:
// the length is only a hint, and a sequence may report far more than it yields.
constexpr Py_ssize_t kMaxPopulationReserve = Py_ssize_t{1} << 20;

// Lenient integer reading for trade fields: a value that cannot be converted leaves the field
// absent. Returns false, with the error set, when the conversion raised an error that may not
// be discarded. A float (or a float subclass's instance, whose value is read without running
// its code) is read by the engine's rule only under the whole-number reading.
[[nodiscard]] bool lenient_int32(Borrowed value, Reading reading,
                                 std::optional<std::int32_t>& out) {
    out.reset();
    if (reading == Reading::kWholeNumbers && PyFloat_Check(value)) {
        out = engine::read_tier(PyFloat_AS_DOUBLE(value.get()));
        return true;
    }
    Ref index = Ref::steal(PyNumber_Index(value));
    if (!index) return clear_if_discardable();
    const long result = PyLong_AsLong(index.get());
    if (result == -1 && PyErr_Occurred() != nullptr) return clear_if_discardable();
    out = engine::read_tier(static_cast<std::int64_t>(result));
    return true;
}

// The fields whose names are `length` bytes long (at most two names share a length), so that
// the field a key spells is found without comparing it with every name.
constexpr std::size_t kLongestName = [] {
    std::size_t longest = 0;
    for (const engine::FieldInfo& info : engine::kFields) {
        longest = std::max(longest, info.name.size());
    }
    return longest;
}();
constexpr std::uint8_t kNoField = 0xFF;
using NameCandidates = std::array<std::uint8_t, 2>;
constexpr std::array<NameCandidates, kLongestName + 1> kFieldsByNameLength = [] {
    std::array<NameCandidates, kLongestName + 1> table{};
    for (NameCandidates& candidates : table) candidates = {kNoField, kNoField};
    for (const engine::FieldInfo& info : engine::kFields) {
        NameCandidates& candidates = table[info.name.size()];
        const auto field = static_cast<std::uint8_t>(info.field);
        if (candidates[0] == kNoField) {
            candidates[0] = field;
        } else if (candidates[1] == kNoField) {
            candidates[1] = field;
        } else {
            throw "three field names of one length";  // does not compile
        }
    }
    return table;
}();

// The field whose name a compact ASCII str spells, or -1.
int field_named(Borrowed key) noexcept {
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(key.get()));
    if (length > kLongestName) return -1;
    const auto* text = static_cast<const char*>(PyUnicode_DATA(key.get()));
    for (const std::uint8_t field : kFieldsByNameLength[length]) {
        if (field == kNoField) return -1;
        const std::string_view name = engine::kFields[field].name;
        if (engine::same_bytes(text, name.data(), name.size())) return field;  // of `length`
    }
    return -1;
}

// Whether a value is read without running any code, allocating or raising: a compact ASCII
// str's bytes are its own UTF-8, an exact int that fits a C long converts in place, and a
// text field's value of any other type is absent unread. (A str subclass's instance is never
// compact.) Reads it into `view` if so.
bool read_quietly(const engine::FieldInfo& info, Borrowed value, Reading reading,
                  engine::TradeView& view) noexcept {
    if (info.kind == engine::FieldKind::kText) {
        if (!PyUnicode_Check(value)) return true;
        if (!PyUnicode_IS_COMPACT_ASCII(value.get())) return false;
        *view.text_slot(info.field) =
            std::string_view(static_cast<const char*>(PyUnicode_DATA(value.get())),
                             static_cast<std::size_t>(PyUnicode_GET_LENGTH(value.get())));
        return true;
    }
    if (reading == Reading::kWholeNumbers && PyFloat_CheckExact(value)) {
        *view.int_slot(info.field) = engine::read_tier(PyFloat_AS_DOUBLE(value.get()));
        return true;
    }
    if (!PyLong_CheckExact(value)) return false;
    int overflow = 0;
    const long number = PyLong_AsLongAndOverflow(value, &overflow);  // cannot fail for an int
    if (overflow != 0) return false;
    *view.int_slot(info.field) = engine::read_tier(static_cast<std::int64_t>(number));
    return true;
}

}  // namespace

Borrowed to_dict(Borrowed obj) {
    if (!PyDict_Check(obj)) throw_cannot_convert(obj, "PyDict");
    return obj;
}

std::string_view to_text(Borrowed obj) {
    if (!PyUnicode_Check(obj)) throw_cannot_convert(obj, "PyString");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) throw PyErrAlreadySet{};
    return {data, static_cast<std::size_t>(size)};
}

std::optional<std::string_view> to_optional_text(Borrowed obj) {
    if (obj == Py_None) return std::nullopt;
    return to_text(obj);
}

std::int32_t to_int32(Borrowed obj) {
    Ref index = check_new(PyNumber_Index(obj));
    const long value = PyLong_AsLong(index.get());
    if (value == -1 && PyErr_Occurred() != nullptr) throw PyErrAlreadySet{};
    const std::optional<std::int32_t> narrowed =
        engine::read_tier(static_cast<std::int64_t>(value));
    if (!narrowed) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        throw PyErrAlreadySet{};
    }
    return *narrowed;
}

double to_double(Borrowed obj) {
    if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj.get());
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred() != nullptr) throw PyErrAlreadySet{};
    return value;
}

std::optional<std::vector<Ref>> to_population(Borrowed obj) {
    if (obj == nullptr || obj == Py_None) return std::nullopt;
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        throw PyErrAlreadySet{};
    }
    if (!PySequence_Check(obj)) throw_cannot_convert(obj, "Sequence");

    std::vector<Ref> entries;
    const Py_ssize_t hint = PySequence_Size(obj);
    if (hint < 0) {
        if (!clear_if_discardable()) throw PyErrAlreadySet{};
    } else {
        entries.reserve(static_cast<std::size_t>(std::min(hint, kMaxPopulationReserve)));
    }

    Ref iterator = check_new(PyObject_GetIter(obj));
    SignalPoll signals;  // an iterator written in C may never end, and runs no handlers itself
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        signals.step();
        if (!PyDict_Check(item.get())) throw_cannot_convert(item.get(), "PyDict");
        entries.push_back(std::move(item));
    }
    if (PyErr_Occurred() != nullptr) throw PyErrAlreadySet{};
    return entries;
}

void intern_field_names() {
    for (const engine::FieldInfo& info : engine::kFields) {
        PyObject*& name = g_field_names[static_cast<std::size_t>(info.field)];
        if (name == nullptr) {
            name = check(PyUnicode_InternFromString(std::string(info.name).c_str()));
        }
    }
}

FieldKeys::FieldKeys() noexcept {
    std::copy(g_field_names.begin(), g_field_names.end(), keys_.begin());
}

void FieldKeys::learn_from(Borrowed dict) noexcept {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Only exact str keys are compared, so no Python code runs while the dict is walked.
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) continue;
        for (const engine::FieldInfo& info : engine::kFields) {
            const auto i = static_cast<std::size_t>(info.field);
            if (key == keys_[i] || PyUnicode_Compare(key, g_field_names[i]) != 0) continue;
            learnt_[i] = Ref::newref(key);
            keys_[i] = key;
            break;
        }
    }
}

bool read_trade(Borrowed dict, Reading reading, ReadTrade& out) {
    return read_trade(dict, FieldKeys(), reading, out);
}

bool read_trade(Borrowed dict, const FieldKeys& keys, Reading reading, ReadTrade& out) {
    if (!PyDict_Check(dict)) throw_cannot_convert(dict, "PyDict");
    out.view = engine::TradeView();
    std::size_t next_text = 0;
    const auto fail = [&out] {
        for (Ref& text : out.texts) text = Ref();
        return false;
    };
    for (const engine::FieldInfo& info : engine::kFields) {
        // A plain lookup: a dict subclass's __getitem__ and __missing__ are not consulted.
        // Kept alive below for as long as it is used.
        const Borrowed value = PyDict_GetItemWithError(dict, keys[info.field]);
        if (value == nullptr) {
            if (PyErr_Occurred() != nullptr) return fail();
            continue;
        }
        if (info.kind == engine::FieldKind::kText) {
            Ref& keep = out.texts[next_text++];
            keep = Ref::newref(value);
            if (!PyUnicode_Check(value)) continue;
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(value, &size);
            if (data == nullptr) {
                // Lone surrogates have no UTF-8 form; memory running out while making it is
                // no reason to read the field as absent.
                if (!clear_if_discardable()) return fail();
                continue;
            }
            *out.view.text_slot(info.field) =
                std::string_view(data, static_cast<std::size_t>(size));
        } else {
            // __index__ may run arbitrary code, so hold the value while converting it.
            Ref keep = Ref::newref(value);
            if (!lenient_int32(keep.get(), reading, *out.view.int_slot(info.field))) return fail();
        }
    }
    // Release what an earlier read left in slots this one did not reach.
    for (std::size_t i = next_text; i < out.texts.size(); ++i) out.texts[i] = Ref();
    return true;
}

bool read_trade_walking(Borrowed dict, const FieldKeys& keys, Reading reading, ReadTrade& out) {
    if (!PyDict_Check(dict)) throw_cannot_convert(dict, "PyDict");
    constexpr Py_ssize_t kMostItems = 2 * static_cast<Py_ssize_t>(engine::kFieldCount);
    if (PyDict_GET_SIZE(dict.get()) > kMostItems) return read_trade(dict, keys, reading, out);
    // Texts an earlier read kept are released first: freeing one may run a finalizer, and
    // from the walk to the last conversion no code may run, so that the values the walk finds
    // stay the dictionary's own (and alive) until each is held.
    for (Ref& text : out.texts) text = Ref();
    // With exact, compact str keys, a lookup by a field name finds the key that spells the
    // name, and no comparison can run code or raise. A key of any other kind, or a value
    // that does not read quietly, passes the dictionary to read_trade, which reads it by
    // lookups.
    out.view = engine::TradeView();
    std::size_t next_text = 0;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || !PyUnicode_IS_COMPACT(key)) {
            return read_trade(dict, keys, reading, out);
        }
        if (!PyUnicode_IS_ASCII(key)) continue;  // no field name has a non-ASCII character
        const int field = field_named(key);
        if (field < 0) continue;
        const engine::FieldInfo& info = engine::kFields[static_cast<std::size_t>(field)];
        if (!read_quietly(info, value, reading, out.view))
            return read_trade(dict, keys, reading, out);
        // Texts are held in the order found; what matters is that each is held.
        if (info.kind == engine::FieldKind::kText) out.texts[next_text++] = Ref::newref(value);
    }
    return true;
}

}  // namespace py
