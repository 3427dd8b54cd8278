// The framing and parsing of IMAP commands, modified UTF-7 names and
// sequence sets.
#include "internal/imap/imap_parser.h"

#include <gtest/gtest.h>

namespace imap {
namespace {

using E = CommandFramer::Event;

// Feeds the chunks in turn and records the events with what they carried.
std::vector<std::pair<E, std::string>> frame(const std::vector<std::string>& chunks,
                                             std::size_t maxLine = 100,
                                             std::size_t maxLiteral = 1000) {
  CommandFramer f(maxLine, maxLiteral);
  std::vector<std::pair<E, std::string>> out;
  for (std::string in : chunks)
    for (E e; (e = f.feed(&in)) != E::None;)
      out.emplace_back(e, e == E::Continue ? std::string() : f.take());
  return out;
}

TEST(CommandFramer, JoinsLinesAndLiteralsInAnyChunking) {
  const std::string cmd = "a1 LOGIN {3}\r\nann {5+}\r\npa\r\ns\r\n";
  // Whole, and byte by byte: the same command, one continuation for the
  // synchronizing literal only.
  std::vector<std::string> bytes;
  for (char c : cmd) bytes.emplace_back(1, c);
  for (const auto& chunks : {std::vector<std::string>{cmd}, bytes}) {
    auto got = frame(chunks);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, E::Continue);
    EXPECT_EQ(got[1].first, E::Command);
    EXPECT_EQ(got[1].second, cmd);
  }
}

TEST(CommandFramer, RefusesWhatIsOverTheLimitsAndGoesOn) {
  struct Case {
    std::vector<std::string> in;
    std::vector<E> events;
    std::string first;  // what the first event carried
  } cases[] = {
      // A literal over the limit is refused from its count, before a byte of it.
      {{"t1 APPEND x {1001}\r\n", "t2 NOOP\r\n"}, {E::LiteralTooBig, E::Command}, "t1"},
      // A non-synchronizing one is on its way already: the connection ends.
      {{"t1 APPEND x {1001+}\r\n"}, {E::Fatal}, "t1"},
      // A line over the limit is dropped to its end, in one chunk or several.
      {{"t3 NOOP " + std::string(200, 'x') + "\r\nt4 NOOP\r\n"},
       {E::LineTooLong, E::Command},
       "t3"},
      {{"t5 NOOP " + std::string(60, 'x'), std::string(60, 'x'), "x\r\nt6 NOOP\r\n"},
       {E::LineTooLong, E::Command},
       "t5"},
      // A count too long to be a number is no literal: the line is a command (BAD later).
      {{"t7 LOGIN {123456789012345678901234}\r\n"},
       {E::Command},
       "t7 LOGIN {123456789012345678901234}\r\n"},
  };
  for (const Case& c : cases) {
    auto got = frame(c.in);
    ASSERT_EQ(got.size(), c.events.size()) << c.first;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].first, c.events[i]) << c.first;
    EXPECT_EQ(got[0].second, c.first);
  }
}

TEST(Args, ReadsTheArgumentForms) {
  const char text[] =
      "t LOGIN \"a\\\"b\" {3}\r\nx\r\n ~{2}\r\n\0\1 NIL 42 1:3,5:* (\\Seen $Junk)\r\n";
  Args a(std::string_view(text, sizeof text - 1));
  std::string s;
  bool nil = false;
  ASSERT_TRUE(a.tagAtom(&s) && a.sp() && a.atom(&s));
  EXPECT_EQ(s, "LOGIN");
  ASSERT_TRUE(a.sp() && a.astring(&s));
  EXPECT_EQ(s, "a\"b");
  ASSERT_TRUE(a.sp() && a.astring(&s));
  EXPECT_EQ(s, "x\r\n");
  ASSERT_TRUE(a.sp() && a.string(&s));
  EXPECT_TRUE(a.wasLiteral8());
  EXPECT_EQ(s, std::string("\0\1", 2));
  ASSERT_TRUE(a.sp() && a.nstring(&s, &nil));
  EXPECT_TRUE(nil);
  std::uint32_t n = 0;
  ASSERT_TRUE(a.sp() && a.number(&n));
  EXPECT_EQ(n, 42u);
  ASSERT_TRUE(a.sp() && a.sequenceSet(&s));
  EXPECT_EQ(s, "1:3,5:*");
  ASSERT_TRUE(a.sp() && a.consume('('));
  ASSERT_TRUE(a.flag(&s));
  EXPECT_EQ(s, "\\Seen");
  ASSERT_TRUE(a.sp() && a.flag(&s));
  EXPECT_EQ(s, "$Junk");
  EXPECT_TRUE(a.consume(')') && a.atEnd());
}

TEST(Args, RefusesBrokenStrings) {
  for (const char* text : {"\"open", "\"bad\\q\"", "{5}\r\nabc", "{x}\r\nab", "\"line\r\nend\""}) {
    Args a(text);
    std::string s;
    EXPECT_FALSE(a.string(&s)) << text;
    EXPECT_EQ(a.pos(), 0u) << text;
  }
}

TEST(SequenceSet, RangesStarsAndRefusals) {
  std::vector<SeqRange> set;
  ASSERT_TRUE(ParseSequenceSet("3:1,7,*,9:*", 10, &set));
  EXPECT_TRUE(InSet(set, 1) && InSet(set, 3) && InSet(set, 7) && InSet(set, 10) && InSet(set, 9));
  EXPECT_FALSE(InSet(set, 5));
  for (const char* bad : {"", "0", "1,", ",1", "1::2", "a", "4294967296"})
    EXPECT_FALSE(ParseSequenceSet(bad, 10, &set)) << bad;
}

TEST(ModifiedUtf7, RoundTripsAndRefusesBadForms) {
  struct {
    const char* utf7;
    const char* utf8;
  } cases[] = {{"INBOX", "INBOX"},
               {"A&-B", "A&B"},
               {"&AMk-t&AOk-", "\xc3\x89t\xc3\xa9"},
               {"&ZeVnLIqe-", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
               {"&2D3eAA-", "\xf0\x9f\x98\x80"}};
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(MUtf7Decode(c.utf7, &out)) << c.utf7;
    EXPECT_EQ(out, c.utf8);
    EXPECT_EQ(MUtf7Encode(c.utf8), c.utf7);
  }
  // Unterminated, a printable character encoded, a lone surrogate, bad base64.
  for (const char* bad : {"&AMk", "&AEE-", "&2D0-", "&A*A-"}) {
    std::string out;
    EXPECT_FALSE(MUtf7Decode(bad, &out)) << bad;
  }
}

TEST(ListPattern, PercentStopsAtTheDelimiter) {
  EXPECT_TRUE(MatchPattern("*", "Work/Projects"));
  EXPECT_TRUE(MatchPattern("%", "Work"));
  EXPECT_FALSE(MatchPattern("%", "Work/Projects"));
  EXPECT_TRUE(MatchPattern("Work/%", "Work/Projects"));
  EXPECT_TRUE(MatchPattern("W*s", "Work/Projects"));
  EXPECT_FALSE(MatchPattern("INBOX", "INBOXES"));
}

}  // namespace
}  // namespace imap
