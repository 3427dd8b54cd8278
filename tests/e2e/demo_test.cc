// mailstor demo, run as a newcomer runs it: a site set up, mail dropped and
// delivered, the inboxes shown; run again over its own site; refused over a
// directory it did not make.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace {

ToolResult RunDemo(const std::string& site) {
  return RunToolForOutput({"demo", site, "--timeout", "60"});
}

// The number of times text occurs in s.
int Count(const std::string& s, const std::string& text) {
  int n = 0;
  for (std::size_t pos = 0; (pos = s.find(text, pos)) != std::string::npos; pos += text.size()) ++n;
  return n;
}

TEST(DemoCommand, DeliversEveryLetterAndRunsAgainOverItsOwnSite) {
  TempDir tmp;
  const std::string site = tmp.file("site");
  for (int run = 0; run < 2; ++run) {
    ToolResult d = RunDemo(site);
    ASSERT_EQ(d.status, 0) << "run " << run << "\n" << d.out << d.err;
    EXPECT_EQ(d.err, "") << "run " << run;
    EXPECT_NE(d.out.find("all delivered"), std::string::npos);
    // Each letter in its users' inboxes, once; the stray one with the postmaster.
    // The note shown, and read back over IMAP.
    EXPECT_EQ(Count(d.out, "Subject: The report"), 2);
    EXPECT_EQ(Count(d.out, "Lunch on Friday"), 2);
    EXPECT_EQ(Count(d.out, "Undeliverable mail for dave"), 1);
    EXPECT_NE(d.out.find("application/pdf"), std::string::npos);  // the note shown with its parts
    // Ann's first letter read back through the IMAP server, after a login
    // with a password made for this run (the login line does not show it).
    EXPECT_NE(d.out.find("S: Subject: The report"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("S: a3 OK FETCH done"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("C: a1 LOGIN ann ********"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("mailstor serve &"), std::string::npos);  // what to try next
    // No letter or log is left waiting in the arrival directory (the
    // folder's sequence number file and the record of hand-overs stay).
    for (const auto& e : std::filesystem::directory_iterator(site + "/server/InBox"))
      if (e.path().filename() != "QLBOX.SEQ" && e.path().filename() != "handovers.seen")
        ADD_FAILURE() << "left in the arrival directory: " << e.path();
  }
  EXPECT_TRUE(PathExists(site + "/users/bob/InBox/2.ENV"));
  EXPECT_FALSE(PathExists(site + "/users/bob/InBox/3.ENV"));  // the second run started anew
}

TEST(DemoCommand, LeavesADirectoryItDidNotMakeAlone) {
  TempDir tmp;
  const std::string mine = tmp.write("mine/notes.txt", "my own file\n");
  ToolResult d = RunDemo(tmp.file("mine"));
  EXPECT_EQ(d.status, 1);
  EXPECT_NE(d.err.find("was not made by mailstor demo"), std::string::npos) << d.err;
  EXPECT_EQ(ReadFile(mine), "my own file\n");
}

}  // namespace
