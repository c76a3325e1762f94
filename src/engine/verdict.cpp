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

NumberText number_text(const std::to_chars_result& result, const char* begin) {
    if (result.ec != std::errc()) throw Error{ErrorCode::kInternal, "number formatting failed"};
    NumberText text;
    text += std::string_view(begin, static_cast<std::size_t>(result.ptr - begin));
    return text;
}

// Digest context reused per thread: fetching the algorithm and allocating a context per call
// cost more than hashing the short record text.
class Sha256 final : public TextSink {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        const EVP_MD* md = algorithm();
        ready_ = md != nullptr && ctx_ && EVP_DigestInit_ex2(ctx_.get(), md, nullptr) == 1;
    }

    // With no digest named, initialisation restarts the context's own digest in place,
    // where naming it again would free and remake the algorithm's state.
    void start() {
        if (!ready_ || EVP_DigestInit_ex(ctx_.get(), nullptr, nullptr) != 1) fail();
    }
    void write(std::string_view piece) override {
        if (EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size()) != 1) fail();
    }
    void finish(unsigned char (&out)[EVP_MAX_MD_SIZE]) {
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), out, &size) != 1 || size != 32) fail();
    }

private:
    struct CtxFree {
        void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
    };

    [[noreturn]] static void fail() { throw Error{ErrorCode::kInternal, "SHA-256 digest failed"}; }

    // Fetched once for the process and deliberately never freed.
    static const EVP_MD* algorithm() {
        static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return md;
    }

    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
    bool ready_ = false;
};

}  // namespace

NumberText fixed_text(double value, int decimals) {
    char buf[kNumberCapacity];
    return number_text(
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals), buf);
}

NumberText shortest_text(double value) {
    char buf[kNumberCapacity];
    return number_text(std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed), buf);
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

Fingerprint trade_fingerprint(const TradeView& trade) {
    thread_local Sha256 sha;
    sha.start();
    stream_compact_json(trade, sha);
    unsigned char digest[EVP_MAX_MD_SIZE];
    sha.finish(digest);

    constexpr char kHex[] = "0123456789abcdef";
    Fingerprint out{};
    for (std::size_t i = 0; i < out.size() / 2; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    return out;
}

}  // namespace engine
