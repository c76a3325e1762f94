// Arrow data in and out of the screening module: the PyCapsule interface on both sides.
#include "screen/arrow.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "python/convert.hpp"
#include "python/errors.hpp"
#include "screen/entry.hpp"

namespace screen {

using py::check_new;
using py::PyErrAlreadySet;
using py::Ref;

namespace {

namespace columnar = engine::columnar;

constexpr const char kStreamCapsule[] = "arrow_array_stream";
constexpr const char kSchemaCapsule[] = "arrow_schema";
constexpr const char kArrayCapsule[] = "arrow_array";

// Rows scored as one task, and so one result batch; fewer when a call's rows would not give
// each thread one morsel (a batch at a time from a file), but not fewer than the least.
constexpr std::int64_t kMorselRows = 16384;
constexpr std::int64_t kLeastMorselRows = 2048;
// Batches are taken from the input until there are this many morsels per thread to share;
// fewer rounds leave fewer threads idle at each round's end.
constexpr std::int64_t kMorselsPerThread = 32;
constexpr std::int32_t kMaxThreads = 1024;
// And no more batches than this at once, however short they are.
constexpr std::size_t kMaxWindowBatches = 4096;

constexpr const char kAssessArrowName[] = "Screener.assess_arrow()";
constexpr const char kAddArrowName[] = "PopulationIndex.add_arrow()";
constexpr const char kShardNumbersName[] = "PopulationIndex.shard_numbers()";

// The batch as numbered in the input (from 0), for messages.
columnar::TradeBatch read_batch(const columnar::TradeColumns& columns, const ArrowArray& array,
                                std::size_t number, unsigned threads, bool with_unread = false,
                                bool with_kinds = false) {
    try {
        return columnar::TradeBatch(columns, array, threads, with_unread, with_kinds);
    } catch (columnar::InvalidArrow& error) {
        error.message = "batch " + std::to_string(number) + ", " + error.message;
        throw;
    }
}

[[noreturn]] void raise_invalid(const columnar::InvalidArrow& error) {
    PyErr_SetString(PyExc_ValueError, ("invalid Arrow data: " + error.message).c_str());
    throw PyErrAlreadySet{};
}

// A struct from a producer, owned here and released on destruction. Its release callback may
// run Python code (a buffer kept alive by a Python object), so any pending exception is set
// aside around it and restored afterwards.
template <class T>
class Owned {
public:
    Owned() noexcept { value_.release = nullptr; }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& other) noexcept : value_(other.value_) { other.value_.release = nullptr; }
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            reset();
            value_ = other.value_;
            other.value_.release = nullptr;
        }
        return *this;
    }
    ~Owned() { reset(); }

    [[nodiscard]] T* get() noexcept { return &value_; }
    [[nodiscard]] const T& operator*() const noexcept { return value_; }
    [[nodiscard]] const T* operator->() const noexcept { return &value_; }
    [[nodiscard]] bool live() const noexcept { return value_.release != nullptr; }

    void reset() noexcept {
        if (value_.release == nullptr) return;
        Ref pending = py::take_exception();
        value_.release(&value_);
        if (pending) py::restore_exception(std::move(pending));
        value_.release = nullptr;
    }

private:
    T value_;
};

// The struct inside a capsule, taken over: the capsule's own copy is marked released, so its
// destructor leaves the producer's data to us.
template <class T>
void take_from_capsule(PyObject* capsule, const char* name, const char* method, T* out) {
    if (!PyCapsule_IsValid(capsule, name)) {
        PyErr_Format(PyExc_TypeError, "%s did not return an '%s' capsule", method, name);
        throw PyErrAlreadySet{};
    }
    auto* inside = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
    if (inside == nullptr) throw PyErrAlreadySet{};
    if (inside->release == nullptr) {
        PyErr_Format(PyExc_ValueError, "the '%s' capsule from %s was already consumed", name,
                     method);
        throw PyErrAlreadySet{};
    }
    *out = *inside;
    inside->release = nullptr;
}

// The input's batches, through either side of the PyCapsule interface. Its callbacks run with
// the interpreter lock held: a producer may be Python code underneath.
class BatchSource {
public:
    BatchSource(PyObject* data, const char* full_name) {
        Ref stream_method = Ref::steal(PyObject_GetAttrString(data, "__arrow_c_stream__"));
        if (stream_method) {
            Ref capsule = check_new(PyObject_CallNoArgs(stream_method.get()));
            take_from_capsule(capsule.get(), kStreamCapsule, "__arrow_c_stream__()", stream_.get());
            ArrowArrayStream* stream = stream_.get();
            if (stream->get_schema(stream, schema_.get()) != 0) fail_stream();
            return;
        }
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrAlreadySet{};
        PyErr_Clear();
        Ref array_method = Ref::steal(PyObject_GetAttrString(data, "__arrow_c_array__"));
        if (!array_method) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrAlreadySet{};
            PyErr_Clear();
            Ref name = py::type_name(data);
            PyErr_Format(PyExc_TypeError,
                         "%s argument 'data' must have the Arrow PyCapsule interface "
                         "(__arrow_c_stream__ or __arrow_c_array__), not '%U'",
                         full_name, name.get());
            throw PyErrAlreadySet{};
        }
        Ref pair = check_new(PyObject_CallNoArgs(array_method.get()));
        if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
            PyErr_SetString(PyExc_TypeError,
                            "__arrow_c_array__() did not return a (schema, array) pair");
            throw PyErrAlreadySet{};
        }
        take_from_capsule(PyTuple_GET_ITEM(pair.get(), 0), kSchemaCapsule, "__arrow_c_array__()",
                          schema_.get());
        take_from_capsule(PyTuple_GET_ITEM(pair.get(), 1), kArrayCapsule, "__arrow_c_array__()",
                          single_.get());
    }

    [[nodiscard]] const ArrowSchema& schema() const noexcept { return *schema_; }

    // The next batch, or false at the end.
    bool next(Owned<ArrowArray>& out) {
        if (!stream_.live()) {
            if (!single_.live()) return false;
            out = std::move(single_);
            return true;
        }
        ArrowArrayStream* stream = stream_.get();
        Owned<ArrowArray> batch;
        if (stream->get_next(stream, batch.get()) != 0) fail_stream();
        if (!batch.live()) return false;
        out = std::move(batch);
        return true;
    }

private:
    [[noreturn]] void fail_stream() {
        if (PyErr_Occurred() != nullptr) throw PyErrAlreadySet{};
        ArrowArrayStream* stream = stream_.get();
        const char* message = stream->get_last_error(stream);
        PyErr_Format(PyExc_ValueError, "the Arrow stream failed: %s",
                     message == nullptr ? "no reason given" : message);
        throw PyErrAlreadySet{};
    }

    Owned<ArrowArrayStream> stream_;
    Owned<ArrowSchema> schema_;
    Owned<ArrowArray> single_;
};

unsigned thread_count(PyObject* threads, const char* full_name) {
    if (threads == nullptr) return 1;
    const std::int32_t value =
        py::convert_argument("threads", [&] { return py::to_int32(threads); });
    if (value < 1 || value > kMaxThreads) {
        PyErr_Format(PyExc_ValueError, "%s argument 'threads' must be from 1 to %d", full_name,
                     static_cast<int>(kMaxThreads));
        throw PyErrAlreadySet{};
    }
    return static_cast<unsigned>(value);
}

// The index's counts, from any scoring thread: each thread looks keys up in its own buffer.
class IndexLookup final : public columnar::PopulationLookup {
public:
    explicit IndexLookup(const engine::PopulationIndex& index) noexcept : index_(index) {}
    [[nodiscard]] engine::CountsQuery begin(const engine::TradeView& subject,
                                            std::string& scratch) const override {
        return index_.begin_counts(subject, scratch);
    }
    [[nodiscard]] engine::PopulationCounts end(const engine::CountsQuery& query,
                                               std::string_view scratch) const noexcept override {
        return index_.end_counts(query, scratch);
    }

private:
    const engine::PopulationIndex& index_;
};

struct Morsel {
    std::size_t batch;
    std::int64_t begin;
    std::int64_t end;
};

// The rows of a morsel for a window of `rows` rows shared by `threads` threads.
std::int64_t morsel_size(std::int64_t rows, unsigned threads) noexcept {
    const std::int64_t share = (rows + threads - 1) / threads;
    return std::clamp(share, kLeastMorselRows, kMorselRows);
}

// ---------------------------------------------------------------------------------------------
// The result class

struct TableObject {
    PyObject_HEAD
    std::shared_ptr<const columnar::AssessmentTable> table;
};

PyObject* g_table_type = nullptr;  // made once, never released

const columnar::AssessmentTable& table_of(PyObject* self) {
    return *reinterpret_cast<TableObject*>(self)->table;
}

void stream_capsule_free(PyObject* capsule) noexcept {
    auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kStreamCapsule));
    if (stream == nullptr) {
        PyErr_WriteUnraisable(capsule);
        return;
    }
    if (stream->release != nullptr) stream->release(stream);  // never consumed
    delete stream;
}

void schema_capsule_free(PyObject* capsule) noexcept {
    auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, kSchemaCapsule));
    if (schema == nullptr) {
        PyErr_WriteUnraisable(capsule);
        return;
    }
    if (schema->release != nullptr) schema->release(schema);
    delete schema;
}

template <class T>
Ref new_capsule(std::unique_ptr<T> inside, const char* name, PyCapsule_Destructor destructor) {
    Ref capsule = Ref::steal(PyCapsule_New(inside.get(), name, destructor));
    if (!capsule) {
        if (inside->release != nullptr) inside->release(inside.get());
        throw PyErrAlreadySet{};
    }
    inside.release();  // the capsule's now
    return capsule;
}

Ref AssessmentTable_arrow_c_stream_impl(PyObject* self, PyObject* const* /*args*/, Py_ssize_t nargs,
                                        PyObject* kwnames) {
    // requested_schema is accepted and ignored: the columns have one form only, which the
    // consumer may then cast.
    const Py_ssize_t given = nargs + (kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames));
    if (given > 1) {
        PyErr_SetString(PyExc_TypeError,
                        "AssessmentTable.__arrow_c_stream__() takes at most 1 argument");
        throw PyErrAlreadySet{};
    }
    auto stream = std::make_unique<ArrowArrayStream>();
    table_of(self).export_stream(stream.get());
    return new_capsule(std::move(stream), kStreamCapsule, &stream_capsule_free);
}

Ref AssessmentTable_arrow_c_schema_impl(PyObject* self) {
    auto schema = std::make_unique<ArrowSchema>();
    columnar::AssessmentTable::export_schema(schema.get(), table_of(self).lists_problems());
    return new_capsule(std::move(schema), kSchemaCapsule, &schema_capsule_free);
}

Py_ssize_t AssessmentTable_len(PyObject* self) noexcept {
    return static_cast<Py_ssize_t>(table_of(self).rows());
}

Ref AssessmentTable_num_rows_impl(PyObject* self) {
    return check_new(PyLong_FromLongLong(static_cast<long long>(table_of(self).rows())));
}

PyObject* AssessmentTable_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<AssessmentTable: %lld rows>",
                                static_cast<long long>(table_of(self).rows()));
}

void AssessmentTable_dealloc(PyObject* self) noexcept {
    reinterpret_cast<TableObject*>(self)->table.~shared_ptr();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef kTableMethods[] = {
    {"__arrow_c_stream__", as_cfunction(&fastcall_entry<AssessmentTable_arrow_c_stream_impl>),
     METH_FASTCALL | METH_KEYWORDS,
     "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"
     "The assessments as an Arrow C stream in a PyCapsule."},
    {"__arrow_c_schema__", as_cfunction(&noargs_entry<AssessmentTable_arrow_c_schema_impl>),
     METH_NOARGS, "__arrow_c_schema__($self)\n--\n\nThe schema of the assessments in a PyCapsule."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kTableGetSet[] = {
    {"num_rows", &getter_entry<AssessmentTable_num_rows_impl>, nullptr,
     "The number of assessments.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

Ref new_table(std::shared_ptr<const columnar::AssessmentTable> table) {
    PyObject* type = assessment_table_type();
    Ref self = Ref::steal(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0));
    if (!self) throw PyErrAlreadySet{};
    new (&reinterpret_cast<TableObject*>(self.get())->table)
        std::shared_ptr<const columnar::AssessmentTable>(std::move(table));
    return self;
}

}  // namespace

PyObject* assessment_table_type() {
    if (g_table_type != nullptr) return g_table_type;
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&AssessmentTable_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(&AssessmentTable_repr)},
        {Py_mp_length, reinterpret_cast<void*>(&AssessmentTable_len)},
        {Py_tp_methods, kTableMethods},
        {Py_tp_getset, kTableGetSet},
        {Py_tp_doc, const_cast<char*>(
                        "Assessments of Arrow data, one row per input row in input order, read "
                        "through the Arrow PyCapsule interface (pyarrow.table, polars.DataFrame, "
                        "...).")},
        {0, nullptr},
    };
    PyType_Spec type_spec{
        /* .name = */ "trade_anonymity._screen.AssessmentTable",
        /* .basicsize = */ static_cast<int>(sizeof(TableObject)),
        /* .itemsize = */ 0,
        // Immutable, so that __new__ cannot be replaced: object.__new__ would make a table
        // object that holds no table.
        /* .flags = */ Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION |
            Py_TPFLAGS_IMMUTABLETYPE,
        /* .slots = */ slots,
    };
    g_table_type = make_type(type_spec, "AssessmentTable");
    return g_table_type;
}

namespace {

// A window of batches taken from the input with the lock held: enough rows for every thread's
// share of morsels, and no more than kMaxWindowBatches batches. The arrays stay owned here, so
// their buffers live, unchanged, until the window is released.
struct Window {
    std::vector<Owned<ArrowArray>> arrays;
    std::int64_t rows = 0;
    bool last = false;  // the input ended
};

Window take_window(BatchSource& source, std::int64_t window_rows) {
    Window window;
    while (window.rows < window_rows && window.arrays.size() < kMaxWindowBatches) {
        Owned<ArrowArray> batch;
        if (!source.next(batch)) {
            window.last = true;
            break;
        }
        window.rows += std::max<std::int64_t>(batch->length, 0);
        window.arrays.push_back(std::move(batch));
    }
    return window;
}

// The window's batches, each checked against the schema (a malformed one throws
// InvalidArrow), on up to `threads` threads without the lock. Fewer batches than threads (one
// batch of all the rows, say): each batch's columns are checked on threads of their own.
std::vector<std::unique_ptr<columnar::TradeBatch>> validate_window(
    const columnar::TradeColumns& columns, const Window& window, std::size_t batches_before,
    unsigned threads, bool with_kinds) {
    std::vector<std::unique_ptr<columnar::TradeBatch>> batches(window.arrays.size());
    const unsigned per_batch = window.arrays.size() >= threads
                                   ? 1U
                                   : threads / static_cast<unsigned>(window.arrays.size());
    const WithoutInterpreterLock unlocked;
    columnar::run_parallel(batches.size(), threads, [&](std::size_t i) {
        batches[i] = std::make_unique<columnar::TradeBatch>(read_batch(
            columns, *window.arrays[i], batches_before + i, per_batch, with_kinds, with_kinds));
    });
    return batches;
}

// The batches' rows cut into morsels of one size, in input order.
std::vector<Morsel> cut_morsels(const std::vector<std::unique_ptr<columnar::TradeBatch>>& batches,
                                std::int64_t rows, unsigned threads) {
    const std::int64_t morsel_rows = morsel_size(rows, threads);
    std::vector<Morsel> morsels;
    for (std::size_t b = 0; b < batches.size(); ++b) {
        for (std::int64_t begin = 0; begin < batches[b]->rows(); begin += morsel_rows) {
            morsels.push_back({b, begin, std::min(begin + morsel_rows, batches[b]->rows())});
        }
    }
    return morsels;
}

// The scorers of one call: one for each worker, for the whole call, and rows remembered by
// all of them together, so that a row is found among those any worker scored before, in any
// batch. They go on from what the last call's scorers kept, when the index has not changed
// since; that is taken from `kept`, so that a call made meanwhile starts afresh.
class CallScorers {
public:
    CallScorers(const engine::RiskEngine& engine, const columnar::PopulationLookup* population,
                unsigned threads, std::uint64_t index_changes, KeptScorers& kept)
        : engine_(engine),
          population_(population),
          threads_(threads),
          index_changes_(index_changes),
          scorers_(threads) {
        if (kept.index_changes == index_changes) {
            handed_on_rows_ = std::move(kept.rows);
            handed_on_ = std::move(kept.memories);
        }
        kept.rows.reset();
        kept.memories.clear();
        handed_on_.resize(threads);
    }

    // The morsels' assessments, in their order, scored without the lock. The caller's thread
    // (worker 0) looks for signals between its morsels, reacquiring the lock for a moment while
    // the other threads go on, so that no thread waits for another's last morsel before the
    // window's end: Ctrl-C then ends even one huge batch, or an endless input, within a
    // morsel's time.
    std::vector<std::shared_ptr<const columnar::AssessmentColumns>> score(
        const std::vector<std::unique_ptr<columnar::TradeBatch>>& batches,
        const std::vector<Morsel>& morsels, std::int64_t rows, bool listed) {
        std::vector<std::shared_ptr<const columnar::AssessmentColumns>> results(morsels.size());
        if (morsels.empty()) return results;
        WithoutInterpreterLock unlocked;
        // Made for the first window with rows to score, and sized by it.
        if (!remembered_) {
            remembered_ = columnar::RowScorer::remember_rows(rows, population_ != nullptr, threads_,
                                                             std::move(handed_on_rows_));
        }
        columnar::run_parallel(morsels.size(), threads_, [&](std::size_t i, unsigned worker) {
            const Morsel& m = morsels[i];
            std::optional<columnar::RowScorer>& scorer = scorers_[worker];
            if (!scorer) {
                scorer.emplace(engine_, population_, *remembered_, std::move(handed_on_[worker]));
            }
            results[i] = scorer->assess(*batches[m.batch], m.begin, m.end, listed);
            if (worker == 0) unlocked.check_signals();
        });
        return results;
    }

    // After a call that succeeded: what the scorers remembered, for the next call. Scorers
    // that were never used pass on what they were passed.
    void keep(KeptScorers& kept) {
        for (unsigned worker = 0; worker < threads_; ++worker) {
            std::optional<columnar::RowScorer>& scorer = scorers_[worker];
            if (scorer.has_value()) handed_on_[worker] = scorer->keep();
        }
        kept.index_changes = index_changes_;
        kept.rows = remembered_ ? std::move(remembered_) : std::move(handed_on_rows_);
        kept.memories = std::move(handed_on_);
    }

private:
    const engine::RiskEngine& engine_;
    const columnar::PopulationLookup* population_;
    const unsigned threads_;
    const std::uint64_t index_changes_;
    columnar::RowScorer::KeptRows handed_on_rows_;
    std::vector<columnar::RowScorer::KeptMemory> handed_on_;
    columnar::RowScorer::KeptRows remembered_;
    // Declared after what they score with, so that they are destroyed first.
    std::vector<std::optional<columnar::RowScorer>> scorers_;
};

}  // namespace

Ref assess_arrow(const engine::RiskEngine& engine, IndexObject* index, PyObject* data,
                 PyObject* threads, bool listed, KeptScorers& kept) {
    const unsigned thread_total = thread_count(threads, kAssessArrowName);
    BatchSource source(data, kAssessArrowName);
    // The index is prepared and then held against change until the call returns, so that
    // the scoring threads read it as it is now.
    std::optional<IndexLookup> lookup;
    std::optional<ReadGuard> guard;
    if (index != nullptr) {
        lookup.emplace(prepared_index(index));
        guard.emplace(index);
    }
    const columnar::PopulationLookup* population = lookup ? &*lookup : nullptr;
    CallScorers scorers(engine, population, thread_total, index != nullptr ? index->changes : 0,
                        kept);
    auto table = std::make_shared<columnar::AssessmentTable>();
    if (listed) table->set_lists_problems();
    try {
        const columnar::TradeColumns columns(source.schema());
        const std::int64_t window_rows = kMorselRows * kMorselsPerThread * thread_total;
        std::size_t batches_before = 0;  // in earlier windows
        for (bool more = true; more;) {
            const Window window = take_window(source, window_rows);
            more = !window.last;
            if (window.arrays.empty()) break;
            // A strict engine names the values it cannot read: the batches tell them.
            const auto batches =
                validate_window(columns, window, batches_before, thread_total, engine.strict);
            const std::vector<Morsel> morsels = cut_morsels(batches, window.rows, thread_total);
            for (auto& result : scorers.score(batches, morsels, window.rows, listed)) {
                table->append(std::move(result));
            }
            batches_before += window.arrays.size();
        }
        Ref answer = new_table(std::move(table));
        scorers.keep(kept);
        return answer;
    } catch (const columnar::InvalidArrow& error) {
        raise_invalid(error);
    }
}

namespace {

// Rows counted as one task: enough tasks for each thread to take several (threads that start
// late or run slowly leave less undone at the end), and no more rows than the caller's thread
// counts between two looks for signals.
std::int64_t index_task_rows(std::int64_t rows, unsigned threads) noexcept {
    constexpr std::int64_t kLeast = 1024;
    constexpr std::int64_t kMost = std::int64_t{1} << 16;
    constexpr std::int64_t kTasksPerThread = 8;
    const std::int64_t share = rows / (std::int64_t{threads} * kTasksPerThread) + 1;
    return std::clamp(share, kLeast, kMost);
}

// Counts rows [first, first + count) of a batch, a few at a time as entries from dictionaries
// are counted.
void index_rows(const columnar::TradeBatch& batch, std::int64_t first, std::int64_t count,
                engine::PopulationIndex& index) {
    constexpr std::int64_t kRows = 16;
    std::array<engine::TradeView, kRows> rows;
    std::array<const engine::TradeView*, kRows> pending{};
    for (std::size_t i = 0; i < pending.size(); ++i) pending[i] = &rows[i];
    const std::int64_t end = first + count;
    for (std::int64_t start = first; start < end; start += kRows) {
        const std::int64_t size = std::min(kRows, end - start);
        batch.read_rows(start, std::span(rows.data(), static_cast<std::size_t>(size)));
        for (std::int64_t r = 0; r < size; ++r) {
            const engine::TradeView& row = rows[static_cast<std::size_t>(r)];
            if (!engine::no_field_absent(row))
                index.field_tally().count(row, batch.given(start + r));
        }
        index.add(std::span<const engine::TradeView* const>(pending.data(),
                                                            static_cast<std::size_t>(size)));
    }
}

}  // namespace

engine::PopulationIndex index_arrow(PyObject* data, PyObject* threads) {
    const unsigned thread_total = thread_count(threads, kAddArrowName);
    BatchSource source(data, kAddArrowName);
    // Each thread counts the rows it takes into an index of its own; they are merged at the
    // end, and the merged counts are the same whichever thread counted which rows.
    std::vector<engine::PopulationIndex> parts(thread_total);
    try {
        const columnar::TradeColumns columns(source.schema());
        Owned<ArrowArray> array;
        // Batches are taken with the lock held and counted without it: the array owned here
        // keeps the batch's buffers alive and unchanged, and the indexes are this call's own.
        // A batch's buffers are released with the next one, so its rows are all counted first.
        for (std::size_t number = 0; source.next(array); ++number) {
            WithoutInterpreterLock unlocked;
            const columnar::TradeBatch batch =
                read_batch(columns, *array, number, thread_total, true);
            const std::int64_t rows = batch.rows();
            const std::int64_t task_rows = index_task_rows(rows, thread_total);
            const auto tasks = static_cast<std::size_t>((rows + task_rows - 1) / task_rows);
            columnar::run_parallel(tasks, thread_total, [&](std::size_t task, unsigned worker) {
                const auto first = static_cast<std::int64_t>(task) * task_rows;
                index_rows(batch, first, std::min(task_rows, rows - first), parts[worker]);
                if (worker == 0) unlocked.check_signals();
            });
        }
        WithoutInterpreterLock unlocked;
        // In rounds, pairs at a time: part i takes in part i + step, which is then freed on
        // the same thread.
        for (std::size_t step = 1; step < parts.size(); step *= 2) {
            const std::size_t pairs = (parts.size() - step + 2 * step - 1) / (2 * step);
            columnar::run_parallel(pairs, thread_total, [&](std::size_t pair) {
                const std::size_t into = pair * 2 * step;
                if (into + step >= parts.size()) return;
                parts[into].merge(parts[into + step]);
                parts[into + step] = engine::PopulationIndex();
            });
        }
    } catch (const columnar::InvalidArrow& error) {
        raise_invalid(error);
    }
    return std::move(parts[0]);
}

std::vector<std::uint32_t> shard_arrow(PyObject* data, std::size_t count) {
    BatchSource source(data, kShardNumbersName);
    std::vector<std::uint32_t> shards;
    try {
        const columnar::TradeColumns columns(source.schema());
        Owned<ArrowArray> array;
        constexpr std::int64_t kRows = 64;
        std::array<engine::TradeView, kRows> rows;
        std::string scratch;
        for (std::size_t number = 0; source.next(array); ++number) {
            const columnar::TradeBatch batch = read_batch(columns, *array, number, 1);
            shards.reserve(shards.size() + static_cast<std::size_t>(batch.rows()));
            for (std::int64_t first = 0; first < batch.rows(); first += kRows) {
                const auto size = static_cast<std::size_t>(std::min(kRows, batch.rows() - first));
                batch.read_rows(first, std::span(rows.data(), size));
                for (std::size_t i = 0; i < size; ++i) {
                    shards.push_back(
                        static_cast<std::uint32_t>(engine::subject_shard(rows[i], count, scratch)));
                }
            }
        }
    } catch (const columnar::InvalidArrow& error) {
        raise_invalid(error);
    }
    return shards;
}

}  // namespace screen
