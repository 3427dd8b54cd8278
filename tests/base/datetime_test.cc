// Dates of letters as real mail writes them, the clock, and the sanity check
// of sent dates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "mailstor/base/datetime.h"

namespace {

// Checks the date functions against fixed tables and the running clock. The parser tests compare
// the record built from a text with a Want, or make sure that a refused text leaves the record as
// it was. The clock test turns the local time back into UTC seconds and brackets it between two
// readings. The last test feeds parsed dates to DateTimeSwapCheck, so it relies on the parser
// being right. In the records, timezone is the number of minutes to add to local time to reach
// UTC, and weekday counts from Sunday as 0.
struct Want {
  int year, month, day, hours, minutes, seconds, timezone, weekday;
};

void expectRecord(const DATETIME& d, const Want& w) {
  EXPECT_EQ(d.year, w.year);
  EXPECT_EQ(d.month, w.month);
  EXPECT_EQ(d.day, w.day);
  EXPECT_EQ(d.hours, w.hours);
  EXPECT_EQ(d.minutes, w.minutes);
  EXPECT_EQ(d.seconds, w.seconds);
  // Hundredths are not in Want because a parsed date has none: the case with "10:20:30.25" must
  // give 0 as well.
  EXPECT_EQ(d.hundredths, 0);
  EXPECT_EQ(d.timezone, w.timezone);
  EXPECT_EQ(d.weekday, w.weekday);
}

TEST(DateTimeFromRFC822, FormsOfRealMail) {
  struct Case {
    const char* text;
    Want want;
  };
  // The zone's sign turns round: +0530 is 5 * 60 + 30 = 330 minutes ahead, stored as -330, and EST
  // is stored as 300. Zone names that are not recognized, such as CEST, give 0. Short years are
  // completed: 99 is 1999, 49 is 2049 and 100 is 2000. A leap second, 23:59:60, is held at 59, and
  // the weekday follows from the date even where the text names another.
  const Case cases[] = {
      {"Tue, 12 Mar 2002 10:20:30 +0100", {2002, 3, 12, 10, 20, 30, -60, 2}},
      {"12 Mar 2002 10:20 -0500", {2002, 3, 12, 10, 20, 0, 300, 2}},
      {"Mon, 1 Jan 01 00:01 +0000", {2001, 1, 1, 0, 1, 0, 0, 1}},
      {"Fri, 31 Dec 99 23:59:59 EST", {1999, 12, 31, 23, 59, 59, 300, 5}},
      {"Thu, 1 Jan 70 00:00:00 GMT", {1970, 1, 1, 0, 0, 0, 0, 4}},
      {"Wed, 15 Mar 49 08:00:00 +0000", {2049, 3, 15, 8, 0, 0, 0, 1}},
      {"Sat, 1 Jan 100 12:00:00 UT", {2000, 1, 1, 12, 0, 0, 0, 6}},
      {"Tue, 12 Mar 2002 10:20:30 +0100 (CET)", {2002, 3, 12, 10, 20, 30, -60, 2}},
      {"  Tue,\r\n 12   Mar  2002\t10:20:30   +0100  ", {2002, 3, 12, 10, 20, 30, -60, 2}},
      {"(sent (from home)) 5 Apr 2003 08:00:00 PDT", {2003, 4, 5, 8, 0, 0, 420, 6}},
      {"Sat, 5 Apr 2003 08:00:00 CDT", {2003, 4, 5, 8, 0, 0, 300, 6}},
      {"Sat, 5 Apr 2003 08:00:00 MST", {2003, 4, 5, 8, 0, 0, 420, 6}},
      {"Wed, 5 Jun 2002 10:20:30 Z", {2002, 6, 5, 10, 20, 30, 0, 3}},
      {"Wed, 5 Jun 2002 10:20:30 A", {2002, 6, 5, 10, 20, 30, 0, 3}},
      {"Wed, 5 Jun 2002 10:20:30 CEST", {2002, 6, 5, 10, 20, 30, 0, 3}},
      {"Wed, 5 Jun 2002 10:20:30", {2002, 6, 5, 10, 20, 30, 0, 3}},
      {"Wed, 5 Jun 2002 10:20:30 -0000", {2002, 6, 5, 10, 20, 30, 0, 3}},
      {"Tue, 12 Mar 2002 10:20:30 GMT+0200", {2002, 3, 12, 10, 20, 30, -120, 2}},
      {"Tue, 12 March 2002 10:20:30 +0530", {2002, 3, 12, 10, 20, 30, -330, 2}},
      {"Tue, 12 Mar 2002 10:20:30 +01:00", {2002, 3, 12, 10, 20, 30, -60, 2}},
      {"Mon, 12 Mar 2002 10:20:30 +0100",
       {2002, 3, 12, 10, 20, 30, -60, 2}},  // weekday wrong in text
      {"tue, 12 mar 2002 10:20:30.25 +0100", {2002, 3, 12, 10, 20, 30, -60, 2}},
      {"12-Mar-2002 10:20:30 +0100", {2002, 3, 12, 10, 20, 30, -60, 2}},
      {"Tue Mar 12 10:20:30 2002", {2002, 3, 12, 10, 20, 30, 0, 2}},
      {"Tue Mar 12 10:20:30 EST 2002", {2002, 3, 12, 10, 20, 30, 300, 2}},
      {"2002-03-12 10:20:30 +0100", {2002, 3, 12, 10, 20, 30, -60, 2}},
      {"Sun, 29 Feb 2004 12:00:00 +0000", {2004, 2, 29, 12, 0, 0, 0, 0}},
      {"Sat, 31 Dec 2016 23:59:60 +0000", {2016, 12, 31, 23, 59, 59, 0, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DATETIME d{};
    // Asserted, not expected: after a failed parse the record comparison would just add noise for
    // this case.
    ASSERT_NE(DateTimeFromRFC822(c.text, &d), 0);
    expectRecord(d, c.want);
  }
}

TEST(DateTimeFromRFC822, TextNotUnderstoodLeavesTheRecordAlone) {
  const char* bad[] = {"",
                       "garbage",
                       "Tue, 32 Jan 2002 10:00:00 +0000",
                       "29 Feb 2003 10:00:00 +0000",
                       "12 Foo 2002 10:00 +0000",
                       "12 Mar 2002",
                       "12 Mar 2002 25:00:00",
                       "12 Mar 2002 10:61:00",
                       "12 Mar 5 10:00:00",
                       "12 Mar 20020 10:00:00",
                       "Tuesday",
                       "(unclosed comment 12 Mar 2002 10:00:00"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    DATETIME d{};
    // Marker values that no text in the list contains, so a parser that writes fields before it
    // has accepted the whole text is caught.
    d.year = 1234;
    d.day = 9;
    EXPECT_EQ(DateTimeFromRFC822(text, &d), 0);
    EXPECT_EQ(d.year, 1234);
    EXPECT_EQ(d.day, 9);
  }
  DATETIME d{};
  // A null text and a null record must both be answered with 0.
  EXPECT_EQ(DateTimeFromRFC822(nullptr, &d), 0);
  EXPECT_EQ(DateTimeFromRFC822("12 Mar 2002 10:00", nullptr), 0);
}

TEST(DateTimeQueryCurrentDateTime, GivesTheLocalClockWithItsZone) {
  ::setenv("TZ", "XYZ-2", 1);  // two hours east of UTC, no summer time
  ::tzset();
  DATETIME now{};
  // time() reads the coarse clock, which may still be in the last second
  // when the clock the library reads has passed into the next; read the
  // same clock here.
  auto clock_seconds = [] {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::time_t>(ts.tv_sec);
  };
  // One reading before and one after the call: the library's time must lie between them, which
  // holds even if a second passes in the middle.
  std::time_t before = clock_seconds();
  DateTimeQueryCurrentDateTime(&now);
  std::time_t after = clock_seconds();
  // In TZ strings a minus sign means east of UTC, so "XYZ-2" is two hours ahead and is stored as
  // -120.
  EXPECT_EQ(now.timezone, -120);
  std::tm tm{};
  tm.tm_year = now.year - 1900;
  tm.tm_mon = now.month - 1;
  tm.tm_mday = now.day;
  tm.tm_hour = now.hours;
  tm.tm_min = now.minutes;
  tm.tm_sec = now.seconds;
  // timegm reads the local fields as if they were UTC, and the zone then corrects them: 12:00
  // local with -120 becomes 12:00 minus 7200 seconds, which is 10:00 UTC.
  std::time_t asUtc = ::timegm(&tm) + now.timezone * 60;
  EXPECT_GE(asUtc, before);
  EXPECT_LE(asUtc, after);
  EXPECT_EQ(now.weekday, tm.tm_wday);  // timegm filled it in
  EXPECT_LT(now.hundredths, 100);
}

TEST(DateTimeSwapCheck, SentDatesAfterNowOrNeverUnderstoodBecomeNow) {
  DATETIME now{};
  ASSERT_TRUE(DateTimeFromRFC822("Wed, 5 Jun 2002 16:00:00 +0000", &now));
  struct Case {
    const char* sent;  // null: a record left all zero by a failed parse
    bool replaced;
  };
  // Equal to now is kept and one second later is replaced. Local hours alone would mislead: 17:30
  // at +0200 is kept, while 10:00 at -0700 is replaced.
  const Case cases[] = {
      {nullptr, true},
      {"Wed, 5 Jun 2002 15:59:59 +0000", false},
      {"Wed, 5 Jun 2002 16:00:00 +0000", false},
      {"Wed, 5 Jun 2002 16:00:01 +0000", true},
      {"Wed, 5 Jun 2002 10:00:00 -0500", false},  // 15:00 UTC
      {"Wed, 5 Jun 2002 10:00:00 -0700", true},   // 17:00 UTC
      {"Wed, 5 Jun 2002 17:30:00 +0200", false},  // 15:30 UTC
      {"Thu, 1 Jan 2037 00:00:00 +0000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent ? c.sent : "(zero)");
    DATETIME sent{};
    if (c.sent) {
      ASSERT_TRUE(DateTimeFromRFC822(c.sent, &sent));
    }
    DATETIME before = sent;
    // The call gets a copy, so a change to its first argument shows up against the untouched now,
    // and the next case starts from the same moment.
    DATETIME n = now;
    DateTimeSwapCheck(&n, &sent);
    const DATETIME& want = c.replaced ? now : before;
    EXPECT_EQ(sent.year, want.year);
    EXPECT_EQ(sent.day, want.day);
    EXPECT_EQ(sent.hours, want.hours);
    EXPECT_EQ(sent.minutes, want.minutes);
    EXPECT_EQ(sent.seconds, want.seconds);
    EXPECT_EQ(sent.timezone, want.timezone);
    EXPECT_EQ(n.hours, now.hours);  // now is never touched
  }
  // Nothing is compared here; the call passes if it returns with both pointers null.
  DateTimeSwapCheck(nullptr, nullptr);
}

}  // namespace
