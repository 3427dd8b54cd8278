// User mailboxes: what creation makes (tree, names file, indexes, sort
// settings), what a second creation keeps, the entries it refuses, and the
// removal of a mailbox with the trees it refuses to remove.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/mailutil/mailbox_guard.h"
#include "mailstor/base/avp.h"
#include "mailstor/base/gmlstr.h"
#include "mailstor/base/mengine.h"
#include "mailstor/mailutil/mailbox.h"
#include "reindex_fixture.h"

namespace fs = std::filesystem;

namespace {

// Built from a count and a character, since a literal holding just a zero byte would convert to an
// empty string.
const std::string kZero(1, '\0');
// The names file expected for ":user.ann :name.Ann Lee": the user goes into userid and the name
// into name, while the other tags are written with no value.
const std::string kSixLines =
    ":nick.ME\n"
    "  :name.Ann Lee\n"
    "  :phone.\n"
    "  :userid.ann\n"
    "  :node.\n"
    "  :folder.\n";

// Gives no value when the extended information can't be read, so a comparison with an expected
// string fails then, rather than matching by chance. The name is set before the read because it
// tells which folder's information is meant.
std::optional<std::string> ExtItem(const std::string& dir, const char* key) {
  Environment ev;
  Owned<SFOLDER> folder(qorNew<SFOLDER>(SFOLDERClass(), &ev));
  folder->ObjSetName(&ev, dir.c_str());
  folder->FolderSetFlags(&ev, FOLDER_EXISTING);
  if (folder->ObjReadExtInfo(&ev) != 0) return std::nullopt;
  return folder->ObjQueryExtInfoItem(&ev, key);
}

// Warnings and errors among the captured records.
int Problems(const LogCapture& log) { return log.count("", 4) + log.count("", 5); }

// Create and Delete wrap an entry's text in a pair and pass it to the calls under test. Those
// calls return 0 for refusals as well, so the tests judge by the directory tree and the log, not
// by the return code.
class Mailbox : public ReindexTest {
 protected:
  void TearDown() override {
    // The engine is the process's: leave it without users for the next test.
    if (pServerMailEngine) pServerMailEngine->MEngineLoadProfileText(&ev, "", "(empty)");
    ReindexTest::TearDown();
  }

  Owned<AVPSTR> Pair(const char* value) {
    return Owned<AVPSTR>(AVPSTRClass()->M_AvpStrCreate(&ev, "ACCESS", value));
  }
  // The pair is a temporary that lives to the end of the whole expression, so the raw pointer
  // stays good for the length of the call.
  std::uint32_t Create(const std::string& entry) {
    return MailStoreCreateUserID(Pair(entry.c_str()).get());
  }
  std::uint32_t Delete(const std::string& entry) {
    return MailStoreDeleteUserID(Pair(entry.c_str()).get());
  }

  // Returns void because gtest's ASSERT macros can only be used in such functions. A failure
  // leaves this helper alone, not the test that called it. What is loaded stays in the process's
  // engine until TearDown empties it.
  void LoadProfile(const std::string& text) {
    std::string path = tmp.write("mailstor.profile", text);
    char* error = nullptr;
    ASSERT_EQ(MEngineLoadServerProfile(path.c_str(), &error), 0u) << (error ? error : "");
    std::free(error);
  }

  Environment ev;
};

TEST_F(Mailbox, NoPairNoValueOrNoRootMakesNothing) {
  LogCapture log(4);
  EXPECT_EQ(MailStoreCreateUserID(nullptr), 0u);
  EXPECT_EQ(MailStoreDeleteUserID(nullptr), 0u);
  // A pair that exists but has no value, as against the null pair above.
  Owned<AVPSTR> empty(AVPSTRClass()->M_AvpStrCreate(&ev, "ACCESS", nullptr));
  EXPECT_EQ(MailStoreCreateUserID(empty.get()), 0u);
  EXPECT_EQ(MailStoreDeleteUserID(empty.get()), 0u);
  EXPECT_EQ(Create(":user.ann :name.Ann Lee"), 0u);
  EXPECT_EQ(Delete(":user.ann :name.Ann Lee"), 0u);
  // A root tag with nothing after its dot counts as no root, just like an entry without the tag.
  EXPECT_EQ(Create(":root. :user.ann"), 0u);
  EXPECT_TRUE(ListDir(tmp.path()).empty());
  EXPECT_EQ(Problems(log), 0) << log.dump();
  EXPECT_EQ(Err(), "");
}

TEST_F(Mailbox, CreationMakesTheTreeTheNamesFileTheIndexesAndTheSortItems) {
  // Neither users nor users/a is there, so creation has to make the parents as well.
  std::string root = tmp.file("users/a/ann");  // none of it exists yet
  LogCapture log(5);
  EXPECT_EQ(Create(":root." + root + " :user.ann :name.Ann Lee"), 0u);

  // The .XTR files are the sub-folders' extended information.
  EXPECT_EQ(ListDir(root), (std::vector<std::string>{"ADDRESSB.HNM", "InBox", "InBox.XTR",
                                                     "QLBOX.NDX", "SentMail", "SentMail.XTR"}));
  EXPECT_EQ(ReadFile(root + "/ADDRESSB.HNM"), kSixLines);
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner has full access,
  // nobody else any.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  IndexContent index = ReadIndexOf(root);
  // The names file is entered beside the two folders, but the .XTR files and the index itself are
  // not.
  EXPECT_EQ(index.fileNames(), (std::vector<std::string>{"ADDRESSB.HNM", "InBox", "SentMail"}));
  Environment e;
  EXPECT_EQ(index.file("InBox")->IndexQueryKind(&e), INDEX_KIND_INBOX);
  EXPECT_EQ(index.file("SentMail")->IndexQueryKind(&e), INDEX_KIND_FOLDER);
  EXPECT_EQ(index.file("ADDRESSB.HNM")->IndexQueryKind(&e), INDEX_KIND_ADDRBOOK);
  EXPECT_TRUE(ReadIndexOf(root + "/InBox").exists);
  EXPECT_TRUE(ReadIndexOf(root + "/SentMail").exists);

  // Each key is eight characters long, counting the blank at its end; without the blank it would
  // be another key. The values are bytes, not text, and are given with their length.
  EXPECT_EQ(ExtItem(root, "SORTDSK "), std::string("\x0A\x01\x0E\x01", 4));
  EXPECT_EQ(ExtItem(root, "SORTINB "), std::string("\x03\xFF\x04\xFF", 4));
  EXPECT_EQ(ExtItem(root, "SORTFLD "), std::string("\x03\xFF\x04\xFF", 4));
  EXPECT_EQ(ExtItem(root, "$SORTED "), kZero);
  // The rebuild runs with fDeleteUnburst 1: its burst warning, and only it.
  EXPECT_EQ(Err(),
            "All unburst letters under directory tree " + root + "\nwill be burst and deleted!\n");
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(Problems(log), 0) << log.dump();
}

// Only the root is needed to make a mailbox. A missing user or name leaves its line in the names
// file with an empty value.
TEST_F(Mailbox, ARootWithoutUserOrNameGivesEmptyValues) {
  std::string root = tmp.file("bare");
  EXPECT_EQ(Create(":root." + root), 0u);
  EXPECT_EQ(ReadFile(root + "/ADDRESSB.HNM"),
            ":nick.ME\n  :name.\n  :phone.\n  :userid.\n  :node.\n  :folder.\n");
  EXPECT_TRUE(fs::is_directory(root + "/InBox"));
}

TEST_F(Mailbox, ASecondCreationKeepsTheAddressBookFoldersAndMail) {
  std::string root = tmp.file("ann");
  std::string entry = ":root." + root + " :user.ann :name.Ann Lee";
  ASSERT_EQ(Create(entry), 0u);
  // Longer than what creation writes, so a names file written anew would lose bob and fail the
  // comparison below.
  const std::string book = kSixLines + ":nick.bob\n  :name.Bob Stone\n  :userid.bob\n";
  tmp.write("ann/ADDRESSB.HNM", book);
  tmp.mkdir("ann/Projects");
  Envelope("ann/InBox", "1", "Kept");
  // One of the standard folders is taken away, to see that a second creation puts back what is
  // missing while it keeps the rest.
  fs::remove_all(root + "/SentMail");

  EXPECT_EQ(Create(entry), 0u);
  EXPECT_EQ(ReadFile(root + "/ADDRESSB.HNM"), book);
  EXPECT_TRUE(fs::is_directory(root + "/SentMail"));
  // Projects is in the index although creation never made it: the index is rebuilt from what the
  // directory holds.
  EXPECT_EQ(ReadIndexOf(root).fileNames(),
            (std::vector<std::string>{"ADDRESSB.HNM", "InBox", "Projects", "SentMail"}));
  EXPECT_EQ(ReadIndexOf(root + "/InBox").fileNames(), (std::vector<std::string>{"1.ENV"}));
  EXPECT_EQ(ExtItem(root, "SORTINB "), std::string("\x03\xFF\x04\xFF", 4));
}

// The link costs the mailbox only its names file: the file outside keeps its text, the link stays
// a link, and the folders are still made.
TEST_F(Mailbox, ANamesFileThatIsALinkIsNeitherFollowedNorReplaced) {
  std::string root = tmp.mkdir("ann");
  std::string outside = tmp.write("outside.txt", "not the store's\n");
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/ADDRESSB.HNM").c_str()), 0);
  EXPECT_EQ(Create(":root." + root + " :user.ann"), 0u);
  EXPECT_EQ(ReadFile(outside), "not the store's\n");
  EXPECT_TRUE(fs::is_symlink(root + "/ADDRESSB.HNM"));
  EXPECT_TRUE(fs::is_directory(root + "/InBox"));
}

TEST_F(Mailbox, ValuesLongerThanTheirBuffersAreRefused) {
  struct Case {
    const char* tag;
    std::size_t length;
    bool made;
  };
  // Pairs of lengths around each limit: a user of 31 characters is taken and 32 refused, a name of
  // 127 taken and 128 refused. For the root only lengths that are refused are tried.
  const Case cases[] = {
      {"user", 31, true},   {"user", 32, false},  {"name", 127, true},
      {"name", 128, false}, {"root", 260, false}, {"root", 400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " of " + std::to_string(c.length));
    std::string root = tmp.file("u");
    std::string entry;
    if (std::string(c.tag) == "root") {
      // Pads the path so that the whole root, not just its last part, has the wanted length. If
      // tmp.file("u") were 20 characters long, a length of 260 would need 260 - 20 - 1 = 239
      // letters, the 1 being the slash.
      root += "/" + std::string(c.length - root.size() - 1, 'r');
      entry = ":root." + root + " :user.ann";
    } else {
      entry = ":root." + root + " :" + c.tag + "." + std::string(c.length, 'x');
    }
    // Shows that the parser gives the value back at full length, so the refusal below is for the
    // value's length and not the result of a cut made while parsing. The string returned is the
    // caller's to free.
    char* value = GmlStrParseValue(entry.c_str(), c.tag, nullptr, 0);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::strlen(value), c.length);
    std::free(value);
    LogCapture log(5);
    EXPECT_EQ(Create(entry), 0u);
    // For a long root this looks at its parent directory, so it also shows that no part of the
    // path was made before the refusal.
    EXPECT_EQ(PathExists(tmp.file("u")), c.made);
    if (!c.made) {
      EXPECT_TRUE(log.contains(std::string("MailStoreCreateUserID: the :") + c.tag + ". value is " +
                                   std::to_string(c.length) + " characters long; at most",
                               5))
          << log.dump();
    }
    fs::remove_all(tmp.file("u"));
    Err();
  }
}

TEST_F(Mailbox, NothingIsMadeBesideARootThatIsAFile) {
  std::string root = tmp.write("ann", "a file, not a directory\n");
  LogCapture log(5);
  EXPECT_EQ(Create(":root." + root + " :user.ann"), 0u);
  EXPECT_TRUE(
      log.contains("MailStoreCreateUserID: no mailbox made at " + root + ": Not a directory", 5))
      << log.dump();
  // The list is of the parent directory, so an .XTR file left beside the root would show up here.
  EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{"ann"});
  EXPECT_EQ(Err(), "");
}

TEST_F(Mailbox, AnExtendedInformationWriteThatFailsIsLogged) {
  std::string root = tmp.mkdir("ann");
  tmp.write("ann.XTR", "damaged, not an extended information file");
  LogCapture log(5);
  // Called directly because Create returns 0 even when it refuses; here the code itself is needed,
  // to find the same number in the log.
  std::uint32_t rc = MailStoreCreateDefaultExtInfo(root.c_str(), &ev);
  EXPECT_NE(rc, 0u);
  EXPECT_TRUE(log.contains(
      "MailStoreCreateDefaultExtInfo: Could not write extended info: rc = " + std::to_string(rc),
      5))
      << log.dump();
  EXPECT_EQ(ReadFile(root + ".XTR"), "damaged, not an extended information file");
}

TEST_F(Mailbox, RemovalTakesTheWholeTreeWithTheUsersOwnFolders) {
  std::string root = tmp.file("users/ann");
  std::string entry = ":root." + root + " :user.ann :name.Ann Lee";
  ASSERT_EQ(Create(entry), 0u);
  tmp.mkdir("users/ann/Projects/2024/Done");
  Envelope("users/ann/Projects", "1", "Plan");
  tmp.write("users/ann/Projects/2024/notes.hnm", ":nick.x\n");
  // A file that is read-only must not stop the removal: unlinking depends on the rights to the
  // directory, not on those to the file.
  ASSERT_EQ(::chmod(tmp.file("users/ann/Projects/2024/notes.hnm").c_str(), 0400), 0);
  std::string elsewhere = tmp.write("elsewhere/keep.txt", "keep\n");
  ASSERT_EQ(::symlink(tmp.file("elsewhere").c_str(), (root + "/Projects/link").c_str()), 0);
  // The root's extended information lies beside the root, not in it, so removing the tree alone
  // would leave it behind. It is checked here so that its absence after the removal means
  // something.
  ASSERT_TRUE(PathExists(root + ".XTR"));

  LogCapture log(4);
  EXPECT_EQ(Delete(entry), 0u);
  EXPECT_FALSE(PathExists(root));
  EXPECT_FALSE(PathExists(root + ".XTR"));
  // Removal ends at the root; the parent stays even when it has become empty.
  EXPECT_TRUE(fs::is_directory(tmp.file("users")));
  EXPECT_EQ(ReadFile(elsewhere), "keep\n");  // the link went, not what it names
  EXPECT_EQ(Problems(log), 0) << log.dump();
}

TEST_F(Mailbox, ATreeDeeperThanTheStoreMakesIsLeftWhereItGoesTooDeep) {
  std::string root = tmp.file("ann");
  std::string entry = ":root." + root + " :user.ann";
  ASSERT_EQ(Create(entry), 0u);
  std::string deep = root + "/Deep";
  // Deep and the 260 directories under it make 261 levels below the root, past the limit of 256.
  for (int i = 0; i < 260; ++i) deep += "/d";
  fs::create_directories(deep);
  tmp.write("ann/Deep/d/note.txt", "x");
  LogCapture log(5);
  EXPECT_EQ(Delete(entry), 0u);
  // Exactly one error: the directories above the one left in place can't be removed either, but
  // they are not reported one by one.
  EXPECT_EQ(log.count("", 5), 1) << log.dump();
  EXPECT_TRUE(log.contains("lies more than 256 levels deep; left in place", 5)) << log.dump();
  EXPECT_FALSE(PathExists(root + "/InBox"));
  // This file lies near the top of the deep branch and goes; only the chain of directories that
  // leads down to the part left in place has to stay.
  EXPECT_FALSE(PathExists(root + "/Deep/d/note.txt"));
  EXPECT_TRUE(PathExists(root + "/Deep/d/d"));
}

TEST_F(Mailbox, RemovalOfAMissingMailboxIsAWarning) {
  LogCapture log(4);
  EXPECT_EQ(Delete(":root." + tmp.file("nobody") + " :user.nobody"), 0u);
  EXPECT_TRUE(log.contains("MailStoreDeleteUserID: nothing to remove at", 4)) << log.dump();
}

TEST_F(Mailbox, TreesThatAreNotTheUsersMailboxAreNotRemoved) {
  // The server's mail root, a user bob inside the tree of a wrong entry.
  LoadProfile("MAIL :directory." + tmp.file("srv/server") + "\n" + "USER :user.bob :root." +
              tmp.file("srv/users/bob") + "\n" + "USER :user.ann :root." +
              tmp.file("srv/users/ann") + "\n");
  ASSERT_EQ(Create(":root." + tmp.file("srv/users/bob") + " :user.bob"), 0u);
  ASSERT_EQ(Create(":root." + tmp.file("srv/users/ann") + " :user.ann"), 0u);
  // Every directory below gets an index, so that it looks like a mailbox.
  for (const char* d : {"srv", "srv/users", "srv/server", "plain"}) WriteIndexOf(tmp.mkdir(d), {});
  // Gets no index, unlike the directories above, so that the missing index is the reason for its
  // refusal.
  tmp.mkdir("notbox");
  ASSERT_EQ(::symlink(tmp.file("srv/users/ann").c_str(), tmp.file("annlink").c_str()), 0);

  struct Case {
    std::string root;
    const char* user;
    const char* why;
  };
  // Each case names the reason expected in the log, so a root refused on other grounds fails the
  // test. Bob's mailbox is tried with ann's name and with none: without a user the entry can't
  // pass for his own.
  const Case cases[] = {
      {"/", "ann", "it is the root of the file system"},
      {"//", "ann", "it is the root of the file system"},
      {tmp.file("srv/server"), "ann", "it holds the server's mail directory"},
      {tmp.file("srv"), "ann", "it holds the server's mail directory"},
      {tmp.file("srv/users"), "ann", "it holds the mailbox of user bob"},
      {tmp.file("srv/users/bob"), "ann", "it holds the mailbox of user bob"},
      {tmp.file("srv/users/bob"), "", "it holds the mailbox of user bob"},
      {tmp.file("annlink"), "ann", "it is a symbolic link"},
      {tmp.file("notbox"), "ann", "it is not a mailbox (it holds no QLBOX.NDX)"},
      {tmp.file("srv/users/ann/.."), "ann", "the root ends in '..'"},
      {tmp.file("srv/users/ann/InBox") + "/.", "ann", "the root ends in '.'"},
      {tmp.file("plain/ADDRESSB.HNM"), "ann", "it is not a directory"},
  };
  // The cases hold only the path, so it is enough that the file exists before the loop runs.
  tmp.write("plain/ADDRESSB.HNM", kSixLines);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    LogCapture log(5);
    EXPECT_EQ(Delete(":root." + c.root + " :user." + c.user), 0u);
    EXPECT_TRUE(log.contains("MailStoreDeleteUserID: refusing to remove", 5)) << log.dump();
    EXPECT_TRUE(log.contains(c.why, 5)) << log.dump();
  }
  for (const char* kept : {"srv/server/QLBOX.NDX", "srv/users/bob/ADDRESSB.HNM",
                           "srv/users/ann/ADDRESSB.HNM", "plain/ADDRESSB.HNM"})
    EXPECT_TRUE(PathExists(tmp.file(kept))) << kept;
  EXPECT_TRUE(fs::is_directory(tmp.file("notbox")));

  // Ann's own entry removes her mailbox, and only hers.
  EXPECT_EQ(Delete(":root." + tmp.file("srv/users/ann") + " :user.ANN"), 0u);
  EXPECT_FALSE(PathExists(tmp.file("srv/users/ann")));
  EXPECT_TRUE(PathExists(tmp.file("srv/users/bob/ADDRESSB.HNM")));
}

TEST_F(Mailbox, NoMailboxIsMadeOverTheMailRootOrAnotherUsersMailbox) {
  LoadProfile("MAIL :directory." + tmp.file("srv/server") + "\n" + "USER :user.bob :root." +
              tmp.file("srv/users/bob") + "\n");
  tmp.mkdir("srv/server/InBox");
  tmp.write("srv/users/bob/ADDRESSB.HNM", kSixLines);
  // The first three roots are the mail directory, bob's mailbox or a directory above them; the
  // last two lie inside bob's mailbox, one of them with parents that don't exist yet.
  for (const char* root :
       {"srv", "srv/server", "srv/users", "srv/users/bob/ann", "srv/users/bob/x/y/ann"}) {
    SCOPED_TRACE(root);
    LogCapture log(5);
    EXPECT_EQ(Create(":root." + tmp.file(root) + " :user.ann"), 0u);
    EXPECT_TRUE(log.contains("MailStoreCreateUserID: no mailbox made at", 5)) << log.dump();
    // Some of these directories exist beforehand, so it is the names file and the index that tell
    // whether a mailbox was made there.
    EXPECT_FALSE(PathExists(tmp.file(root) + "/ADDRESSB.HNM"));
    EXPECT_FALSE(PathExists(tmp.file(root) + "/QLBOX.NDX"));
  }
  // The refusal comes before any directory is made, so not even the missing parents of
  // srv/users/bob/x/y/ann are left.
  EXPECT_FALSE(PathExists(tmp.file("srv/users/bob/x")));
  LogCapture log(5);
  // Bob's mailbox has no index at this point, so it is the profile that makes the tree his.
  EXPECT_EQ(Create(":root." + tmp.file("srv/users/bob/InBox/ann") + " :user.ann"), 0u);
  EXPECT_TRUE(log.contains("it lies inside the mailbox of user bob", 5)) << log.dump();
  // Bob's own entry completes his mailbox.
  EXPECT_EQ(Create(":root." + tmp.file("srv/users/bob") + " :user.bob"), 0u);
  EXPECT_TRUE(PathExists(tmp.file("srv/users/bob/QLBOX.NDX")));
}

// What a tree holds, counted the plain way (every entry below the root, no
// link followed): the summary's figures for a removal are this count before
// it less the count after it.
MAILBOXSUMMARY Tally(const std::string& root) {
  MAILBOXSUMMARY c{};
  std::error_code ec;
  // The iterator doesn't descend into linked directories unless asked to. With an error code it
  // reports failures there instead of throwing, and the loop then ends with what was counted so
  // far.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    fs::file_status st = it->symlink_status();
    if (fs::is_directory(st)) {
      // A directory such as 1 with a 1.ENV beside it holds the parts of that note and isn't
      // counted as a folder. The walk still goes into it, so its files and bytes do count.
      if (!fs::exists(fs::symlink_status(it->path().string() + ".ENV"))) ++c.folders;
      continue;
    }
    ++c.files;
    // The type comes from the entry itself, so a link adds one file but no bytes; file_size would
    // give the size of its target.
    if (fs::is_regular_file(st)) c.bytes += it->file_size();
    if (it->path().extension() == ".ENV") ++c.notes;
  }
  return c;
}

MAILBOXSUMMARY Minus(const MAILBOXSUMMARY& a, const MAILBOXSUMMARY& b) {
  // The first argument must be the earlier count. The values are filled in by position, so they
  // have to follow the order in which the members are declared.
  return {a.folders - b.folders, a.notes - b.notes, a.files - b.files, a.bytes - b.bytes};
}

std::string Show(const MAILBOXSUMMARY& s) {
  // Summaries are compared as text, so a failed check prints all four figures at once; the child
  // process below also sends them in this form.
  return std::to_string(s.folders) + " folders, " + std::to_string(s.notes) + " notes, " +
         std::to_string(s.files) + " files, " + std::to_string(s.bytes) + " bytes";
}

TEST_F(Mailbox, TheSummaryCountsFoldersNotesFilesAndBytesWithoutFollowingLinks) {
  std::string root = tmp.file("users/ann");
  ASSERT_EQ(Create(":root." + root + " :user.ann"), 0u);
  tmp.mkdir("users/ann/Projects/2024");
  Envelope("users/ann/Projects", "1", "Plan");
  tmp.write("users/ann/Projects/2024/notes.hnm", "12345");
  // Larger than everything else in the tree together, so following the link to it would push the
  // byte count past the limit tested below.
  tmp.write("elsewhere/big.txt", std::string(5000, 'x'));
  ASSERT_EQ(::symlink(tmp.file("elsewhere").c_str(), (root + "/Projects/link").c_str()), 0);

  MAILBOXSUMMARY s{};
  ASSERT_EQ(MailStoreSummarizeMailbox(root.c_str(), &s), 0u);
  // InBox, SentMail, Projects, Projects/2024; not the note's part directory 1.
  EXPECT_EQ(s.folders, 4u);
  EXPECT_EQ(s.notes, 1u);
  EXPECT_EQ(Show(s), Show(Tally(root)));
  EXPECT_LT(s.bytes, 5000u);  // the link is one small entry, not what it names

  EXPECT_EQ(MailStoreSummarizeMailbox(tmp.file("nobody").c_str(), &s),
            static_cast<std::uint32_t>(ENOENT));
  // The summary still held the figures of the call before; a failed call must set them back to
  // zero.
  EXPECT_EQ(Show(s), Show(MAILBOXSUMMARY{}));
  // The link names a directory, yet as the root it is not followed and counts as no directory.
  EXPECT_EQ(MailStoreSummarizeMailbox((root + "/Projects/link").c_str(), &s),
            static_cast<std::uint32_t>(ENOTDIR));
}

TEST_F(Mailbox, TheSummaryOfATreeTooDeepCountsOnlyWhatRemovalTakes) {
  std::string root = tmp.file("ann");
  std::string entry = ":root." + root + " :user.ann";
  ASSERT_EQ(Create(entry), 0u);
  std::string deep = root + "/Deep";
  for (int i = 0; i < 260; ++i) deep += "/d";
  fs::create_directories(deep);
  tmp.write("ann/Deep/d/note.txt", "x");
  // A file below the depth limit, which removal won't reach, so the summary must leave it out
  // although the plain count includes it.
  std::ofstream(deep + "/below.txt") << "left where it is";

  MAILBOXSUMMARY s{};
  ASSERT_EQ(MailStoreSummarizeMailbox(root.c_str(), &s), 0u);
  // Has to be taken before the removal, since the difference of the two counts is what was really
  // removed.
  MAILBOXSUMMARY before = Tally(root);
  EXPECT_EQ(Delete(entry), 0u);
  EXPECT_TRUE(PathExists(deep + "/below.txt"));
  // The files, notes, folders and bytes that stay are in both counts and cancel out, which leaves
  // exactly what the summary should have foretold.
  EXPECT_EQ(Show(s), Show(Minus(before, Tally(root))));
}

// The walk's one decision, on the status of each directory it meets.
TEST(MailboxWalk, EntersOnlyDirectoriesOfTheRootsFileSystemUpToTheDepthLimit) {
  // The root's file system is number 7 throughout. Depth 255 is the last one entered and 256 the
  // first refused; device 8 at depth 300 breaks both rules and shows that the file system is
  // looked at before the depth.
  struct Case {
    dev_t dev;
    int depth;
    MailboxWalkStep step;
  } cases[] = {
      {7, 0, MailboxWalkStep::kEnter},
      {7, 255, MailboxWalkStep::kEnter},
      {7, 256, MailboxWalkStep::kTooDeep},
      {8, 0, MailboxWalkStep::kOtherFileSystem},
      {8, 300, MailboxWalkStep::kOtherFileSystem},  // a mount point is never entered
  };
  for (const Case& c : cases) {
    struct stat st {};
    st.st_mode = S_IFDIR | 0700;
    st.st_dev = c.dev;
    EXPECT_EQ(MailboxWalkDecide(st, 7, c.depth), c.step) << c.dev << " at depth " << c.depth;
  }
}

// In a mount namespace of its own (root, or an unprivileged user namespace
// where the kernel allows one), a child process mounts a file system inside a
// mailbox, summarizes the mailbox and removes it, and reports the summary and
// what went. 77 when it can't have a mount of its own.
int SummaryAndRemovalWithAMount(const std::string& root, const std::string& entry, int out) {
  // Read before unshare, because in a new user namespace without a mapping these calls give the
  // overflow ids instead of the real ones.
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  // The plain call works only with the privilege to mount; without it, a user namespace made along
  // with the mount namespace provides that privilege inside.
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
    // The kernel lets an unprivileged process write gid_map only after setgroups is denied, so
    // this has to come before it.
    std::ofstream("/proc/self/setgroups") << "deny";
    // Maps one id, the caller's own, to root inside: a uid of 1000 gives "0 1000 1". Files made by
    // the parent process thus still belong to the child.
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  // Makes every mount private, so that the one made next doesn't spread to the namespace of the
  // parent.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  std::string mounted = root + "/Mounted";
  if (::mount("mailstor-test", mounted.c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
  std::ofstream(mounted + "/elsewhere.txt") << "on another file system";
  ::mkdir((mounted + "/Folder").c_str(), 0700);
  MAILBOXSUMMARY s{};
  if (MailStoreSummarizeMailbox(root.c_str(), &s) != 0) return 1;
  // Tally does enter the mounted file system, but what it holds there stays, so it is in both
  // counts and drops out of the difference.
  MAILBOXSUMMARY before = Tally(root);
  Environment ev;
  Owned<AVPSTR> pair(AVPSTRClass()->M_AvpStrCreate(&ev, "ACCESS", entry.c_str()));
  MailStoreDeleteUserID(pair.get());
  // Looked up while the file system is still mounted; after the unmount the file would be gone in
  // either case.
  bool kept = PathExists(mounted + "/elsewhere.txt");
  std::string report =
      Show(s) + "\n" + Show(Minus(before, Tally(root))) + "\n" + (kept ? "kept" : "removed") + "\n";
  ::umount2(mounted.c_str(), MNT_DETACH);
  // A report written only in part counts as a failure, so the parent doesn't compare lines that
  // were cut short.
  return ::write(out, report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 1;
}

TEST_F(Mailbox, TheSummaryStopsAtAFileSystemMountedInsideAsRemovalDoes) {
  std::string root = tmp.file("ann");
  std::string entry = ":root." + root + " :user.ann";
  ASSERT_EQ(Create(entry), 0u);
  // The child needs an existing directory to mount on. The note makes sure that there is something
  // besides the standard folders to remove.
  tmp.mkdir("ann/Mounted");
  Envelope("ann", "1", "Kept");
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it runs neither the fixture's teardown nor any destructor,
  // which would work on the temporary directory the parent is still using.
  if (pid == 0) {
    ::close(p[0]);
    ::_exit(SummaryAndRemovalWithAMount(root, entry, p[1]));
  }
  ::close(p[1]);
  std::string report;
  char buf[512];
  // Ends when the last writing end is closed, which is why the parent has closed its own copy
  // first. Reading comes before waiting, so a child can't hang on a full pipe while the parent
  // waits for it.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(p[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Tested before the check for 0, since a system that allows no mount here is a reason to skip,
  // not a failure.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of our own here";
  ASSERT_EQ(WEXITSTATUS(status), 0) << report;
  std::istringstream lines(report);
  std::string summary, removed, kept;
  std::getline(lines, summary);
  std::getline(lines, removed);
  std::getline(lines, kept);
  EXPECT_EQ(kept, "kept");
  // Both lines come from the child: the summary made before the removal and the count of what
  // really went. If one of the two walks crossed into the mounted file system, they would differ.
  EXPECT_EQ(summary, removed);
}

}  // namespace
