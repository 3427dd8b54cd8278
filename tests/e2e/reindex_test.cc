// mailstor reindex, run as a user runs it: a real tree, the program's
// output and its exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace fs = std::filesystem;

namespace {

class ReindexCommand : public ::testing::Test {
 protected:
  ToolResult Reindex(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), "reindex");
    return RunToolForOutput(args, {.env = std::move(env)});
  }
  void Copy(const std::string& corpus, const std::string& relative) {
    fs::create_directories(fs::path(tmp.file(relative)).parent_path());
    fs::copy_file(std::string(MAILSTOR_TEST_DATA) + "/mail/" + corpus, tmp.file(relative));
  }
  // A user's tree: raw letters at the top and in a lower-case inbox, an
  // address book, an empty folder.
  std::string Tree() {
    Copy("plain.eml", "store/ann/plain.eml");
    Copy("nested.eml", "store/ann/inbox/nested.eml");
    Copy("qp.eml", "store/ann/inbox/qp.eml");
    tmp.write("store/ann/Friends.hnm", ":nick.bob :userid.bob\n");
    tmp.mkdir("store/ann/Empty");
    return tmp.file("store/ann");
  }
  TempDir tmp;
};

TEST_F(ReindexCommand, RebuildsATreeAndSumsItUp) {
  std::string root = Tree();
  ToolResult r = Reindex({root, "--user", "ann", "--delete-unburst", "--settle", "0"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_match(
      r.out,
      std::regex("mailstor reindex: 6 entries written in 3 folders \\(3 notes, 2 sub-folders, 1 "
                 "address book\\); 3 letters burst, 3 deleted; 0 files not recognised; 0 errors; "
                 "[0-9]+\\.[0-9]{2} s\n")))
      << r.out;
  // The warning, then the log's warning for each letter deleted.
  EXPECT_EQ(
      r.err.rfind(
          "All unburst letters under directory tree " + root + "\nwill be burst and deleted!\n", 0),
      0u)
      << r.err;
  EXPECT_NE(r.err.find("mailstor reindex: ProcessFile: burst note; unburst note " + root +
                       "/inbox/qp.eml deleted\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::exists(root + "/QLBOX.NDX"));
  EXPECT_TRUE(fs::exists(root + "/inbox/QLBOX.NDX"));
  EXPECT_TRUE(fs::exists(root + "/Empty/QLBOX.NDX"));
  EXPECT_FALSE(fs::exists(root + "/plain.eml"));
  EXPECT_TRUE(fs::exists(root + "/1.ENV"));

  // Once burst, a second run has nothing to burst and finds the same.
  r = Reindex({root});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("6 entries written in 3 folders"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0 letters burst"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");

  // The whole log, when asked for, has a record for every entry.
  std::string log = tmp.file("store.log");
  r = Reindex({root}, {"MAILSTOR_LOG_FILE=" + log});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(ReadFile(log).find(" 6 MAILUTIL:"), std::string::npos);
  EXPECT_NE(ReadFile(log).find("ProcessAddressBook: processed address book Friends.hnm"),
            std::string::npos);
}

TEST_F(ReindexCommand, VerboseListsEveryEntryAndFilesThatAreNotMailFailTheRun) {
  std::string root = Tree();
  tmp.write("store/ann/inbox/notes.txt", "just some text\n");
  ToolResult r = Reindex({"--verbose", root});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err.rfind("*** Warning! ***\nAll index files under directory tree " + root +
                            "\nwill be overwritten!\n",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.out.find("Processing directory: " + root + "/inbox\n"), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(" +notes\\.txt: unrecognized\n"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(" +plain\\.eml: processed letter\n"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(" +Friends\\.hnm: processed book\n"))) << r.out;
  EXPECT_NE(r.out.find("1 file not recognised"), std::string::npos) << r.out;
  // The log's warning about it, as a message.
  EXPECT_NE(
      r.err.find("mailstor reindex: ProcessFile: invalid file " + root + "/inbox/notes.txt\n"),
      std::string::npos)
      << r.err;
  // Without --delete-unburst the letters stay beside their notes.
  EXPECT_TRUE(fs::exists(root + "/plain.eml"));
  EXPECT_TRUE(fs::exists(root + "/inbox/notes.txt"));
}

// A rebuild of many letters says one line on standard output and at most a
// few of the log's messages; --verbose lists them all.
TEST_F(ReindexCommand, ManyLettersGiveOneSummaryLineAndAFewMessagesUnlessVerbose) {
  auto countOf = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  };
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "--verbose" : "plain");
    const std::string root = tmp.mkdir(verbose ? "many-verbose" : "many");
    for (int i = 0; i < 25; ++i)
      Copy("plain.eml", fs::path(root).filename().string() + "/" + std::to_string(i) + ".eml");
    std::vector<std::string> args = {root, "--delete-unburst", "--settle", "0"};
    if (verbose) args.insert(args.begin(), "--verbose");
    ToolResult r = Reindex(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::size_t deleted = countOf(r.err, "unburst note ");
    if (verbose) {
      EXPECT_EQ(deleted, 25u) << r.err;
      EXPECT_EQ(r.err.find("left out"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(countOf(r.out, "\n"), 1u) << r.out;
      EXPECT_NE(r.out.find("25 letters burst, 25 deleted"), std::string::npos) << r.out;
      EXPECT_EQ(deleted, 10u) << r.err;
      EXPECT_NE(r.err.find("mailstor reindex: 15 more messages of the log left out"),
                std::string::npos)
          << r.err;
    }
  }
}

// The root folder's extended information lies beside DIR, outside the tree:
// when it can't be written, the run says so, counts it and fails.
TEST_F(ReindexCommand, ARootXtrThatCantBeWrittenIsAnError) {
  std::string root = Tree();
  tmp.mkdir("store/ann.XTR");  // in the way, for any user
  ToolResult r = Reindex({root, "--settle", "0"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("; 1 error; "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(root + ".XTR"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(root + "/inbox/QLBOX.NDX"));  // the rest is done

  r = Reindex({"--help"});
  EXPECT_NE(r.out.find("DIR.XTR\nin DIR's parent directory"), std::string::npos);
}

// A store root so long that its index name passes the path limit: the run
// fails saying what the limit is, and ls says the path is too long instead of
// advising a rebuild that can't help.
TEST_F(ReindexCommand, APathOverTheLimitIsSaidToBeOne) {
  std::string root = tmp.path() + "/" + std::string(120, 'a') + "/";
  root += std::string(262 - root.size(), 'b');
  fs::create_directories(root);
  ToolResult r = Reindex({root});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("rc=206 (longer than 259 characters, the longest path in a store)"),
            std::string::npos)
      << r.err;

  const ToolResult ls = RunToolForOutput({"ls", root});
  EXPECT_EQ(ls.status, 1);
  EXPECT_NE(ls.err.find("the path is too long for a folder of a store"), std::string::npos)
      << ls.err;
  EXPECT_EQ(ls.err.find("mailstor reindex makes one"), std::string::npos);
}

TEST_F(ReindexCommand, UsageErrorsAndHelp) {
  ToolResult r = Reindex({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* word : {"--user ID", "--verbose", "--delete-unburst", "--settle SECONDS",
                           "overwritten", "Exit status"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  std::string file = tmp.write("a-file", "x");
  for (const Case& c :
       {Case{{}, "Usage: mailstor reindex DIR"},
        Case{{tmp.file("missing")}, "No such file or directory"}, Case{{file}, "not a directory"},
        Case{{"--colour", tmp.path()}, "unknown option '--colour'"},
        Case{{tmp.path(), "--user"}, "--user needs a user ID"},
        Case{{tmp.path(), "--settle", "soon"}, "--settle needs a number of seconds"},
        Case{{tmp.path(), tmp.path()}, "one directory only"}}) {
    SCOPED_TRACE(c.message);
    r = Reindex(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(tmp.file("QLBOX.NDX")));
}

}  // namespace
