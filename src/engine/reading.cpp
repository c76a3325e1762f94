// One reading of a tier's value on every screening path.
#include "engine/reading.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

namespace engine {

namespace {

constexpr std::int64_t kLowest = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kHighest = std::numeric_limits<std::int32_t>::max();

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::int32_t> read_tier(double value) noexcept {
    // Compared as doubles first, so that the conversion below is always defined.
    if (!(value >= static_cast<double>(kLowest) && value <= static_cast<double>(kHighest))) {
        return std::nullopt;  // NaN fails both comparisons
    }
    if (std::trunc(value) != value) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<std::int32_t> read_tier(std::string_view text) noexcept {
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    // The significant digits and the power of ten they are scaled by, read exactly: the
    // digits are kept as a count of leading zeros dropped and at most eleven digits, beyond
    // which a nonzero digit puts the value outside 32 bits or makes it a fraction.
    std::int64_t mantissa = 0;
    std::size_t significant = 0;  // digits in `mantissa`, leading zeros not counted
    std::int64_t scale = 0;       // the value is mantissa * 10^scale
    bool any_digit = false;
    bool lost = false;  // a nonzero digit beyond those kept
    const auto take = [&](char c, bool fraction) {
        any_digit = true;
        if (significant == 0 && c == '0') {
            if (fraction) --scale;
            return;
        }
        if (significant < 11) {
            mantissa = mantissa * 10 + (c - '0');
            ++significant;
            if (fraction) --scale;
        } else {
            if (c != '0') lost = true;
            if (!fraction) ++scale;
        }
    };
    while (at < text.size() && is_digit(text[at])) take(text[at++], false);
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && is_digit(text[at])) take(text[at++], true);
    }
    if (!any_digit) return std::nullopt;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        bool exponent_negative = false;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
            exponent_negative = text[at++] == '-';
        }
        if (at == text.size() || !is_digit(text[at])) return std::nullopt;
        std::int64_t exponent = 0;
        while (at < text.size() && is_digit(text[at])) {
            // Past this, any nonzero mantissa is outside 32 bits or below one.
            if (exponent < 100000) exponent = exponent * 10 + (text[at] - '0');
            ++at;
        }
        scale += exponent_negative ? -exponent : exponent;
    }
    if (at != text.size()) return std::nullopt;
    if (mantissa == 0) return lost ? std::nullopt : std::optional<std::int32_t>(0);
    if (lost) return std::nullopt;
    // Trailing zeros of the mantissa move into the scale.
    while (scale < 0 && mantissa % 10 == 0) {
        mantissa /= 10;
        ++scale;
    }
    if (scale < 0) return std::nullopt;  // a fraction remains
    for (; scale > 0; --scale) {
        mantissa *= 10;
        if (mantissa > kHighest + 1) return std::nullopt;
    }
    return read_tier(negative ? -mantissa : mantissa);
}

bool field_absent(const TradeView& entry, Field field) noexcept {
    if (const auto* text = entry.text_slot(field)) return !text->has_value();
    return !entry.int_slot(field)->has_value();
}

void FieldTally::count(const TradeView& entry, std::uint32_t given) noexcept {
    for (const FieldInfo& info : kFields) {
        if (!field_absent(entry, info.field)) continue;
        const auto f = static_cast<std::size_t>(info.field);
        ++((given >> f & 1U) != 0 ? unreadable[f] : absent[f]);
    }
}

void FieldTally::add(const FieldTally& other) noexcept {
    for (std::size_t f = 0; f < kFieldCount; ++f) {
        absent[f] += other.absent[f];
        unreadable[f] += other.unreadable[f];
    }
}

void FieldTally::scale(std::uint64_t factor) noexcept {
    for (std::size_t f = 0; f < kFieldCount; ++f) {
        absent[f] *= factor;
        unreadable[f] *= factor;
    }
}

}  // namespace engine
