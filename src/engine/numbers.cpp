// Number forms of the messages: fixed-point scores and shortest round-trip thresholds.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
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

inline constexpr int kMaxFastDecimals = 4;

// The fixed form of a finite `value` with |value| < 2^31 and 0 <= Decimals <= 4, computed
// in integers, as to_chars writes it: value = m * 2^-s exactly (m an integer below 2^53, from
// the double's own bits), so value * 10^d = m * 10^d / 2^s, below 2^67 and held exactly in 128
// bits, is rounded to the nearest integer, ties to even, and its digits are written with the
// point d places from the right. A negative value, zero included, keeps its sign. The number
// of decimals is a constant, so that the divisions by its power of ten are multiplications.
template <int Decimals>
void append_fixed_exact(NumberText& text, double value) {
    constexpr std::uint64_t kPower = [] {
        std::uint64_t power = 1;
        for (int i = 0; i < Decimals; ++i) power *= 10;
        return power;
    }();
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    // A normal double is (2^52 + fraction) * 2^(biased - 1075); a subnormal one, or zero,
    // fraction * 2^-1074.
    const std::uint64_t mantissa = biased == 0 ? fraction : fraction | std::uint64_t{1} << 52;
    const int shift = biased == 0 ? 1074 : 1075 - biased;  // shift >= 22 below 2^31
    using Wide = unsigned __int128;
    const Wide scaled = static_cast<Wide>(mantissa) * kPower;
    std::uint64_t rounded = 0;
    if (shift < 100) {  // otherwise scaled / 2^shift < 2^-33: it rounds to 0
        const auto quotient = static_cast<std::uint64_t>(scaled >> shift);
        const Wide rest = scaled - (static_cast<Wide>(quotient) << shift);
        const Wide half = static_cast<Wide>(1) << (shift - 1);
        rounded = quotient + ((rest > half || (rest == half && (quotient & 1U) != 0)) ? 1 : 0);
    }
    const std::uint64_t whole = rounded / kPower;
    if (std::endian::native == std::endian::little && whole < 10 && (bits >> 63) == 0) {
        // Most scores: one digit, the point and the decimals, put together in a word and
        // stored at once, so that copying them on reads one store, not one per byte.
        std::uint64_t word = '0' + whole;
        std::uint64_t part = rounded % kPower;
        if constexpr (Decimals > 0) {
            word |= std::uint64_t{'.'} << 8;
            for (int i = Decimals; i > 0; --i) {
                word |= ('0' + part % 10) << (8 * (i + 1));
                part /= 10;
            }
        }
        char out[sizeof word];
        std::memcpy(out, &word, sizeof word);  // the first byte is the lowest
        text += std::string_view(out, Decimals > 0 ? Decimals + 2 : 1);
        return;
    }
    if ((bits >> 63) != 0) text += "-";
    text += IntText(static_cast<std::int64_t>(whole)).view();
    if constexpr (Decimals > 0) {
        std::array<char, Decimals + 1> digits{'.'};
        std::uint64_t part = rounded % kPower;
        for (std::size_t i = Decimals; i > 0; --i) {
            digits[i] = static_cast<char>('0' + part % 10);
            part /= 10;
        }
        text += std::string_view(digits.data(), digits.size());
    }
}

void append_fixed_exact(NumberText& text, double value, int decimals) {
    switch (decimals) {
        case 0: append_fixed_exact<0>(text, value); break;
        case 1: append_fixed_exact<1>(text, value); break;
        case 2: append_fixed_exact<2>(text, value); break;
        case 3: append_fixed_exact<3>(text, value); break;
        default: append_fixed_exact<kMaxFastDecimals>(text, value); break;
    }
}

}  // namespace

NumberText fixed_text(double value, int decimals) {
    NumberText text;
    if (decimals >= 0 && decimals <= kMaxFastDecimals && std::fabs(value) < 0x1p31) {
        append_fixed_exact(text, value, decimals);  // NaN fails the test above
        return text;
    }
    char buf[kNumberCapacity];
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
