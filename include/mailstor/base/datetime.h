// Dates of the base services library, on the date-time record.
#pragma once

#include <cstdint>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

struct DATETIME {
  std::uint8_t hours;
  std::uint8_t minutes;
  std::uint8_t seconds;
  std::uint8_t hundredths;
  std::uint8_t day;
  std::uint8_t month;
  std::uint16_t year;
  // Minutes west of UTC of the clock the record was read from: UTC is the
  // record's time plus this many minutes ("+0200" is -120).
  std::int16_t timezone;
  std::uint8_t weekday;  // 0 Sunday .. 6 Saturday
};

// The current local date and time, with the local zone.
void DateTimeQueryCurrentDateTime(DATETIME* dt);
// Parses an RFC 5322 date (obsolete forms included: two-digit years 00-49 as
// 20xx and 50-99 as 19xx, three-digit years as 1900+, times without seconds,
// named and military zones, comments), and the ctime and ISO forms. The record
// gets the date and time as written, the zone in timezone (an unknown or
// missing zone counts as UTC), hundredths 0, and the weekday of the date
// (a weekday written in the text is not trusted). Nonzero when the text was
// understood; the record is left as it was otherwise.
int DateTimeFromRFC822(const char* text, DATETIME* dt);
// Keeps a sent date sane against the time of arrival: a sent date that names
// no valid date (all zero, never understood) or lies after now (compared in
// UTC) is replaced by now. A sane sent date stays as it was, with its zone.
void DateTimeSwapCheck(DATETIME* now, DATETIME* sent);
// The moment the record names, in seconds and nanoseconds since the epoch
// (its zone taken into account, its hundredths as the nanoseconds). False
// when it names no valid date.
bool DateTimeToEpoch(const DATETIME* dt, std::int64_t* seconds, std::int32_t* nanoseconds);

MAILSTOR_API_END
