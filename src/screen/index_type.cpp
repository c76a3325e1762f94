// The PopulationIndex heap type: built from trade dictionaries, merged, saved and loaded.
#include "screen/index_type.hpp"

#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/json_lines.hpp"
#include "python/bind.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "screen/arrow.hpp"
#include "screen/entry.hpp"

namespace screen {

using py::check_new;
using py::convert_argument;
using py::PyErrAlreadySet;

namespace {

PyObject* g_index_type = nullptr;
PyObject* g_from_bytes_name = nullptr;

py::Signature kNewSignature{
    .full_name = "PopulationIndex.__new__()",
    .names = {"entries", nullptr, nullptr, nullptr},
    .count = 1,
    .required = 0,
};
py::Signature kAddSignature{
    .full_name = "PopulationIndex.add()",
    .names = {"entries", nullptr, nullptr, nullptr},
    .count = 1,
    .required = 1,
};
py::Signature kAddArrowSignature{
    .full_name = "PopulationIndex.add_arrow()",
    .names = {"data", "threads", nullptr, nullptr},
    .count = 2,
    .required = 1,
    .keyword_only = 1,
};
py::Signature kAddJsonLinesSignature{
    .full_name = "PopulationIndex.add_json_lines()",
    .names = {"data", nullptr, nullptr, nullptr},
    .count = 1,
    .required = 1,
};
py::Signature kMergeSignature{
    .full_name = "PopulationIndex.merge()",
    .names = {"other", nullptr, nullptr, nullptr},
    .count = 1,
    .required = 1,
};
py::Signature kFromBytesSignature{
    .full_name = "PopulationIndex.from_bytes()",
    .names = {"data", nullptr, nullptr, nullptr},
    .count = 1,
    .required = 1,
};

py::Signature kShardsSignature{
    .full_name = "PopulationIndex.shards()",
    .names = {"count", nullptr, nullptr, nullptr},
    .count = 1,
    .required = 1,
};
py::Signature kShardNumbersSignature{
    .full_name = "PopulationIndex.shard_numbers()",
    .names = {"data", "count", nullptr, nullptr},
    .count = 2,
    .required = 2,
};
// More shards than this is a mistake, not a plan: each is a task's index.
constexpr std::int32_t kMaxShards = 1 << 20;

IndexObject* as_index(PyObject* self) { return reinterpret_cast<IndexObject*>(self); }

// Bit f set for each field the entry's reading left absent though the dictionary holds a value
// other than None under its key. A lookup that raises an error that may be discarded counts
// its field as given: the field was not read, and nothing says it was left out on purpose.
std::uint32_t given_unread(py::Borrowed dict, const py::FieldKeys& keys,
                           const engine::TradeView& view) {
    std::uint32_t given = 0;
    for (const engine::FieldInfo& info : engine::kFields) {
        if (!engine::field_absent(view, info.field)) continue;
        const py::Borrowed value = PyDict_GetItemWithError(dict, keys[info.field]);
        bool present = value != nullptr && value != Py_None;
        if (value == nullptr && PyErr_Occurred() != nullptr) {
            if (!py::clear_if_discardable()) throw PyErrAlreadySet{};
            present = true;
        }
        if (present) given |= std::uint32_t{1} << static_cast<unsigned>(info.field);
    }
    return given;
}

std::size_t shard_count(const char* full_name, PyObject* count) {
    const std::int32_t value = convert_argument("count", [&] { return py::to_int32(count); });
    if (value < 1 || value > kMaxShards) {
        PyErr_Format(PyExc_ValueError, "%s argument 'count' must be from 1 to %d", full_name,
                     static_cast<int>(kMaxShards));
        throw PyErrAlreadySet{};
    }
    return static_cast<std::size_t>(value);
}

// Counts every dictionary the iterable yields, with the same reading as population mode: the
// keys learnt from the first entry, and an entry whose lookup raises left out and counted as
// skipped. The iterable is consumed once and no entry is kept.
engine::PopulationIndex index_entries(PyObject* entries) {
    engine::PopulationIndex index;
    Ref iterator = check_new(PyObject_GetIter(entries));
    py::FieldKeys keys;
    // Entries are read a few hundred at a time and counted together (reading many entries
    // in a row, then counting many, is faster than taking turns often); each read keeps its
    // texts alive until its batch is counted. On the heap: the interpreter's thread may have
    // a small stack.
    constexpr std::size_t kBatch = 256;
    std::vector<py::ReadTrade> read(kBatch);
    std::vector<const engine::TradeView*> batch(kBatch);
    std::size_t pending = 0;
    std::size_t position = 0;
    py::SignalPoll signals;
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        signals.step();
        if (!PyDict_Check(item.get())) throw_not_dict_at(item.get(), position);
        if (position == 0) keys.learn_from(item.get());
        if (py::read_trade_walking(item.get(), keys, py::Reading::kWholeNumbers, read[pending])) {
            index.field_tally().count(read[pending].view,
                                      given_unread(item.get(), keys, read[pending].view));
            batch[pending] = &read[pending].view;
            if (++pending == kBatch) {
                index.add(std::span<const engine::TradeView* const>(batch.data(), pending));
                pending = 0;
            }
        } else if (py::clear_if_discardable()) {
            index.add_skipped();
        } else {
            throw PyErrAlreadySet{};  // memory ran out, or a signal or an exit
        }
        ++position;
    }
    if (PyErr_Occurred() != nullptr) throw PyErrAlreadySet{};
    index.add(std::span<const engine::TradeView* const>(batch.data(), pending));
    index.prepare();
    return index;
}

void check_unread(IndexObject* obj) {
    if (obj->readers != 0) {
        PyErr_SetString(PyExc_RuntimeError,
                        "the population index cannot change while a screening reads it");
        throw PyErrAlreadySet{};
    }
}

// Adds entries counted apart to the index.
void absorb(IndexObject* obj, engine::PopulationIndex added) {
    check_unread(obj);  // the entries' code may have started a screening meanwhile
    ++obj->changes;
    if (obj->index.entries() == 0 && obj->index.skipped() == 0) {
        obj->index = std::move(added);
    } else {
        obj->index.merge(added);
    }
}

Ref new_index_object(PyTypeObject* type, engine::PopulationIndex index) {
    Ref self = allocate(type);
    IndexObject* obj = as_index(self.get());
    new (&obj->index) engine::PopulationIndex(std::move(index));
    obj->readers = 0;
    obj->changes = 0;
    return self;
}

Ref PopulationIndex_new_impl(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    const py::BoundArguments bound = py::bind_tuple_dict(kNewSignature, args, kwargs);
    engine::PopulationIndex index;
    if (bound[0] != nullptr) {
        index = convert_argument("entries", [&] { return index_entries(bound[0]); });
    }
    return new_index_object(type, std::move(index));
}

Ref PopulationIndex_add_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    const py::BoundArguments bound = py::bind_fastcall(kAddSignature, args, nargs, kwnames);
    // Counted apart and merged at the end, so that an error part-way (a bad item, an iterator
    // that raises) leaves the index as it was.
    engine::PopulationIndex added =
        convert_argument("entries", [&] { return index_entries(bound[0]); });
    absorb(as_index(self), std::move(added));
    return Ref::newref(Py_None);
}

Ref PopulationIndex_add_arrow_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    const py::BoundArguments bound = py::bind_fastcall(kAddArrowSignature, args, nargs, kwnames);
    absorb(as_index(self), index_arrow(bound[0], bound[1]));
    return Ref::newref(Py_None);
}

Ref PopulationIndex_add_json_lines_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
    const py::BoundArguments bound =
        py::bind_fastcall(kAddJsonLinesSignature, args, nargs, kwnames);
    const std::string_view text = bytes_argument("data", bound[0]);
    // The counts are made apart, so the index is unchanged if the call fails.
    engine::PopulationIndex added;
    engine::JsonLinesRead read;
    {
        WithoutInterpreterLock unlocked;
        read = engine::index_json_lines(text, added);
        added.prepare();
    }
    Ref refused = check_new(PyList_New(static_cast<Py_ssize_t>(read.refused.size())));
    for (std::size_t i = 0; i < read.refused.size(); ++i) {
        PyList_SET_ITEM(refused.get(), static_cast<Py_ssize_t>(i),
                        check_new(PyLong_FromSize_t(read.refused[i])).release());
    }
    Ref lines = check_new(PyLong_FromSize_t(read.lines));
    Ref answer = check_new(PyTuple_Pack(2, lines.get(), refused.get()));
    absorb(as_index(self), std::move(added));
    return answer;
}

Ref PopulationIndex_merge_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    const py::BoundArguments bound = py::bind_fastcall(kMergeSignature, args, nargs, kwnames);
    PyObject* other = convert_argument("other", [&] {
        if (!is_index(bound[0])) py::throw_cannot_convert(bound[0], "PopulationIndex");
        return bound[0];
    });
    IndexObject* obj = as_index(self);
    check_unread(obj);
    const engine::PopulationIndex& theirs = prepared_index(as_index(other));
    ++obj->changes;
    obj->index.merge(theirs);
    return Ref::newref(Py_None);
}

Ref PopulationIndex_to_bytes_impl(PyObject* self) {
    const std::string bytes = prepared_index(as_index(self)).to_bytes();
    return check_new(
        PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// The byte forms of the index split by the shards of its groups (engine shards()).
Ref PopulationIndex_shards_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    const py::BoundArguments bound = py::bind_fastcall(kShardsSignature, args, nargs, kwnames);
    const std::size_t count = shard_count(kShardsSignature.full_name, bound[0]);
    const engine::PopulationIndex& index = prepared_index(as_index(self));
    Ref parts = check_new(PyList_New(static_cast<Py_ssize_t>(count)));
    std::vector<engine::PopulationIndex> shards = index.shards(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string bytes = shards[i].to_bytes();
        shards[i] = engine::PopulationIndex();  // its memory back before the next one's bytes
        PyList_SET_ITEM(parts.get(), static_cast<Py_ssize_t>(i),
                        check_new(PyBytes_FromStringAndSize(bytes.data(),
                                                            static_cast<Py_ssize_t>(bytes.size())))
                            .release());
    }
    return parts;
}

// The shard of every row of Arrow data: the part of shards(count) that holds its counts.
Ref PopulationIndex_shard_numbers_impl(PyObject* /*cls*/, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
    const py::BoundArguments bound =
        py::bind_fastcall(kShardNumbersSignature, args, nargs, kwnames);
    const std::size_t count = shard_count(kShardNumbersSignature.full_name, bound[1]);
    const std::vector<std::uint32_t> shards = shard_arrow(bound[0], count);
    Ref numbers = check_new(PyList_New(static_cast<Py_ssize_t>(shards.size())));
    for (std::size_t i = 0; i < shards.size(); ++i) {
        PyList_SET_ITEM(numbers.get(), static_cast<Py_ssize_t>(i),
                        check_new(PyLong_FromUnsignedLong(shards[i])).release());
    }
    return numbers;
}

// A contiguous buffer held for the length of a call.
class Buffer {
public:
    explicit Buffer(PyObject* obj) {
        if (!PyObject_CheckBuffer(obj)) py::throw_cannot_convert(obj, "PyBytes");
        py::check(PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE));
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { PyBuffer_Release(&view_); }
    [[nodiscard]] std::span<const unsigned char> bytes() const noexcept {
        return {static_cast<const unsigned char*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

Ref PopulationIndex_from_bytes_impl(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    const py::BoundArguments bound = py::bind_fastcall(kFromBytesSignature, args, nargs, kwnames);
    const Buffer data = convert_argument("data", [&] { return Buffer(bound[0]); });
    engine::PopulationIndex index;
    try {
        index = engine::PopulationIndex::from_bytes(data.bytes());
    } catch (const engine::IndexFormatError& error) {
        PyErr_SetString(PyExc_ValueError, error.message.c_str());
        throw PyErrAlreadySet{};
    }
    // The class cannot be subclassed, so `cls` is PopulationIndex itself.
    return new_index_object(reinterpret_cast<PyTypeObject*>(cls), std::move(index));
}

// Pickles through the byte form: PopulationIndex.from_bytes(index.to_bytes()).
Ref PopulationIndex_reduce_impl(PyObject* self) {
    Ref load =
        check_new(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(self)), g_from_bytes_name));
    Ref bytes = PopulationIndex_to_bytes_impl(self);
    Ref load_args = check_new(PyTuple_Pack(1, bytes.get()));
    return check_new(PyTuple_Pack(2, load.get(), load_args.get()));
}

Ref PopulationIndex_skipped_impl(PyObject* self) {
    return check_new(PyLong_FromUnsignedLongLong(as_index(self)->index.skipped()));
}

// {field: (absent, unreadable)} for every field, in the engine's order.
Ref PopulationIndex_field_counts_impl(PyObject* self) {
    const engine::FieldTally& tally = as_index(self)->index.field_tally();
    Ref out = check_new(PyDict_New());
    for (const engine::FieldInfo& info : engine::kFields) {
        const auto f = static_cast<std::size_t>(info.field);
        Ref counts =
            check_new(Py_BuildValue("(KK)", static_cast<unsigned long long>(tally.absent[f]),
                                    static_cast<unsigned long long>(tally.unreadable[f])));
        Ref name = check_new(PyUnicode_FromStringAndSize(
            info.name.data(), static_cast<Py_ssize_t>(info.name.size())));
        py::check(PyDict_SetItem(out.get(), name.get(), counts.get()));
    }
    return out;
}

Ref PopulationIndex_group_count_impl(PyObject* self) {
    return check_new(PyLong_FromSize_t(prepared_index(as_index(self)).group_count()));
}

Ref PopulationIndex_explain_counts_bytes_impl(PyObject* self) {
    return check_new(PyLong_FromSize_t(as_index(self)->index.withheld_counts_bytes()));
}

Ref PopulationIndex_repr_impl(PyObject* self) {
    const engine::PopulationIndex& index = prepared_index(as_index(self));
    return check_new(
        PyUnicode_FromFormat("<PopulationIndex: %llu entries in %zu groups, %llu skipped>",
                             static_cast<unsigned long long>(index.entries()), index.group_count(),
                             static_cast<unsigned long long>(index.skipped())));
}

Py_ssize_t PopulationIndex_len(PyObject* self) noexcept {
    const std::uint64_t entries = as_index(self)->index.entries();
    if (entries > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "the population index holds too many entries");
        return -1;
    }
    return static_cast<Py_ssize_t>(entries);
}

PyObject* PopulationIndex_repr(PyObject* self) noexcept {
    try {
        return py::entry_result(PopulationIndex_repr_impl(self).release());
    } catch (...) {
        py::set_error_from_current_exception();
        return py::entry_result(nullptr);
    }
}

void PopulationIndex_dealloc(PyObject* self) noexcept {
    as_index(self)->index.~PopulationIndex();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef kMethods[] = {
    {"add", as_cfunction(&fastcall_entry<PopulationIndex_add_impl>), METH_FASTCALL | METH_KEYWORDS,
     "add($self, entries)\n--\n\n"
     "Count every trade dictionary of an iterable, consumed once; the index is unchanged if "
     "the call fails"},
    {"add_arrow", as_cfunction(&fastcall_entry<PopulationIndex_add_arrow_impl>),
     METH_FASTCALL | METH_KEYWORDS,
     "add_arrow($self, data, *, threads=1)\n--\n\n"
     "Count every row of Arrow data (a table, record batch or frame with the Arrow PyCapsule "
     "interface), read as Screener.assess_arrow reads it, on up to `threads` threads (the "
     "index is the same for any number); the index is unchanged if the call fails"},
    {"add_json_lines", as_cfunction(&fastcall_entry<PopulationIndex_add_json_lines_impl>),
     METH_FASTCALL | METH_KEYWORDS,
     "add_json_lines($self, data)\n--\n\n"
     "Count the JSON objects of a bytes text of JSON Lines that a strict JSON reader takes, "
     "each read as json.loads and add() would read it; gives the text's number of lines and "
     "the numbers (from 0) of the other lines, in order, for the caller to read; the index "
     "is unchanged if the call fails"},
    {"merge", as_cfunction(&fastcall_entry<PopulationIndex_merge_impl>),
     METH_FASTCALL | METH_KEYWORDS,
     "merge($self, other)\n--\n\nAdd the counts of another index to this one; OverflowError "
     "if a total would not fit, and the index is then unchanged"},
    {"to_bytes", as_cfunction(&noargs_entry<PopulationIndex_to_bytes_impl>), METH_NOARGS,
     "to_bytes($self, /)\n--\n\n"
     "The index's canonical byte form: equal indexes give equal bytes"},
    {"from_bytes", as_cfunction(&fastcall_entry<PopulationIndex_from_bytes_impl>),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_bytes($type, data)\n--\n\n"
     "An index read back from its byte form; ValueError if the data is not one"},
    {"shards", as_cfunction(&fastcall_entry<PopulationIndex_shards_impl>),
     METH_FASTCALL | METH_KEYWORDS,
     "shards($self, count)\n--\n\n"
     "The byte forms of `count` indexes that split this one by the shard of each group's "
     "grouping key: a trade gets from the part shard_numbers() gives it the same counts as "
     "from the whole; merged again, the parts are this index"},
    {"shard_numbers", as_cfunction(&fastcall_entry<PopulationIndex_shard_numbers_impl>),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "shard_numbers($type, data, count)\n--\n\n"
     "For every row of Arrow data, read as Screener.assess_arrow reads it, the number of the "
     "part of shards(count) that holds its counts"},
    {"__reduce__", as_cfunction(&noargs_entry<PopulationIndex_reduce_impl>), METH_NOARGS,
     "__reduce__($self, /)\n--\n\nPickle support: through the byte form"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"skipped", &getter_entry<PopulationIndex_skipped_impl>, nullptr,
     "Entries left out because looking up one of their fields raised", nullptr},
    {"group_count", &getter_entry<PopulationIndex_group_count_impl>, nullptr,
     "The number of distinct grouping keys", nullptr},
    {"explain_counts_bytes", &getter_entry<PopulationIndex_explain_counts_bytes_impl>, nullptr,
     "The bytes held by the counts explanations read from this index (0 until the first "
     "explanation since it last changed)",
     nullptr},
    {"field_counts", &getter_entry<PopulationIndex_field_counts_impl>, nullptr,
     "Per field, (absent, unreadable): the entries read with no value for it, and those "
     "whose value it cannot take, as added here and merged in (not kept in the byte form)",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr char kDoc[] =
    "PopulationIndex(entries=())\n--\n\n"
    "The counts of a reference population of trade dictionaries, for screening trades "
    "against it";

}  // namespace

bool is_index(PyObject* obj) noexcept {
    return g_index_type != nullptr &&
           PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(g_index_type));
}

const engine::PopulationIndex& prepared_index(IndexObject* obj) {
    if (!obj->index.prepared()) {
        if (obj->readers != 0) {
            throw py::Fault{"a population index being read has unprepared groups"};
        }
        obj->index.prepare();
    }
    return obj->index;
}

PyObject* index_type() {
    if (g_index_type != nullptr) return g_index_type;
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&new_entry<PopulationIndex_new_impl>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&PopulationIndex_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(&PopulationIndex_repr)},
        {Py_sq_length, reinterpret_cast<void*>(&PopulationIndex_len)},
        {Py_tp_doc, const_cast<char*>(kDoc)},
        {Py_tp_methods, kMethods},
        {Py_tp_getset, kGetSet},
        {0, nullptr},
    };
    PyType_Spec type_spec{
        /* .name = */ "trade_anonymity._screen.PopulationIndex",
        /* .basicsize = */ static_cast<int>(sizeof(IndexObject)),
        /* .itemsize = */ 0,
        // Immutable, so that __new__ cannot be replaced: object.__new__ would make an
        // instance whose C++ value was never built.
        /* .flags = */ Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
        /* .slots = */ slots,
    };
    g_index_type = make_type(type_spec, "PopulationIndex");
    return g_index_type;
}

void intern_index_strings() {
    for (py::Signature* signature :
         {&kNewSignature, &kAddSignature, &kAddArrowSignature, &kAddJsonLinesSignature,
          &kMergeSignature, &kFromBytesSignature, &kShardsSignature, &kShardNumbersSignature}) {
        py::intern_parameter_names(*signature);
    }
    if (g_from_bytes_name == nullptr) {
        g_from_bytes_name = py::check(PyUnicode_InternFromString("from_bytes"));
    }
}

}  // namespace screen
