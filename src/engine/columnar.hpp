// Columnar trades: Arrow record batches read into trade records, scored in parallel, and the
// assessments written back as Arrow columns.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/block_cache.hpp"
#include "engine/engine.hpp"
#include "nanoarrow/hpp/unique.hpp"
#include "nanoarrow/nanoarrow.h"

namespace engine::columnar {

// A structure that breaks the Arrow C data interface (a negative length, an offset past its
// data, a missing buffer, a dictionary index out of range, ...): its values cannot be read
// safely, so nothing of it is read.
struct InvalidArrow {
    std::string message;
};

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool valid_utf8(std::string_view text) noexcept;

// ---------------------------------------------------------------------------------------------
// Reading

// How the nine fields are found in a record batch's columns, computed once per schema.
// Columns are matched by field name (the last of equal names wins, as in a row dictionary).
// A text field reads string, large_string and string_view columns; an integer field reads
// integer, bool and float columns (a float by the engine's rule, read_tier); either also reads
// a dictionary of those. A column of any other type is never read: its field is absent in
// every row, as a value of the wrong type is in a dictionary.
class TradeColumns {
public:
    // Throws InvalidArrow unless `schema` describes a struct (a record batch).
    explicit TradeColumns(const ArrowSchema& schema);

    // The column index read for a field; -1 when no column of a readable type has its name.
    // (The fuzz target of batch reading checks every value read against that column's.)
    [[nodiscard]] std::int64_t column_of(Field field) const noexcept {
        return columns_[static_cast<std::size_t>(field)].child;
    }
    // The blocking reasons of the column names that are near misses of a field name, each
    // distinct name once, in the order the names first come (engine/input_problems.hpp).
    [[nodiscard]] const std::vector<std::string>& near_miss_reasons() const noexcept {
        return near_miss_reasons_;
    }

private:
    friend class TradeBatch;

    struct Column {
        std::int64_t child = -1;
        const ArrowSchema* schema = nullptr;  // the column's own, kept alive by the caller
    };

    std::array<Column, kFieldCount> columns_;
    // Per field, the column of its name whose type the field never reads (other than the
    // null type): its values are given but unreadable. -1 for none.
    std::array<std::int64_t, kFieldCount> unread_columns_ = [] {
        std::array<std::int64_t, kFieldCount> none{};
        none.fill(-1);
        return none;
    }();
    // Per field, the schema of that column (null for none).
    std::array<const ArrowSchema*, kFieldCount> unread_schemas_{};
    std::vector<std::string> near_miss_reasons_;
    std::int64_t children_ = 0;
};

// One record batch, checked against its schema when made (every buffer length, offset and
// dictionary index that a read could follow); afterwards its rows are read without checks,
// from any number of threads at once. Texts are views into the batch's buffers, which the
// caller keeps alive and unmodified for as long as the batch and its records are used.
class TradeBatch {
public:
    // Throws InvalidArrow for a malformed batch (for the first malformed column in field
    // order, however many threads check them). Its columns are checked on up to `threads`
    // threads: a batch of millions of rows, alone in a call, is otherwise checked on one
    // while the others wait.
    // With `with_unread`, given() also tells the rows that give a column of a type its field
    // never reads a value; without, such columns are never read.
    // With `with_kinds` (which implies `with_unread`), unreadable_words() can name every value
    // given and not read; the columns of numbers in a text field are then checked too.
    TradeBatch(const TradeColumns& columns, const ArrowArray& batch, unsigned threads = 1,
               bool with_unread = false, bool with_kinds = false);

    [[nodiscard]] std::int64_t rows() const noexcept { return rows_; }
    // Reads rows [first, first + out.size()) (within rows()) with the lenient reading of a
    // trade dictionary: nulls, values outside 32 bits, floats that are no whole number and
    // invalid UTF-8 leave a field absent; a bool is 0 or 1. A column at a time: how to read a
    // column is chosen once for the rows.
    void read_rows(std::int64_t first, std::span<TradeView> out) const noexcept;
    // Bit f set when row `row` gives field f a value (a cell that is not null, of a column
    // of its name that is read or, made `with_unread`, of a type it never reads): with the
    // row as read, which fields are absent and which unreadable.
    [[nodiscard]] std::uint32_t given(std::int64_t row) const noexcept;
    // The words for the value row `row` gives field `field` that the reading left absent (a
    // row whose given() holds the field while its reading has it absent), as a dictionary
    // row's value would be named: "a string", "an integer out of the 32-bit range", ... Made
    // `with_unread` for a column of a type the field never reads.
    [[nodiscard]] std::string unreadable_words(std::int64_t row, Field field) const;
    // The near misses of the batch's column names (TradeColumns::near_miss_reasons).
    [[nodiscard]] const std::vector<std::string>& near_miss_reasons() const noexcept {
        return *near_miss_reasons_;
    }

private:
    // How one checked array's elements are laid out, for reading them without nanoarrow's
    // per-element dispatch.
    enum class Layout : std::uint8_t {
        kString,
        kLargeString,
        kStringView,
        kInt8,
        kInt16,
        kInt32,
        kInt64,
        kUInt8,
        kUInt16,
        kUInt32,
        kUInt64,
        kBool,
        kFloat32,
        kFloat64,
    };

    struct Values {
        Layout layout = Layout::kInt8;
        std::int64_t offset = 0;                 // the array's own offset
        const std::uint8_t* validity = nullptr;  // null when the array has no validity buffer
        const void* data = nullptr;              // offsets, views or values
        const char* bytes = nullptr;             // the texts' bytes (string, large_string)
        const void* const* variadic = nullptr;   // the texts' buffers (string_view)
        bool ascii = false;                      // every text is ASCII, so valid UTF-8
    };

    struct Column {
        bool read = false;
        bool dictionary = false;
        nanoarrow::UniqueArrayView view;  // kept for the checks it made; not read per row
        Values indices;                   // a dictionary's indices
        Values values;                    // the values, or a dictionary's entries
        // A dictionary's entries read once for the whole batch, when it is no longer than
        // the batch; otherwise each row reads its entry.
        std::vector<std::optional<std::string_view>> texts;
        std::vector<std::optional<std::int32_t>> ints;
    };

    void bind(Column& column, Field field, const ArrowSchema& schema, const ArrowArray& array);
    [[nodiscard]] static Values values_of(const ArrowArrayView& view) noexcept;
    [[nodiscard]] static bool is_null(const Values& v, std::int64_t i) noexcept;
    [[nodiscard]] static std::int64_t signed_at(const Values& v, std::int64_t at) noexcept;
    // Inlined into read(): a value returned through memory from a call costs a stalled load
    // for each field of each row.
    [[nodiscard, gnu::always_inline]] static inline std::optional<std::string_view> text(
        const Values& v, std::int64_t i) noexcept;
    [[nodiscard, gnu::always_inline]] static inline std::optional<std::int32_t> integer(
        const Values& v, std::int64_t i) noexcept;

    std::int64_t offset_ = 0;
    std::int64_t rows_ = 0;
    std::array<Column, kFieldCount> columns_;
    // The validity of the columns of a type their field never reads, for telling their nulls.
    std::array<Values, kFieldCount> unread_{};
    std::array<bool, kFieldCount> has_unread_{};
    // With `with_unread`: the schema of each such column, and the values of those of numbers
    // in a text field, whose words depend on the value (bound only then).
    std::array<const ArrowSchema*, kFieldCount> unread_schemas_{};
    std::array<Column, kFieldCount> unread_values_;
    const std::vector<std::string>* near_miss_reasons_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Scoring

// Counts from a reference population for a subject; shared by every scoring thread, so it
// must be safe to call from many threads at once. `scratch` is the calling thread's own.
class PopulationLookup {
public:
    virtual ~PopulationLookup() = default;
    // In two steps, so that other work can be done while the memory a lookup reads is
    // fetched: begin() builds the subject's keys in `scratch`, end() finds their counts.
    [[nodiscard]] virtual CountsQuery begin(const TradeView& subject,
                                            std::string& scratch) const = 0;
    [[nodiscard]] virtual PopulationCounts end(const CountsQuery& query,
                                               std::string_view scratch) const noexcept = 0;
};

// A growable buffer of plain values for a result column: aligned for any consumer's vector
// loads, grown by doubling with one copy of the bytes, and extended without initialising
// what the caller is about to write.
template <class T>
class ColumnBuffer {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    ColumnBuffer() noexcept = default;
    ColumnBuffer(std::initializer_list<T> values) {
        reserve(values.size());
        for (const T value : values) push_back(value);
    }
    ColumnBuffer(const ColumnBuffer&) = delete;
    ColumnBuffer& operator=(const ColumnBuffer&) = delete;
    ~ColumnBuffer() { release(data_, capacity_ * sizeof(T)); }

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] const T* data() const noexcept { return data_; }
    [[nodiscard]] T& back() noexcept { return data_[size_ - 1]; }

    void reserve(std::size_t capacity) {
        if (capacity <= capacity_) return;
        if (capacity > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        T* grown = allocate(capacity * sizeof(T));
        if (size_ != 0) std::memcpy(grown, data_, size_ * sizeof(T));
        release(data_, capacity_ * sizeof(T));
        data_ = grown;
        capacity_ = capacity;
    }
    void push_back(T value) { *extend(1) = value; }
    // Makes the buffer `n` values longer and returns where they start, uninitialised.
    [[nodiscard]] T* extend(std::size_t n) {
        if (n > capacity_ - size_) reserve(std::max(size_ + n, 2 * capacity_));
        T* at = data_ + size_;
        size_ += n;
        return at;
    }

private:
    static constexpr std::align_val_t kAlignment{64};

    // A large buffer is a block kept for reuse once freed (block_cache.hpp): result columns
    // are most of a call's fresh memory.
    static T* allocate(std::size_t bytes) {
        if (bytes >= kLeastCachedBlock) return static_cast<T*>(acquire_block(bytes, false));
        return static_cast<T*>(::operator new(bytes, kAlignment));
    }
    static void release(T* data, std::size_t bytes) noexcept {
        if (data == nullptr) return;
        if (bytes >= kLeastCachedBlock) {
            release_block(data, bytes, false);
        } else {
            ::operator delete(data, kAlignment);
        }
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// A column of texts in the layout of Arrow's string type: offsets[i] to offsets[i + 1].
struct TextColumn {
    ColumnBuffer<std::int32_t> offsets{0};
    ColumnBuffer<char> data;

    void append(std::string_view text);
};

// One assessment as the result columns take it for every row that has it: its parts, and its
// reasons' texts (which outlive the rows written from it).
struct WrittenAssessment {
    Fingerprint fingerprint;
    RiskScores scores;
    std::array<std::string_view, kMaxBlockingReasons> reasons;
    std::uint8_t reason_count;
    RiskLevel level;
    bool can_send;
};

// The assessments of consecutive rows, as the twelve result columns in the result's key order.
// Every row's version and time of assessment are those given when the columns are made; they
// and the fingerprints' offsets, the same for every row, are written for all the rows at once
// by close(), after the last row.
class AssessmentColumns {
public:
    AssessmentColumns(std::size_t expected_rows, std::string_view assessment_version,
                      std::string_view assessed_at);

    void append(const Fingerprint& fingerprint, const RiskScores& scores,
                const RiskVerdict& verdict);
    // The same from the verdict's parts: its level, whether it may be sent and its reasons.
    void append(const Fingerprint& fingerprint, const RiskScores& scores, RiskLevel level,
                bool can_send, std::span<const std::string_view> reasons);
    // Blocks the last row appended, its reasons followed by `reasons`: a strict engine's
    // blocking of a row for its input problems.
    void block_last(std::span<const std::string> reasons);
    // With the list of input problems asked for: the last row's list, or null (an engine that
    // lists none). Every row appended gets one or the other.
    void list_problems(const std::vector<std::string>* problems);
    [[nodiscard]] bool lists_problems() const noexcept { return listed_; }
    void set_lists_problems() noexcept { listed_ = true; }
    // Rows each written as one of `assessments`: row i as assessments[of[i]] (each below
    // assessments.size()), as append() writes it, a column at a time.
    void append_gathered(std::span<const WrittenAssessment> assessments,
                         std::span<const std::uint32_t> of);
    // Completes the columns; no row may be appended after. Columns are passed to the table
    // only once closed (AssessmentTable::append).
    void close();
    [[nodiscard]] bool closed() const noexcept { return closed_; }

    [[nodiscard]] std::int64_t rows() const noexcept { return rows_; }

private:
    friend struct ColumnExport;

    std::int64_t rows_ = 0;
    bool closed_ = false;
    std::string assessment_version_text_;
    std::string assessed_at_text_;
    TextColumn uuid_;
    TextColumn assessment_version_;
    TextColumn assessed_at_;
    ColumnBuffer<std::int64_t> k_anonymity_;
    ColumnBuffer<double> l_diversity_;
    ColumnBuffer<double> t_closeness_;
    ColumnBuffer<double> rarity_;
    ColumnBuffer<double> uniqueness_;
    ColumnBuffer<double> reconstruction_risk_;
    TextColumn level_;
    ColumnBuffer<std::uint8_t> can_send_;  // one bit per row, least significant first
    ColumnBuffer<std::int32_t> reason_offsets_{0};
    TextColumn reasons_;
    // The input problems' column, when asked for.
    bool listed_ = false;
    std::int64_t problem_nulls_ = 0;
    ColumnBuffer<std::uint8_t> problem_validity_;  // one bit per row, least significant first
    ColumnBuffer<std::int32_t> problem_offsets_{0};
    TextColumn problems_;
};

// Scores ranges of rows, on one thread at a time: each row as Screener.assess scores its
// dictionary, with `population` (or in estimate mode when null). The scorers of a call
// remember the rows they have scored together (Rows), in every range any of them is given,
// for the rows that repeat; so the engine and the population must stay as they are while the
// rows live. The clock is read once for each range.
//
// What the scorers remember may be kept for the scorers of a later call with the same
// engine and the same population, unchanged: remember_rows() goes on from it, unless the call
// expects more rows than it was sized for (it then starts anew). So may what each scorer keeps
// for itself (keep()).
class RowScorer {
public:
    class Memory;
    class Rows;
    struct MemoryDeleter {
        void operator()(Memory* memory) const noexcept;
        void operator()(Rows* rows) const noexcept;
    };
    using KeptMemory = std::unique_ptr<Memory, MemoryDeleter>;
    using KeptRows = std::unique_ptr<Rows, MemoryDeleter>;

    // What the scorers of a call are to remember together, sized by `expected_rows`, the rows
    // they are likely to be given in all (bounded, whatever the threads): `kept` when it
    // suits a call `counted` against a population or not, otherwise new, made ready on up to
    // `threads` threads. Before any scorer of the call starts.
    [[nodiscard]] static KeptRows remember_rows(std::int64_t expected_rows, bool counted,
                                                unsigned threads, KeptRows kept);

    // `rows` outlives the scorer, and is the call's for every one of its scorers.
    RowScorer(const RiskEngine& engine, const PopulationLookup* population, Rows& rows,
              KeptMemory kept = nullptr) noexcept;
    RowScorer(const RowScorer&) = delete;
    RowScorer& operator=(const RowScorer&) = delete;
    ~RowScorer();

    // Rows [begin, end) of the batch. Scorers of one call may score at once, each on its own
    // thread.
    // With `listed`, the columns hold each row's list of input problems too.
    [[nodiscard]] std::shared_ptr<const AssessmentColumns> assess(const TradeBatch& batch,
                                                                  std::int64_t begin,
                                                                  std::int64_t end,
                                                                  bool listed = false);

    // What the scorer keeps for itself, taken from it (null when it scored nothing).
    [[nodiscard]] KeptMemory keep() noexcept { return std::move(memory_); }

private:
    const RiskEngine& engine_;
    const PopulationLookup* population_;
    Rows& rows_;
    KeptMemory memory_;  // made for the first range, unless kept from an earlier call
};

// Runs task(0) .. task(count - 1) on up to `threads` threads, the caller's among them. After
// a failure the remaining tasks are skipped, and the first failure is rethrown on the
// caller's thread. The second form also names the worker that runs each task, a number below
// `threads`: no two tasks of one call run on one worker at once, and worker 0 is the caller's
// thread.
void run_parallel(std::size_t count, unsigned threads,
                  const std::function<void(std::size_t)>& task);
void run_parallel(std::size_t count, unsigned threads,
                  const std::function<void(std::size_t task, unsigned worker)>& task);

// ---------------------------------------------------------------------------------------------
// Writing

// The assessments of a whole input, in input order: batches shared by every export of them, so
// that each consumer reads the same memory and the last one to release them frees them.
class AssessmentTable {
public:
    void append(std::shared_ptr<const AssessmentColumns> batch);
    [[nodiscard]] std::int64_t rows() const noexcept { return rows_; }

    // The schema: the columns of kAssessmentColumns in order, each nullable, of its kind's
    // Arrow type; with `listed`, then "input_problems", a list of strings.
    static void export_schema(ArrowSchema* out, bool listed = false);
    [[nodiscard]] bool lists_problems() const noexcept { return listed_; }
    void set_lists_problems() noexcept { listed_ = true; }
    // A stream of the batches; it keeps them alive until it is released.
    void export_stream(ArrowArrayStream* out) const;

private:
    bool listed_ = false;
    std::vector<std::shared_ptr<const AssessmentColumns>> batches_;
    std::int64_t rows_ = 0;
};

}  // namespace engine::columnar
