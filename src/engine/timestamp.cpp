// Assessment timestamps: the real-time clock as RFC 3339 UTC text ending in "+00:00".
#include <time.h>

#include "engine/engine.hpp"

namespace engine {

namespace {

inline constexpr std::int64_t kSecondsPerDay = 86400;
inline constexpr std::uint32_t kNanosPerMilli = 1000000;
inline constexpr std::uint32_t kNanosPerMicro = 1000;

struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

// Proleptic Gregorian date of a day count since 1970-01-01 (non-negative), by eras of
// 400 years (146097 days) counted from 0000-03-01 so that the leap day ends each year.
CivilDate civil_from_days(std::int64_t days) noexcept {
    const std::int64_t z = days + 719468;
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
    const std::int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

}  // namespace

Timestamp format_timestamp(std::int64_t seconds, std::uint32_t nanoseconds) noexcept {
    const std::int64_t days = seconds / kSecondsPerDay;
    const auto second_of_day = static_cast<std::uint32_t>(seconds % kSecondsPerDay);
    const CivilDate date = civil_from_days(days);

    std::array<char, Timestamp::kCapacity> buf;
    char* p = buf.data();
    // Zero-padded decimal of `value` in exactly `width` digits, written right to left.
    const auto put = [&p](std::uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            p[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        p += width;
    };
    // Years past 9999 cannot come from a real clock; they keep all their digits.
    const auto year = static_cast<std::uint64_t>(date.year);
    int year_width = 4;
    for (std::uint64_t limit = 10000; year >= limit && year_width < 12; limit *= 10) ++year_width;
    put(year, year_width);
    *p++ = '-';
    put(date.month, 2);
    *p++ = '-';
    put(date.day, 2);
    *p++ = 'T';
    put(second_of_day / 3600, 2);
    *p++ = ':';
    put(second_of_day / 60 % 60, 2);
    *p++ = ':';
    put(second_of_day % 60, 2);
    if (nanoseconds != 0) {
        *p++ = '.';
        if (nanoseconds % kNanosPerMilli == 0) {
            put(nanoseconds / kNanosPerMilli, 3);
        } else if (nanoseconds % kNanosPerMicro == 0) {
            put(nanoseconds / kNanosPerMicro, 6);
        } else {
            put(nanoseconds, 9);
        }
    }
    for (const char c : std::string_view("+00:00")) *p++ = c;
    Timestamp out;
    out += std::string_view(buf.data(), static_cast<std::size_t>(p - buf.data()));
    return out;
}

Timestamp current_timestamp() {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        throw Error{ErrorCode::kInternal, "system time could not be read"};
    }
    if (now.tv_sec < 0) {
        throw Error{ErrorCode::kInternal, "system time before Unix epoch"};
    }
    return format_timestamp(now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec));
}

}  // namespace engine
