// The program's `mv` and `cp` commands on stores made in a temporary
// directory: notes and folders filed, what `ls` then lists, and the clear
// refusals for sources and targets that are not in the store, or not in
// the same one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/letter_store.h"
#include "support/start_up.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Takes a snapshot of a directory as a map from relative path to file content. Keys are relative
// to dir, so a tree compares equal to its copy or to itself after a move. Directories get the
// marker "<dir>", so an empty folder that goes missing shows up too. dir must exist, or the
// iterator throws.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    out[fs::relative(e.path(), dir).string()] =
        e.is_regular_file() ? ReadFile(e.path().string()) : std::string("<dir>");
  return out;
}

class MvCp : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ann = std::make_unique<LetterStore>(dir.file("ann"));
    ann->AddFolder("", "InBox", 0x00110000);
    ann->AddFolder("", "Projects");
    // Nested in InBox, so that copying InBox has to take a sub-folder along and a move of InBox
    // into its own child can be tried.
    ann->AddFolder("InBox", "Old");
    plain = ann->AddLetter("InBox", "plain.eml");
    mixed = ann->AddLetter("InBox", "mixed_base64.eml");
    ann->Write();
    // A second store beside ann's, used as the target that lies in a different store.
    bob = std::make_unique<LetterStore>(dir.file("bob"));
    bob->AddFolder("", "InBox", 0x00110000);
    bob->Write();
  }
  std::string A(const std::string& rel) { return ann->path(rel); }

  std::unique_ptr<LetterStore> ann, bob;
  std::string plain, mixed;
};

TEST_F(MvCp, ANoteMovesAndTheListingsFollow) {
  // Dropping the four characters of the extension leaves the directory that holds the note's
  // parts, as 1.ENV has its parts in 1.
  const std::string parts = mixed.substr(0, mixed.size() - 4);
  // Taken before the move, since the directory is gone afterwards.
  const auto before = Tree(parts);

  ToolResult r = RunMailstor({"mv", mixed, A("Projects")});

  ASSERT_EQ(r.status, 0) << r.err;
  // The note is numbered in its new folder: Projects holds no notes yet, so it becomes 1.ENV.
  EXPECT_EQ(r.out, "moved " + mixed + " -> " + A("Projects") + "/1.ENV\n");
  EXPECT_FALSE(fs::exists(mixed));
  EXPECT_FALSE(fs::exists(parts));
  // The parts must arrive under the new number with the same names and bytes.
  EXPECT_EQ(Tree(A("Projects/1")), before);
  ToolResult inbox = RunMailstor({"ls", A("InBox")});
  EXPECT_THAT(inbox.out, Not(HasSubstr("The report")));
  EXPECT_THAT(inbox.out, HasSubstr("Lunch on Friday"));
  ToolResult projects = RunMailstor({"ls", A("Projects")});
  EXPECT_THAT(projects.out, HasSubstr("The report"));
  EXPECT_THAT(projects.out, HasSubstr("1 entry"));
  ToolResult show = RunMailstor({"show", A("Projects/1.ENV"), "--part", "2"});
  EXPECT_EQ(show.status, 0);
  EXPECT_EQ(show.out, ReadFile(A("Projects/1/2.PDF")));
}

TEST_F(MvCp, AFolderIsCopiedWholeAndThenMoved) {
  // Includes Old and every file in InBox, so the comparisons below are byte for byte.
  const auto tree = Tree(A("InBox"));

  ToolResult cp = RunMailstor({"cp", A("InBox"), A("Projects")});
  ASSERT_EQ(cp.status, 0) << cp.err;
  EXPECT_EQ(cp.out, "copied " + A("InBox") + " -> " + A("Projects/InBox") + "\n");
  EXPECT_EQ(Tree(A("Projects/InBox")), tree);
  EXPECT_EQ(Tree(A("InBox")), tree);

  // The second copy gets a free name; a move takes the folder out.
  ToolResult again = RunMailstor({"cp", A("InBox"), A("Projects")});
  EXPECT_THAT(again.out, HasSubstr(A("Projects/InBox1")));
  // The copies keep their own Old one level down, so that name is still free directly in Projects.
  ToolResult mv = RunMailstor({"mv", A("InBox/Old"), A("Projects")});
  ASSERT_EQ(mv.status, 0) << mv.err;
  EXPECT_FALSE(fs::exists(A("InBox/Old")));
  EXPECT_TRUE(fs::is_directory(A("Projects/Old")));
  ToolResult ls = RunMailstor({"ls", A("Projects")});
  EXPECT_THAT(ls.out, HasSubstr("InBox1"));
  EXPECT_THAT(ls.out, HasSubstr("Old"));
  EXPECT_THAT(RunMailstor({"ls", A("InBox")}).out, Not(HasSubstr("Old")));
}

TEST_F(MvCp, WhatIsNotInTheStoreOrInOneStoreIsRefusedClearly) {
  // Has a note's extension but lies outside both stores.
  const std::string loose = dir.write("loose/letter.ENV", "not in a store");
  // Lies in InBox under a note's name, but its content is a plain letter, so the name alone must
  // not be enough.
  const std::string raw =
      dir.write("ann/InBox/9.ENV", "From: a@example.org\nSubject: raw\n\nnot burst\n");
  dir.mkdir("plain");
  // Must come after 9.ENV is written into ann's store, or the comparison at the end would differ.
  const auto before = Tree(A(""));
  // Status 1 is a refused source or target, 2 a wrong command line; message need only be part of
  // the error output.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"mv", A("InBox/99.ENV"), A("Projects")}, 1, "no such note or folder"},
      {{"mv", loose, A("Projects")}, 1, "is not in a store"},
      {{"mv", dir.file("plain"), A("Projects")}, 1, "is not a folder of a store"},
      {{"mv", A("InBox/QLBOX.NDX"), A("Projects")}, 1, "is not a note of a store"},
      {{"mv", plain, dir.file("plain")}, 1, "is not a folder of a store"},
      {{"mv", raw, A("Projects")}, 1, "is not a note the store can read"},
      {{"mv", plain, A("nowhere")}, 1, "no such folder"},
      {{"mv", plain, mixed}, 1, "is a file, not a folder"},
      {{"mv", plain, bob->path("InBox")}, 1, "are in different stores"},
      {{"cp", A("InBox"), bob->path("InBox")}, 1, "are in different stores"},
      {{"mv", A("InBox"), A("InBox/Old")}, 1, "can't go into itself or a folder below it"},
      {{"cp", A("InBox"), A("InBox")}, 1, "can't go into itself or a folder below it"},
      {{"mv", plain, A("InBox")}, 1, "it is in that folder already"},
      {{"mv", A(""), A("Projects")}, 1, "is the top folder of its store"},
      {{"mv", plain}, 2, "Usage: mailstor mv SOURCE TARGET-FOLDER"},
      {{"cp", plain, A("Projects"), A("InBox")}, 2, "one SOURCE and one TARGET-FOLDER"},
      {{"mv", "--force", plain, A("Projects")}, 2, "unknown option '--force'"},
  };
  for (const Case& c : cases) {
    ToolResult r = RunMailstor(c.args);
    // Names the failing case by its first argument, so each case needs at least two entries in
    // args.
    SCOPED_TRACE(c.args[1]);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(r.out, "");
  }
  // One comparison serves for all the cases: a refusal that had already moved, copied or rewritten
  // something in ann's store would show here.
  EXPECT_EQ(Tree(A("")), before);
  ToolResult help = RunMailstor({"mv", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Usage: mailstor mv SOURCE TARGET-FOLDER"));
  EXPECT_THAT(RunMailstor({"--help"}).out, HasSubstr("cp "));
}

}  // namespace
