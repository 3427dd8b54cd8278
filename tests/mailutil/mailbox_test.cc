// User mailboxes: what creation makes (tree, names file, indexes, sort
// settings), what a second creation keeps, the entries it refuses, and the
// removal of a mailbox with the trees it refuses to remove.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "mailstor/base/avp.h"
#include "mailstor/base/gmlstr.h"
#include "mailstor/base/mengine.h"
#include "mailstor/mailutil/mailbox.h"
#include "reindex_fixture.h"

namespace fs = std::filesystem;

namespace {

const std::string kZero(1, '\0');
const std::string kSixLines =
    ":nick.ME\n"
    "  :name.Ann Lee\n"
    "  :phone.\n"
    "  :userid.ann\n"
    "  :node.\n"
    "  :folder.\n";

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
  std::uint32_t Create(const std::string& entry) {
    return MailStoreCreateUserID(Pair(entry.c_str()).get());
  }
  std::uint32_t Delete(const std::string& entry) {
    return MailStoreDeleteUserID(Pair(entry.c_str()).get());
  }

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
  Owned<AVPSTR> empty(AVPSTRClass()->M_AvpStrCreate(&ev, "ACCESS", nullptr));
  EXPECT_EQ(MailStoreCreateUserID(empty.get()), 0u);
  EXPECT_EQ(MailStoreDeleteUserID(empty.get()), 0u);
  EXPECT_EQ(Create(":user.ann :name.Ann Lee"), 0u);
  EXPECT_EQ(Delete(":user.ann :name.Ann Lee"), 0u);
  EXPECT_EQ(Create(":root. :user.ann"), 0u);
  EXPECT_TRUE(ListDir(tmp.path()).empty());
  EXPECT_EQ(Problems(log), 0) << log.dump();
  EXPECT_EQ(Err(), "");
}

TEST_F(Mailbox, CreationMakesTheTreeTheNamesFileTheIndexesAndTheSortItems) {
  std::string root = tmp.file("users/a/ann");  // none of it exists yet
  LogCapture log(5);
  EXPECT_EQ(Create(":root." + root + " :user.ann :name.Ann Lee"), 0u);

  // The .XTR files are the sub-folders' extended information.
  EXPECT_EQ(ListDir(root), (std::vector<std::string>{"ADDRESSB.HNM", "InBox", "InBox.XTR",
                                                     "QLBOX.NDX", "SentMail", "SentMail.XTR"}));
  EXPECT_EQ(ReadFile(root + "/ADDRESSB.HNM"), kSixLines);
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  IndexContent index = ReadIndexOf(root);
  EXPECT_EQ(index.fileNames(), (std::vector<std::string>{"ADDRESSB.HNM", "InBox", "SentMail"}));
  Environment e;
  EXPECT_EQ(index.file("InBox")->IndexQueryKind(&e), INDEX_KIND_INBOX);
  EXPECT_EQ(index.file("SentMail")->IndexQueryKind(&e), INDEX_KIND_FOLDER);
  EXPECT_EQ(index.file("ADDRESSB.HNM")->IndexQueryKind(&e), INDEX_KIND_ADDRBOOK);
  EXPECT_TRUE(ReadIndexOf(root + "/InBox").exists);
  EXPECT_TRUE(ReadIndexOf(root + "/SentMail").exists);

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
  const std::string book = kSixLines + ":nick.bob\n  :name.Bob Stone\n  :userid.bob\n";
  tmp.write("ann/ADDRESSB.HNM", book);
  tmp.mkdir("ann/Projects");
  Envelope("ann/InBox", "1", "Kept");
  fs::remove_all(root + "/SentMail");

  EXPECT_EQ(Create(entry), 0u);
  EXPECT_EQ(ReadFile(root + "/ADDRESSB.HNM"), book);
  EXPECT_TRUE(fs::is_directory(root + "/SentMail"));
  EXPECT_EQ(ReadIndexOf(root).fileNames(),
            (std::vector<std::string>{"ADDRESSB.HNM", "InBox", "Projects", "SentMail"}));
  EXPECT_EQ(ReadIndexOf(root + "/InBox").fileNames(), (std::vector<std::string>{"1.ENV"}));
  EXPECT_EQ(ExtItem(root, "SORTINB "), std::string("\x03\xFF\x04\xFF", 4));
}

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
  const Case cases[] = {
      {"user", 31, true},   {"user", 32, false},  {"name", 127, true},
      {"name", 128, false}, {"root", 260, false}, {"root", 400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " of " + std::to_string(c.length));
    std::string root = tmp.file("u");
    std::string entry;
    if (std::string(c.tag) == "root") {
      root += "/" + std::string(c.length - root.size() - 1, 'r');
      entry = ":root." + root + " :user.ann";
    } else {
      entry = ":root." + root + " :" + c.tag + "." + std::string(c.length, 'x');
    }
    char* value = GmlStrParseValue(entry.c_str(), c.tag, nullptr, 0);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::strlen(value), c.length);
    std::free(value);
    LogCapture log(5);
    EXPECT_EQ(Create(entry), 0u);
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
  EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{"ann"});
  EXPECT_EQ(Err(), "");
}

TEST_F(Mailbox, AnExtendedInformationWriteThatFailsIsLogged) {
  std::string root = tmp.mkdir("ann");
  tmp.write("ann.XTR", "damaged, not an extended information file");
  LogCapture log(5);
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
  ASSERT_EQ(::chmod(tmp.file("users/ann/Projects/2024/notes.hnm").c_str(), 0400), 0);
  std::string elsewhere = tmp.write("elsewhere/keep.txt", "keep\n");
  ASSERT_EQ(::symlink(tmp.file("elsewhere").c_str(), (root + "/Projects/link").c_str()), 0);
  ASSERT_TRUE(PathExists(root + ".XTR"));

  LogCapture log(4);
  EXPECT_EQ(Delete(entry), 0u);
  EXPECT_FALSE(PathExists(root));
  EXPECT_FALSE(PathExists(root + ".XTR"));
  EXPECT_TRUE(fs::is_directory(tmp.file("users")));
  EXPECT_EQ(ReadFile(elsewhere), "keep\n");  // the link went, not what it names
  EXPECT_EQ(Problems(log), 0) << log.dump();
}

TEST_F(Mailbox, ATreeDeeperThanTheStoreMakesIsLeftWhereItGoesTooDeep) {
  std::string root = tmp.file("ann");
  std::string entry = ":root." + root + " :user.ann";
  ASSERT_EQ(Create(entry), 0u);
  std::string deep = root + "/Deep";
  for (int i = 0; i < 260; ++i) deep += "/d";
  fs::create_directories(deep);
  tmp.write("ann/Deep/d/note.txt", "x");
  LogCapture log(5);
  EXPECT_EQ(Delete(entry), 0u);
  EXPECT_EQ(log.count("", 5), 1) << log.dump();
  EXPECT_TRUE(log.contains("lies more than 256 levels deep; left in place", 5)) << log.dump();
  EXPECT_FALSE(PathExists(root + "/InBox"));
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
  tmp.mkdir("notbox");
  ASSERT_EQ(::symlink(tmp.file("srv/users/ann").c_str(), tmp.file("annlink").c_str()), 0);

  struct Case {
    std::string root;
    const char* user;
    const char* why;
  };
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
  for (const char* root :
       {"srv", "srv/server", "srv/users", "srv/users/bob/ann", "srv/users/bob/x/y/ann"}) {
    SCOPED_TRACE(root);
    LogCapture log(5);
    EXPECT_EQ(Create(":root." + tmp.file(root) + " :user.ann"), 0u);
    EXPECT_TRUE(log.contains("MailStoreCreateUserID: no mailbox made at", 5)) << log.dump();
    EXPECT_FALSE(PathExists(tmp.file(root) + "/ADDRESSB.HNM"));
    EXPECT_FALSE(PathExists(tmp.file(root) + "/QLBOX.NDX"));
  }
  EXPECT_FALSE(PathExists(tmp.file("srv/users/bob/x")));
  LogCapture log(5);
  EXPECT_EQ(Create(":root." + tmp.file("srv/users/bob/InBox/ann") + " :user.ann"), 0u);
  EXPECT_TRUE(log.contains("it lies inside the mailbox of user bob", 5)) << log.dump();
  // Bob's own entry completes his mailbox.
  EXPECT_EQ(Create(":root." + tmp.file("srv/users/bob") + " :user.bob"), 0u);
  EXPECT_TRUE(PathExists(tmp.file("srv/users/bob/QLBOX.NDX")));
}

}  // namespace
