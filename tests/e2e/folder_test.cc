// The program's `folder` command on a mailbox in a temporary directory:
// folders made, renamed, listed and removed as `ls` then shows them, and a
// table of names that are refused, each with its message and nothing made
// anywhere, inside the root or out of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/start_up.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Each test starts from a mailbox root that holds just InBox, made through the command under test,
// so a broken create stops a test before its body runs.
class FolderCommand : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    root = dir.mkdir("ann");
    ASSERT_EQ(RunMailstor({"folder", "create", root, "InBox"}).status, 0);
  }
  // Gives back standard output alone: a failed list shows up as a text mismatch, not as a status.
  std::string Listed() { return RunMailstor({"folder", "list", root}).out; }
  std::string root;
};

TEST_F(FolderCommand, CreateRenameListDelete) {
  // Work does not exist yet, so the listing below proves that create makes the missing parent too.
  ToolResult r = RunMailstor({"folder", "create", root, "Work/Projects"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Listed(), "InBox\nWork\nWork/Projects\n");
  r = RunMailstor({"ls", root + "/Work"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Projects"));

  // The target's parent Archive is missing as well, and Projects has to move along with Work.
  r = RunMailstor({"folder", "rename", root, "Work", "Archive/Work"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Listed(), "Archive\nArchive/Work\nArchive/Work/Projects\nInBox\n");

  // Archive still holds Work, so a plain delete must refuse; only --tree takes all three folders
  // away.
  r = RunMailstor({"folder", "delete", root, "Archive"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("holds other folders"));
  r = RunMailstor({"folder", "delete", "--tree", root, "Archive"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Listed(), "InBox\n");

  // Wrong usage, here a missing NAME and then an unknown action, exits with 2, while a refused
  // folder operation exits with 1.
  EXPECT_EQ(RunMailstor({"folder", "create", root}).status, 2);
  EXPECT_EQ(RunMailstor({"folder", "move", root, "a"}).status, 2);
  r = RunMailstor({"folder", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Usage: mailstor folder create ROOT NAME"));
}

TEST_F(FolderCommand, BadNamesAreRefusedAndNothingIsMade) {
  fs::create_directory(dir.file("outside"));
  // If create followed this link, Link/x would land in outside, which must still be empty at the
  // end.
  fs::create_directory_symlink(dir.file("outside"), root + "/Link");
  // A sibling of root, so ../bob and InBox/../../bob both lead to a directory that really exists.
  const std::string other = dir.mkdir("bob");
  struct Case {
    std::string name;
    const char* message;
  } cases[] = {
      {"..", "not a folder name"},
      {"../bob", "not a folder name"},
      {"InBox/../../bob", "not a folder name"},
      {other, "not a folder name"},  // absolute
      {"~", ""},                     // a plain name here: made, and harmless
      {".hidden", "not a folder name"},
      {"a//b", "not a folder name"},
      {"QLBOX.NDX", "not a folder name"},
      {"1.ENV", "not a folder name"},
      {"Link/x", "no such folder"},
      {"InBox", "taken already"},
      {"INBOX", "taken already"},
      {std::string("ctl\x01"), "not a folder name"},
  };
  for (const Case& c : cases) {
    ToolResult r = RunMailstor({"folder", "create", root, c.name});
    // An empty message marks a name that is accepted; its folder stays and appears in the final
    // listing.
    if (!*c.message) {
      EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.name;
    EXPECT_NE(RunMailstor({"folder", "rename", root, "InBox", c.name}).status, 0) << c.name;
    // For the InBox row this names a real folder, and even --tree must not remove it.
    EXPECT_NE(RunMailstor({"folder", "delete", "--tree", root, c.name}).status, 0) << c.name;
  }
  EXPECT_TRUE(fs::is_empty(dir.file("outside")));
  EXPECT_TRUE(fs::is_empty(other));
  EXPECT_EQ(Listed(), "InBox\n~\n");
  EXPECT_TRUE(fs::exists(root + "/InBox/QLBOX.NDX"));
}

}  // namespace
