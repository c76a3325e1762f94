// Number forms of the messages: fixed-point scores and shortest round-trip thresholds.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "engine/engine.hpp"

namespace engine {

namespace {

std::string_view checked(const std::to_chars_result& result, const char* begin) {
    if (result.ec != std::errc()) throw Error{ErrorCode::kInternal, "number formatting failed"};
    return {begin, static_cast<std::size_t>(result.ptr - begin)};
}

// At most this many digits read a double back.
inline constexpr auto kMaxDigits =
    static_cast<std::size_t>(std::numeric_limits<double>::max_digits10);
// The longest shortest-scientific text of a double: a sign, the digits, the point, "e", the
// exponent's sign and three digits.
inline constexpr std::size_t kScientificCapacity = 1 + kMaxDigits + 1 + 1 + 1 + 3;

}  // namespace

NumberText fixed_text(double value, int decimals) {
    char buf[kNumberCapacity];
    NumberText text;
    text += checked(std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals),
                    buf);
    return text;
}

NumberText shortest_text(double value) {
    NumberText text;
    char sci[kScientificCapacity];
    const std::string_view form =
        checked(std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific), sci);
    if (!std::isfinite(value)) {  // "inf", "-inf", "nan" or "-nan"
        text += form;
        return text;
    }
    // The shortest digits that read back, d.ddd with exponent e, written out positionally:
    // above 2^53 the exact value of the double has other, longer digits.
    const std::size_t e_pos = form.find('e');
    std::string_view mantissa = form.substr(0, e_pos);
    int exponent = 0;
    std::from_chars(form.data() + e_pos + 1 + (form[e_pos + 1] == '+'), form.data() + form.size(),
                    exponent);
    if (mantissa.front() == '-') {
        text += "-";
        mantissa.remove_prefix(1);
    }
    char digits[kMaxDigits];
    std::size_t count = 0;
    for (const char c : mantissa) {
        if (c != '.') digits[count++] = c;
    }
    const std::string_view all(digits, count);
    const auto zeros = [&text](std::size_t n) {
        constexpr std::string_view kZeros = "0000000000000000000000000000000000000000";
        for (; n > 0; n -= std::min(n, kZeros.size())) text += kZeros.substr(0, n);
    };
    if (exponent < 0) {
        text += "0.";
        zeros(static_cast<std::size_t>(-exponent - 1));
        text += all;
    } else if (static_cast<std::size_t>(exponent) + 1 >= count) {
        text += all;
        zeros(static_cast<std::size_t>(exponent) + 1 - count);
    } else {
        const auto point = static_cast<std::size_t>(exponent) + 1;
        text += all.substr(0, point);
        text += ".";
        text += all.substr(point);
    }
    return text;
}

}  // namespace engine
