// Calendar arithmetic and names for the dates the generator writes. Its own
// code, not the C library's: the expected values must not come from the same
// kind of code the tools use to read them.
#pragma once

#include <array>
#include <cstdint>

namespace storegen {

// Proleptic Gregorian calendar; month 1 to 12, day 0 is 1970-01-01.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day);
void civilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day);

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second, weekday;  // weekday 0 = Thursday
};

Civil civilFromSeconds(int64_t seconds);

// Indexed by Civil::weekday: 1970-01-01 was a Thursday.
inline constexpr auto WEEKDAYS = std::to_array<const char*>({"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"});
inline constexpr auto LONG_WEEKDAYS = std::to_array<const char*>(
    {"Thursday", "Friday", "Saturday", "Sunday", "Monday", "Tuesday", "Wednesday"});
inline constexpr auto MONTHS = std::to_array<const char*>(
    {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"});

}  // namespace storegen
