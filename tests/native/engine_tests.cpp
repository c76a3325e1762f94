// Native unit tests of the engine's pure functions: timestamps, number forms, keys, JSON.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/bytes.hpp"
#include "engine/engine.hpp"
#include "engine/input_problems.hpp"
#include "engine/population.hpp"
#include "engine/reading.hpp"

namespace {

int g_passed = 0;
int g_failed = 0;

void expect_eq(const std::string& actual, const std::string& expected, const char* what) {
    if (actual == expected) {
        ++g_passed;
    } else {
        ++g_failed;
        std::printf("FAIL %s: got \"%s\", want \"%s\"\n", what, actual.c_str(), expected.c_str());
    }
}

void expect_true(bool condition, const char* what) {
    if (condition) {
        ++g_passed;
    } else {
        ++g_failed;
        std::printf("FAIL %s\n", what);
    }
}

// Many cases checked under one name: the group counts as one check, and its first failing
// cases are named, so that a failure says which input broke it.
class CaseGroup {
public:
    explicit CaseGroup(const char* what) : what_(what) {}
    CaseGroup(const CaseGroup&) = delete;
    CaseGroup& operator=(const CaseGroup&) = delete;
    ~CaseGroup() {
        if (failed_ == 0) {
            ++g_passed;
            return;
        }
        ++g_failed;
        std::printf("FAIL %s: %zu of %zu cases\n", what_, failed_, cases_);
    }

    // `describe` names the case; it is called only for a failing one.
    template <typename Describe>
    void expect(bool ok, const Describe& describe) {
        ++cases_;
        if (!ok && ++failed_ <= kNamed) {
            std::printf("FAIL %s: %s\n", what_, describe().c_str());
        }
    }

private:
    static constexpr std::size_t kNamed = 5;
    const char* what_;
    std::size_t cases_ = 0;
    std::size_t failed_ = 0;
};

// A text in single quotes, with control, non-ASCII, quote and backslash bytes as \xNN.
std::string quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7f || c == '\'' || c == '\\') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", b);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "'";
}

// The present fields of a record, as name=value pairs.
std::string describe(const engine::TradeView& trade) {
    std::string out = "{";
    for (const engine::FieldInfo& info : engine::kFields) {
        const std::optional<std::string> text = engine::field_text(trade, info.name);
        if (!text) continue;
        if (out.size() > 1) out += ", ";
        out += info.name;
        out += '=';
        out += info.kind == engine::FieldKind::kText ? quoted(*text) : *text;
    }
    return out + "}";
}

void test_timestamps() {
    struct Case {
        std::int64_t seconds;
        std::uint32_t nanos;
        const char* text;
    };
    // 2026-12-06T17:05:05 UTC is 1796576705.
    const Case cases[] = {
        {1796576705, 0, "2026-12-06T17:05:05+00:00"},
        {1796576705, 10000000, "2026-12-06T17:05:05.010+00:00"},
        {1796576705, 123456000, "2026-12-06T17:05:05.123456+00:00"},
        {1796576705, 100000, "2026-12-06T17:05:05.000100+00:00"},
        {1796576705, 123456789, "2026-12-06T17:05:05.123456789+00:00"},
        {1796576705, 1000000, "2026-12-06T17:05:05.001+00:00"},
        {1796576705, 1000, "2026-12-06T17:05:05.000001+00:00"},
        {1796576705, 1, "2026-12-06T17:05:05.000000001+00:00"},
        {1796576705, 999999999, "2026-12-06T17:05:05.999999999+00:00"},
        {0, 0, "1970-01-01T00:00:00+00:00"},
        {86399, 0, "1970-01-01T23:59:59+00:00"},
        {86400, 0, "1970-01-02T00:00:00+00:00"},      // midnight is 00:00:00, never 24:00:00
        {951782400, 0, "2000-02-29T00:00:00+00:00"},  // leap day of a 400-year leap year
        {951868800, 0, "2000-03-01T00:00:00+00:00"},
        {1709164800, 0, "2024-02-29T00:00:00+00:00"},
        {4107542400, 0, "2100-03-01T00:00:00+00:00"},  // 2100 is not a leap year
        {4107456000, 0, "2100-02-28T00:00:00+00:00"},
        {1798761599, 500000000, "2026-12-31T23:59:59.500+00:00"},
        {253402300799, 0, "9999-12-31T23:59:59+00:00"},
    };
    for (const Case& c : cases) {
        expect_eq(std::string(engine::format_timestamp(c.seconds, c.nanos).view()), c.text,
                  "format_timestamp");
    }
    const std::string now(engine::current_timestamp().view());
    expect_true(now.size() == 25 || now.size() == 29 || now.size() == 32 || now.size() == 35,
                "current_timestamp length");
    expect_true(now.ends_with("+00:00"), "current_timestamp offset");
}

std::string fixed(double value, int decimals) {
    return std::string(engine::fixed_text(value, decimals).view());
}

std::string shortest(double value) { return std::string(engine::shortest_text(value).view()); }

void test_number_forms() {
    expect_eq(fixed(1.625, 2), "1.62", "fixed tie to even");
    expect_eq(fixed(0.125, 2), "0.12", "fixed tie to even");
    expect_eq(fixed(0.375, 2), "0.38", "fixed tie to even, up");
    expect_eq(fixed(1.0, 2), "1.00", "fixed pads");
    expect_eq(fixed(0.18342717028071243, 3), "0.183", "fixed three decimals");
    expect_eq(fixed(2.675, 2), "2.67", "fixed from the exact binary value");
    // The integer path agrees with the library's own fixed form wherever it is taken: random
    // magnitudes, exact ties, values around the bounds, signed zeros and tiny values.
    const auto library_fixed = [](double value, int decimals) {
        char buf[512];
        const auto r =
            std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
        return std::string(buf, r.ptr);
    };
    std::vector<double> values = {0.0,     -0.0,      1e-300, -1e-300, 5e-324,          0.5,
                                  1.5,     2.5,       -2.5,   0.125,   -0.375,          0.00005,
                                  0.00015, -0.000049, 0x1p31, -0x1p31, 0x1p31 - 0x1p-22};
    std::mt19937_64 random(20261224);  // NOLINT(bugprone-random-generator-seed): repeatable
    for (int i = 0; i < 200000; ++i) {
        const double magnitude = std::ldexp(1.0, static_cast<int>(random() % 64) - 40);
        const double unit = static_cast<double>(random() >> 11) * 0x1p-53;
        values.push_back((random() & 1U) != 0 ? magnitude * unit : -magnitude * unit);
        // A tie at some number of decimals: an odd multiple of 2^-k with few bits.
        values.push_back(std::ldexp(static_cast<double>(random() % 4096), -(1 + i % 12)));
    }
    std::size_t disagreements = 0;
    for (const double value : values) {
        for (int decimals = 0; decimals <= 5; ++decimals) {
            if (fixed(value, decimals) != library_fixed(value, decimals)) ++disagreements;
        }
    }
    expect_true(disagreements == 0, "fixed agrees with to_chars");
    expect_eq(shortest(3.0), "3", "shortest whole");
    expect_eq(shortest(0.15), "0.15", "shortest fraction");
    expect_eq(shortest(2.5), "2.5", "shortest half");
    expect_eq(shortest(0.0000001), "0.0000001", "shortest without exponent");
    expect_eq(shortest(-0.0), "-0", "shortest negative zero");
    // From 2^53 up the shortest round-trip digits are written out, not the exact value.
    struct Case {
        double value;
        std::string text;
    };
    const Case large[] = {
        {1e22, "1" + std::string(22, '0')},
        {1e23, "1" + std::string(23, '0')},
        {9007199254740992.0, "9007199254740992"},  // 2^53
        {9007199254740994.0, "9007199254740994"},  // 2^53 + 2
        {123456789012345678901.0, "123456789012345680000"},
        {1e300, "1" + std::string(300, '0')},
        {-1e23, "-1" + std::string(23, '0')},
        {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
        {123.456, "123.456"},
        {1.5e-5, "0.000015"},
    };
    for (const Case& c : large) expect_eq(shortest(c.value), c.text, "shortest digits written out");
    expect_eq(shortest(std::numeric_limits<double>::infinity()), "inf", "shortest inf");
    expect_eq(shortest(-std::numeric_limits<double>::infinity()), "-inf", "shortest -inf");
    expect_true(shortest(std::numeric_limits<double>::max()).size() == 309, "shortest max");
    expect_true(shortest(std::numeric_limits<double>::denorm_min()).size() == 326,
                "shortest denorm_min");
    expect_eq(std::string(engine::IntText(std::numeric_limits<std::int32_t>::min()).view()),
              "-2147483648", "IntText min");
}

void test_keys() {
    engine::TradeView trade;
    trade.asset_class = "Equity";
    trade.region = "EU";
    trade.liquidity_tier = 2;
    trade.trade_size_bucket = 3;
    expect_eq(engine::quasi_identifier_key(trade), "Equity||EU|2||3", "quasi identifier key");
    expect_eq(engine::grouping_key(trade), "Equity||EU|3", "grouping key");
    expect_eq(engine::quasi_identifier_key(engine::TradeView()), "|||||", "empty qi key");
    expect_eq(engine::grouping_key(engine::TradeView()), "|||", "empty grouping key");
    expect_eq(engine::field_text(trade, "liquidity_tier").value_or("<absent>"), "2", "field_text");
    expect_true(!engine::field_text(trade, "Sector"), "field_text is case-sensitive");

    // The in-place comparison must agree with comparing built keys, including values that
    // hold the separator.
    std::vector<engine::TradeView> trades;
    const std::vector<std::optional<std::string_view>> texts = {std::nullopt, "",  "a",  "a|b",
                                                                "b",          "|", "a|", "|b"};
    const std::vector<std::optional<std::int32_t>> ints = {
        std::nullopt, -1, 0, 9, 12, std::numeric_limits<std::int32_t>::min()};
    for (const auto& a : texts) {
        for (const auto& s : texts) {
            for (const auto& r : {texts[0], texts[2], texts[5]}) {
                for (const auto& i : ints) {
                    engine::TradeView t;
                    t.asset_class = a;
                    t.sector = s;
                    t.region = r;
                    t.trade_size_bucket = i;
                    t.liquidity_tier = i;
                    trades.push_back(t);
                }
            }
        }
    }
    {
        // The two keys of a lookup, written in one pass, are the keys built field by field,
        // into memory of exactly their bound.
        CaseGroup lookup("lookup keys are the quasi-identifier key, then the grouping key");
        for (auto t : trades) {
            // Another width beside it: -1 - tier, from 32-bit min to max.
            t.volatility_tier =
                t.liquidity_tier ? std::optional<std::int32_t>(~*t.liquidity_tier) : std::nullopt;
            const std::string want = engine::quasi_identifier_key(t) + engine::grouping_key(t);
            std::vector<char> out(engine::lookup_keys_bound(t));
            const engine::LookupKeySizes sizes = engine::write_lookup_keys(out.data(), t);
            std::string appended = "prefix";
            const std::size_t key_size = engine::append_lookup_keys(appended, t);
            lookup.expect(sizes.key == engine::quasi_identifier_key(t).size() &&
                              sizes.key + sizes.grouping <= out.size() &&
                              std::string(out.data(), sizes.key + sizes.grouping) == want &&
                              key_size == sizes.key && appended == "prefix" + want,
                          [&] { return describe(t); });
        }
    }
    CaseGroup grouping("combination_key_equals agrees with the built grouping key");
    CaseGroup quasi("combination_key_equals agrees with the built quasi-identifier key");
    for (const auto& x : trades) {
        const std::string key = engine::grouping_key(x);
        const std::string qi = engine::quasi_identifier_key(x);
        for (const auto& y : trades) {
            const auto pair = [&] { return describe(x) + " against " + describe(y); };
            grouping.expect(engine::combination_key_equals(key, y, engine::kGroupingFields) ==
                                (engine::grouping_key(y) == key),
                            pair);
            quasi.expect(engine::combination_key_equals(qi, y, engine::kQuasiIdentifierFields) ==
                             (engine::quasi_identifier_key(y) == qi),
                         pair);
        }
    }
}

void test_json_and_prompt() {
    const engine::TradeView empty;
    expect_true(engine::compact_json(empty).size() == 199, "compact JSON of the empty record");
    expect_true(engine::pretty_json(empty).size() == 236, "pretty JSON of the empty record");
    expect_true(engine::adversarial_prompt(empty).size() == 616, "prompt of the empty record");
    engine::TradeView trade;
    trade.sector = std::string_view("q\"b\\s\x01\x1b\b\t\n\f\r/\x7f\xc3\xa9", 16);
    trade.liquidity_tier = -7;
    const std::string json = engine::compact_json(trade);
    expect_eq(json,
              "{\"asset_class\":null,\"sector\":\"q\\\"b\\\\s\\u0001\\u001b\\b\\t\\n\\f\\r/"
              "\x7f\xc3\xa9\",\"region\":null,\"liquidity_tier\":-7,\"volatility_tier\":null,"
              "\"trade_size_bucket\":null,\"client_profile_class\":null,"
              "\"jurisdiction_class\":null,\"settlement_category\":null}",
              "compact JSON escaping");

    // Streamed in pieces, the compact form is the same text; a long run of text that needs no
    // escaping is handed on in place, whatever its length.
    struct Pieces final : engine::TextSink {
        std::vector<std::string> pieces;
        void write(std::string_view piece) override { pieces.emplace_back(piece); }
    };
    engine::TradeView large = trade;
    const std::string long_run(100000, 'x');
    const std::string client = "\"" + long_run + "\n" + long_run;
    large.client_profile_class = client;
    Pieces streamed;
    engine::stream_compact_json(large, streamed);
    std::string joined;
    std::size_t longest = 0;
    for (const std::string& piece : streamed.pieces) {
        joined += piece;
        longest = std::max(longest, piece.size());
    }
    expect_eq(joined, engine::compact_json(large), "compact JSON streamed in pieces");
    expect_true(longest == long_run.size() && streamed.pieces.size() < 8,
                "long runs streamed in place");

    // Every escapable byte at every position of texts around the eight-byte word size, among
    // bytes that need no escape (including non-ASCII ones).
    const auto naive = [](std::string_view text) {
        std::string out = "\"";
        for (const char c : text) {
            const auto b = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (b < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", b);
                const std::string_view named[] = {"\\b", "\\t", "\\n", "", "\\f", "\\r"};
                out += (b >= 0x08 && b <= 0x0D && b != 0x0B) ? std::string(named[b - 0x08]) : buf;
            } else {
                out += c;
            }
        }
        return out + "\"";
    };
    {
        CaseGroup escapes("escaping agrees with a byte-by-byte rendering");
        for (const char special : {'"', '\\', '\x00', '\x01', '\x1f', '\n', '\x0b'}) {
            for (std::size_t length = 1; length <= 40; ++length) {
                for (std::size_t pos = 0; pos < length; ++pos) {
                    std::string text(length, 'a');
                    for (std::size_t i = 0; i < length; i += 3)
                        text[i] = static_cast<char>(0xC3 + i % 2);
                    text[pos] = special;
                    engine::TradeView t;
                    t.region = text;
                    // Written into memory of exactly its bound, every text escaped in full.
                    engine::TradeView all_escaped = t;
                    for (const engine::FieldInfo& info : engine::kFields) {
                        if (auto* slot = all_escaped.text_slot(info.field)) *slot = text;
                    }
                    std::vector<char> out(engine::compact_json_bound(all_escaped));
                    const char* end = engine::write_compact_json(out.data(), all_escaped);
                    const std::string rendered = engine::compact_json(t);
                    const std::string expected = "\"region\":" + naive(text) + ",";
                    escapes.expect(rendered.find(expected) != std::string::npos &&
                                       end <= out.data() + out.size(),
                                   [&] {
                                       return "region " + quoted(text) + ": got " +
                                              quoted(rendered) + ", want it to hold " +
                                              quoted(expected);
                                   });
                }
            }
        }
    }
    expect_true(engine::pretty_json_size(trade) == engine::pretty_json(trade).size(),
                "pretty JSON size");
}

void test_enrichment_and_scores() {
    expect_true(engine::enrichment_table_size() == 74, "enrichment table size");
    expect_true(engine::enrichment_population("Technology||US") == 60, "table hit");
    expect_true(engine::enrichment_population("Technology||US ") == 5, "trailing space misses");
    expect_true(engine::enrichment_population("Materials|Mining|APAC") == 6, "APAC key");
    const auto population = [](std::string_view sector, std::optional<std::string_view> sub,
                               std::string_view region) {
        return engine::enrichment_population(engine::enrichment_key(sector, sub, region).view());
    };
    expect_true(population("Materials", "Mining", "APAC") == 6, "parts hit");
    expect_true(population("Technology", std::nullopt, "US") == 60, "no sub");
    expect_true(population("Technology", "", "US") == 60, "empty sub");
    expect_true(population("Technology", std::string(100, 'x'), "US") == 5, "overlong key");
    // A long key is kept only up to its capacity; the kept prefix must not match either.
    expect_true(
        population("Technology", std::nullopt, std::string("US") + std::string(100, ' ')) == 5,
        "overlong key whose prefix is a table key");
    expect_eq(std::string(engine::validate_enrichment("Financials", "Conglomerate", "US",
                                                      std::numeric_limits<std::int32_t>::min())
                              .recommendation.view()),
              "Safe to include sub-sector: k=3 >= -2147483648", "recommendation");
    expect_eq(std::string(engine::validate_enrichment("Financials", "Conglomerate", "US",
                                                      std::numeric_limits<std::int32_t>::max())
                              .recommendation.view()),
              "Do NOT include sub-sector: k=3 < 2147483647", "longest recommendation");
    engine::TradeView trade;
    trade.liquidity_tier = std::numeric_limits<std::int32_t>::min();
    expect_true(
        engine::rarity_index(trade) == (0.3 + (-2147483649.0 * 0.25) + 0.2 + 0.3 + 0.3) / 5.0,
        "lowest liquidity tier does not overflow");
    expect_true(
        engine::reconstruction_risk(std::numeric_limits<std::int32_t>::max(), 3.0, 0.32, 0.0) > 0.0,
        "largest k");
}

// The longest texts each fixed-capacity text can be asked to hold: the numbers with the most
// digits in every message. A capacity too small stops a debug build at its assertion.
void test_longest_texts() {
    constexpr double kMax = std::numeric_limits<double>::max();
    constexpr double kMinNormal = std::numeric_limits<double>::min();
    // The exact value of the largest double, as fixed-point forms write it.
    const std::string max_digits =
        "179769313486231570814527423731704356798070567525844996598917476803157260780028538760589"
        "558632766878171540458953514382464234321326889464182768467546703537516986049910576551282"
        "076245490090389328944075868508455133942304583236903222948165808559332123348274797826204"
        "144723168738177180919299881250404026184124858368";
    const std::string min_normal = "0." + std::string(307, '0') + "22250738585072014";
    expect_eq(fixed(-kMax, 3), "-" + max_digits + ".000", "longest fixed form");
    expect_eq(shortest(-kMinNormal), "-" + min_normal, "longest shortest form");

    const engine::RiskEngine config =
        engine::make_risk_engine(std::numeric_limits<std::int32_t>::max(), kMinNormal, -kMinNormal);
    engine::RiskScores scores;
    scores.k_anonymity_score = std::numeric_limits<std::int32_t>::min();
    scores.l_diversity_score = -kMax;
    scores.reconstruction_risk_score = kMax;
    scores.rarity_index = kMax;
    const engine::RiskVerdict verdict = engine::decide_verdict(scores, config);
    const auto reasons = verdict.blocking_reasons();
    expect_true(reasons.size() == 4, "four longest reasons");
    if (reasons.size() == 4) {
        expect_eq(std::string(reasons[0].view()),
                  "k-anonymity score (-2147483648) below threshold (2147483647)", "longest k");
        expect_eq(std::string(reasons[1].view()),
                  "l-diversity score (-" + max_digits + ".00) below threshold (" + min_normal + ")",
                  "longest l");
        expect_eq(
            std::string(reasons[2].view()),
            "Reconstruction risk (" + max_digits + ".000) above threshold (-" + min_normal + ")",
            "longest reconstruction");
        expect_eq(std::string(reasons[3].view()),
                  "High rarity index (" + max_digits + ".00) - trade profile is unusually specific",
                  "longest rarity");
    }
    const std::string latest(
        engine::format_timestamp(std::numeric_limits<std::int64_t>::max(), 999999999).view());
    expect_true(latest.size() == 43 && latest.ends_with(".999999999+00:00"), "longest timestamp");
}

void test_fingerprints_from_threads() {
    const auto text = [](const engine::Fingerprint& f) { return std::string(f.data(), f.size()); };
    expect_eq(text(engine::trade_fingerprint(engine::TradeView())), "088b168602dc5e6f",
              "fingerprint of the empty record");

    // Threads hashing at once, more of them than the kept contexts, agree with one thread.
    std::vector<std::string> sectors;
    sectors.reserve(64);
    for (int i = 0; i < 64; ++i) sectors.push_back("sector " + std::to_string(i));
    std::vector<std::string> expected;
    for (const std::string& sector : sectors) {
        engine::TradeView trade;
        trade.sector = sector;
        expected.push_back(text(engine::trade_fingerprint(trade)));
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    threads.reserve(48);
    for (int t = 0; t < 48; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                const std::size_t i = static_cast<std::size_t>(t + round) % sectors.size();
                engine::TradeView trade;
                trade.sector = sectors[i];
                if (text(engine::trade_fingerprint(trade)) != expected[i]) ++mismatches;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    expect_true(mismatches == 0, "fingerprints from many threads at once");
}

void test_population_index() {
    struct Case {
        const char* key;
        const char* grouping;  // null: not a quasi-identifier key
    };
    const Case cases[] = {
        {"|||||", "|||"},
        {"Equity||EU|2||3", "Equity||EU|3"},
        {"a|b|c|d|e|f", "a|b|c|f"},
        {"a|b|x|y|c|1|2|3", "a|b|x|y|c|3"},  // "|" inside the texts stays in the group's part
        {"||||", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        std::string grouping;
        const bool ok = engine::grouping_key_of(c.key, grouping);
        expect_true(ok == (c.grouping != nullptr), c.key);
        if (ok) expect_eq(grouping, c.grouping, c.key);
    }

    // Records whose texts hold "|", so that different records share keys; the index must give
    // every subject exactly the counts of a pass over the whole population.
    const std::vector<std::optional<std::string_view>> texts = {std::nullopt, "",  "a",
                                                                "a|b",        "b", "|"};
    const std::vector<std::optional<std::int32_t>> ints = {std::nullopt, 0, 12};
    std::vector<engine::TradeView> population;
    for (const auto& a : texts) {
        for (const auto& s : texts) {
            for (const auto& i : ints) {
                engine::TradeView t;
                t.asset_class = a;
                t.sector = s;
                t.trade_size_bucket = i;
                t.client_profile_class = s;
                t.jurisdiction_class = population.size() % 3 == 0 ? a : std::nullopt;
                population.push_back(t);
                population.push_back(t);
                t.liquidity_tier = i;
                population.push_back(t);
            }
        }
    }
    engine::PopulationIndex forward;
    for (const auto& entry : population) forward.add(entry);
    forward.prepare();
    bool agree = true;
    std::string scratch;
    for (const auto& subject : population) {
        engine::PopulationScorer scorer(subject);
        for (const auto& entry : population) scorer.add(entry);
        const engine::PopulationCounts expected = scorer.counts();
        const engine::PopulationCounts got = forward.counts_for(subject, scratch);
        agree &= got.k_anonymity_score == expected.k_anonymity_score &&
                 got.l_diversity_score == expected.l_diversity_score;
    }
    expect_true(agree, "index counts equal a pass over the population");

    // A prepared index is read from many threads at once, each with its own scratch buffer.
    std::vector<engine::PopulationCounts> alone;
    alone.reserve(population.size());
    for (const auto& subject : population) alone.push_back(forward.counts_for(subject, scratch));
    std::atomic<int> differ{0};
    std::vector<std::thread> readers;
    readers.reserve(8);
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&] {
            std::string own;
            for (int round = 0; round < 20; ++round) {
                for (std::size_t i = 0; i < population.size(); ++i) {
                    const engine::PopulationCounts got = forward.counts_for(population[i], own);
                    if (got.k_anonymity_score != alone[i].k_anonymity_score ||
                        got.l_diversity_score != alone[i].l_diversity_score) {
                        ++differ;
                    }
                }
            }
        });
    }
    for (std::thread& reader : readers) reader.join();
    expect_true(differ == 0, "threads reading one index agree with one thread");

    // Merged halves, in either order, and the reverse order of entries, give the same bytes.
    engine::PopulationIndex first;
    engine::PopulationIndex second;
    engine::PopulationIndex backward;
    for (std::size_t i = 0; i < population.size(); ++i) {
        (i % 2 == 0 ? first : second).add(population[i]);
        backward.add(population[population.size() - 1 - i]);
    }
    first.prepare();
    second.prepare();
    backward.prepare();
    const std::string bytes = forward.to_bytes();
    expect_true(backward.to_bytes() == bytes, "entry order does not change the bytes");
    second.merge(first);
    expect_true(second.to_bytes() == bytes, "merged halves give the bytes of the whole");
    const std::string blob = forward.to_bytes();
    const auto* data = reinterpret_cast<const unsigned char*>(blob.data());
    expect_true(engine::PopulationIndex::from_bytes({data, blob.size()}).to_bytes() == bytes,
                "the byte form reads back");

    // Counted in batches of every size, and added to a loaded index (whose lookup caches start
    // empty) or to one that already counted them: the same counts.
    for (const std::size_t size :
         {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{65}, population.size()}) {
        engine::PopulationIndex batched;
        std::vector<const engine::TradeView*> batch;
        for (std::size_t i = 0; i < population.size(); ++i) {
            batch.push_back(&population[i]);
            if (batch.size() == size || i + 1 == population.size()) {
                batched.add(batch);
                batch.clear();
            }
        }
        batched.prepare();
        expect_true(batched.to_bytes() == bytes, "batches count as single entries do");
    }
    engine::PopulationIndex twice = engine::PopulationIndex::from_bytes({data, blob.size()});
    for (const auto& entry : population) twice.add(entry);
    for (const auto& entry : population) twice.add(entry);
    twice.prepare();
    engine::PopulationIndex doubled = engine::PopulationIndex::from_bytes({data, blob.size()});
    doubled.merge(doubled);
    doubled.merge(forward);
    doubled.prepare();
    expect_true(twice.to_bytes() == doubled.to_bytes(), "a loaded index counts added entries");
}

}  // namespace

// Texts of every length up to past what a lookup cache slot holds, each beside copies with one
// byte changed (its length, first, middle and last bytes kept, so that they are looked for in
// the same place): every text is told apart from the others, as a key and as an attribute.
void test_index_texts_told_apart() {
    std::vector<std::string> texts;
    for (std::size_t n = 1; n <= 40; ++n) {
        const std::string base(n, 'a');
        texts.push_back(base);
        for (std::size_t at = 1; at + 1 < n; ++at) {
            if (at == n / 2) continue;
            std::string changed = base;
            changed[at] = 'b';
            texts.push_back(changed);
        }
    }
    texts.emplace_back();  // and the empty text
    engine::PopulationIndex index;
    for (int round = 0; round < 3; ++round) {  // again once the cache holds them
        for (const std::string& text : texts) {
            engine::TradeView entry;
            entry.asset_class = "equity";
            entry.sector = text;
            entry.client_profile_class = text;
            index.add(entry);
        }
    }
    index.prepare();
    expect_true(index.key_count() == texts.size(), "texts in one cache place are distinct keys");
    expect_true(index.text_count() == texts.size(),
                "texts in one cache place are distinct attribute texts");
    std::string scratch;
    bool counted = true;
    for (const std::string& text : texts) {
        engine::TradeView subject;
        subject.asset_class = "equity";
        subject.sector = text;
        counted &= index.counts_for(subject, scratch).k_anonymity_score == 3;
    }
    expect_true(counted, "each text's key counts its own entries");
}

// Every length up to past the inline limits: a copy writes exactly the run (the guard bytes
// around it stay), and a comparison sees a difference at any one position.
void test_byte_runs() {
    constexpr std::size_t kGuard = 8;
    bool copies_exact = true;
    bool compares_exact = true;
    for (std::size_t n = 0; n <= engine::kMediumRun + 3; ++n) {
        std::string from(n, '\0');
        for (std::size_t i = 0; i < n; ++i) from[i] = static_cast<char>('a' + (i * 7 + n) % 26);
        for (const auto copy : {&engine::copy_bytes, &engine::copy_text}) {
            std::string to(n + 2 * kGuard, '#');
            copy(to.data() + kGuard, from.data(), n);
            copies_exact = copies_exact && to.substr(kGuard, n) == from &&
                           to.substr(0, kGuard) == std::string(kGuard, '#') &&
                           to.substr(kGuard + n) == std::string(kGuard, '#');
        }
        compares_exact = compares_exact && engine::same_bytes(from.data(), from.c_str(), n);
        for (std::size_t i = 0; i < n; ++i) {
            std::string other = from;
            other[i] = static_cast<char>(other[i] ^ 0x40);
            compares_exact = compares_exact && !engine::same_bytes(from.data(), other.data(), n);
        }
    }
    expect_true(copies_exact, "copy_bytes and copy_text copy exactly the run");
    expect_true(compares_exact, "same_bytes sees every difference");
}

void test_tier_reading() {
    struct TextCase {
        const char* text;
        std::optional<std::int32_t> tier;
    };
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    const TextCase texts[] = {
        {"5", 5},
        {"+5", 5},
        {"-5", -5},
        {"5.0", 5},
        {"5.", 5},
        {"05.000", 5},
        {"50e-1", 5},
        {"0.5e1", 5},
        {"1E3", 1000},
        {"-0.0", 0},
        {"0e999999999999", 0},
        {"2147483647", kMax},
        {"2147483647.0", kMax},
        {"-2147483648", kMin},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"21474836470e-1", kMax},
        {"5.5", std::nullopt},
        {"5.0000000000000000001", std::nullopt},  // a double would round it to 5
        {"1e10", std::nullopt},
        {"1e-1", std::nullopt},
        {"1e999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {".", std::nullopt},
        {".5", std::nullopt},
        {"5e", std::nullopt},
        {"5e+", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"0x5", std::nullopt},
        {"--5", std::nullopt},
    };
    bool texts_read = true;
    for (const TextCase& c : texts) {
        if (engine::read_tier(std::string_view(c.text)) != c.tier) {
            texts_read = false;
            std::printf("  read_tier(\"%s\")\n", c.text);
        }
    }
    expect_true(texts_read, "a text reads as the number it writes, exactly");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    expect_true(engine::read_tier(5.0) == 5 && engine::read_tier(-0.0) == 0 &&
                    engine::read_tier(2147483647.0) == kMax &&
                    engine::read_tier(-2147483648.0) == kMin,
                "a whole double within 32 bits reads as that integer");
    expect_true(!engine::read_tier(5.5) && !engine::read_tier(nan) && !engine::read_tier(inf) &&
                    !engine::read_tier(-inf) && !engine::read_tier(2147483648.0) &&
                    !engine::read_tier(-2147483649.0) && !engine::read_tier(1e300),
                "a fraction, NaN, an infinity or a double outside 32 bits is no tier");
    expect_true(engine::read_tier(std::int64_t{kMax}) == kMax &&
                    !engine::read_tier(std::int64_t{kMax} + 1) &&
                    !engine::read_tier(std::int64_t{kMin} - 1),
                "an integer reads within 32 bits only");
}

// Widened remedies: each gains the unreadable fields, a set holding another's is dropped
// whichever comes first, and the rest are sorted by size, risk and fields; a near miss
// leaves none.
void test_widened_remedies() {
    using engine::Field;
    using engine::field_bit;
    const auto set = [](std::initializer_list<Field> fields) {
        engine::FieldMask mask = 0;
        for (const Field f : fields) mask = static_cast<engine::FieldMask>(mask | field_bit(f));
        return mask;
    };
    const auto remedy = [](engine::FieldMask withheld, double risk) {
        engine::Remedy r;
        r.withheld = withheld;
        r.scores.reconstruction_risk_score = risk;
        return r;
    };
    engine::InputProblems problems;
    problems.add_unreadable(Field::kRegion, "a list");
    const std::vector<engine::Remedy> remedies{
        remedy(set({Field::kSector, Field::kRegion, Field::kLiquidityTier}), 0.1),
        remedy(set({Field::kSector}), 0.3),      // widens to a subset of the first
        remedy(set({Field::kAssetClass}), 0.2),  // same size, lower risk: first
        remedy(set({Field::kRegion}), 0.05),     // widens to itself alone
        remedy(set({Field::kSector, Field::kVolatilityTier}), 0.01),
    };
    const std::vector<engine::Remedy> widened = engine::widen_remedies(remedies, problems);
    std::vector<engine::FieldMask> sets;
    sets.reserve(widened.size());
    for (const engine::Remedy& r : widened) sets.push_back(r.withheld);
    expect_true(sets == std::vector<engine::FieldMask>{set({Field::kRegion})},
                "a widened set that another widened set lies in is dropped");
    const std::vector<engine::Remedy> apart{remedy(set({Field::kSector}), 0.3),
                                            remedy(set({Field::kAssetClass}), 0.2),
                                            remedy(set({Field::kLiquidityTier}), 0.2)};
    engine::InputProblems tier;
    tier.add_unreadable(Field::kVolatilityTier, "a string");
    sets.clear();
    for (const engine::Remedy& r : engine::widen_remedies(apart, tier)) sets.push_back(r.withheld);
    expect_true(
        sets == std::vector<engine::FieldMask>{set({Field::kAssetClass, Field::kVolatilityTier}),
                                               set({Field::kLiquidityTier, Field::kVolatilityTier}),
                                               set({Field::kSector, Field::kVolatilityTier})},
        "widened remedies come by size, then risk, then fields");
    tier.add_near_miss(Field::kSector, engine::near_miss_reason(Field::kSector, U"Sector"));
    expect_true(engine::widen_remedies(apart, tier).empty(), "a near-miss key leaves no remedy");
    expect_true(tier.reasons.back() == R"(Near miss of field sector (key "Sector"))",
                "a near miss names its key as JSON");
    expect_true(engine::near_miss_reason(Field::kSector, U"S\u00e9\"\U0001F600") ==
                    R"(Near miss of field sector (key "S\u00e9\"\ud83d\ude00"))",
                "a key is written with every character outside printable ASCII escaped");
}

int main() {
    test_timestamps();
    test_number_forms();
    test_keys();
    test_json_and_prompt();
    test_enrichment_and_scores();
    test_longest_texts();
    test_fingerprints_from_threads();
    test_population_index();
    test_index_texts_told_apart();
    test_byte_runs();
    test_tier_reading();
    test_widened_remedies();
    std::printf("engine native tests: %d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
