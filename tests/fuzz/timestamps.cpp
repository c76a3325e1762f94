// Timestamps: the text of any instant at or after the epoch parses back to that instant, its
// date agrees with gmtime_r where the C library can tell, and its fraction has 0, 3, 6 or 9
// digits, the fewest that hold it.
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/engine.hpp"
#include "fuzz.hpp"

namespace {

// Days from 1970-01-01 to a proleptic Gregorian date, counted by whole years and months.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    const auto leap = [](std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
    // Whole 400-year eras of 146097 days first, then year by year.
    std::int64_t days = 0;
    std::int64_t y = 1970;
    const std::int64_t eras = (year - y) / 400;
    days += eras * 146097;
    y += eras * 400;
    for (; y < year; ++y) days += leap(y) ? 366 : 365;
    constexpr unsigned kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (unsigned m = 1; m < month; ++m) days += kMonthDays[m - 1] + (m == 2 && leap(year) ? 1 : 0);
    return days + day - 1;
}

std::uint64_t digits(std::string_view text, std::size_t& at, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i, ++at) {
        fuzz::check(at < text.size() && text[at] >= '0' && text[at] <= '9', "a digit expected");
        value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
    }
    return value;
}

void expect(std::string_view text, std::size_t& at, char c) {
    fuzz::check(at < text.size() && text[at] == c, "a separator expected");
    ++at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 12) return 0;
    std::uint64_t raw = 0;
    std::uint32_t raw_nanos = 0;
    std::memcpy(&raw, data, sizeof raw);
    std::memcpy(&raw_nanos, data + 8, sizeof raw_nanos);
    const auto seconds = static_cast<std::int64_t>(raw >> 1);  // at or after the epoch
    const std::uint32_t nanos = raw_nanos % 1000000000U;
    const engine::Timestamp timestamp = engine::format_timestamp(seconds, nanos);
    const std::string_view text = timestamp.view();

    std::size_t at = 0;
    std::size_t year_digits = 0;
    while (year_digits < text.size() && text[year_digits] != '-') ++year_digits;
    fuzz::check(year_digits >= 4 && year_digits <= 12, "a year of 4 to 12 digits");
    fuzz::check(year_digits == 4 || text[0] != '0', "a long year with a leading zero");
    const auto year = static_cast<std::int64_t>(digits(text, at, year_digits));
    expect(text, at, '-');
    const auto month = static_cast<unsigned>(digits(text, at, 2));
    expect(text, at, '-');
    const auto day = static_cast<unsigned>(digits(text, at, 2));
    expect(text, at, 'T');
    const auto hour = digits(text, at, 2);
    expect(text, at, ':');
    const auto minute = digits(text, at, 2);
    expect(text, at, ':');
    const auto second = digits(text, at, 2);
    std::uint64_t fraction = 0;
    std::size_t fraction_digits = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at + fraction_digits < text.size() && text[at + fraction_digits] != '+') {
            ++fraction_digits;
        }
        fuzz::check(fraction_digits == 3 || fraction_digits == 6 || fraction_digits == 9,
                    "a fraction of other than 3, 6 or 9 digits");
        fraction = digits(text, at, fraction_digits);
    }
    fuzz::check(text.substr(at) == "+00:00", "a timestamp not ending in +00:00");
    fuzz::check(month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour < 24 && minute < 60 &&
                    second < 60,
                "a field out of range");

    std::uint64_t scaled = fraction;
    for (std::size_t d = fraction_digits; d < 9; ++d) scaled *= 10;
    fuzz::check(scaled == nanos, "the fraction reads back as other nanoseconds");
    // The fewest digits: a longer fraction does not end in three zeros.
    fuzz::check(fraction_digits == 0 ? nanos == 0 : fraction % 1000 != 0 || fraction_digits == 3,
                "a fraction longer than it needs");
    const std::int64_t days = days_from_civil(year, month, day);
    fuzz::check(
        days * 86400 + static_cast<std::int64_t>(hour * 3600 + minute * 60 + second) == seconds,
        "a timestamp reads back as another instant");

    // Where a struct tm holds the year, the C library's calendar agrees.
    const time_t t = static_cast<time_t>(seconds);
    tm parts{};
    if (gmtime_r(&t, &parts) != nullptr) {
        fuzz::check(parts.tm_year + 1900LL == year && parts.tm_mon + 1 == static_cast<int>(month) &&
                        parts.tm_mday == static_cast<int>(day),
                    "the date differs from gmtime_r's");
    }
    return 0;
}
