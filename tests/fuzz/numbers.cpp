// The number forms of the messages: shortest_text of any double reads back (strtod) as that
// double, with the fewest digits that do (as "%.*e" finds them) and no exponent; fixed_text
// agrees with snprintf("%.*f").
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/engine.hpp"
#include "fuzz.hpp"

namespace {

// The significant digits of a decimal text, without sign, point, or leading and trailing
// zeros.
std::string significant(std::string_view text) {
    std::string digits;
    for (const char c : text) {
        if (c == 'e' || c == 'E') break;
        if (c >= '0' && c <= '9') digits += c;
    }
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return "0";
    digits.erase(0, first);
    digits.erase(digits.find_last_not_of('0') + 1);
    return digits;
}

// The fewest significant digits that read back as `value` (finite, not zero): for each
// precision, the digits "%.*e" rounds to and their two neighbours in the last place (at a
// power of two the interval that reads back is lopsided, so a neighbour may read back where
// the nearest digits do not).
std::size_t fewest_digits(double value) {
    char buf[64];
    for (int precision = 0; precision < 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*e", precision, std::fabs(value));
        const std::string_view printed(buf);
        const std::size_t e = printed.find('e');
        const std::string digits =
            std::string(printed.substr(0, 1)) + std::string(printed.substr(2, e > 2 ? e - 2 : 0));
        const unsigned long long m = std::stoull(digits);
        const int exponent = std::atoi(buf + e + 1) - precision;
        std::size_t best = 0;
        for (const unsigned long long candidate : {m - 1, m, m + 1}) {
            const std::string text = std::to_string(candidate) + "e" + std::to_string(exponent);
            if (candidate == 0 || std::strtod(text.c_str(), nullptr) != std::fabs(value)) continue;
            const std::size_t count = significant(text).size();
            if (best == 0 || count < best) best = count;
        }
        if (best != 0) return best;
    }
    return 17;
}

void check_shortest(double value) {
    const std::string text(engine::shortest_text(value).view());
    if (std::isnan(value)) {
        fuzz::check(text == (std::signbit(value) ? "-nan" : "nan"), "NaN's text");
        return;
    }
    if (std::isinf(value)) {
        fuzz::check(text == (value < 0 ? "-inf" : "inf"), "infinity's text");
        return;
    }
    fuzz::check(text.find_first_not_of("-0123456789.") == std::string::npos,
                "a shortest text with other than digits");
    char* end = nullptr;
    const double back = std::strtod(text.c_str(), &end);
    fuzz::check(*end == '\0', "a shortest text strtod does not read whole");
    fuzz::check(std::memcmp(&back, &value, sizeof value) == 0,
                "a shortest text reads back as another double");
    if (value != 0) {
        fuzz::check(significant(text).size() == fewest_digits(value),
                    "a shortest text with more digits than it needs: " + text);
    }
}

void check_fixed(double value, int decimals) {
    const std::string text(engine::fixed_text(value, decimals).view());
    char buf[engine::kNumberCapacity + 64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    fuzz::check(text == buf, "a fixed text differs from printf's: " + text + " beside " + buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < sizeof(double)) return 0;
    double value = 0;
    std::memcpy(&value, data, sizeof value);
    check_shortest(value);
    // The scores are fixed to a few decimals, the fast path's; more go to the library's.
    const int decimals = size > sizeof(double) ? data[sizeof(double)] % 21 : 4;
    if (std::isfinite(value)) check_fixed(value, decimals);
    // Values near the scores' range, where the fast path works in integers.
    if (size >= 2 * sizeof(double)) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, data + sizeof(double), sizeof bits);
        const double score = std::ldexp(static_cast<double>(bits >> 11), -53) *
                             std::ldexp(1.0, static_cast<int>(bits & 0x3F) - 20);
        for (int d = 0; d <= 5; ++d) {
            check_fixed(score, d);
            check_fixed(-score, d);
        }
        check_shortest(score);
    }
    return 0;
}
