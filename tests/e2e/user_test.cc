// mailstor user add|del|list, run as an administrator runs them: a profile
// file with comments, real mailbox trees, the questions asked before mail is
// deleted, and the values and trees the program refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace fs = std::filesystem;

namespace {

using ::testing::HasSubstr;

// Runs the mailstor program against a small profile in a temporary directory and compares exit
// status, both output streams and the files left on disk. SetUp writes the profile anew for each
// test and keeps its bytes in original, so a test can show that a refused command changed nothing,
// or that a delete undid an add. Commands go through User, which names that profile; tests that
// need another profile source, a terminal or no profile call the runners directly. Bob has an
// entry but no directory, unless a test makes one.
class UserCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    profile = tmp.write("site.profile",
                        "# the site's profile\n"
                        "MAIL :directory." +
                            tmp.file("server") +
                            "\n"
                            "\n"
                            "# people\n"
                            "USER :user.bob :root." +
                            tmp.file("users/bob") +
                            " :name.Bob Stone\n"
                            "POSTMASTER :user.bob\n"
                            "# end of file\n");
    original = ReadFile(profile);
  }

  // The arguments are taken by value because the profile option and the user command are put in
  // front of them. The input becomes the program's standard input, which is not a terminal.
  ToolResult User(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--profile", profile, "user"});
    return RunMailstor(args, input);
  }

  TempDir tmp;
  std::string profile;
  std::string original;
};

TEST_F(UserCommand, AddWritesTheEntryAfterTheUsersAndMakesTheMailbox) {
  // A mode other than the usual 0644, so that a profile written anew with default rights would
  // show in the check below.
  ASSERT_EQ(::chmod(profile.c_str(), 0640), 0);
  ToolResult r = User({"add", "ann", "--root", tmp.file("users/ann"), "--name", "Ann Lee"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "mailstor user: added ann (Ann Lee) to " + profile + ", with the mailbox at " +
                       tmp.file("users/ann") + "\n");
  EXPECT_EQ(r.err, "");
  // The new entry stands directly after the last USER line, not at the end of the file, and the
  // comments, the blank line and the other entries keep their bytes.
  EXPECT_EQ(ReadFile(profile),
            "# the site's profile\n"
            "MAIL :directory." +
                tmp.file("server") +
                "\n"
                "\n"
                "# people\n"
                "USER :user.bob :root." +
                tmp.file("users/bob") +
                " :name.Bob Stone\n"
                "USER :user.ann :root." +
                tmp.file("users/ann") +
                " :name.Ann Lee\n"
                "POSTMASTER :user.bob\n"
                "# end of file\n");
  struct stat st {};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving only the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  for (const char* f : {"QLBOX.NDX", "InBox/QLBOX.NDX", "SentMail/QLBOX.NDX"})
    EXPECT_TRUE(PathExists(tmp.file("users/ann/") + f)) << f;
  // The name and user ID come from the command; the fields it gives no value for are written
  // empty.
  EXPECT_EQ(ReadFile(tmp.file("users/ann/ADDRESSB.HNM")),
            ":nick.ME\n  :name.Ann Lee\n  :phone.\n  :userid.ann\n  :node.\n  :folder.\n");
  // No temporary file is left beside the profile.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("site.profile", "users"));

  ToolResult list = User({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  // MatchesRegex must match the whole output, so an additional row or column would fail. Bob shows
  // "no" and "-" because nothing has made his directory.
  EXPECT_THAT(list.out, ::testing::MatchesRegex("USER +ROOT +NAME +MAILBOX +INBOX\n"
                                                "bob +[^ ]+/users/bob +Bob Stone +no +-\n"
                                                "ann +[^ ]+/users/ann +Ann Lee +yes +0 notes\n"));
}

TEST_F(UserCommand, AddMakesAMissingProfileAndARelativeRootAbsolute) {
  std::string fresh = tmp.file("new.profile");
  tmp.mkdir("work");
  // No --profile is given here: the file comes from the environment. From work, ../users/./cy/
  // becomes users/cy under the temporary directory, with the dots resolved and the last slash
  // dropped.
  ToolResult r = RunMailstor({"user", "add", "cy", "--root", "../users/./cy/"}, "",
                             {{"MAILSTOR_PROFILE", fresh}}, tmp.file("work"));
  // The relative root is taken from the program's working directory.
  ASSERT_EQ(r.status, 0) << r.err;
  std::string root = tmp.file("users/cy");
  // Without --name the entry has no :name. tag at all, rather than an empty one.
  EXPECT_EQ(ReadFile(fresh), "USER :user.cy :root." + root + "\n");
  EXPECT_THAT(r.out, HasSubstr("(a new file)"));
  EXPECT_TRUE(PathExists(root + "/QLBOX.NDX"));
}

TEST_F(UserCommand, AProfileReachedThroughALinkKeepsTheLinkAndItsLineEnds) {
  std::string real = tmp.write("etc/real.profile",
                               "# crlf\r\nUSER :user.bob :root." + tmp.file("users/bob") + "\r\n");
  std::string link = tmp.file("site.profile");
  // SetUp has already written a plain file under this name, and create_symlink fails on a name
  // that exists. User then reaches the real profile through the link.
  fs::remove(link);
  fs::create_symlink(real, link);
  ToolResult r = User({"add", "ann", "--root", tmp.file("users/ann")});
  ASSERT_EQ(r.status, 0) << r.err;
  // Renaming a new file over the link's own name would leave a plain file here and the real
  // profile without the entry.
  EXPECT_TRUE(fs::is_symlink(link));
  // The added line ends in CRLF like the lines around it.
  EXPECT_EQ(ReadFile(real), "# crlf\r\nUSER :user.bob :root." + tmp.file("users/bob") + "\r\n" +
                                "USER :user.ann :root." + tmp.file("users/ann") + "\r\n");
}

TEST_F(UserCommand, AddsRunAtOnceLoseNoEntry) {
  const std::vector<std::string> users = {"u1", "u2", "u3", "u4", "u5", "u6"};
  std::vector<std::thread> runs;
  // Starting at -1 keeps a run that stored no result from passing as status 0.
  std::vector<int> status(users.size(), -1);
  for (std::size_t i = 0; i < users.size(); ++i)
    runs.emplace_back([&, i] {
      // Each thread writes only its own element and the vector is never resized, so no lock is
      // needed. Every call starts a separate process, so the programs compete for the one profile
      // file.
      status[i] = User({"add", users[i], "--root", tmp.file("users/" + users[i])}).status;
    });
  // Both the statuses and the profile are final only after all the threads are joined.
  for (auto& t : runs) t.join();
  std::string text = ReadFile(profile);
  for (std::size_t i = 0; i < users.size(); ++i) {
    EXPECT_EQ(status[i], 0) << users[i];
    // The runs may finish in any order, so each entry is looked for by itself and not at a fixed
    // place.
    EXPECT_THAT(text, HasSubstr("USER :user." + users[i] + " :root." +
                                tmp.file("users/" + users[i]) + "\n"));
  }
  // The original up to POSTMASTER must still open the file, and the next check fixes its end.
  // Together they confine the new entries to the space between bob's line and POSTMASTER.
  EXPECT_THAT(text, ::testing::StartsWith(original.substr(0, original.find("POSTMASTER"))));
  EXPECT_THAT(text, ::testing::EndsWith("POSTMASTER :user.bob\n# end of file\n"));
}

TEST_F(UserCommand, AddOverAnExistingMailboxKeepsItsAddressBookAndMail) {
  // The second nickname is what a newly made address book would lose, since that holds only the ME
  // entry.
  tmp.write("users/ann/ADDRESSB.HNM", ":nick.ME\n  :name.Ann\n:nick.dan\n  :userid.dan\n");
  tmp.mkdir("users/ann/InBox");
  std::string letter = tmp.file("users/ann/InBox/plain.eml");
  fs::copy_file(std::string(MAILSTOR_TEST_DATA) + "/mail/plain.eml", letter);
  // A letter that came in an hour ago, not one still being written.
  fs::last_write_time(letter, fs::last_write_time(letter) - std::chrono::hours(1));
  ToolResult r = User({"add", "ann", "--root", tmp.file("users/ann")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("(in the directory that was there; what it held is indexed)"));
  EXPECT_EQ(ReadFile(tmp.file("users/ann/ADDRESSB.HNM")),
            ":nick.ME\n  :name.Ann\n:nick.dan\n  :userid.dan\n");
  ToolResult list = User({"list"});
  // No --name was given, so the name column is blank, and a single note is counted in the
  // singular.
  EXPECT_THAT(list.out, ::testing::ContainsRegex("ann +[^ ]+ +yes +1 note\n"));
  // For programs: every field whole, the counts as numbers.
  ToolResult tsv = User({"list", "--format=tsv"});
  ASSERT_EQ(tsv.status, 0) << tsv.err;
  EXPECT_THAT(tsv.out, ::testing::StartsWith("user\troot\tname\tmailbox\tnotes\tunread\n"));
  // The two tabs in a row are the empty name. The match stops before the unread count, which this
  // test leaves open.
  EXPECT_THAT(tsv.out, HasSubstr("ann\t" + tmp.file("users/ann") + "\t\tyes\t1\t"));
  ToolResult json = User({"list", "--format=json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, HasSubstr("{\"user\":\"ann\",\"root\":\"" + tmp.file("users/ann") +
                                  "\",\"name\":\"\",\"mailbox\":true,\"notes\":1,"));
}

TEST_F(UserCommand, BadValuesAndAUserGivenTwiceChangeNothing) {
  fs::create_directories(tmp.file("users/bob"));
  // One character past the limit of 127.
  std::string longName(128, 'n');
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Status 2 goes with faults in the arguments or the entry, status 1 with a root where no mailbox
  // can be made. Some values sit just past a limit, such as a user ID of 32 characters where 31
  // are allowed. BOB collides with bob because case is ignored, a name holding " :root." would
  // read as a second tag, and users/x/.. is judged as users, which holds bob's mailbox.
  const Case cases[] = {
      {{"add", "--root", tmp.file("x")}, 2, "add needs a user ID"},
      {{"add", "ann"}, 2, "add needs the mailbox's directory: --root DIR"},
      {{"add", "ann", "--root"}, 2, "--root needs a value"},
      {{"add", "BOB", "--root", tmp.file("x")},
       2,
       "user bob is already in " + profile + " (line 5)"},
      {{"add", "an n", "--root", tmp.file("x")}, 2, "'an n' is not a user ID"},
      {{"add", std::string(32, 'u'), "--root", tmp.file("x")}, 2, "at most 31 characters"},
      {{"add", "ann", "--root", tmp.file("x"), "--name", longName}, 2, "at most 127 characters"},
      {{"add", "ann", "--root", tmp.file(std::string(260, 'r'))}, 2, "at most 259 are allowed"},
      {{"add", "ann", "--root", tmp.file("x"), "--name", "Ann :root./etc"},
       2,
       "the new entry can't be written: " + profile + ":6: the tag :root. is given twice"},
      {{"add", "ann", "--root", "/"},
       1,
       "no mailbox can be made at /: it is the root of the file system"},
      {{"add", "ann", "--root", tmp.file("users")}, 1, "it holds the mailbox of user bob"},
      {{"add", "ann", "--root", tmp.file("users/bob/")},
       1,
       "it is already the mailbox of user bob"},
      {{"add", "ann", "--root", tmp.file("users/bob/Friends/ann")},
       1,
       "it lies inside the mailbox of user bob"},
      {{"add", "ann", "--root", tmp.file("users/x/..")}, 1, "it holds the mailbox of user bob"},
      {{"add", "ann", "--root", profile}, 1, profile + " exists and is not a directory"},
      {{"add", "ann", "--root", tmp.file("x"), "--colour"}, 2, "unknown option '--colour'"},
      {{"frobnicate"}, 2, "unknown subcommand 'frobnicate'"},
      {{"del"}, 2, "del needs a user ID"},
      {{"del", "zed"}, 2, "no user zed in " + profile},
      {{"del", "bob", "--yes"}, 2, "--yes goes with --remove-mail"},
      {{"list", "extra"}, 2, "list takes no arguments"},
  };
  for (const Case& c : cases) {
    // Some cases have a single argument, so the second is read only where there is one.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    ToolResult r = User(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(r.out, "");
    // Checked after each case, so the failure is traced to the case that wrote, not to a later
    // one.
    EXPECT_EQ(ReadFile(profile), original);
  }
  // Many of the refused commands named x as the root; the refusal has to come before any directory
  // is made.
  EXPECT_FALSE(PathExists(tmp.file("x")));
  EXPECT_FALSE(PathExists(tmp.file("users/ADDRESSB.HNM")));

  // User would supply --profile, so the program is run directly here.
  ToolResult none = RunMailstor({"user", "list"});
  EXPECT_EQ(none.status, 2);
  EXPECT_THAT(none.err, HasSubstr("no profile file: give --profile FILE or set MAILSTOR_PROFILE"));
}

TEST_F(UserCommand, DelRemovesTheEntryAndKeepsTheMailUnlessAsked) {
  ASSERT_EQ(User({"add", "ann", "--root", tmp.file("users/ann")}).status, 0);
  // The ID is given in capitals, yet the entry is found and the message shows it as the profile
  // spells it.
  ToolResult r = User({"del", "ANN"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "mailstor user: removed ann from " + profile + "; the mailbox at " +
                       tmp.file("users/ann") + " stays\n");
  // Adding and then deleting gives back the original bytes, with no blank line or other trace
  // left.
  EXPECT_EQ(ReadFile(profile), original);
  EXPECT_TRUE(PathExists(tmp.file("users/ann/QLBOX.NDX")));
}

TEST_F(UserCommand, RemovingMailAsksAndNeedsYesWithoutATerminal) {
  ASSERT_EQ(User({"add", "ann", "--root", tmp.file("users/ann")}).status, 0);
  // Projects and Old, together with the InBox and SentMail that add makes, account for the 4
  // folders in the question.
  tmp.mkdir("users/ann/Projects/Old");
  std::string withAnn = ReadFile(profile);

  // The "y" on standard input must not count as consent, because that input is not a terminal;
  // only --yes would do.
  ToolResult refused = User({"del", "ann", "--remove-mail"}, "y\n");
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, HasSubstr("deletes the mailbox at " + tmp.file("users/ann") +
                                     ":\n  4 folders, 0 notes,"));
  EXPECT_THAT(refused.err,
              HasSubstr("not deleting mail without --yes when standard input is not a terminal"));
  EXPECT_EQ(ReadFile(profile), withAnn);

  // The terminal runner takes the full command line, so the profile is named here. Both answers
  // use the same arguments.
  std::vector<std::string> args = {"--profile", profile, "user", "del", "ann", "--remove-mail"};
  ToolResult no = RunMailstorOnTerminal(args, "Delete it? [y/N] ", "n");
  EXPECT_EQ(no.status, 1) << no.out;
  EXPECT_THAT(no.out, HasSubstr("nothing was changed"));
  // Declining leaves the entry and the mailbox whole, which the run answering "y" below also
  // depends on.
  EXPECT_EQ(ReadFile(profile), withAnn);
  EXPECT_TRUE(PathExists(tmp.file("users/ann/Projects/Old")));

  ToolResult yes = RunMailstorOnTerminal(args, "Delete it? [y/N] ", "y");
  EXPECT_EQ(yes.status, 0) << yes.out;
  EXPECT_THAT(yes.out, HasSubstr("removed ann from " + profile + " and deleted the mailbox at " +
                                 tmp.file("users/ann")));
  EXPECT_EQ(ReadFile(profile), original);
  EXPECT_FALSE(PathExists(tmp.file("users/ann")));
  EXPECT_FALSE(PathExists(tmp.file("users/ann.XTR")));
}

TEST_F(UserCommand, RemovingMailRefusesTreesThatAreNotTheUsersMailbox) {
  ASSERT_EQ(User({"add", "ann", "--root", tmp.file("users/ann")}).status, 0);
  // A wrong entry whose root holds ann's mailbox, one that is no mailbox,
  // one that is a link to ann's.
  tmp.write("users/QLBOX.NDX", "");
  // A directory without QLBOX.NDX. The users directory was given an empty one above, so it passes
  // for a mailbox and is refused for holding ann's instead.
  tmp.mkdir("plain");
  ASSERT_EQ(::symlink(tmp.file("users/ann").c_str(), tmp.file("annlink").c_str()), 0);
  std::string withAnn = ReadFile(profile);
  struct Case {
    std::string root;
    const char* why;
  };
  const Case cases[] = {
      {tmp.file("users"), "it holds the mailbox of user ann"},
      {tmp.file("plain"), "it is not a mailbox (it holds no QLBOX.NDX)"},
      {tmp.file("annlink"), "it is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    // Built from withAnn each time, so the profile has just one wrong entry per case.
    std::string text = withAnn + "USER :user.wrong :root." + c.root + "\n";
    tmp.write("site.profile", text);
    // With --yes no question is asked, so the refusal can only come from the check of the tree.
    ToolResult r = User({"del", "wrong", "--remove-mail", "--yes"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("won't delete " + c.root + ": " + c.why));
    EXPECT_THAT(
        r.err,
        HasSubstr("; nothing was changed (without --remove-mail only the entry is removed)\n"));
    // The wrong entry stays too: when the mail can't be deleted, the entry is not removed on its
    // own.
    EXPECT_EQ(ReadFile(profile), text);
  }
  // The case of the link also named this mailbox, so following the link would have deleted it.
  EXPECT_TRUE(PathExists(tmp.file("users/ann/QLBOX.NDX")));
  EXPECT_TRUE(PathExists(tmp.file("plain")));
}

TEST_F(UserCommand, EveryCommandHasHelp) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"user", "--help"},
                                             {"user", "add", "--help"},
                                             {"user", "del", "-h"},
                                             {"user", "list", "--help"}}) {
    // Run without any profile: help has to work before one is set up, and it goes to standard
    // output with status 0.
    ToolResult r = RunMailstor(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("Usage: mailstor [--profile FILE] user"));
    EXPECT_EQ(r.err, "");
  }
  ToolResult top = RunMailstor({"--help"});
  EXPECT_THAT(top.out, HasSubstr("user"));
}

}  // namespace
