// Dates of letters and of now, on the date-time record.
//
// A record holds a date and time as a clock showed it, with that clock's zone
// in `timezone` as minutes west of UTC (UTC = local time + timezone minutes):
// "+0200" is -120, "-0500" is 300. DateTimeQueryCurrentDateTime gives the local
// clock; DateTimeFromRFC822 gives the letter's own clock as written.
//
// The date parser is our own: it follows RFC 5322 with its obsolete forms
// (two- and three-digit years, named zones, times without seconds, comments and
// folding), and also reads the ctime form ("Tue Mar 12 10:20:30 2002") and ISO
// dates that some mailers write.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "mailstor/base/datetime.h"

namespace {

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long daysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  long long era = (y >= 0 ? y : y - 399) / 400;
  long long yoe = y - era * 400;
  long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int weekdayOf(int y, int m, int d) {
  long long days = daysFromCivil(y, m, d);
  return static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
}

enum class Tok { Word, Num, Punct };
struct Token {
  Tok kind;
  std::string text;
};

// Comments (nested, with quoted pairs) count as blanks.
std::vector<Token> tokenize(const char* s) {
  std::vector<Token> out;
  int depth = 0;
  for (const char* p = s; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (depth > 0) {
      if (c == '\\' && p[1])
        ++p;
      else if (c == '(')
        ++depth;
      else if (c == ')')
        --depth;
      continue;
    }
    if (c == '(') {
      depth = 1;
    } else if (std::isalpha(c)) {
      std::string w;
      while (std::isalpha(static_cast<unsigned char>(*p)))
        w.push_back(static_cast<char>(std::toupper(*p++)));
      --p;
      out.push_back({Tok::Word, w});
    } else if (std::isdigit(c)) {
      std::string n;
      while (std::isdigit(static_cast<unsigned char>(*p))) n.push_back(*p++);
      --p;
      out.push_back({Tok::Num, n});
    } else if (std::strchr(",:+-./", c)) {
      out.push_back({Tok::Punct, std::string(1, static_cast<char>(c))});
    }
  }
  return out;
}

// A word that is a day or month name or an abbreviation of it (at least three letters).
int nameIndex(const std::string& w, const char* const* names, int count) {
  if (w.size() < 3) return -1;
  for (int i = 0; i < count; ++i) {
    std::string full = names[i];
    if (w.size() <= full.size() && full.compare(0, w.size(), w) == 0) return i;
  }
  return -1;
}

const char* const kMonths[] = {"JANUARY",   "FEBRUARY", "MARCH",    "APRIL",
                               "MAY",       "JUNE",     "JULY",     "AUGUST",
                               "SEPTEMBER", "OCTOBER",  "NOVEMBER", "DECEMBER"};
const char* const kDays[] = {"SUNDAY",   "MONDAY", "TUESDAY", "WEDNESDAY",
                             "THURSDAY", "FRIDAY", "SATURDAY"};

int monthOf(const std::string& w) {
  int i = nameIndex(w, kMonths, 12);
  return i < 0 ? 0 : i + 1;
}

// Minutes east of UTC of a named zone; unknown names mean an unknown zone,
// which RFC 5322 reads as -0000, that is UTC.
int namedZone(const std::string& w) {
  struct Z {
    const char* name;
    int east;
  };
  static const Z zones[] = {{"UT", 0},        {"UTC", 0},       {"GMT", 0},       {"Z", 0},
                            {"EST", -5 * 60}, {"EDT", -4 * 60}, {"CST", -6 * 60}, {"CDT", -5 * 60},
                            {"MST", -7 * 60}, {"MDT", -6 * 60}, {"PST", -8 * 60}, {"PDT", -7 * 60}};
  for (const Z& z : zones)
    if (w == z.name) return z.east;
  return 0;  // military letters included: their sense was reversed in RFC 822
}

struct Parser {
  const std::vector<Token>& t;
  size_t i = 0;

  bool at(Tok k, const char* text = nullptr) const {
    return i < t.size() && t[i].kind == k && (!text || t[i].text == text);
  }
  bool eat(Tok k, const char* text = nullptr) {
    if (!at(k, text)) return false;
    ++i;
    return true;
  }
  bool num(int maxDigits, int* v, size_t* len = nullptr) {
    if (!at(Tok::Num) || t[i].text.size() > static_cast<size_t>(maxDigits)) return false;
    *v = std::stoi(t[i].text);
    if (len) *len = t[i].text.size();
    ++i;
    return true;
  }

  // h:mm or h:mm:ss, with a fraction of seconds that some write.
  bool time(int* h, int* m, int* s) {
    size_t save = i;
    if (num(2, h) && eat(Tok::Punct, ":") && num(2, m)) {
      *s = 0;
      size_t beforeSec = i;
      if (!(eat(Tok::Punct, ":") && num(2, s))) {
        i = beforeSec;
        *s = 0;
      } else if (at(Tok::Punct, ".") && i + 1 < t.size() && t[i + 1].kind == Tok::Num) {
        i += 2;
      }
      return true;
    }
    i = save;
    return false;
  }

  // Minutes east of UTC; absent or not understood: 0.
  int zone() {
    if (at(Tok::Word)) {
      std::string w = t[i++].text;
      // "GMT+0200": the number says more than the name.
      if ((w == "GMT" || w == "UT" || w == "UTC") && (at(Tok::Punct, "+") || at(Tok::Punct, "-"))) {
        return numericZone();
      }
      return namedZone(w);
    }
    if (at(Tok::Punct, "+") || at(Tok::Punct, "-")) return numericZone();
    return 0;
  }

  int numericZone() {
    int sign = t[i++].text == "-" ? -1 : 1;
    if (!at(Tok::Num)) return 0;
    std::string n = t[i++].text;
    int hh = -1, mm = 0;
    if (n.size() == 4) {
      hh = std::stoi(n.substr(0, 2));
      mm = std::stoi(n.substr(2));
    } else if (n.size() <= 2 && eat(Tok::Punct, ":") && at(Tok::Num) && t[i].text.size() == 2) {
      hh = std::stoi(n);
      mm = std::stoi(t[i++].text);
    } else if (n.size() <= 2) {
      hh = std::stoi(n);
    }
    if (hh < 0 || hh > 23 || mm > 59) return 0;
    return sign * (hh * 60 + mm);
  }
};

int normalYear(int y, size_t digits) {
  if (digits == 2) return y < 50 ? 2000 + y : 1900 + y;
  if (digits == 3) return 1900 + y;
  return y;
}

// The fields of a date as read, before they are checked.
struct DateFields {
  int day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
  int east = 0;  // minutes east of UTC
  size_t ydigits = 0;
};

// ISO: 2002-03-12 10:20:30 +0100, or with a T between date and time.
bool readIsoDate(Parser& p, DateFields* f) {
  p.num(4, &f->year, &f->ydigits);
  p.eat(Tok::Punct, "-");
  if (!p.num(2, &f->month) || !p.eat(Tok::Punct, "-") || !p.num(2, &f->day)) return false;
  if (p.at(Tok::Word) && p.t[p.i].text[0] == 'T') {
    // "T10" reads as the word "T" then a number.
    if (p.t[p.i].text != "T") return false;
    ++p.i;
  }
  if (!p.time(&f->h, &f->m, &f->s)) return false;
  f->east = p.zone();
  return true;
}

// RFC 5322: day month year time zone, with '-' or '/' allowed between the date's parts.
bool readMessageDate(Parser& p, DateFields* f) {
  if (!p.num(2, &f->day)) return false;
  if (!p.eat(Tok::Punct, "-")) p.eat(Tok::Punct, "/");
  if (!p.at(Tok::Word) || !(f->month = monthOf(p.t[p.i].text))) return false;
  ++p.i;
  if (!p.eat(Tok::Punct, "-")) p.eat(Tok::Punct, "/");
  if (!p.num(4, &f->year, &f->ydigits)) return false;
  p.eat(Tok::Punct, ",");
  if (!p.time(&f->h, &f->m, &f->s)) return false;
  f->east = p.zone();
  return true;
}

// ctime: month day time [zone] year [zone], the month already read.
bool readCtimeDate(Parser& p, DateFields* f) {
  if (!p.num(2, &f->day)) return false;
  p.eat(Tok::Punct, ",");
  if (p.time(&f->h, &f->m, &f->s)) {
    if (p.at(Tok::Word)) f->east = p.zone();
    if (!p.num(4, &f->year, &f->ydigits)) return false;
    if (f->east == 0) f->east = p.zone();
  } else {
    if (!p.num(4, &f->year, &f->ydigits) || !p.time(&f->h, &f->m, &f->s)) return false;
    f->east = p.zone();
  }
  return true;
}

// The record of a date read, when every field is in its range.
bool storeDate(DateFields f, DATETIME* out) {
  f.year = normalYear(f.year, f.ydigits);
  if (f.ydigits < 2 || f.year < 1900 || f.year > 9999) return false;
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > daysInMonth(f.year, f.month))
    return false;
  if (f.h > 23 || f.m > 59 || f.s > 60) return false;
  if (f.s == 60) f.s = 59;  // a leap second: the record has no room for it

  out->hours = static_cast<std::uint8_t>(f.h);
  out->minutes = static_cast<std::uint8_t>(f.m);
  out->seconds = static_cast<std::uint8_t>(f.s);
  out->hundredths = 0;
  out->day = static_cast<std::uint8_t>(f.day);
  out->month = static_cast<std::uint8_t>(f.month);
  out->year = static_cast<std::uint16_t>(f.year);
  out->timezone = static_cast<std::int16_t>(-f.east);
  out->weekday = static_cast<std::uint8_t>(weekdayOf(f.year, f.month, f.day));
  return true;
}

bool parseDate(const char* text, DATETIME* out) {
  std::vector<Token> toks = tokenize(text);
  Parser p{toks};
  DateFields f;
  // A leading day name says nothing the date does not.
  if (p.at(Tok::Word) && nameIndex(p.t[p.i].text, kDays, 7) >= 0) {
    ++p.i;
    p.eat(Tok::Punct, ",");
  }
  bool read;
  if (p.at(Tok::Num) && p.t[p.i].text.size() == 4 && p.i + 1 < toks.size() &&
      toks[p.i + 1].text == "-") {
    read = readIsoDate(p, &f);
  } else if (p.at(Tok::Num)) {
    read = readMessageDate(p, &f);
  } else if (p.at(Tok::Word) && (f.month = monthOf(p.t[p.i].text))) {
    ++p.i;
    read = readCtimeDate(p, &f);
  } else {
    read = false;
  }
  return read && storeDate(f, out);
}

bool validRecord(const DATETIME& d) {
  return d.year >= 1900 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
         d.day <= daysInMonth(d.year, d.month) && d.hours < 24 && d.minutes < 60 && d.seconds < 61;
}

// Seconds since 1970 in UTC of a record.
long long utcSeconds(const DATETIME& d) {
  return daysFromCivil(d.year, d.month, d.day) * 86400 + d.hours * 3600 + d.minutes * 60 +
         d.seconds + static_cast<long long>(d.timezone) * 60;
}

}  // namespace

void DateTimeQueryCurrentDateTime(DATETIME* dt) {
  if (!dt) return;
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  ::localtime_r(&ts.tv_sec, &tm);
  dt->hours = static_cast<std::uint8_t>(tm.tm_hour);
  dt->minutes = static_cast<std::uint8_t>(tm.tm_min);
  dt->seconds = static_cast<std::uint8_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  dt->hundredths = static_cast<std::uint8_t>(ts.tv_nsec / 10000000);
  dt->day = static_cast<std::uint8_t>(tm.tm_mday);
  dt->month = static_cast<std::uint8_t>(tm.tm_mon + 1);
  dt->year = static_cast<std::uint16_t>(tm.tm_year + 1900);
  dt->timezone = static_cast<std::int16_t>(-tm.tm_gmtoff / 60);
  dt->weekday = static_cast<std::uint8_t>(tm.tm_wday);
}

int DateTimeFromRFC822(const char* text, DATETIME* dt) {
  if (!text || !dt) return 0;
  DATETIME parsed{};
  if (!parseDate(text, &parsed)) return 0;
  *dt = parsed;
  return 1;
}

void DateTimeSwapCheck(DATETIME* now, DATETIME* sent) {
  if (!now || !sent) return;
  if (!validRecord(*sent) || (validRecord(*now) && utcSeconds(*sent) > utcSeconds(*now)))
    *sent = *now;
}

bool DateTimeToEpoch(const DATETIME* dt, std::int64_t* seconds, std::int32_t* nanoseconds) {
  if (!dt || dt->month < 1 || dt->month > 12 || dt->day < 1 || dt->day > 31 || dt->hours > 23 ||
      dt->minutes > 59 || dt->seconds > 60 || dt->hundredths > 99)
    return false;
  // Days from the civil date (proleptic Gregorian), without the C library's
  // time zone.
  std::int64_t y = dt->year - (dt->month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t m = dt->month;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + dt->day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + doe - 719468;
  *seconds = days * 86400 + dt->hours * 3600 + dt->minutes * 60 + dt->seconds +
             static_cast<std::int64_t>(dt->timezone) * 60;
  *nanoseconds = static_cast<std::int32_t>(dt->hundredths) * 10000000;
  return true;
}
