// Scoring record batches: rows in order, ranges of rows in parallel.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/bytes.hpp"
#include "engine/columnar.hpp"
#include "engine/hash.hpp"
#include "engine/worker_pool.hpp"

namespace engine::columnar {

namespace {

// Memos of recent rows, for rows that repeat: an abstracted table is made of rows that share
// their values. A row's assessment, all of it but the time it was made, is a function of its
// nine field values alone, since the engine and the population are fixed for the call, and
// its population counts are a function of its quasi-identifier values alone. So a row whose
// values equal a remembered row's takes that row's assessment, or its counts.
//
// Equality is decided exactly, never by the hash: a key is an encoding of the values from
// which each can be read back (which fields are present, each text's length and bytes, each
// integer in full), and a remembered result is reused only when its whole key equals the
// row's byte for byte. An absent field and an empty text or a 0, or "|" inside a text and the
// same bytes split across two fields, give different keys. The hash only chooses the slot:
// one per hash, direct-mapped, a newer row replacing an older one. Values whose key or result
// do not fit a slot are worked out every time, and never kept.

// The encoded values of a row's nine fields, in field order: for a text a byte 0 when absent,
// or 1, its length (one byte) and its bytes; for an integer a byte 0 when absent, or 1 and
// its four bytes. Each field's part ends where the next one's begins, so the first part, up to
// the end of the quasi-identifiers (the first six fields), encodes those values alone.
class RowKey {
public:
    static constexpr std::size_t kCapacity = 128;

    // False when the values do not fit.
    bool encode(const TradeView& trade) noexcept {
        return encode_fields(trade, std::make_index_sequence<kFieldCount>{});
    }
    // After encode(). Equal keys are equal bytes, so the hashes are taken from the bytes: the
    // quasi-identifiers' part, then the rest from where that hash ends. Keys are hashed in a
    // pass of their own after a block's keys are written: a load of bytes only just stored
    // in pieces waits until the stores are done.
    void take_hashes() noexcept {
        quasi_identifier_hash_ = hash_bytes(quasi_identifiers());
        hash_ = hash_bytes(view().substr(quasi_identifier_size_), quasi_identifier_hash_);
    }

    // All nine values.
    [[nodiscard]] std::string_view view() const noexcept { return {bytes_.data(), size_}; }
    [[nodiscard]] std::uint64_t hash() const noexcept { return hash_; }
    // The quasi-identifiers' values alone.
    [[nodiscard]] std::string_view quasi_identifiers() const noexcept {
        return {bytes_.data(), quasi_identifier_size_};
    }
    [[nodiscard]] std::uint64_t quasi_identifier_hash() const noexcept {
        return quasi_identifier_hash_;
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
        if constexpr (kInfo.field == kQuasiIdentifierFields.back()) quasi_identifier_size_ = size;
        return true;
    }

    std::array<char, kCapacity> bytes_{};
    std::size_t size_ = 0;
    std::size_t quasi_identifier_size_ = 0;
    std::uint64_t hash_ = 0;
    std::uint64_t quasi_identifier_hash_ = 0;
};

constexpr bool quasi_identifiers_come_first() {
    for (std::size_t i = 0; i < kQuasiIdentifierFields.size(); ++i) {
        if (kQuasiIdentifierFields[i] != kFields[i].field) return false;
    }
    return true;
}
static_assert(quasi_identifiers_come_first(),
              "a row key's first part must be the key of its quasi-identifiers");

// An array of trivial values left uninitialised. One of 8 MB or more (a memo for tens of
// thousands of rows) is a block of its own (block_cache.hpp, kept for the next call once
// freed), offered to the kernel for huge pages: a memo that large is read at random, and with
// 4 KB pages nearly every lookup would first miss the address cache. The offer is only a
// hint; a kernel that declines it leaves ordinary pages. Smaller arrays come from the
// allocator, which keeps their memory for the next call. Objects of a trivial type begin
// their lifetime in either kind of memory as they are written.
template <class T>
class UninitialisedArray {
    static_assert(std::is_trivially_default_constructible_v<T> &&
                  std::is_trivially_destructible_v<T> && alignof(T) <= 64);

public:
    explicit UninitialisedArray(std::size_t n) : bytes_(bytes_for(n)) {
        if (bytes_ >= kOwnMapping) {
            data_ = static_cast<T*>(acquire_block(bytes_, true));
        } else {
            data_ = static_cast<T*>(::operator new(bytes_, kAlignment));
        }
    }
    UninitialisedArray(const UninitialisedArray&) = delete;
    UninitialisedArray& operator=(const UninitialisedArray&) = delete;
    ~UninitialisedArray() {
        if (bytes_ >= kOwnMapping) {
            release_block(data_, bytes_, true);
        } else {
            ::operator delete(data_, kAlignment);
        }
    }

    [[nodiscard]] T& operator[](std::size_t i) noexcept { return data_[i]; }
    [[nodiscard]] const T& operator[](std::size_t i) const noexcept { return data_[i]; }

private:
    static constexpr std::size_t kOwnMapping = std::size_t{8} << 20;
    static constexpr std::align_val_t kAlignment{64};

    static std::size_t bytes_for(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        return std::max<std::size_t>(n * sizeof(T), 1);
    }

    std::size_t bytes_;
    T* data_ = nullptr;
};

// A key and the hash that chooses its slot.
struct MemoKey {
    std::string_view bytes;
    std::uint64_t hash = 0;

    MemoKey() noexcept = default;
    MemoKey(std::string_view key, std::uint64_t key_hash) noexcept
        : bytes(key), hash(key_hash | 1U) {}  // 0 marks an empty slot
};

// Remembered values by key for one thread, one slot per hash: as many slots as rows are
// expected, rounded up to a power of two, and at most `max_slots` (a power of two). A slot
// begins with its tag, the hash of its key (0 while empty), so that a lookup reads the slot's
// lines alone. `Value` is trivial: only the tags are written when the memo is made, and the
// rest of a slot is read only once its tag names it.
template <std::size_t KeyBytes, class Value>
class Memo {
public:
    Memo(std::size_t rows, std::size_t max_slots)
        : mask_(std::bit_ceil(std::clamp<std::size_t>(rows, 1, max_slots)) - 1), slots_(mask_ + 1) {
        for (std::size_t i = 0; i <= mask_; ++i) slots_[i].tag = 0;  // all empty
    }

    [[nodiscard]] std::size_t slots() const noexcept { return mask_ + 1; }

    // The value remembered for `key`, or null.
    [[nodiscard]] const Value* find(const MemoKey& key) const noexcept {
        const std::size_t at = key.hash & mask_;
        const Slot& slot = slots_[at];
        if (slot.tag != key.hash) return nullptr;
        if (slot.key_size != key.bytes.size() ||
            !same_bytes(slot.key.data(), key.bytes.data(), key.bytes.size())) {
            return nullptr;
        }
        return &slot.value;
    }

    // The slot's value for `key` (at most KeyBytes long) to be written, whatever the slot
    // held before.
    [[nodiscard]] Value& claim(const MemoKey& key) noexcept {
        const std::size_t at = key.hash & mask_;
        Slot& slot = slots_[at];
        slot.key_size = static_cast<std::uint16_t>(key.bytes.size());
        copy_bytes(slot.key.data(), key.bytes.data(), key.bytes.size());
        slot.tag = key.hash;
        return slot.value;
    }

private:
    struct Slot {
        std::uint64_t tag;
        Value value;
        std::uint16_t key_size;
        std::array<char, KeyBytes> key;
    };

    std::size_t mask_;
    UninitialisedArray<Slot> slots_;
};

// Remembered values by key for the threads of one call, each reading and writing any slot:
// as Memo, one slot per hash, as many slots as rows are expected and at most `max_slots`, but
// each slot with a sequence number of its own that says whether its entry is being written
// (odd) or may be read (even, 0 while empty). A reader copies the entry and then checks that
// the number did not change meanwhile; a writer makes the number odd, writes the entry and
// makes it even again, and leaves the slot alone when another thread is writing it (the row
// is then not kept). Every word of a slot is read and written as an atomic word, so that a
// copy made while another thread writes is a torn copy that the check discards, never a
// race; on this machine's processors such loads and stores are plain moves. A slot begins
// with its number and tag, so that a lookup reads the slot's lines alone: with the tags in an
// array of their own, each lookup read one more line, from memory too (one thread took 0.93
// of the time so). The threads of a call share out rows that share their values: with a memo
// each, every thread worked out for itself the rows that the others had already worked out.
template <std::size_t KeyBytes, class Value>
class SharedMemo {
    static_assert(std::is_trivially_copyable_v<Value>);

public:
    // The sequence numbers are written on up to `threads` threads.
    SharedMemo(std::size_t rows, std::size_t max_slots, unsigned threads)
        : mask_(std::bit_ceil(std::clamp<std::size_t>(rows, 1, max_slots)) - 1), slots_(mask_ + 1) {
        constexpr std::size_t kSlotsPerTask = std::size_t{1} << 16;
        const std::size_t tasks = (mask_ + kSlotsPerTask) / kSlotsPerTask;
        // Before any thread reads the memo: the threads that score start after this.
        run_parallel(tasks, threads, [this](std::size_t task) {
            const std::size_t first = task * kSlotsPerTask;
            const std::size_t last = std::min(first + kSlotsPerTask, mask_ + 1);
            for (std::size_t i = first; i < last; ++i) slots_[i].sequence = 0;  // all empty
        });
    }

    [[nodiscard]] std::size_t slots() const noexcept { return mask_ + 1; }

    // Starts fetching the memory that find() and store() for `key` will read, so that a
    // large memo's slot is in the cache by the time the row is looked up: every line of the
    // slot (points a line apart miss none between them, and the last byte is in the last line).
    void prefetch(const MemoKey& key) const noexcept {
        const auto* slot = reinterpret_cast<const char*>(&slots_[key.hash & mask_]);
        for (std::size_t line = 0; line < sizeof(Slot); line += kCacheLine) {
            __builtin_prefetch(slot + line);
        }
        __builtin_prefetch(slot + sizeof(Slot) - 1);
    }

    // Whether `key` is remembered, its value then copied to `value`.
    [[nodiscard]] bool find(const MemoKey& key, Value& value) const noexcept {
        Slot& slot = slots_[key.hash & mask_];
        const std::uint64_t before = word(slot.sequence).load(std::memory_order_acquire);
        if (before == 0 || (before & 1U) != 0) return false;
        // Each word is read with acquire, against the writer's release stores: a word of an
        // entry written since `before` brings with it the odd number that began that write,
        // so the check below sees the number changed; and the check is not made before these
        // reads. Acquire loads are plain moves on this machine's processors; a fence in their
        // place is not modelled by ThreadSanitizer, and a read-modify-write of the number
        // would cost a locked instruction per lookup.
        if (word(slot.words[0]).load(std::memory_order_acquire) != key.hash) return false;
        std::array<std::uint64_t, kWords> copy;
        copy[0] = key.hash;
        for (std::size_t i = 1; i < kWords; ++i) {
            copy[i] = word(slot.words[i]).load(std::memory_order_acquire);
        }
        if (word(slot.sequence).load(std::memory_order_relaxed) != before) return false;
        const auto entry = std::bit_cast<Entry>(copy);
        if (entry.key_size != key.bytes.size() ||
            !same_bytes(entry.key.data(), key.bytes.data(), key.bytes.size())) {
            return false;
        }
        value = entry.value;
        return true;
    }

    // Remembers `value` for `key` (at most KeyBytes long), in place of whatever the slot
    // held, unless another thread is writing the slot.
    void store(const MemoKey& key, const Value& value) noexcept {
        Slot& slot = slots_[key.hash & mask_];
        std::uint64_t sequence = word(slot.sequence).load(std::memory_order_relaxed);
        // Acquire, against the last writer's even number: that writer's words come before this
        // one's in each word's order, so the slot ends up holding this entry whole.
        if ((sequence & 1U) != 0 ||
            !word(slot.sequence)
                 .compare_exchange_strong(sequence, sequence + 1, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            return;
        }
        Entry entry{};
        entry.tag = key.hash;
        entry.value = value;
        entry.key_size = static_cast<std::uint16_t>(key.bytes.size());
        copy_bytes(entry.key.data(), key.bytes.data(), key.bytes.size());
        const auto words = std::bit_cast<std::array<std::uint64_t, kWords>>(entry);
        // Release: a reader that sees any of these words sees the odd number before it.
        for (std::size_t i = 0; i < kWords; ++i) {
            word(slot.words[i]).store(words[i], std::memory_order_release);
        }
        word(slot.sequence).store(sequence + 2, std::memory_order_release);
    }

private:
    static constexpr std::size_t kCacheLine = 64;

    // No byte of an entry is padding: every one is written, so that the words copied are
    // whole values (Value's own bytes are all members too).
    static constexpr std::size_t kTailBytes =
        (8 - (sizeof(Value) + sizeof(std::uint16_t) + KeyBytes) % 8) % 8;
    struct Entry {
        std::uint64_t tag;  // the key's hash
        Value value;
        std::uint16_t key_size;
        std::array<char, KeyBytes> key;
        std::array<char, kTailBytes> tail;
    };
    static_assert(alignof(Value) <= 8 && sizeof(Value) % 2 == 0 &&
                  sizeof(Entry) == sizeof(std::uint64_t) + sizeof(Value) + sizeof(std::uint16_t) +
                                       KeyBytes + kTailBytes);
    static constexpr std::size_t kWords = sizeof(Entry) / sizeof(std::uint64_t);

    struct Slot {
        std::uint64_t sequence;
        std::array<std::uint64_t, kWords> words;  // an Entry
    };

    [[nodiscard]] static std::atomic_ref<std::uint64_t> word(std::uint64_t& w) noexcept {
        return std::atomic_ref<std::uint64_t>(w);
    }

    std::size_t mask_;
    // Written through atomic_ref from const members too: a slot's words are shared state.
    mutable UninitialisedArray<Slot> slots_;
};

// A trivial copy of a trivially copyable value, for a slot.
template <class T>
struct Stored {
    alignas(T) std::array<unsigned char, sizeof(T)> bytes;

    void set(const T& value) noexcept { std::memcpy(bytes.data(), &value, sizeof value); }
    [[nodiscard]] T get() const noexcept {
        T value;
        std::memcpy(&value, bytes.data(), sizeof value);
        return value;
    }
};

// The distinct blocking reasons that the scorers of a call have met, each kept once, so that
// a remembered row names its reasons by number instead of holding their texts: the row's slot
// is then 232 bytes, four or five cache lines read for a lookup instead of seven or eight, and
// the same memory holds twice the rows. Reasons are few beside rows (a reason's text carries a
// score to two or three digits: hundreds in millions of the benchmark's rows). Once the table
// is half full or its bytes are used up, a new reason is not kept, and neither is a row with
// that reason: it is worked out every time.
//
// Shared by the scorers' threads. A kept reason is never moved or changed, and is published
// (its slot written, with release) only once its number names its text; so finding a reason
// takes no lock, and only keeping a new one does. A thread that reads a number from a
// remembered row reads its text after the row's own publication (SharedMemo), which came
// after the reason's.
class ReasonTexts {
public:
    static constexpr std::uint16_t kNotKept = 0xFFFF;

    // Sized for scorers expected to meet about `rows` rows.
    explicit ReasonTexts(std::size_t rows)
        : mask_(std::bit_ceil(std::clamp<std::size_t>(rows, kLeastSlots, kMostSlots)) - 1),
          slots_(mask_ + 1),
          kept_((mask_ + 1) / 2),
          capacity_((mask_ + 1) / 2 * kTypicalBytes),
          bytes_(capacity_) {}

    // The number of `reason`, kept now if it was not; kNotKept when it can't be.
    [[nodiscard]] std::uint16_t keep(std::string_view reason) noexcept {
        const std::uint64_t hash = hash_bytes(reason);
        if (const auto number = find(reason, hash)) return *number;
        const std::lock_guard lock(keeping_);
        // Looked for again: another thread may have kept it meanwhile.
        std::size_t at = hash & mask_;
        for (;; at = (at + 1) & mask_) {
            const std::uint64_t slot = slots_[at].load(std::memory_order_relaxed);
            if (slot == 0) break;
            if (names(slot, reason, hash)) return static_cast<std::uint16_t>(slot - 1);
        }
        // A byte is always left over, so that the text's first byte is one of the array's.
        if (2 * (count_ + 1) > mask_ + 1 || reason.size() >= capacity_ - used_) return kNotKept;
        char* text = &bytes_[used_];
        copy_bytes(text, reason.data(), reason.size());
        used_ += reason.size();
        const auto number = static_cast<std::uint16_t>(count_++);
        kept_[number] = std::string_view(text, reason.size());
        slots_[at].store(tag_of(hash) << 32 | (std::uint64_t{number} + 1),
                         std::memory_order_release);
        return number;
    }

    [[nodiscard]] std::string_view text(std::uint16_t number) const noexcept {
        return kept_[number];
    }

    // Whether a new reason of a typical length would no longer be kept.
    [[nodiscard]] bool full() const {
        const std::lock_guard lock(keeping_);
        return 2 * (count_ + 1) > mask_ + 1 || kTypicalBytes >= capacity_ - used_;
    }

private:
    static constexpr std::size_t kLeastSlots = 64;
    static constexpr std::size_t kMostSlots = std::size_t{1} << 15;  // numbers stay below kNotKept
    static constexpr std::size_t kTypicalBytes = 128;                // room kept for each reason

    [[nodiscard]] static std::uint64_t tag_of(std::uint64_t hash) noexcept { return hash >> 32; }

    [[nodiscard]] bool names(std::uint64_t slot, std::string_view reason,
                             std::uint64_t hash) const noexcept {
        return (slot >> 32) == tag_of(hash) &&
               kept_[static_cast<std::uint16_t>(slot - 1)] == reason;
    }

    [[nodiscard]] std::optional<std::uint16_t> find(std::string_view reason,
                                                    std::uint64_t hash) const noexcept {
        for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
            const std::uint64_t slot = slots_[at].load(std::memory_order_acquire);
            if (slot == 0) return std::nullopt;
            if (names(slot, reason, hash)) return static_cast<std::uint16_t>(slot - 1);
        }
    }

    std::size_t mask_;
    // A reason's hash (high half) and its number + 1; 0 while free. Never more than half
    // used, so that a search always ends at a free slot.
    std::vector<std::atomic<std::uint64_t>> slots_;
    std::vector<std::string_view> kept_;  // by number, into bytes_; each written once
    std::size_t capacity_;
    UninitialisedArray<char> bytes_;  // never moved: kept_ views it
    mutable std::mutex keeping_;      // held to keep a new reason
    std::size_t used_ = 0;
    std::size_t count_ = 0;
};

// A row's whole assessment but its time, its reasons by number (ReasonTexts), in members
// that leave no byte unwritten (SharedMemo copies it word by word). With the nine values' key
// in up to 128 bytes, the tag and the slot's sequence number, a slot is 232 bytes.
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

    void append_to(AssessmentColumns& out, const ReasonTexts& texts) const {
        std::array<std::string_view, kMaxBlockingReasons> views;
        for (std::size_t i = 0; i < reason_count; ++i) views[i] = texts.text(reasons[i]);
        const RiskScores scores{.k_anonymity_score = k_anonymity_score,
                                .l_diversity_score = l_diversity_score,
                                .t_closeness_score = t_closeness_score,
                                .rarity_index = rarity_index,
                                .uniqueness_score = uniqueness_score,
                                .reconstruction_risk_score = reconstruction_risk_score};
        out.append(fingerprint, scores, level, can_send, {views.data(), reason_count});
    }
};
static_assert(sizeof(RowAssessment) == 80, "no byte of a remembered row is padding");

using RowMemo = SharedMemo<RowKey::kCapacity, RowAssessment>;
// The slots of rows that the threads of one call keep together: at most 1,048,576, about
// 235 MB, whatever the threads. The share of rows found grows with the slots: of the
// benchmark's 10,000,000 skewed trades (one in fifteen the first of its values), 53% with
// 8,192 slots, 74% with 65,536, 85% with 262,144 and 91% with 1,048,576. Eight threads with
// 131,072 slots each found only 74-80% of the rows between them: each worked out anew the
// rows the others had met, and fewer slots held fewer.
inline constexpr std::size_t kRowSlotsPerCall = std::size_t{1} << 20;

// A subject's population counts, by its quasi-identifiers' values: the counts depend on
// nothing else (PopulationLookup). At most about 0.8 MB: far fewer subjects than rows recur.
inline constexpr std::size_t kCountsKeyBytes = 80;
inline constexpr std::size_t kCountsSlots = 8192;
using CountsMemo = Memo<kCountsKeyBytes, Stored<PopulationCounts>>;

// Rows in a window of the memo's use, and the share of them (one in this many) that must be
// found in it for the memo to be used for the next window.
inline constexpr std::int64_t kMemoWindow = 1024;
inline constexpr std::int64_t kMemoMinimumShare = 16;

// Rows read, and keyed, at a time.
inline constexpr std::int64_t kScoredBlock = 64;
static_assert(kMemoWindow % kScoredBlock == 0, "a window must start where a block does");
// How many rows ahead of the one being scored its memo slot is fetched: a row found in the
// memo is scored in less time than its slot takes to come from memory, so a slot fetched
// only one row ahead is still on its way. Of 1, 5, 8, 12 and 16 rows ahead, 8 was as fast as
// any, and 1 took 1.13 times as long.
inline constexpr std::size_t kPrefetchAhead = 8;

}  // namespace

// What the scorers of a call remember together: the rows they scored, and the reasons those
// rows name.
class RowScorer::Rows {
public:
    Rows(std::size_t rows, bool counted, unsigned threads)
        : seen(rows, kRowSlotsPerCall, threads), reasons(rows), counted(counted) {}

    // Whether a call `with_counts` or not, expecting `rows` rows, had better start anew than
    // go on from these rows: rows handed on are no more than new ones for the same rows
    // would be, so that a stream of calls takes no more memory than each call alone, and
    // any sized for fewer rows are made anew.
    [[nodiscard]] bool outgrown(std::size_t rows, bool with_counts) const {
        if (with_counts != counted || reasons.full()) return true;
        return rows > seen.slots() && seen.slots() < kRowSlotsPerCall;
    }

    RowMemo seen;
    ReasonTexts reasons;
    const bool counted;
};

// What a scorer keeps from one range to the next: its memo of counts, its digest and its key
// buffers.
class RowScorer::Memory {
public:
    explicit Memory(bool counted) : counts_seen(counted ? kCountsSlots : 0, kCountsSlots) {}

    CountsMemo counts_seen;
    FingerprintDigest digest;
    std::string scratch;  // the keys being looked up
    // A block of rows being scored, their keys, and whether each key fits.
    std::array<TradeView, kScoredBlock> block;
    std::array<RowKey, kScoredBlock> keys;
    std::array<bool, kScoredBlock> fits{};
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

std::shared_ptr<const AssessmentColumns> RowScorer::assess(const TradeBatch& batch,
                                                           std::int64_t begin, std::int64_t end) {
    const auto rows = static_cast<std::size_t>(end - begin);
    const RiskEngine& engine = engine_;
    const PopulationLookup* population = population_;
    if (!memory_) memory_ = KeptMemory(new Memory(population != nullptr));
    auto out = std::make_shared<AssessmentColumns>(rows, engine.assessment_version,
                                                   current_timestamp().view());
    FingerprintDigest& digest = memory_->digest;
    std::string& scratch = memory_->scratch;
    RowMemo& rows_seen = rows_.seen;
    ReasonTexts& reason_texts = rows_.reasons;
    CountsMemo& counts_seen = memory_->counts_seen;
    // Rows are read a block at a time, a column at a time, and their keys encoded and hashed
    // for the whole block; each row's slot is fetched while the rows before it are worked on.
    std::array<TradeView, kScoredBlock>& block = memory_->block;
    std::array<RowKey, kScoredBlock>& keys = memory_->keys;
    std::array<bool, kScoredBlock>& fits = memory_->fits;
    std::int64_t block_start = begin;
    std::int64_t block_end = begin;
    // The memo is consulted while it pays: rows are taken in windows, and after a window in
    // which too few rows were found in it, the rest of the range is worked out row by row.
    bool remembering = true;
    std::int64_t window_hits = 0;
    for (std::int64_t row = begin; row < end; ++row) {
        if (row == block_end) {
            if (remembering && row != begin && (row - begin) % kMemoWindow == 0) {
                remembering = window_hits * kMemoMinimumShare >= kMemoWindow;
                window_hits = 0;
            }
            block_start = row;
            block_end = std::min(end, row + kScoredBlock);
            const auto n = static_cast<std::size_t>(block_end - row);
            batch.read_rows(row, std::span(block.data(), n));
            if (remembering) {
                for (std::size_t i = 0; i < n; ++i) fits[i] = keys[i].encode(block[i]);
                for (std::size_t i = 0; i < n; ++i) {
                    if (fits[i]) keys[i].take_hashes();
                }
                for (std::size_t i = 0; i < std::min<std::size_t>(n, kPrefetchAhead); ++i) {
                    if (fits[i]) rows_seen.prefetch(MemoKey(keys[i].view(), keys[i].hash()));
                }
            } else {
                std::fill_n(fits.begin(), n, false);
            }
        }
        const auto at = static_cast<std::size_t>(row - block_start);
        const auto in_block = static_cast<std::size_t>(block_end - block_start);
        const TradeView& trade = block[at];
        if (remembering) {
            const std::size_t ahead = at + kPrefetchAhead;
            if (ahead < in_block && fits[ahead]) {
                rows_seen.prefetch(MemoKey(keys[ahead].view(), keys[ahead].hash()));
            }
        }
        const bool keyed = fits[at];
        const RowKey& key = keys[at];
        const MemoKey row_key = keyed ? MemoKey(key.view(), key.hash()) : MemoKey();
        if (keyed) {
            RowAssessment seen;
            if (rows_seen.find(row_key, seen)) {
                seen.append_to(*out, reason_texts);
                ++window_hits;
                continue;
            }
        }
        std::optional<PopulationCounts> counts;
        std::optional<CountsQuery> lookup;  // under way while the fingerprint is taken
        const bool remember_counts = keyed && key.quasi_identifiers().size() <= kCountsKeyBytes;
        const MemoKey subject = remember_counts
                                    ? MemoKey(key.quasi_identifiers(), key.quasi_identifier_hash())
                                    : MemoKey();
        if (population != nullptr) {
            const auto* seen = remember_counts ? counts_seen.find(subject) : nullptr;
            if (seen != nullptr) {
                counts = seen->get();
            } else {
                lookup = population->begin(trade, scratch);
            }
        }
        const Fingerprint fingerprint = digest.fingerprint(trade);
        if (lookup) {
            counts = population->end(*lookup, scratch);
            if (remember_counts) counts_seen.claim(subject).set(*counts);
        }
        const RiskScores scores = compute_risk_scores(trade, counts);
        RiskVerdict verdict = decide_verdict(scores, engine);
        require_fields(verdict, trade, engine);
        out->append(fingerprint, scores, verdict);
        std::array<std::uint16_t, kMaxBlockingReasons> kept{};  // whole, as the slot copies it
        if (keyed && RowAssessment::keep_reasons(verdict, reason_texts, kept)) {
            rows_seen.store(row_key, RowAssessment::of(fingerprint, scores, verdict, kept));
        }
    }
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
