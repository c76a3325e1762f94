// Scoring record batches: rows in order, ranges of rows in parallel.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "engine/columnar.hpp"
#include "engine/population.hpp"

namespace engine::columnar {

namespace {

// The assessments of recent rows, for rows that repeat: an abstracted table is made of rows
// that share their values. A row's assessment, all of it but the time it was made, is a
// function of its nine field values alone, since the engine and the population are fixed for
// the call; so a row whose values equal a remembered row's takes that row's assessment.
//
// Equality is decided exactly, never by the hash: a row's key is an encoding of its nine
// values from which each value can be read back (which fields are present, each text's
// length, the integers in full, the texts' bytes), and a remembered row is reused only when
// its whole key equals the row's byte for byte. An absent field and an empty text, or "|"
// inside a text and the same bytes split across two fields, give different keys. The hash
// only chooses the slot: one per hash, direct-mapped, a newer row replacing an older one.
// Rows whose key or reasons do not fit a slot are assessed every time, and never kept.
class RowMemo {
    struct Slot;

public:
    explicit RowMemo(std::size_t rows)
        : mask_(std::bit_ceil(std::clamp<std::size_t>(rows, 1, kMaxSlots)) - 1),
          tags_(mask_ + 1, 0),
          slots_(std::make_unique_for_overwrite<Slot[]>(mask_ + 1)) {}

    // Encodes the row's values as the current key; false when they do not fit a slot.
    bool key(const TradeView& trade) noexcept {
        FieldMask present = 0;
        std::size_t size = kHeaderBytes;
        std::size_t text = 0;
        std::size_t integer = 0;
        for (const FieldInfo& info : kFields) {
            if (const auto* slot = trade.text_slot(info.field)) {
                std::uint8_t length = 0;
                if (*slot) {
                    const std::string_view value = **slot;
                    if (value.size() > kMaxTextBytes || value.size() > kKeyBytes - size) {
                        return false;
                    }
                    present |= field_bit(info.field);
                    length = static_cast<std::uint8_t>(value.size());
                    if (length != 0) std::memcpy(key_.data() + size, value.data(), length);
                    size += length;
                }
                key_[kPresentBytes + text++] = static_cast<char>(length);
            } else {
                std::int32_t value = 0;
                if (const auto& slot_value = *trade.int_slot(info.field)) {
                    present |= field_bit(info.field);
                    value = *slot_value;
                }
                std::memcpy(key_.data() + kPresentBytes + kTextFieldCount +
                                integer++ * sizeof(std::int32_t),
                            &value, sizeof value);
            }
        }
        std::memcpy(key_.data(), &present, sizeof present);
        key_size_ = size;
        hash_ = hash_bytes({key_.data(), size}) | 1U;  // 0 marks an empty slot
        return true;
    }

    // The slot remembering the current key's row, or null.
    [[nodiscard]] const Slot* find() const noexcept {
        const std::size_t at = hash_ & mask_;
        if (tags_[at] != hash_) return nullptr;
        const Slot& slot = slots_[at];
        if (slot.key_size != key_size_ ||
            std::memcmp(slot.key.data(), key_.data(), key_size_) != 0) {
            return nullptr;
        }
        return &slot;
    }

    // Remembers the current key's assessment, unless its reasons do not fit.
    void remember(const Fingerprint& fingerprint, const RiskScores& scores,
                  const RiskVerdict& verdict) noexcept {
        const std::size_t at = hash_ & mask_;
        Slot& slot = slots_[at];
        std::size_t size = 0;
        for (const BlockingReason& reason : verdict.blocking_reasons()) {
            size += reason.view().size();
        }
        if (size > kReasonBytes) {
            tags_[at] = 0;  // the slot's old row is being replaced: forget it either way
            return;
        }
        size = 0;
        slot.reason_count = static_cast<std::uint8_t>(verdict.reason_count);
        for (std::size_t i = 0; i < verdict.reason_count; ++i) {
            const std::string_view reason = verdict.reasons[i].view();
            slot.reason_sizes[i] = static_cast<std::uint16_t>(reason.size());
            if (!reason.empty()) std::memcpy(slot.reasons.data() + size, reason.data(), reason.size());
            size += reason.size();
        }
        slot.key_size = key_size_;
        std::memcpy(slot.key.data(), key_.data(), key_size_);
        slot.fingerprint = fingerprint;
        std::memcpy(slot.scores.data(), &scores, sizeof scores);
        slot.level = verdict.level;
        slot.can_send = verdict.can_send;
        tags_[at] = hash_;
    }

    // Appends a remembered row's assessment.
    static void append(AssessmentColumns& out, const Slot& slot,
                       std::string_view assessment_version, std::string_view assessed_at) {
        std::array<std::string_view, kMaxBlockingReasons> reasons;
        std::size_t start = 0;
        for (std::size_t i = 0; i < slot.reason_count; ++i) {
            reasons[i] = std::string_view(slot.reasons.data() + start, slot.reason_sizes[i]);
            start += slot.reason_sizes[i];
        }
        RiskScores scores;
        std::memcpy(&scores, slot.scores.data(), sizeof scores);
        out.append(slot.fingerprint, scores, slot.level, slot.can_send,
                   {reasons.data(), slot.reason_count}, assessment_version, assessed_at);
    }

private:
    // At most this many slots: about 1.6 MB, in use for one range of rows on one thread.
    static constexpr std::size_t kMaxSlots = 4096;
    static constexpr std::size_t kPresentBytes = sizeof(FieldMask);
    static constexpr std::size_t kIntegerFieldCount = kFieldCount - kTextFieldCount;
    static constexpr std::size_t kHeaderBytes =
        kPresentBytes + kTextFieldCount + kIntegerFieldCount * sizeof(std::int32_t);
    static constexpr std::size_t kMaxTextBytes = 255;  // a text's length is one byte
    static constexpr std::size_t kKeyBytes = 144;
    static constexpr std::size_t kReasonBytes = 208;

    // Every member is left uninitialised until written: a slot is read only once its tag,
    // written last, names it.
    struct Slot {
        std::uint16_t key_size;
        std::uint8_t reason_count;
        RiskLevel level;
        bool can_send;
        std::array<std::uint16_t, kMaxBlockingReasons> reason_sizes;
        Fingerprint fingerprint;
        alignas(RiskScores) std::array<unsigned char, sizeof(RiskScores)> scores;
        std::array<char, kKeyBytes> key;
        std::array<char, kReasonBytes> reasons;
    };

    std::size_t mask_;
    std::vector<std::uint64_t> tags_;  // the hash of each slot's key, 0 when empty
    std::unique_ptr<Slot[]> slots_;
    std::array<char, kKeyBytes> key_{};
    std::size_t key_size_ = 0;
    std::uint64_t hash_ = 0;
};

}  // namespace

std::shared_ptr<const AssessmentColumns> assess_rows(const RiskEngine& engine,
                                                     const PopulationLookup* population,
                                                     const TradeBatch& batch, std::int64_t begin,
                                                     std::int64_t end) {
    const auto rows = static_cast<std::size_t>(end - begin);
    auto out = std::make_shared<AssessmentColumns>(rows);
    const Timestamp assessed_at = current_timestamp();
    const std::string_view version = engine.assessment_version;
    FingerprintDigest digest;  // this thread's own for the rows
    std::string scratch;       // and its key buffer
    RowMemo memo(rows);
    TradeView trade;
    for (std::int64_t row = begin; row < end; ++row) {
        batch.read(row, trade);
        const bool keyed = memo.key(trade);
        if (keyed) {
            if (const auto* slot = memo.find()) {
                RowMemo::append(*out, *slot, version, assessed_at.view());
                continue;
            }
        }
        std::optional<PopulationCounts> counts;
        if (population != nullptr) counts = population->counts(trade, scratch);
        const RiskScores scores = compute_risk_scores(trade, counts);
        const RiskVerdict verdict = decide_verdict(scores, engine);
        const Fingerprint fingerprint = digest.fingerprint(trade);
        out->append(fingerprint, scores, verdict, version, assessed_at.view());
        if (keyed) memo.remember(fingerprint, scores, verdict);
    }
    return out;
}

namespace {

template <class Work>
bool start_worker(std::vector<std::thread>& pool, const Work& work) noexcept {
    try {
        pool.emplace_back(work);
        return true;
    } catch (const std::system_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

void run_parallel(std::size_t count, unsigned threads,
                  const std::function<void(std::size_t)>& task) {
    if (count == 0) return;
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    const auto work = [&]() noexcept {
        for (;;) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            try {
                task(i);
            } catch (...) {
                const std::lock_guard lock(failure_mutex);
                if (!failure) failure = std::current_exception();
                next.store(count, std::memory_order_relaxed);  // the call fails: skip the rest
            }
        }
    };

    const std::size_t extra = std::min<std::size_t>(std::max(threads, 1U), count) - 1;
    std::vector<std::thread> pool;
    for (std::size_t i = 0; i < extra; ++i) {
        // A thread that cannot be started leaves its share to the threads that did start.
        if (!start_worker(pool, work)) break;
    }
    work();
    for (std::thread& thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace engine::columnar
