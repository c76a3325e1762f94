// Risk verdict: threshold tests, risk level, blocking reasons and the trade fingerprint.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <new>
#include <optional>
#include <utility>

#include "engine/engine.hpp"
#include "engine/reading.hpp"

namespace engine {

namespace {

inline constexpr double kHighRarity = 0.7;
inline constexpr int kScoreDecimals = 2;
inline constexpr int kRiskDecimals = 3;

// SHA-256 from OpenSSL, callable from any number of threads at once. Nothing is kept per
// thread: threads may come and go, and the first call on a new one must not need memory that
// cannot be reported as an error.

// The algorithm, fetched on first use and kept for the process. A failed fetch is not kept,
// so a later call tries again, unless it was the module's own fetch (see prepare_fingerprints).
constinit std::atomic<EVP_MD*> g_sha256{nullptr};
constinit std::atomic<bool> g_refused{false};

// The kept algorithm, fetched now if need be; null if the fetch failed or is refused.
EVP_MD* fetched_sha256() noexcept {
    if (EVP_MD* md = g_sha256.load(std::memory_order_acquire)) return md;
    if (g_refused.load(std::memory_order_acquire)) return nullptr;
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) {
        ERR_clear_error();
        return nullptr;
    }
    EVP_MD* kept = nullptr;
    if (g_sha256.compare_exchange_strong(kept, md, std::memory_order_acq_rel)) return md;
    EVP_MD_free(md);  // another thread's fetch was kept first
    return kept;
}

const EVP_MD* sha256_algorithm() {
    const EVP_MD* md = fetched_sha256();
    if (md == nullptr) throw Error{ErrorCode::kInternal, kNoDigest};
    return md;
}

}  // namespace

bool prepare_fingerprints() noexcept {
    if (fetched_sha256() != nullptr) return true;
    // OpenSSL may have been cut short setting itself up, and asking it again could crash.
    g_refused.store(true, std::memory_order_release);
    return false;
}

namespace {

// Digest contexts set up for SHA-256 and kept for reuse: making one costs more than hashing a
// typical trade's text. A digest takes a context out of a slot (or makes one) and puts it back
// when done; slots are exchanged atomically, so there is no lock. When every slot is full, the
// context is freed instead. Kept contexts live as long as the process.
class ContextPool {
public:
    [[nodiscard]] EVP_MD_CTX* take() noexcept {
        for (Slot& slot : slots_) {
            if (slot.ctx.load(std::memory_order_relaxed) == nullptr) continue;
            if (EVP_MD_CTX* ctx = slot.ctx.exchange(nullptr, std::memory_order_acquire)) return ctx;
        }
        return nullptr;
    }
    void give(EVP_MD_CTX* ctx) noexcept {
        for (Slot& slot : slots_) {
            EVP_MD_CTX* empty = nullptr;
            if (slot.ctx.compare_exchange_strong(empty, ctx, std::memory_order_release,
                                                 std::memory_order_relaxed)) {
                return;
            }
        }
        EVP_MD_CTX_free(ctx);
    }

private:
    struct alignas(64) Slot {  // one cache line each, so threads do not contend for lines
        std::atomic<EVP_MD_CTX*> ctx{nullptr};
    };
    std::array<Slot, 32> slots_{};
};

constinit ContextPool g_contexts;

// One digest: a context from the pool, fed the text in pieces.
class Sha256 final : public TextSink {
public:
    Sha256() : ctx_(g_contexts.take()) {
        if (ctx_ != nullptr) {
            // With no digest named, initialisation restarts the context's own digest in place,
            // where naming it again would free and remake the algorithm's state.
            if (EVP_DigestInit_ex(ctx_, nullptr, nullptr) != 1) fail();
            return;
        }
        const EVP_MD* md = sha256_algorithm();
        ctx_ = EVP_MD_CTX_new();
        if (ctx_ == nullptr) throw std::bad_alloc();
        if (EVP_DigestInit_ex2(ctx_, md, nullptr) != 1) fail();
    }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256() {
        if (ctx_ != nullptr) g_contexts.give(ctx_);
    }

    // Starts a new digest on the same context.
    void restart() {
        if (EVP_DigestInit_ex(ctx_, nullptr, nullptr) != 1) fail();
    }

    void write(std::string_view piece) override {
        if (EVP_DigestUpdate(ctx_, piece.data(), piece.size()) != 1) fail();
    }

    [[nodiscard]] std::array<unsigned char, 32> finish() {
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(ctx_, digest.data(), &size) != 1 || size != 32) fail();
        std::array<unsigned char, 32> out{};
        std::copy_n(digest.begin(), out.size(), out.begin());
        return out;
    }

private:
    // A context that failed is not kept: the next digest starts with a new one.
    [[noreturn]] void fail() {
        EVP_MD_CTX_free(std::exchange(ctx_, nullptr));
        ERR_clear_error();
        throw Error{ErrorCode::kInternal, "SHA-256 digest failed"};
    }

    EVP_MD_CTX* ctx_;
};

}  // namespace

ThresholdTests threshold_tests(const RiskScores& scores, const RiskEngine& engine) noexcept {
    // A comparison with a NaN is false, so each test is written so that it fails then.
    return {
        scores.k_anonymity_score < engine.k_threshold,
        !(scores.l_diversity_score >= engine.l_threshold),
        !(scores.reconstruction_risk_score <= engine.reconstruction_threshold),
    };
}

RiskVerdict decide_verdict(const RiskScores& scores, const RiskEngine& engine) {
    const std::int32_t k = scores.k_anonymity_score;
    const double l = scores.l_diversity_score;
    const double r = scores.reconstruction_risk_score;
    const double x = scores.rarity_index;

    const ThresholdTests tests = threshold_tests(scores, engine);
    const bool k_fails = tests.k_fails;
    const int failed = tests.failed();

    RiskVerdict verdict;
    verdict.level = kRiskLevels[static_cast<std::size_t>(failed)].level;
    verdict.can_send = failed == 0;
    if (verdict.can_send) return verdict;

    if (k_fails) {
        BlockingReason& m = verdict.add_reason();
        m += "k-anonymity score (";
        m += IntText(k).view();
        m += ") below threshold (";
        m += engine.k_threshold_text;
        m += ")";
    }
    if (engine.l_threshold > l) {
        BlockingReason& m = verdict.add_reason();
        m += "l-diversity score (";
        m += fixed_text(l, kScoreDecimals).view();
        m += ") below threshold (";
        m += engine.l_threshold_text;
        m += ")";
    }
    if (r > engine.reconstruction_threshold) {
        BlockingReason& m = verdict.add_reason();
        m += "Reconstruction risk (";
        m += fixed_text(r, kRiskDecimals).view();
        m += ") above threshold (";
        m += engine.reconstruction_threshold_text;
        m += ")";
    }
    if (x > kHighRarity) {
        BlockingReason& m = verdict.add_reason();
        m += "High rarity index (";
        m += fixed_text(x, kScoreDecimals).view();
        m += ") - trade profile is unusually specific";
    }
    return verdict;
}

FieldMask absent_required(const TradeView& subject, const RiskEngine& engine) noexcept {
    FieldMask absent = 0;
    if (engine.required_fields == 0) return absent;
    for (const FieldInfo& info : kFields) {
        const FieldMask bit = field_bit(info.field);
        if ((engine.required_fields & bit) != 0 && field_absent(subject, info.field)) {
            absent = static_cast<FieldMask>(absent | bit);
        }
    }
    return absent;
}

void require_fields(RiskVerdict& verdict, const TradeView& subject, const RiskEngine& engine) {
    const FieldMask absent = absent_required(subject, engine);
    if (absent == 0) return;
    verdict.can_send = false;
    BlockingReason& m = verdict.add_reason();
    m += std::popcount(static_cast<unsigned>(absent)) == 1 ? "Required field absent: "
                                                           : "Required fields absent: ";
    bool first = true;
    for (const FieldInfo& info : kFields) {
        if ((absent & field_bit(info.field)) == 0) continue;
        if (!first) m += ", ";
        m += info.name;
        first = false;
    }
}

namespace {

Fingerprint hex_fingerprint(const std::array<unsigned char, 32>& digest) noexcept {
    Fingerprint out{};
    for (std::size_t i = 0; i < out.size() / 2; ++i) {
        out[2 * i] = kHexDigits[digest[i] >> 4];
        out[2 * i + 1] = kHexDigits[digest[i] & 0x0F];
    }
    return out;
}

Fingerprint fingerprint_of(Sha256& sha, const TradeView& trade) {
    stream_compact_json(trade, sha);
    return hex_fingerprint(sha.finish());
}

}  // namespace

std::array<unsigned char, 32> sha256_of(std::string_view bytes) {
    Sha256 sha;
    sha.write(bytes);
    return sha.finish();
}

Fingerprint trade_fingerprint(const TradeView& trade) {
    Sha256 sha;
    return fingerprint_of(sha, trade);
}

// A digest made fresh for each fingerprint: the context's own digest restarts in place. A
// trade's text that fits the kept buffer is written there whole and digested in one piece;
// a longer one is streamed.
class FingerprintDigest::Context {
public:
    [[nodiscard]] Fingerprint fingerprint(const TradeView& trade) {
        if (!sha_) sha_.emplace();  // after a failure, or the first time
        try {
            if (used_) sha_->restart();
            used_ = true;
            if (compact_json_bound(trade) > text_.size()) return fingerprint_of(*sha_, trade);
            const char* end = write_compact_json(text_.data(), trade);
            sha_->write({text_.data(), static_cast<std::size_t>(end - text_.data())});
            return hex_fingerprint(sha_->finish());
        } catch (...) {
            sha_.reset();  // a failed context is not used again
            used_ = false;
            throw;
        }
    }

private:
    std::optional<Sha256> sha_;
    bool used_ = false;
    std::array<char, 2048> text_;  // only the bytes written for the trade at hand are read
};

FingerprintDigest::FingerprintDigest() : context_(std::make_unique<Context>()) {}
FingerprintDigest::~FingerprintDigest() = default;

Fingerprint FingerprintDigest::fingerprint(const TradeView& trade) {
    return context_->fingerprint(trade);
}

}  // namespace engine
