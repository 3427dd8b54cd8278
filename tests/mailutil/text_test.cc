// Store data as text for people: what a letter may put on a terminal, and
// the short forms of sizes and dates that listings line up in columns.
#include "mailstor/mailutil/text.h"

#include <gtest/gtest.h>

#include "mailstor/base/datetime.h"

namespace {

TEST(Printable, NothingOfALetterCanSteerTheTerminal) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\tb", "a b"},
      {"bell\a esc\x1b[2J del\x7f", "bell? esc?[2J del?"},
      {"c1 \xC2\x9B"
       "31m",
       "c1 ?31m"},                                               // CSI as a C1 control
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},  // UTF-8 kept
      {"bad \xC3 \xFF \x80", "bad ? ? ?"},                       // not UTF-8
      {"truncated \xE2\x82", "truncated ??"},
      {"txt\xE2\x80\xAE" "exe.", "txt?exe."},  // right-to-left override
      {"\xE2\x81\xA6" "x\xE2\x81\xA9 \xD8\x9C \xE2\x80\x8F", "?x? ? ?"},
  };
  for (const Case& c : cases) EXPECT_EQ(MailStorePrintable(c.in), c.out) << c.in;
}

TEST(Printable, CutsAndPadsByCodePoints) {
  EXPECT_EQ(MailStorePrintable("abcdef", 4), "abc\xE2\x80\xA6");
  EXPECT_EQ(MailStorePrintable("abcd", 4), "abcd");
  EXPECT_EQ(MailStorePrintable("ab", 4, true), "ab  ");
  EXPECT_EQ(MailStorePrintable("abcdef", 4, true), "abc\xE2\x80\xA6");
  // Four columns of two-byte letters: cut between code points, never inside.
  EXPECT_EQ(MailStorePrintable("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4),
            "\xC3\xA9\xC3\xA9\xC3\xA9\xE2\x80\xA6");
  // A replaced control counts as the one column it prints.
  EXPECT_EQ(MailStorePrintable("\x01\x02", 3, true), "?? ");
  EXPECT_EQ(MailStorePrintable("", 0, true), "");
}

TEST(FormatSize, FitsInFiveColumns) {
  struct Case {
    std::uint64_t bytes;
    const char* out;
  } cases[] = {{0, "0"},
               {9999, "9999"},
               {10000, "9.8K"},
               {1024 * 100, "100K"},
               {1024 * 1000, "1.0M"},
               {1536ull * 1024 * 1024, "1.5G"},
               {5ull << 40, "5.0T"},
               {5000ull << 40, "5000T"}};
  for (const Case& c : cases) EXPECT_EQ(MailStoreFormatSize(c.bytes), c.out) << c.bytes;
}

TEST(FormatByteCount, SaysTheUnit) {
  EXPECT_EQ(MailStoreFormatByteCount(0), "0 bytes");
  EXPECT_EQ(MailStoreFormatByteCount(1023), "1023 bytes");
  EXPECT_EQ(MailStoreFormatByteCount(1536), "1.5 KiB");
  EXPECT_EQ(MailStoreFormatByteCount(3ull << 20), "3.0 MiB");
}

TEST(FormatDate, TheRecordedDateOrADash) {
  EXPECT_EQ(MailStoreFormatDate(nullptr), "-");
  DATETIME dt{};
  EXPECT_EQ(MailStoreFormatDate(&dt), "-");
  dt.year = 2024;
  dt.month = 1;
  dt.day = 2;
  dt.hours = 9;
  dt.minutes = 5;
  dt.timezone = -120;
  EXPECT_EQ(MailStoreFormatDate(&dt), "2024-01-02 09:05");
}

}  // namespace
