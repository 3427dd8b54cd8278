// The nickname library: names files with good and bad lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mailstor/nick/ntk.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using Tags = std::vector<std::pair<std::string, std::string>>;

// Loads names files and text through the library and compares the entries, return codes and
// problem reports. An entry starts at a nick item and takes the items after it as tags, up to the
// next nick. Here one entry spread over six lines keeps its five tags in file order, the empty
// ones included, while the nickname is held apart from them.
TEST(NtkLoadNames, LoadsTheFileThatANewMailboxGets) {
  TempDir dir;
  std::string path = dir.write("ADDRESSB.HNM",
                               ":nick.ME\n  :name.Ann Lee\n  :phone.\n  :userid.ann\n  :node.\n"
                               "  :folder.\n");
  NickNames names;
  EXPECT_EQ(NtkLoadNames(&names, path.c_str(), 0), NTK_RC_OK);
  ASSERT_EQ(names.Count(), 1u);
  auto me = names.Find("me");  // nicknames without regard to case
  ASSERT_TRUE(me);
  EXPECT_EQ(me->nick, "ME");
  EXPECT_EQ(
      me->tags,
      (Tags{{"name", "Ann Lee"}, {"phone", ""}, {"userid", "ann"}, {"node", ""}, {"folder", ""}}));
}

TEST(NtkLoadNames, SeveralItemsOnALineValuesWithColonsAndWindowsLineEnds) {
  NtkLoadReport report;
  std::vector<NickEntry> entries;
  EXPECT_EQ(NtkParseNames(":nick.bob :userid.bob  :node.HQ\r\n"
                          "  :name.Dr. Bob: the builder\r\n"
                          "  :url.http://example.org/a:b\r\n"
                          "\r\n"
                          ":NICK.amy :USERID.amy",
                          &entries, &report, nullptr),
            NTK_RC_OK);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].nick, "bob");
  // Blanks before the next item and the carriage return are not part of a value. The colons in
  // "Bob: the" and "a:b" start no new item.
  EXPECT_EQ(entries[0].tags, (Tags{{"userid", "bob"},
                                   {"node", "HQ"},
                                   {"name", "Dr. Bob: the builder"},
                                   {"url", "http://example.org/a:b"}}));
  EXPECT_EQ(entries[1].nick, "amy");
  // The tag was written as USERID, yet it is found in lower case.
  EXPECT_EQ(*entries[1].find("userid"), "amy");
  EXPECT_EQ(report.entries, 2u);
}

TEST(NtkLoadNames, AMalformedFileLoadsWhatIsValidAndReportsTheRest) {
  TempDir dir;
  std::string text =
      "  :userid.orphan\n"                    // 1: before any entry
      ":nick.ann\n"                           // 2
      "  :userid.ann\n"                       // 3
      "this is not a tag\n"                   // 4
      ":nick.\n"                              // 5: no nickname
      "  :userid.nobody\n"                    // 6: belongs to the entry left out
      ":nick.bob\n"                           // 7
      "  :user id.x\n";                       // 8: not a tag name
  // The length is given because a plain literal would end at the NUL: 8 characters up to the dot,
  // then a, NUL, b and the line end make 12.
  text += std::string("  :name.a\0b\n", 12);  // 9: NUL byte
  text +=
      ":nick.ANN\n"             // 10: again: replaces the first one
      "  :userid.ann2\n"        // 11
      ":nick.cat :userid.cat";  // 12, no line end
  std::string path = dir.write("BOOK.HNM", text);
  LogCapture log;
  NickNames names;
  names.Put({"stale", {}});
  NtkLoadReport report;
  EXPECT_EQ(NtkLoadNamesEx(&names, path.c_str(), 0, &report, nullptr), NTK_RC_PARTIAL);
  auto entries = names.Entries();
  ASSERT_EQ(entries.size(), 3u);  // the stale entry is gone: the file replaced the names
  // The later entry takes the place of the first ann and brings its own spelling and tags, so four
  // valid nick lines leave three entries.
  EXPECT_EQ(entries[0].nick, "ANN");
  EXPECT_EQ(*entries[0].find("userid"), "ann2");
  EXPECT_EQ(entries[1].nick, "bob");
  // Both of bob's lines, 8 and 9, were left out, but the entry itself stays.
  EXPECT_TRUE(entries[1].tags.empty());
  EXPECT_EQ(entries[2].nick, "cat");
  std::vector<std::uint32_t> lines;
  for (const NtkProblem& p : report.problems) lines.push_back(p.line);
  EXPECT_EQ(lines, (std::vector<std::uint32_t>{1, 4, 5, 8, 9, 10}));
  EXPECT_EQ(report.linesLeftOut, 6u);  // 1, 4, 5, 6, 8, 9
  EXPECT_EQ(log.count("NtkLoadNames: " + path + " line ", 4), 6) << log.dump();
}

TEST(NtkLoadNames, MissingFilesAndMergesChangeOnlyWhatTheyShould) {
  TempDir dir;
  NickNames names;
  names.Put({"keep", {}});
  EXPECT_NE(NtkLoadNames(&names, dir.file("none.HNM").c_str(), 0), NTK_RC_OK);
  // A file that cannot be read leaves the names alone, even though a load without NTK_LOAD_MERGE
  // replaces them.
  EXPECT_EQ(names.Count(), 1u);
  std::string path = dir.write("B.HNM", ":nick.new");
  EXPECT_EQ(NtkLoadNames(&names, path.c_str(), NTK_LOAD_MERGE), NTK_RC_OK);
  EXPECT_EQ(names.Count(), 2u);
  EXPECT_EQ(NtkLoadNames(nullptr, path.c_str(), 0), NTK_RC_BAD_ARGUMENT);
  EXPECT_EQ(NtkLoadNames(&names, nullptr, 0), NTK_RC_BAD_ARGUMENT);
  // A cancelled load changes nothing.
  EXPECT_EQ(NtkLoadNamesEx(&names, path.c_str(), 0, nullptr, [] { return true; }),
            NTK_RC_CANCELLED);
  // Had this load gone through without the merge flag, only "new" would remain and the count would
  // be 1.
  EXPECT_EQ(names.Count(), 2u);
}

}  // namespace
