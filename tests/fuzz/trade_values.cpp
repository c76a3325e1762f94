// A trade's values as the engine reads them: fuzz-built field texts and integers through the
// combination keys, the two JSON renderings and the fingerprint, each against a plain form
// written here (texts joined by "|", JSON escaped as Python's json.dumps escapes it, SHA-256
// through OpenSSL); the trade then counted into an index, whose byte form must read back.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "fuzz.hpp"

namespace {

using engine::Field;
using engine::FieldKind;
using engine::TradeView;

// The texts a trade views, kept for as long as it is used.
struct Trade {
    TradeView view;
    std::array<std::string, engine::kFieldCount> texts;
};

void fill(FuzzedDataProvider& in, Trade& trade) {
    for (const engine::FieldInfo& info : engine::kFields) {
        if (!in.ConsumeBool()) continue;  // absent
        if (info.kind == FieldKind::kText) {
            auto& text = trade.texts[static_cast<std::size_t>(info.field)];
            text = in.ConsumeRandomLengthString(40);
            *trade.view.text_slot(info.field) = std::string_view(text);
        } else {
            *trade.view.int_slot(info.field) = in.ConsumeIntegral<std::int32_t>();
        }
    }
}

std::optional<std::string> plain_part(const TradeView& trade, Field field) {
    if (const auto* text = trade.text_slot(field)) {
        if (!*text) return std::nullopt;
        return std::string(**text);
    }
    const auto& value = *trade.int_slot(field);
    if (!value) return std::nullopt;
    return std::to_string(*value);
}

std::string plain_key(const TradeView& trade, std::span<const Field> fields,
                      engine::FieldMask withheld = 0) {
    std::string key;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) key += '|';
        if ((withheld & engine::field_bit(fields[i])) != 0) continue;
        key += plain_part(trade, fields[i]).value_or("");
    }
    return key;
}

std::string plain_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escape[7];
                    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                    out += escape;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string plain_json(const TradeView& trade, bool pretty) {
    std::string out = "{";
    for (const engine::FieldInfo& info : engine::kFields) {
        if (info.field != Field::kAssetClass) out += ",";
        if (pretty) out += "\n  ";
        out += "\"" + std::string(info.name) + (pretty ? "\": " : "\":");
        const auto part = plain_part(trade, info.field);
        if (!part) {
            out += "null";
        } else {
            out += info.kind == FieldKind::kText ? plain_string(*part) : *part;
        }
    }
    return out + (pretty ? "\n}" : "}");
}

std::string plain_fingerprint(const std::string& json) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(json.data(), json.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        fuzz::fail("SHA-256 failed");
    }
    std::string hex;
    for (std::size_t i = 0; i < 8; ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

class Gather final : public engine::TextSink {
public:
    void write(std::string_view piece) override { text.append(piece); }
    std::string text;
};

void check_trade(const TradeView& trade, engine::FieldMask withheld) {
    using engine::kGroupingFields;
    using engine::kQuasiIdentifierFields;
    const std::string key = engine::quasi_identifier_key(trade);
    fuzz::check(key == plain_key(trade, kQuasiIdentifierFields),
                "a key differs from its parts joined");
    fuzz::check(engine::grouping_key(trade) == plain_key(trade, kGroupingFields),
                "a grouping key differs from its parts joined");
    std::string withheld_key = "prefix";
    engine::append_combination_key(withheld_key, trade, kQuasiIdentifierFields, withheld);
    fuzz::check(withheld_key == "prefix" + plain_key(trade, kQuasiIdentifierFields, withheld),
                "a key with withheld fields differs");

    fuzz::check(engine::combination_key_equals(key, trade, kQuasiIdentifierFields),
                "a trade's own key does not equal it");
    fuzz::check(!engine::combination_key_equals(key + "|", trade, kQuasiIdentifierFields),
                "a longer key equals a trade's");
    if (!key.empty()) {
        fuzz::check(!engine::combination_key_equals(key.substr(0, key.size() - 1), trade,
                                                    kQuasiIdentifierFields),
                    "a shorter key equals a trade's");
    }

    for (const engine::FieldInfo& info : engine::kFields) {
        fuzz::check(engine::field_text(trade, info.name) == plain_part(trade, info.field),
                    "a field's text differs");
    }

    const std::string compact = engine::compact_json(trade);
    fuzz::check(compact == plain_json(trade, false), "the compact JSON differs");
    Gather streamed;
    engine::stream_compact_json(trade, streamed);
    fuzz::check(streamed.text == compact, "the streamed JSON differs");
    const std::string pretty = engine::pretty_json(trade);
    fuzz::check(pretty == plain_json(trade, true), "the pretty JSON differs");
    fuzz::check(engine::pretty_json_size(trade) == pretty.size(), "the pretty JSON's size differs");

    const engine::Fingerprint fingerprint = engine::trade_fingerprint(trade);
    const std::string want = plain_fingerprint(compact);
    fuzz::check(std::string_view(fingerprint.data(), fingerprint.size()) == want,
                "the fingerprint differs");
    engine::FingerprintDigest digest;
    const engine::Fingerprint again = digest.fingerprint(trade);
    fuzz::check(again == fingerprint, "a held digest gives another fingerprint");

    // Scored, a trade is blocked with its reasons or sendable without any.
    static const engine::RiskEngine risk_engine = engine::make_risk_engine(5, 3.0, 0.15);
    const engine::RiskScores scores = engine::compute_risk_scores(trade, std::nullopt);
    const engine::RiskVerdict verdict = engine::decide_verdict(scores, risk_engine);
    fuzz::check(verdict.can_send == (verdict.reason_count == 0),
                "a verdict's reasons disagree with it");
    (void)engine::adversarial_prompt(trade);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<Trade> trades(in.ConsumeIntegralInRange(1, 3));
    for (Trade& trade : trades) fill(in, trade);
    const auto withheld = in.ConsumeIntegral<engine::FieldMask>();

    for (const Trade& trade : trades) check_trade(trade.view, withheld);

    // Two trades have equal keys exactly when one's key equals the other.
    if (trades.size() > 1) {
        const TradeView& a = trades[0].view;
        const TradeView& b = trades[1].view;
        fuzz::check(engine::combination_key_equals(engine::quasi_identifier_key(a), b,
                                                   engine::kQuasiIdentifierFields) ==
                        (engine::quasi_identifier_key(a) == engine::quasi_identifier_key(b)),
                    "key equality disagrees with the keys");
    }

    // Counted into an index (as many times as the input says), the trades write a byte form
    // that reads back: texts with "|" in them are kept as profiles, which the reader counts
    // again.
    engine::PopulationIndex index;
    for (const Trade& trade : trades) index.add(trade.view, in.ConsumeIntegralInRange(1, 3));
    index.prepare();
    fuzz::check_round_trip(index);
    std::string scratch;
    for (const Trade& trade : trades) {
        const engine::PopulationCounts counts = index.counts_for(trade.view, scratch);
        fuzz::check(counts.k_anonymity_score >= 1, "a counted trade has no k");
    }
    return 0;
}
