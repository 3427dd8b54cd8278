// Dates of the base services library, on the date-time record.
#pragma once

#include <cstdint>

struct DATETIME {
  std::uint8_t hours;
  std::uint8_t minutes;
  std::uint8_t seconds;
  std::uint8_t hundredths;
  std::uint8_t day;
  std::uint8_t month;
  std::uint16_t year;
  std::int16_t timezone;  // minutes west of UTC, as the host reports it (local time)
  std::uint8_t weekday;   // 0 Sunday .. 6 Saturday
};

// The current local date and time.
void DateTimeQueryCurrentDateTime(DATETIME* dt);
// Parses an RFC 5322 date (obsolete forms included: two-digit years, times
// without seconds, named zones). Nonzero when the text was understood; the
// record is left as it was otherwise.
int DateTimeFromRFC822(const char* text, DATETIME* dt);
// Keeps a sent date sane against the time of arrival: a sent date that was
// not understood (all zero) or lies in the future is replaced by now.
void DateTimeSwapCheck(DATETIME* now, DATETIME* sent);
