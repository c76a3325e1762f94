// Assessment timestamps: the real-time clock as RFC 3339 UTC text ending in "+00:00".
#include <time.h>

#include <cstdio>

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
    const std::int64_t doe = z - era * 146097;                                   // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);            // [0, 365]
    const std::int64_t mp = (5 * doy + 2) / 153;                                 // [0, 11]
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

}  // namespace

std::string format_timestamp(std::int64_t seconds, std::uint32_t nanoseconds) {
    const std::int64_t days = seconds / kSecondsPerDay;
    const auto second_of_day = static_cast<unsigned>(seconds % kSecondsPerDay);
    const CivilDate date = civil_from_days(days);

    char buf[64];
    int len = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u",
                            static_cast<long long>(date.year), date.month, date.day,
                            second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
    if (nanoseconds != 0) {
        const std::size_t room = sizeof buf - static_cast<std::size_t>(len);
        if (nanoseconds % kNanosPerMilli == 0) {
            len += std::snprintf(buf + len, room, ".%03u", nanoseconds / kNanosPerMilli);
        } else if (nanoseconds % kNanosPerMicro == 0) {
            len += std::snprintf(buf + len, room, ".%06u", nanoseconds / kNanosPerMicro);
        } else {
            len += std::snprintf(buf + len, room, ".%09u", nanoseconds);
        }
    }
    std::string text(buf, static_cast<std::size_t>(len));
    text += "+00:00";
    return text;
}

std::string current_timestamp() {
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
