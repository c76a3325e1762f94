// Scoring record batches: rows in order, ranges of rows in parallel.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "engine/bytes.hpp"
#include "engine/columnar.hpp"
#include "engine/hash.hpp"
#include "engine/input_problems.hpp"
#include "engine/memo_slot.hpp"
#include "engine/reading.hpp"
#include "engine/reason_texts.hpp"
#include "engine/worker_pool.hpp"

namespace engine::columnar {

namespace {

// Rows that repeat: an abstracted table is made of rows that share their values. A row's
// assessment, all of it but the time it was made, is a function of its nine field values alone,
// since the engine and the population are fixed for the call. So a row whose values equal a
// remembered row's takes that row's assessment (memo_slot.hpp).
//
// A key is an encoding of the values from which each can be read back (which fields are
// present, each text's length and bytes, each integer in full): an absent field and an empty
// text or a 0, or "|" inside a text and the same bytes split across two fields, give different
// keys. Values whose key or result do not fit a slot are computed every time, and never kept.

// The encoded values of a row's nine fields, in field order: for a text a byte 0 when absent,
// or 1, its length (one byte) and its bytes; for an integer a byte 0 when absent, or 1 and
// its four bytes. Each field's part ends where the next one's begins.
class RowKey {
public:
    static constexpr std::size_t kCapacity = 128;

    // False when the values do not fit.
    bool encode(const TradeView& trade) noexcept {
        return encode_fields(trade, std::make_index_sequence<kFieldCount>{});
    }
    // After encode(). Equal keys are equal bytes, so the hash is taken from the bytes. Keys
    // are hashed in a pass of their own after a block's keys are written: a load of bytes
    // only just stored in pieces waits until the stores are done.
    void take_hash() noexcept { hash_ = hash_bytes(view()); }

    // All nine values.
    [[nodiscard]] std::string_view view() const noexcept { return {bytes_.data(), size_}; }
    [[nodiscard]] std::uint64_t hash() const noexcept { return hash_; }
    // Whether the two hold the same values (after encode()).
    [[nodiscard]] bool same(const RowKey& other) const noexcept {
        return size_ == other.size_ && same_bytes(bytes_.data(), other.bytes_.data(), size_);
    }

private:
    // Each field's kind is known where it is encoded, and its slot (a constant field's
    // text_slot() or int_slot() folds to the member): no field is looked up.
    template <std::size_t... I>
    bool encode_fields(const TradeView& trade, std::index_sequence<I...>) noexcept {
        std::size_t size = 0;
        if (!(encode_field<I>(trade, size) && ...)) return false;
        size_ = size;
        return true;
    }

    template <std::size_t I>
    bool encode_field(const TradeView& trade, std::size_t& size) noexcept {
        constexpr FieldInfo kInfo = kFields[I];
        if constexpr (kInfo.kind == FieldKind::kText) {
            const std::optional<std::string_view>& text = *trade.text_slot(kInfo.field);
            if (!text) {
                if (size == kCapacity) return false;
                bytes_[size++] = 0;
            } else {
                // Within the capacity, a text's length fits its byte.
                static_assert(kCapacity <= 255);
                if (2 + text->size() > kCapacity - size) return false;
                bytes_[size++] = 1;
                bytes_[size++] = static_cast<char>(text->size());
                copy_bytes(bytes_.data() + size, text->data(), text->size());
                size += text->size();
            }
        } else {
            const std::optional<std::int32_t>& integer = *trade.int_slot(kInfo.field);
            if (1 + sizeof(std::int32_t) > kCapacity - size) return false;
            bytes_[size++] = integer ? 1 : 0;
            const std::int32_t value = integer.value_or(0);
            std::memcpy(bytes_.data() + size, &value, sizeof value);
            size += sizeof value;
        }
        return true;
    }

    std::array<char, kCapacity> bytes_{};
    std::size_t size_ = 0;
    std::uint64_t hash_ = 0;
};

// A row's whole assessment but its time, its reasons by number (ReasonTexts), in members
// that leave no byte unwritten (SharedMemo copies it word by word). A slot holds it beside
// the nine values' key (up to RowKey::kCapacity bytes), the tag and the sequence number.
struct RowAssessment {
    Fingerprint fingerprint;
    std::int32_t k_anonymity_score;
    std::array<char, 4> unused;
    double l_diversity_score;
    double t_closeness_score;
    double rarity_index;
    double uniqueness_score;
    double reconstruction_risk_score;
    std::array<std::uint16_t, kMaxBlockingReasons> reasons;
    std::uint8_t reason_count;
    RiskLevel level;
    bool can_send;
    std::array<char, 3> tail;

    // False, leaving the row unset, when one of its reasons can't be kept.
    [[nodiscard]] static bool keep_reasons(const RiskVerdict& verdict, ReasonTexts& texts,
                                           std::array<std::uint16_t, kMaxBlockingReasons>& out) {
        for (std::size_t i = 0; i < verdict.reason_count; ++i) {
            out[i] = texts.keep(verdict.reasons[i].view());
            if (out[i] == ReasonTexts::kNotKept) return false;
        }
        return true;
    }

    [[nodiscard]] static RowAssessment of(
        const Fingerprint& fp, const RiskScores& scores, const RiskVerdict& verdict,
        const std::array<std::uint16_t, kMaxBlockingReasons>& kept) noexcept {
        return {.fingerprint = fp,
                .k_anonymity_score = scores.k_anonymity_score,
                .unused = {},
                .l_diversity_score = scores.l_diversity_score,
                .t_closeness_score = scores.t_closeness_score,
                .rarity_index = scores.rarity_index,
                .uniqueness_score = scores.uniqueness_score,
                .reconstruction_risk_score = scores.reconstruction_risk_score,
                .reasons = kept,
                .reason_count = static_cast<std::uint8_t>(verdict.reason_count),
                .level = verdict.level,
                .can_send = verdict.can_send,
                .tail = {}};
    }

    // As the result columns write it, its reasons' texts from `texts`.
    [[nodiscard]] WrittenAssessment written(const ReasonTexts& texts) const noexcept {
        WrittenAssessment w{.fingerprint = fingerprint,
                            .scores = {.k_anonymity_score = k_anonymity_score,
                                       .l_diversity_score = l_diversity_score,
                                       .t_closeness_score = t_closeness_score,
                                       .rarity_index = rarity_index,
                                       .uniqueness_score = uniqueness_score,
                                       .reconstruction_risk_score = reconstruction_risk_score},
                            .reasons = {},
                            .reason_count = reason_count,
                            .level = level,
                            .can_send = can_send};
        for (std::size_t i = 0; i < reason_count; ++i) w.reasons[i] = texts.text(reasons[i]);
        return w;
    }
};
static_assert(sizeof(RowAssessment) == 80, "no byte of a remembered row is padding");

using RowMemo = SharedMemo<RowKey::kCapacity, RowAssessment>;
// The slots of rows that the threads of one call share: at most this many, whatever the
// threads. The more slots, the more of a skewed table's rows are found. The threads share
// one memo rather than keep one each: with a memo per thread, each thread computed anew the
// rows the others had met, and its smaller memo held fewer of them.
inline constexpr std::size_t kRowSlotsPerCall = std::size_t{1} << 20;

// Rows in a window of the memo's use, and the share of them (one in this many) that must be
// found in it for the memo to be used for the next window. Kept because it pays: on a table
// whose rows never repeat, consulting the memo for every row (a miss, then a store) made the
// call clearly slower, and on a skewed table the switch costs nothing. A memo of population
// counts by quasi-identifiers, for the rows the memo of rows misses, was measured the same
// way and removed: it bought nothing on either table.
inline constexpr std::int64_t kMemoWindow = 1024;
inline constexpr std::int64_t kMemoMinimumShare = 16;

// Rows read, and keyed, at a time.
inline constexpr std::int64_t kScoredBlock = 64;
static_assert(kMemoWindow % kScoredBlock == 0, "a window must start where a block does");
// Rows whose distinct values are found together, while the memo is consulted: each distinct
// row of a chunk is looked up in the memo (or scored) once, and every row of the chunk takes
// its assessment from that row's. A skewed table's chunk holds far fewer distinct rows than
// rows, and a chunk's keys stay in the processor's caches while it is assessed.
inline constexpr std::int64_t kChunkRows = 8192;
static_assert(kChunkRows % kScoredBlock == 0 && kMemoWindow <= kChunkRows);
// How many distinct rows ahead of the one being looked up its memo slot is fetched: a row
// found in the memo is assessed in less time than its slot takes to come from memory, so a
// slot fetched only one row ahead is still on its way. Of the distances tried, 8 was as fast
// as any, and fetching further ahead bought nothing.
inline constexpr std::size_t kPrefetchAhead = 8;
// How many rows ahead of the one being scored the bytes of its texts are fetched: they lie in
// as many columns' buffers, each read in order.
inline constexpr std::size_t kTextsAhead = 4;

}  // namespace

// What the scorers of a call remember together: the rows they scored, and the reasons those
// rows name.
class RowScorer::Rows {
public:
    Rows(std::size_t rows, bool counted, unsigned threads)
        : seen(rows, kRowSlotsPerCall, threads), reasons(rows), counted(counted) {}

    // Whether a call `with_counts` or not, expecting `rows` rows, had better start anew than
    // go on from these rows: rows kept for the next call are no larger than new ones for
    // the same rows would be, so that a stream of calls takes no more memory than each call
    // alone, and any sized for fewer rows are made anew.
    [[nodiscard]] bool outgrown(std::size_t rows, bool with_counts) const {
        if (with_counts != counted || reasons.full()) return true;
        return rows > seen.slots() && seen.slots() < kRowSlotsPerCall;
    }

    RowMemo seen;
    ReasonTexts reasons;
    const bool counted;
};

// What a scorer keeps from one range to the next: its digest, its key buffers and the tables
// of a chunk's distinct rows, all of a chunk's size at most.
class RowScorer::Memory {
public:
    FingerprintDigest digest;
    // The keys being looked up: a row's, and the next row's, whose lookup starts a row early.
    std::array<std::string, 2> scratch;
    // A block of rows being scored, and whether each key of a chunk fits.
    std::array<TradeView, kScoredBlock> block;
    std::array<bool, kChunkRows> fits{};
    // Per distinct row of a chunk, whether its assessment was kept (a row one of whose
    // reasons can't be kept is scored again where it is written).
    std::array<bool, kChunkRows> kept{};
    // Sized by fit() for the longest chunk met, so that a short range does not make tables
    // for a whole chunk: the keys of a chunk's rows; per row its distinct row's number; per
    // distinct row the chunk's first row of its values, and its assessment once known.
    std::vector<RowKey> keys;
    std::vector<std::uint32_t> distinct_of;
    std::vector<std::uint32_t> first_row;
    std::vector<RowAssessment> assessed;
    std::vector<WrittenAssessment> written;
    // Distinct rows by their keys' hashes, open addressed: a distinct row's number plus one,
    // or 0 for none, in twice as many places as a chunk has rows.
    std::vector<std::uint32_t> places;

    // Room for a chunk of `rows` rows (at most kChunkRows).
    void fit(std::size_t rows) {
        if (keys.size() >= rows) return;
        keys.resize(rows);
        distinct_of.resize(rows);
        first_row.resize(rows);
        assessed.resize(rows);
        written.resize(rows);
        places.resize(std::bit_ceil(2 * rows));
    }

    TradeView row;  // a distinct row being scored
};

void RowScorer::MemoryDeleter::operator()(Memory* memory) const noexcept { delete memory; }
void RowScorer::MemoryDeleter::operator()(Rows* rows) const noexcept { delete rows; }

RowScorer::KeptRows RowScorer::remember_rows(std::int64_t expected_rows, bool counted,
                                             unsigned threads, KeptRows kept) {
    const auto rows = static_cast<std::size_t>(std::max<std::int64_t>(expected_rows, 0));
    if (kept && !kept->outgrown(rows, counted)) return kept;
    kept.reset();  // before new rows are made: the two may not fit at once
    return KeptRows(new Rows(rows, counted, threads));
}

RowScorer::RowScorer(const RiskEngine& engine, const PopulationLookup* population, Rows& rows,
                     KeptMemory kept) noexcept
    : engine_(engine), population_(population), rows_(rows), memory_(std::move(kept)) {}

RowScorer::~RowScorer() = default;

namespace {

// The scoring of one range of rows in named steps: rows are keyed, a chunk at a time; the
// chunk's distinct rows are found; each distinct row is looked up in the memo of rows, or its
// population counts, scores and verdict are computed and its assessment stored for the rows
// that repeat it; and every row of the chunk is written from its distinct row's assessment.
// When the memo does not pay, rows are scored one by one. The steps are inlined into the
// loops: a call per row for each step costs more than some of the steps.
class RangeScoring {
public:
    RangeScoring(const RiskEngine& engine, const PopulationLookup* population,
                 RowScorer::Rows& rows, RowScorer::Memory& memory, AssessmentColumns& out) noexcept
        : engine_(engine), population_(population), rows_(rows), memory_(memory), out_(out) {}

    // Rows are read a block at a time, a column at a time, and their keys encoded and hashed
    // for the whole block. The memo is consulted while it pays: the first chunk is a window
    // of kMemoWindow rows, each chunk after it twice as long as the last up to kChunkRows, and
    // after a chunk in which too few rows were found (in the memo or as repeats of the chunk's
    // own rows), the rest of the range is scored row by row. (A range whose first rows were
    // remembered by an earlier call and whose others never repeat then takes the memo's way
    // for a short chunk, not a whole one: for a row that is not found, that way costs more.)
    void run(const TradeBatch& batch, std::int64_t begin, std::int64_t end) {
        std::int64_t first = begin;
        std::int64_t chunk = kMemoWindow;
        bool remembering = true;
        while (first < end && remembering) {
            const std::int64_t last = std::min(end, first + chunk);
            const std::int64_t found = assess_chunk(batch, first, last);
            remembering = found * kMemoMinimumShare >= last - first;
            first = last;
            chunk = std::min(2 * chunk, kChunkRows);
        }
        for (; first < end; first += kScoredBlock) {
            const auto n = static_cast<std::size_t>(std::min(end - first, kScoredBlock));
            batch.read_rows(first, std::span(memory_.block.data(), n));
            n_ = n;
            ahead_.reset();  // its row was of the block before
            for (std::size_t at = 0; at < n; ++at) {
                if (at + kTextsAhead < n) prefetch_texts(memory_.block[at + kTextsAhead]);
                score_row(memory_.block[at], at);
                if (engine_.strict || out_.lists_problems()) {
                    apply_problems(batch, first + static_cast<std::int64_t>(at), memory_.block[at]);
                }
            }
        }
    }

private:
    // Under strict, the row just appended is blocked for its input problems: each field it
    // gives a value the reading left absent, in field order, then the near misses of the
    // column names. Not remembered with the row: rows of equal readings may differ in them.
    // With the lists asked for, the row's list of input problems.
    void apply_problems(const TradeBatch& batch, std::int64_t row, const TradeView& trade) {
        if (!engine_.strict) {
            list_problems(InputProblems{}, trade);
            return;
        }
        const std::vector<std::string>& near = batch.near_miss_reasons();
        const std::uint32_t given = batch.given(row);
        FieldMask unread = 0;
        for (const FieldInfo& info : kFields) {
            if ((given & field_bit(info.field)) != 0 && field_absent(trade, info.field)) {
                unread = static_cast<FieldMask>(unread | field_bit(info.field));
            }
        }
        InputProblems problems;
        if (unread != 0 || !near.empty()) {
            for (const FieldInfo& info : kFields) {
                if ((unread & field_bit(info.field)) == 0) continue;
                problems.add_unreadable(info.field, batch.unreadable_words(row, info.field));
            }
            problems.reasons.insert(problems.reasons.end(), near.begin(), near.end());
            problems.near_miss = !near.empty();
            out_.block_last(problems.reasons);
        }
        list_problems(problems, trade);
    }

    void list_problems(const InputProblems& problems, const TradeView& trade) {
        if (!out_.lists_problems()) return;
        if (!lists_input_problems(engine_)) {
            out_.list_problems(nullptr);
            return;
        }
        const std::vector<std::string> listed = listed_input_problems(engine_, problems, trade);
        out_.list_problems(&listed);
    }

    // Rows [first, last), at most kChunkRows, through the memo; returns how many of them
    // were not computed.
    std::int64_t assess_chunk(const TradeBatch& batch, std::int64_t first, std::int64_t last) {
        const auto rows = static_cast<std::size_t>(last - first);
        memory_.fit(rows);
        const std::size_t distinct = find_distinct(batch, first, rows);
        const std::size_t computed = assess_distinct(batch, first, distinct);
        write_rows(batch, first, rows, distinct);
        return static_cast<std::int64_t>(rows - computed);
    }

    // Step 1: the keys of the chunk's rows, and its distinct rows (a row whose key does not
    // fit is a distinct row of its own, never looked up). Returns how many.
    std::size_t find_distinct(const TradeBatch& batch, std::int64_t first, std::size_t rows) {
        const std::size_t places = std::bit_ceil(2 * rows);
        std::fill_n(memory_.places.begin(), places, 0U);
        std::size_t distinct = 0;
        for (std::size_t block = 0; block < rows; block += kScoredBlock) {
            const std::size_t n = std::min<std::size_t>(rows - block, kScoredBlock);
            batch.read_rows(first + static_cast<std::int64_t>(block),
                            std::span(memory_.block.data(), n));
            key_block(block, n);
            for (std::size_t at = block; at < block + n; ++at) {
                memory_.distinct_of[at] = distinct_row(at, places - 1, distinct);
            }
        }
        return distinct;
    }

    void key_block(std::size_t block, std::size_t n) noexcept {
        for (std::size_t i = 0; i < n; ++i) {
            memory_.fits[block + i] = memory_.keys[block + i].encode(memory_.block[i]);
        }
        for (std::size_t i = block; i < block + n; ++i) {
            if (memory_.fits[i]) memory_.keys[i].take_hash();
        }
    }

    // Starts fetching the bytes of a row's texts, which its keys and its JSON form read.
    [[gnu::always_inline]] static void prefetch_texts(const TradeView& trade) noexcept {
        for (const FieldInfo& info : kFields) {
            if (info.kind != FieldKind::kText) continue;
            const std::optional<std::string_view>& text = *trade.text_slot(info.field);
            if (text) __builtin_prefetch(text->data());
        }
    }

    // The number of row `at`'s distinct row, a new one (numbered `distinct`, which is then
    // counted) unless an earlier row of the chunk has the same key.
    [[gnu::always_inline]] std::uint32_t distinct_row(std::size_t at, std::size_t mask,
                                                      std::size_t& distinct) noexcept {
        const auto number = static_cast<std::uint32_t>(distinct);
        if (!memory_.fits[at]) {
            memory_.first_row[distinct++] = static_cast<std::uint32_t>(at);
            return number;
        }
        const RowKey& key = memory_.keys[at];
        for (std::size_t place = key.hash() & mask;; place = (place + 1) & mask) {
            const std::uint32_t held = memory_.places[place];
            if (held == 0) {
                memory_.places[place] = number + 1;
                memory_.first_row[distinct++] = static_cast<std::uint32_t>(at);
                return number;
            }
            const RowKey& other = memory_.keys[memory_.first_row[held - 1]];
            if (other.hash() == key.hash() && other.same(key)) return held - 1;
        }
    }

    // Step 2: each distinct row's assessment, from the memo of rows when a row with the same
    // values was scored before, or computed and remembered. Returns how many were computed.
    std::size_t assess_distinct(const TradeBatch& batch, std::int64_t first, std::size_t distinct) {
        for (std::size_t d = 0; d < std::min(distinct, kPrefetchAhead); ++d) prefetch(d, distinct);
        std::size_t computed = 0;
        for (std::size_t d = 0; d < distinct; ++d) {
            prefetch(d + kPrefetchAhead, distinct);
            const std::uint32_t at = memory_.first_row[d];
            if (memory_.fits[at] &&
                rows_.seen.find(row_key(memory_.keys[at]), memory_.assessed[d])) {
                memory_.kept[d] = true;
                memory_.written[d] = memory_.assessed[d].written(rows_.reasons);
                continue;
            }
            ++computed;
            batch.read_rows(first + at, std::span(&memory_.row, 1));
            Fingerprint fingerprint;
            RiskScores scores;
            const RiskVerdict verdict = compute(memory_.row, fingerprint, scores, kAlone);
            std::array<std::uint16_t, kMaxBlockingReasons> kept{};  // whole, as the slot copies it
            memory_.kept[d] = RowAssessment::keep_reasons(verdict, rows_.reasons, kept);
            if (!memory_.kept[d]) continue;
            memory_.assessed[d] = RowAssessment::of(fingerprint, scores, verdict, kept);
            memory_.written[d] = memory_.assessed[d].written(rows_.reasons);
            if (memory_.fits[at]) rows_.seen.store(row_key(memory_.keys[at]), memory_.assessed[d]);
        }
        return computed;
    }

    [[gnu::always_inline]] void prefetch(std::size_t d, std::size_t distinct) const noexcept {
        if (d >= distinct) return;
        const std::uint32_t at = memory_.first_row[d];
        if (memory_.fits[at]) rows_.seen.prefetch(row_key(memory_.keys[at]));
    }

    // Step 3: the chunk's rows, in order, each from its distinct row's assessment, or scored
    // again when that could not be kept.
    // Rows whose assessments were kept are written together, a column at a time. A row's input
    // problems are its own, not its values' (an unreadable value reads as absent), so under
    // strict, or with the lists asked for, each row is written by itself and its problems
    // applied after it.
    void write_rows(const TradeBatch& batch, std::int64_t first, std::size_t rows,
                    std::size_t distinct) {
        const std::span<const WrittenAssessment> written(memory_.written.data(), distinct);
        const bool each_row = engine_.strict || out_.lists_problems();
        std::size_t gathered = 0;  // the first row not yet written
        for (std::size_t at = 0; at < rows; ++at) {
            const bool kept = memory_.kept[memory_.distinct_of[at]];
            if (kept && !each_row) continue;
            out_.append_gathered(written,
                                 std::span(memory_.distinct_of.data() + gathered, at - gathered));
            const std::int64_t row = first + static_cast<std::int64_t>(at);
            batch.read_rows(row, std::span(&memory_.row, 1));
            if (kept) {
                out_.append_gathered(written, std::span(memory_.distinct_of.data() + at, 1));
            } else {
                score_row(memory_.row, kAlone);
            }
            if (each_row) apply_problems(batch, row, memory_.row);
            gathered = at + 1;
        }
        out_.append_gathered(written,
                             std::span(memory_.distinct_of.data() + gathered, rows - gathered));
    }

    // A row scored without the memo: row `at` of the block being scored, or a row read alone.
    [[gnu::always_inline]] void score_row(const TradeView& trade, std::size_t at) {
        Fingerprint fingerprint;
        RiskScores scores;
        const RiskVerdict verdict = compute(trade, fingerprint, scores, at);
        out_.append(fingerprint, scores, verdict);
    }

    // The row's verdict, its fingerprint and scores. (The verdict, a few kilobytes, is
    // returned in place, never copied.)
    [[gnu::always_inline]] RiskVerdict compute(const TradeView& trade, Fingerprint& fingerprint,
                                               RiskScores& scores, std::size_t at) {
        const std::optional<PopulationCounts> counts = lookup_counts(at, trade, fingerprint);
        scores = compute_risk_scores(trade, counts);
        RiskVerdict verdict = decide_verdict(scores, engine_);
        require_fields(verdict, trade, engine_);
        return verdict;
    }

    // The row's population counts (none in estimate mode), and its fingerprint, taken while
    // the memory that the lookup reads is fetched. For row `at` of the block being scored,
    // the lookup of the block's next row starts here too, so that its memory has a row's time
    // more to come; a row read alone (kAlone) starts none.
    [[gnu::always_inline]] std::optional<PopulationCounts> lookup_counts(std::size_t at,
                                                                         const TradeView& trade,
                                                                         Fingerprint& fingerprint) {
        if (population_ == nullptr) {
            fingerprint = memory_.digest.fingerprint(trade);
            return std::nullopt;
        }
        if (at == kAlone) {
            ahead_.reset();
            const CountsQuery lookup = population_->begin(trade, memory_.scratch[0]);
            fingerprint = memory_.digest.fingerprint(trade);
            return population_->end(lookup, memory_.scratch[0]);
        }
        std::string& scratch = memory_.scratch[at % 2];
        const CountsQuery lookup =
            ahead_ && ahead_->row == at ? ahead_->query : population_->begin(trade, scratch);
        ahead_.reset();
        if (at + 1 < n_) {
            ahead_ = Ahead{
                at + 1, population_->begin(memory_.block[at + 1], memory_.scratch[(at + 1) % 2])};
        }
        fingerprint = memory_.digest.fingerprint(trade);
        return population_->end(lookup, scratch);
    }

    [[nodiscard]] static MemoKey row_key(const RowKey& key) noexcept {
        return {key.view(), key.hash()};
    }

    // The place of a row read alone, not from the block being scored.
    static constexpr std::size_t kAlone = std::numeric_limits<std::size_t>::max();

    // A lookup started for a row of the block ahead of its turn, its keys in that row's
    // scratch buffer.
    struct Ahead {
        std::size_t row;
        CountsQuery query;
    };

    const RiskEngine& engine_;
    const PopulationLookup* population_;
    RowScorer::Rows& rows_;
    RowScorer::Memory& memory_;
    AssessmentColumns& out_;
    std::size_t n_ = 0;  // the rows of the block being scored
    std::optional<Ahead> ahead_;
};

}  // namespace

std::shared_ptr<const AssessmentColumns> RowScorer::assess(const TradeBatch& batch,
                                                           std::int64_t begin, std::int64_t end,
                                                           bool listed) {
    if (!memory_) memory_ = KeptMemory(new Memory());
    auto out =
        std::make_shared<AssessmentColumns>(static_cast<std::size_t>(end - begin),
                                            engine_.assessment_version, current_timestamp().view());
    if (listed) out->set_lists_problems();
    RangeScoring(engine_, population_, rows_, *memory_, *out).run(batch, begin, end);
    out->close();
    return out;
}

void run_parallel(std::size_t count, unsigned threads,
                  const std::function<void(std::size_t)>& task) {
    run_parallel(count, threads, [&task](std::size_t i, unsigned) { task(i); });
}

void run_parallel(std::size_t count, unsigned threads,
                  const std::function<void(std::size_t, unsigned)>& task) {
    if (count == 0) return;
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    const auto work = [&](unsigned worker) noexcept {
        for (;;) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            try {
                task(i, worker);
            } catch (...) {
                const std::lock_guard lock(failure_mutex);
                if (!failure) failure = std::current_exception();
                next.store(count, std::memory_order_relaxed);  // the call fails: skip the rest
            }
        }
    };

    const std::size_t extra = std::min<std::size_t>(std::max(threads, 1U), count) - 1;
    run_on_workers(static_cast<unsigned>(extra), work);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace engine::columnar
