// How a value reads as a tier (an integer field) on the screening paths: one rule for a
// dictionary's value, a JSON number, an Arrow cell and a CSV cell's text.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "engine/types.hpp"

namespace engine {

// An integer reads as itself within 32 bits; outside them it is no tier. Inline: a column's
// reader calls it for every cell, and a call's optional comes back through memory.
[[nodiscard]] inline std::optional<std::int32_t> read_tier(std::int64_t value) noexcept {
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}
// A float reads as the integer it equals when it is a whole number within 32 bits (a column
// of integers with a gap arrives as floats); a fraction, an infinity, NaN or a number
// outside 32 bits is no tier.
[[nodiscard]] std::optional<std::int32_t> read_tier(double value) noexcept;
// A text reads as the number it writes in decimal: an optional sign, digits, an optional
// fraction and an optional exponent ("5", "+5", "5.0", "5.", "50e-1"), exactly, with the rule
// for a float; any other text (blank, spaces, "inf", "0x5", other scripts' digits) is no tier.
[[nodiscard]] std::optional<std::int32_t> read_tier(std::string_view text) noexcept;

// Per field, how many entries a reader left it absent in: with no value given (absent) and
// with a value the field cannot take (unreadable). What a population's check reports; not
// part of its counts, so not in an index's byte form.
struct FieldTally {
    std::array<std::uint64_t, kFieldCount> absent{};
    std::array<std::uint64_t, kFieldCount> unreadable{};

    // One entry as read, `given` holding bit f when a value (other than null) was given for
    // field f: a field the reading left absent counts as unreadable if given, else absent.
    void count(const TradeView& entry, std::uint32_t given) noexcept;
    void add(const FieldTally& other) noexcept;
    void scale(std::uint64_t factor) noexcept;
};

// Whether the reading left field `field` absent in `entry`.
[[nodiscard]] bool field_absent(const TradeView& entry, Field field) noexcept;

}  // namespace engine
