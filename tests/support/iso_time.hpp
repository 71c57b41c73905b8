// The monitor's times read back, apart from its own formatter.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// The length of "2027-01-02T05:55:15.123Z".
inline constexpr std::size_t ISO_TIME_LENGTH = 24;

// "2027-01-02T05:55:15.123Z" read back as milliseconds since 1970, or -1
// when the text is not ISO 8601 UTC to the millisecond in that shape.
inline std::int64_t parse_iso_time(const std::string& text) {
  int y = 0;
  unsigned mo = 0;
  unsigned d = 0;
  int h = 0;
  int mi = 0;
  int s = 0;
  int ms = 0;
  char zone = '\0';
  if (text.size() != ISO_TIME_LENGTH ||
      std::sscanf(text.c_str(), "%4d-%2u-%2uT%2d:%2d:%2d.%3d%c", &y, &mo, &d, &h, &mi, &s, &ms,
                  &zone) != 8 ||
      zone != 'Z' || h > 23 || mi > 59 || s > 59) {
    return -1;
  }
  using namespace std::chrono;
  const year_month_day date{year{y}, month{mo}, day{d}};
  if (!date.ok()) {
    return -1;
  }
  const auto at = sys_days{date} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
  return duration_cast<milliseconds>(at.time_since_epoch()).count();
}
