// How a value reads as a tier (an integer field) on the screening paths: one rule for a
// dictionary's value, a JSON number, an Arrow cell and a CSV cell's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace engine {

// An integer reads as itself within 32 bits; outside them it is no tier.
[[nodiscard]] std::optional<std::int32_t> read_tier(std::int64_t value) noexcept;
// A float reads as the integer it equals when it is a whole number within 32 bits (a column
// of integers with a gap arrives as floats); a fraction, an infinity, NaN or a number
// outside 32 bits is no tier.
[[nodiscard]] std::optional<std::int32_t> read_tier(double value) noexcept;
// A text reads as the number it writes in decimal: an optional sign, digits, an optional
// fraction and an optional exponent ("5", "+5", "5.0", "5.", "50e-1"), exactly, with the rule
// for a float; any other text (blank, spaces, "inf", "0x5", other scripts' digits) is no tier.
[[nodiscard]] std::optional<std::int32_t> read_tier(std::string_view text) noexcept;

}  // namespace engine
