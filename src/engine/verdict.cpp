// Risk verdict: threshold tests, risk level, blocking reasons and the trade fingerprint.
#include <openssl/evp.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <system_error>

#include "engine/engine.hpp"

namespace engine {

namespace {

inline constexpr double kHighRarity = 0.7;
inline constexpr int kScoreDecimals = 2;
inline constexpr int kRiskDecimals = 3;

// Large enough for any double in fixed notation with the decimals used here, and for the
// shortest round-trip form: at most 309 integer digits, or "0." and 323 zeros before the
// last digit of the smallest subnormal.
inline constexpr std::size_t kNumberBuffer = 400;

// The compact JSON buffer kept between calls; typical trades need a few hundred bytes.
inline constexpr std::size_t kKeptFingerprintBuffer = 64 * 1024;

void append_chars(std::string& out, const std::to_chars_result& result, const char* begin) {
    if (result.ec != std::errc()) throw Error{ErrorCode::kInternal, "number formatting failed"};
    out.append(begin, static_cast<std::size_t>(result.ptr - begin));
}

// Digest context reused per thread: fetching the algorithm and allocating a context per call
// cost more than hashing the short record text.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {}

    void digest(std::string_view data, unsigned char (&out)[EVP_MAX_MD_SIZE]) {
        const EVP_MD* md = algorithm();
        unsigned int size = 0;
        if (md == nullptr || !ctx_ || EVP_DigestInit_ex2(ctx_.get(), md, nullptr) != 1 ||
            EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1 ||
            EVP_DigestFinal_ex(ctx_.get(), out, &size) != 1 || size != 32) {
            throw Error{ErrorCode::kInternal, "SHA-256 digest failed"};
        }
    }

private:
    struct CtxFree {
        void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
    };

    // Fetched once for the process and deliberately never freed.
    static const EVP_MD* algorithm() {
        static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return md;
    }

    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
};

}  // namespace

void append_int(std::string& out, std::int64_t value) { out.append(IntText(value).view()); }

void append_fixed(std::string& out, double value, int decimals) {
    char buf[kNumberBuffer];
    append_chars(
        out, std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals), buf);
}

void append_shortest(std::string& out, double value) {
    char buf[kNumberBuffer];
    append_chars(out, std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed), buf);
}

RiskVerdict decide_verdict(const RiskScores& scores, const RiskEngine& engine) {
    const std::int32_t k = scores.k_anonymity_score;
    const double l = scores.l_diversity_score;
    const double r = scores.reconstruction_risk_score;
    const double x = scores.rarity_index;

    // A comparison with a NaN is false, so each test is written so that it fails then.
    const bool k_fails = k < engine.k_threshold;
    const bool l_fails = !(l >= engine.l_threshold);
    const bool r_fails = !(r <= engine.reconstruction_threshold);
    const int failed = int{k_fails} + int{l_fails} + int{r_fails};

    RiskVerdict verdict;
    verdict.level = kRiskLevels[static_cast<std::size_t>(failed)].level;
    verdict.can_send = failed == 0;
    if (verdict.can_send) return verdict;

    auto& reasons = verdict.blocking_reasons;
    reasons.reserve(4);
    if (k_fails) {
        std::string& m = reasons.emplace_back("k-anonymity score (");
        append_int(m, k);
        m += ") below threshold (";
        append_int(m, engine.k_threshold);
        m += ')';
    }
    if (engine.l_threshold > l) {
        std::string& m = reasons.emplace_back("l-diversity score (");
        append_fixed(m, l, kScoreDecimals);
        m += ") below threshold (";
        append_shortest(m, engine.l_threshold);
        m += ')';
    }
    if (r > engine.reconstruction_threshold) {
        std::string& m = reasons.emplace_back("Reconstruction risk (");
        append_fixed(m, r, kRiskDecimals);
        m += ") above threshold (";
        append_shortest(m, engine.reconstruction_threshold);
        m += ')';
    }
    if (x > kHighRarity) {
        std::string& m = reasons.emplace_back("High rarity index (");
        append_fixed(m, x, kScoreDecimals);
        m += ") - trade profile is unusually specific";
    }
    return verdict;
}

Fingerprint trade_fingerprint(const TradeView& trade) {
    thread_local Sha256 sha;
    thread_local std::string text;  // keeps its capacity, so steady-state calls don't allocate
    text.clear();
    append_compact_json(text, trade);

    unsigned char digest[EVP_MAX_MD_SIZE];
    sha.digest(text, digest);
    // An unusually large trade should not pin its buffer for the rest of the thread's life.
    if (text.capacity() > kKeptFingerprintBuffer) std::string().swap(text);

    constexpr char kHex[] = "0123456789abcdef";
    Fingerprint out{};
    for (std::size_t i = 0; i < out.size() / 2; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    return out;
}

}  // namespace engine
