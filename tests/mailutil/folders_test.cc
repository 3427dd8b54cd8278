// Folders by name: made, removed and renamed with their index entries,
// extended information and trees; the names the store refuses (among them
// every way out of the root); and a change cut short at each step that
// touches the disk, after which the tree is still one a rebuild takes whole.
#include "mailstor/mailutil/folders.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/sysio.h"
#include "mailstor/base/file.h"
#include "mailstor/server/folder_uid.h"
#include "mailutil/reindex_fixture.h"

namespace {

namespace fs = std::filesystem;

// The store refuses folder names that begin with a dot, so such a name in the tree is no folder a
// caller made. The tests take an empty result as the sign that a change left no working files
// behind.
std::vector<std::string> DotFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string()[0] == '.') out.push_back(e.path().string());
  return out;
}

class Folders : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    FileSetFlushing(false);
    root = dir.mkdir("ann");
    ASSERT_EQ(MailStoreCreateFolder(root.c_str(), "InBox"), 0u);
  }
  // gtest runs this even after a failed ASSERT, and it has to: faults and flushing are settings
  // outside the fixture object and would carry over into the next test.
  void TearDown() override {
    sysio::ResetFaults();
    FileSetFlushing(true);
  }
  std::vector<std::string> List() {
    std::vector<std::string> names;
    EXPECT_EQ(MailStoreListFolders(root.c_str(), &names), 0u);
    return names;
  }
  // The entries of a folder's index that are folders, by file name.
  std::vector<std::string> FolderEntries(const std::string& folder) {
    Environment ev;
    std::vector<std::string> out;
    IndexContent c = ReadIndexOf(folder);
    for (auto& e : c.entries)
      if (e->IndexQueryKind(&ev) & 0x00FF0000) out.push_back(e->SIndexQueryFileName(&ev));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::uint32_t ChildCount(const std::string& parentDir, const std::string& file) {
    Environment ev;
    IndexContent c = ReadIndexOf(parentDir);
    SINDEX* e = c.file(file);
    // 0xFFFFFFFF stands for a missing entry, so that it can't pass for a folder without children.
    return e ? e->IndexQueryChildCount(&ev) : 0xFFFFFFFFu;
  }
  std::string root;
};

TEST_F(Folders, CreateMakesTheFolderWithIndexXtrUidAndEntryAndTheLevelsAbove) {
  ASSERT_EQ(MailStoreCreateFolder(root.c_str(), "Work/Projects/2027"), 0u);
  // One call makes the three levels, and the upper two must be as complete as the last: an index
  // inside the directory, an .XTR beside it and a UIDVALIDITY other than zero. owner_all is mode
  // 0700, so group and others get no access.
  for (const char* f : {"Work", "Work/Projects", "Work/Projects/2027"}) {
    const std::string d = root + "/" + f;
    EXPECT_TRUE(fs::is_directory(d)) << f;
    EXPECT_TRUE(fs::exists(d + "/QLBOX.NDX")) << f;
    EXPECT_TRUE(fs::exists(d + ".XTR")) << f;
    EXPECT_NE(SFolderQueryUidValidity(d.c_str()), 0u) << f;
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all) << f;
  }
  EXPECT_EQ(FolderEntries(root), (std::vector<std::string>{"InBox", "Work"}));
  EXPECT_EQ(FolderEntries(root + "/Work"), (std::vector<std::string>{"Projects"}));
  EXPECT_EQ(FolderEntries(root + "/Work/Projects"), (std::vector<std::string>{"2027"}));
  EXPECT_EQ(ChildCount(root + "/Work", "Projects"), 1u);
  EXPECT_EQ(List(),
            (std::vector<std::string>{"InBox", "Work", "Work/Projects", "Work/Projects/2027"}));

  std::string path;
  EXPECT_EQ(MailStoreFolderPath(root.c_str(), "Work/Projects", &path), 0u);
  EXPECT_EQ(path, root + "/Work/Projects");
  // A second create of any of them, or of a name a file or note holds, is refused.
  dir.write("ann/Work/notes.txt", "x");
  dir.write("ann/Work/5.ENV", "x");
  // Work/5 is taken because 5.ENV is there: a note's part directory bears the note's number, and a
  // folder of that name would collide with it. The last two show that InBox is matched without
  // regard to letter case.
  for (const char* taken : {"Work", "Work/Projects", "Work/notes.txt", "Work/5", "inbox", "INBOX"})
    EXPECT_EQ(MailStoreCreateFolder(root.c_str(), taken), MAILSTOR_FOLDER_EXISTS) << taken;
  // A note's part directory is no level of a folder name.
  fs::create_directory(root + "/Work/5");
  EXPECT_EQ(MailStoreCreateFolder(root.c_str(), "Work/5/x"), MAILSTOR_FOLDER_NOT_FOUND);
  EXPECT_EQ(List(),
            (std::vector<std::string>{"InBox", "Work", "Work/Projects", "Work/Projects/2027"}));
}

TEST_F(Folders, NamesThatLeaveTheRootOrThatTheStoreReadsOtherwiseAreRefused) {
  fs::create_directory(dir.file("outside"));
  // The link is a way out of the root that can't be told from the name alone. That "outside" is
  // still empty at the end shows that no call wrote through it.
  fs::create_directory_symlink(dir.file("outside"), root + "/Link");
  dir.write("ann/plain", "x");
  // 300 bytes are more than the 255 that common Linux file systems allow for one name. The table
  // keeps a pointer into this string, so it must outlive the cases.
  const std::string longName(300, 'a');
  struct Case {
    const char* name;
    std::uint32_t rc;
  } cases[] = {
      {"..", MAILSTOR_FOLDER_BAD_NAME},
      {"../outside", MAILSTOR_FOLDER_BAD_NAME},
      {"Work/../../outside", MAILSTOR_FOLDER_BAD_NAME},
      {"/etc", MAILSTOR_FOLDER_BAD_NAME},
      {"Work//x", MAILSTOR_FOLDER_BAD_NAME},
      {"Work/", MAILSTOR_FOLDER_BAD_NAME},
      {".", MAILSTOR_FOLDER_BAD_NAME},
      {".hidden", MAILSTOR_FOLDER_BAD_NAME},
      {"QLBOX.NDX", MAILSTOR_FOLDER_BAD_NAME},
      {"qlbox.seq", MAILSTOR_FOLDER_BAD_NAME},
      {"17.env", MAILSTOR_FOLDER_BAD_NAME},
      {"Work.XTR", MAILSTOR_FOLDER_BAD_NAME},
      {"book.HNM", MAILSTOR_FOLDER_BAD_NAME},
      {"tab\there", MAILSTOR_FOLDER_BAD_NAME},
      {"bad\xff utf8", MAILSTOR_FOLDER_BAD_NAME},
      {"Link/x", MAILSTOR_FOLDER_NOT_FOUND},  // a link leads nowhere
      {"plain/x", MAILSTOR_FOLDER_NOT_FOUND},
      {longName.c_str(), MAILSTOR_FOLDER_BAD_NAME},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MailStoreCreateFolder(root.c_str(), c.name), c.rc) << c.name;
    // Create is held to the exact code, rename and delete just to a refusal, since they may fail
    // for another reason, such as a folder that isn't there. Work is not made in this test, so
    // BAD_NAME for "Work/" comes from the name and not from the disk.
    EXPECT_NE(MailStoreRenameFolder(root.c_str(), "InBox", c.name), 0u) << c.name;
    EXPECT_NE(MailStoreDeleteFolder(root.c_str(), c.name, MAILSTOR_FOLDER_DELETE_TREE), 0u)
        << c.name;
  }
  EXPECT_TRUE(fs::is_empty(dir.file("outside")));
  EXPECT_EQ(MailStoreCheckFolderName("Ünïcödé/ok name"), 0u);
  EXPECT_EQ(MailStoreCreateFolder(dir.file("missing").c_str(), "x"), MAILSTOR_FOLDER_NO_ROOT);
  EXPECT_EQ(MailStoreCreateFolder("relative", "x"), MAILSTOR_FOLDER_NO_ROOT);
  EXPECT_EQ(List(), (std::vector<std::string>{"InBox"}));
}

TEST_F(Folders, DeleteRemovesTreeXtrAndEntryAndRefusesTheRootAndInBox) {
  ASSERT_EQ(MailStoreCreateFolder(root.c_str(), "Work/Old"), 0u);
  dir.write("ann/Work/3.ENV", "x");
  EXPECT_EQ(MailStoreDeleteFolder(root.c_str(), "Work", 0), MAILSTOR_FOLDER_HAS_CHILDREN);
  EXPECT_TRUE(fs::exists(root + "/Work/Old"));
  EXPECT_EQ(MailStoreDeleteFolder(root.c_str(), "Work", MAILSTOR_FOLDER_DELETE_TREE), 0u);
  EXPECT_FALSE(fs::exists(root + "/Work"));
  EXPECT_FALSE(fs::exists(root + "/Work.XTR"));
  EXPECT_EQ(FolderEntries(root), (std::vector<std::string>{"InBox"}));
  EXPECT_TRUE(DotFiles(root).empty());
  EXPECT_EQ(MailStoreDeleteFolder(root.c_str(), "Work", 0), MAILSTOR_FOLDER_NOT_FOUND);
  // The empty name means the root itself.
  EXPECT_EQ(MailStoreDeleteFolder(root.c_str(), "", 0), MAILSTOR_FOLDER_PROTECTED);
  EXPECT_EQ(MailStoreDeleteFolder(root.c_str(), "InBox", 0), MAILSTOR_FOLDER_PROTECTED);
  EXPECT_EQ(MailStoreDeleteFolder(root.c_str(), "inbox", 0), MAILSTOR_FOLDER_PROTECTED);
  // A folder of the same name made again is a new folder to a client.
  ASSERT_EQ(MailStoreCreateFolder(root.c_str(), "Work/Old"), 0u);
  // The folder is deleted and made again at once, so a UIDVALIDITY taken from a clock in whole
  // seconds alone could come out the same. A client would then apply the numbers it remembers to
  // other notes.
  const std::uint32_t uv = SFolderQueryUidValidity((root + "/Work").c_str());
  ASSERT_EQ(MailStoreDeleteFolder(root.c_str(), "Work", MAILSTOR_FOLDER_DELETE_TREE), 0u);
  ASSERT_EQ(MailStoreCreateFolder(root.c_str(), "Work"), 0u);
  EXPECT_FALSE(fs::exists(root + "/Work/Old"));
  EXPECT_NE(SFolderQueryUidValidity((root + "/Work").c_str()), uv);
}

TEST_F(Folders, RenameKeepsNotesXtrAndUidValidityAndMovesTheEntries) {
  ASSERT_EQ(MailStoreCreateFolder(root.c_str(), "Work/Sub"), 0u);
  dir.write("ann/Work/3.ENV", "x");
  const std::uint32_t uv = SFolderQueryUidValidity((root + "/Work").c_str());
  const std::string xtr = ReadFile(root + "/Work.XTR");
  // Archive and Archive/2026 don't exist yet; the rename makes them, as a create would. The entry
  // for Work has to leave the root's index for that of Archive/2026, and Work/Sub moves along with
  // its parent.
  ASSERT_EQ(MailStoreRenameFolder(root.c_str(), "Work", "Archive/2026/Work"), 0u);
  EXPECT_FALSE(fs::exists(root + "/Work"));
  EXPECT_FALSE(fs::exists(root + "/Work.XTR"));
  const std::string moved = root + "/Archive/2026/Work";
  EXPECT_EQ(ReadFile(moved + "/3.ENV"), "x");
  EXPECT_EQ(ReadFile(moved + ".XTR"), xtr);
  EXPECT_EQ(SFolderQueryUidValidity(moved.c_str()), uv);
  EXPECT_EQ(FolderEntries(root), (std::vector<std::string>{"Archive", "InBox"}));
  EXPECT_EQ(FolderEntries(root + "/Archive/2026"), (std::vector<std::string>{"Work"}));
  EXPECT_EQ(List(), (std::vector<std::string>{"Archive", "Archive/2026", "Archive/2026/Work",
                                              "Archive/2026/Work/Sub", "InBox"}));
  // Within one parent, and the refusals.
  EXPECT_EQ(MailStoreRenameFolder(root.c_str(), "Archive/2026/Work", "Archive/2026/Job"), 0u);
  EXPECT_EQ(FolderEntries(root + "/Archive/2026"), (std::vector<std::string>{"Job"}));
  // Archive would end up below itself, cut off from the root.
  EXPECT_EQ(MailStoreRenameFolder(root.c_str(), "Archive", "Archive/2026/Job/x"),
            MAILSTOR_FOLDER_INTO_ITSELF);
  EXPECT_EQ(MailStoreRenameFolder(root.c_str(), "Archive", "InBox"), MAILSTOR_FOLDER_EXISTS);
  EXPECT_EQ(MailStoreRenameFolder(root.c_str(), "Nope", "Other"), MAILSTOR_FOLDER_NOT_FOUND);
  EXPECT_EQ(MailStoreRenameFolder(root.c_str(), "InBox", "Other"), MAILSTOR_FOLDER_PROTECTED);
  EXPECT_EQ(MailStoreRenameFolder(root.c_str(), "Archive", "../x"), MAILSTOR_FOLDER_BAD_NAME);
  EXPECT_TRUE(DotFiles(root).empty());
}

// Each change killed at every call that changes the disk: what is left is
// the old state or the new one (or a folder and an entry one step apart,
// which the rebuild makes whole), never a lost note.
TEST_F(Folders, ChangesCutShortAtEveryStepLoseNoNote) {
  struct Op {
    const char* what;
    std::uint32_t (*run)(const char* root);
  } ops[] = {
      {"create", [](const char* r) { return MailStoreCreateFolder(r, "New/Deep"); }},
      {"rename", [](const char* r) { return MailStoreRenameFolder(r, "Work", "Archive/Work"); }},
      {"delete",
       [](const char* r) { return MailStoreDeleteFolder(r, "Work", MAILSTOR_FOLDER_DELETE_TREE); }},
  };
  const std::uint32_t settle = MailStoreQueryIndexSettleTime();
  MailStoreSetIndexSettleTime(0);
  for (const Op& op : ops) {
    // n is the hooked disk call at which the child dies. If a change makes ten such calls, rounds
    // 1 to 10 end with status 99; round 11 runs through, returns 0 and ends the loop through done.
    // The bound keeps the loop finite.
    for (int n = 1; n < 60; ++n) {
      // Each round gets a root of its own, create1, create2 and so on, so that what one cut left
      // behind can't reach the next.
      const std::string r = dir.file(std::string(op.what) + std::to_string(n));
      fs::create_directory(r);
      ASSERT_EQ(MailStoreCreateFolder(r.c_str(), "Work"), 0u);
      std::string note = r + "/Work/3.ENV";
      dir.write(fs::relative(note, dir.path()).string(), "note");
      // The hook captures nothing, so what it counts with has to be static. Both values are set
      // before the fork, and the child counts on its own copies.
      static int target;
      target = n;
      static int calls;
      calls = 0;
      pid_t pid = fork();
      if (pid == 0) {
        // The hook is set in the child alone, so the parent's rebuild runs without it. _exit skips
        // destructors and exit handlers, which might otherwise finish or undo the change; the disk
        // stays as a killed process would leave it.
        sysio::SetTestHook([](sysio::Op) {
          if (++calls == target) _exit(99);
        });
        _exit(op.run(r.c_str()) == 0 ? 0 : 1);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      // A child that died of a signal fails here; being cut short at the n-th call is a normal
      // exit with 99.
      ASSERT_TRUE(WIFEXITED(status));
      const bool done = WEXITSTATUS(status) == 0;
      // After the rebuild the tree reads whole and the note is where one of the
      // two states has it (a delete cut short may leave it, never half of it).
      MailStoreMakeIndex(r.c_str(), nullptr, 0, 1);
      std::vector<std::string> names;
      MailStoreListFolders(r.c_str(), &names);
      const bool inWork = fs::exists(r + "/Work/3.ENV");
      const bool inArchive = fs::exists(r + "/Archive/Work/3.ENV");
      if (std::string(op.what) == "delete") {
        // Either the note is still there or its folder is gone. Work without the note would be a
        // tree half deleted.
        EXPECT_TRUE(inWork || !fs::exists(r + "/Work")) << op.what << " " << n;
      } else {
        // Exactly one of the two places must hold the note: after a rename, neither would mean it
        // was lost, and both that it was doubled. A create doesn't move it, so there it stays in
        // Work.
        EXPECT_TRUE(inWork != inArchive) << op.what << " " << n;
      }
      for (const std::string& f : names)
        EXPECT_TRUE(fs::exists(r + "/" + f + "/QLBOX.NDX")) << op.what << " " << n << " " << f;
      EXPECT_EQ(DotFiles(r), std::vector<std::string>{}) << op.what << " " << n;
      if (done) break;  // the change ran to its end: later steps are none
    }
  }
  MailStoreSetIndexSettleTime(settle);
}

}  // namespace
