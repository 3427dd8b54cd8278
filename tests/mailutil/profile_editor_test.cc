// The profile editor: a new profile that replaces the old one only whole (a
// write, flush or rename that fails leaves the old text and no temporary
// file), a file it created for nothing taken away again, a removal worked
// out before anything changes, and the users as it lists them.
#include "mailstor/mailutil/profile_editor.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/sysio.h"
#include "mailstor/base/mengine.h"
#include "reindex_fixture.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a freshly written profile in the fixture's temporary directory, with bob as its
// single user and as postmaster. The tests open editors on that path and compare the file's text,
// the outcomes and what lies on disk.
class ProfileEditor : public ReindexTest {
 protected:
  void SetUp() override {
    ReindexTest::SetUp();
    // bob's root is named here but not created, so bob is a user without a mailbox. The removal
    // and listing tests depend on that.
    profile = tmp.write("site.profile", "# site\nMAIL :directory." + tmp.file("server") +
                                            "\nUSER :user.bob :root." + tmp.file("users/bob") +
                                            "\nPOSTMASTER :user.bob\n");
  }
  void TearDown() override {
    // A fault that was armed but not yet met would otherwise hit a later file call, even one in
    // the next test.
    sysio::ResetFaults();
    // The engine is the process's: leave it without users for the next test.
    Environment ev;
    if (pServerMailEngine) pServerMailEngine->MEngineLoadProfileText(&ev, "", "(empty)");
    ReindexTest::TearDown();
  }
  // The names directly under the temporary directory, without descending into it. They are sorted
  // because directory iteration has no fixed order.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(tmp.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The check takes the values by pointer, so what is returned is what it left in them. A refused
  // check marks the test as failed but still returns the values.
  MailProfileUser Ann() {
    MailProfileUser v{"ann", tmp.file("users/ann"), "Ann Lee"};
    EXPECT_TRUE(MailProfileCheckNewUser(&v).ok());
    return v;
  }

  std::string profile;
};

// A failed removal leaves bob in the file, so each round can open the same profile and plan the
// same removal again.
TEST_F(ProfileEditor, ANewProfileReplacesTheOldOneWholeOrNotAtAll) {
  struct Case {
    sysio::Op op;
    int nth;
    const char* what;
  } cases[] = {
      {sysio::Op::Write, 1, "write"},
      {sysio::Op::Fsync, 1, "flush"},
      {sysio::Op::Rename, 1, "rename"},
  };
  const std::string before = ReadFile(profile);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MailProfileEditor editor;
    ASSERT_TRUE(editor.open(profile.c_str(), false).ok());
    ASSERT_TRUE(editor.loadIntoServer().ok());
    MailProfileRemoval plan;
    ASSERT_TRUE(editor.planRemoval("bob", false, &plan).ok());
    bool postmasterGone = false;
    // Armed after the opening, loading and planning, so that the first write, flush or rename
    // counted is one made by removeUser.
    sysio::FailNth(c.op, c.nth, EIO);
    MailProfileOutcome r = editor.removeUser(plan, &postmasterGone);
    sysio::ResetFaults();
    EXPECT_EQ(r.status, MailProfileStatus::kFailed);
    EXPECT_EQ(r.message,
              profile + ": can't " + c.what + " the new profile file: Input/output error");
    EXPECT_EQ(ReadFile(profile), before);
    // A temporary file left beside the profile would show up here as a second name.
    EXPECT_EQ(Names(), (std::vector<std::string>{"site.profile"}));
  }
}

TEST_F(ProfileEditor, AFileOpenedForAnAddThatFailsGoesAgain) {
  std::string fresh = tmp.file("new.profile");
  {
    // The block ends the editor's life before the check that the file it created is gone.
    MailProfileEditor editor;
    ASSERT_TRUE(editor.open(fresh.c_str(), true).ok());
    EXPECT_TRUE(editor.created());
    ASSERT_TRUE(editor.loadIntoServer().ok());
    // A plain file where the mailbox directory should go makes addUser fail after open has already
    // created the profile.
    tmp.write("users/ann", "a file, not a directory");
    MailProfileAdded added;
    MailProfileOutcome r = editor.addUser(Ann(), &added);
    EXPECT_EQ(r.status, MailProfileStatus::kFailed);
    EXPECT_EQ(r.message, tmp.file("users/ann") + " exists and is not a directory");
  }
  EXPECT_FALSE(PathExists(fresh));

  MailProfileEditor missing;
  MailProfileOutcome r = missing.open(fresh.c_str(), false);
  EXPECT_EQ(r.status, MailProfileStatus::kFailed);
  EXPECT_EQ(r.message, fresh + ": no such profile file");
}

TEST_F(ProfileEditor, ARemovalIsWorkedOutFirstThenTheEntryAndTheMailboxGo) {
  {
    MailProfileEditor editor;
    ASSERT_TRUE(editor.open(profile.c_str(), false).ok());
    ASSERT_TRUE(editor.loadIntoServer().ok());
    MailProfileAdded added;
    ASSERT_TRUE(editor.addUser({"BOBBY", tmp.file("users/bobby"), ""}, &added).ok());
    ASSERT_TRUE(editor.addUser({"cy", tmp.file("users/cy"), ""}, &added).ok());
  }
  Envelope("users/bobby/InBox", "1", "Kept until asked");

  // A second editor starts from the file as the first one left it, so the additions are read back
  // from disk.
  MailProfileEditor editor;
  ASSERT_TRUE(editor.open(profile.c_str(), false).ok());
  ASSERT_TRUE(editor.loadIntoServer().ok());
  MailProfileRemoval plan;
  MailProfileOutcome none = editor.planRemoval("dan", true, &plan);
  EXPECT_EQ(none.status, MailProfileStatus::kInvalid);
  EXPECT_EQ(none.message, "no user dan in " + profile);

  // The lower-case name finds the entry spelt BOBBY. Passing true asks for the mailbox to go too,
  // but the plan just records that; deleteMailbox carries it out.
  ASSERT_TRUE(editor.planRemoval("bobby", true, &plan).ok());
  EXPECT_EQ(plan.user, "BOBBY");  // as the profile spells it
  EXPECT_EQ(plan.mail, MailProfileRemoval::Mail::kDeleted);
  EXPECT_EQ(plan.summary.notes, 1u);
  EXPECT_EQ(plan.summary.folders, 2u);                           // InBox and SentMail
  EXPECT_TRUE(PathExists(tmp.file("users/bobby/InBox/1.ENV")));  // nothing changed yet

  // Starts as true so that the false expected below must come from removeUser.
  bool postmasterGone = true;
  ASSERT_TRUE(editor.removeUser(plan, &postmasterGone).ok());
  EXPECT_FALSE(postmasterGone);
  EXPECT_EQ(ReadFile(profile).find("BOBBY"), std::string::npos);
  // The mailbox goes after the entry: a stop between the two leaves mail without a user, not a
  // user whose mail is gone.
  ASSERT_TRUE(editor.deleteMailbox(plan).ok());
  EXPECT_FALSE(PathExists(tmp.file("users/bobby")));

  // Bob is the postmaster, and has no mailbox to delete.
  ASSERT_TRUE(editor.planRemoval("bob", true, &plan).ok());
  EXPECT_EQ(plan.mail, MailProfileRemoval::Mail::kNoMailbox);
  ASSERT_TRUE(editor.removeUser(plan, &postmasterGone).ok());
  EXPECT_TRUE(postmasterGone);
  // The POSTMASTER line stays although its user is gone; the flag is what tells the caller. cy was
  // added after the existing USER lines and before POSTMASTER, and its empty name adds nothing to
  // the line.
  EXPECT_EQ(ReadFile(profile), "# site\nMAIL :directory." + tmp.file("server") +
                                   "\nUSER :user.cy :root." + tmp.file("users/cy") +
                                   "\nPOSTMASTER :user.bob\n");
}

TEST_F(ProfileEditor, TheUsersAreListedInTheOrderOfTheirLinesWithTheirInboxes) {
  {
    MailProfileEditor editor;
    ASSERT_TRUE(editor.open(profile.c_str(), false).ok());
    ASSERT_TRUE(editor.loadIntoServer().ok());
    MailProfileAdded added;
    ASSERT_TRUE(editor.addUser(Ann(), &added).ok());
  }
  MailProfileEditor editor;
  ASSERT_TRUE(editor.open(profile.c_str(), false).ok());
  std::vector<MailProfileListed> users;
  // Listing works here without loadIntoServer having been called on this editor.
  ASSERT_TRUE(editor.list(&users).ok());
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].values.user, "bob");
  // bob has a line but no directory, so both flags are false; addUser made ann's mailbox with an
  // empty inbox.
  EXPECT_FALSE(users[0].isMailbox);
  EXPECT_FALSE(users[0].hasInbox);
  EXPECT_EQ(users[1].values.user, "ann");
  EXPECT_EQ(users[1].values.name, "Ann Lee");
  EXPECT_TRUE(users[1].isMailbox);
  EXPECT_TRUE(users[1].hasInbox);
  EXPECT_EQ(users[1].inboxNotes, 0u);
}

}  // namespace

// Senders read the profile through its group; an edit by root (or by the
// store's user) must not hand the file to the editor's own user and group.
TEST_F(ProfileEditor, TheNewFileKeepsTheOwnerGroupAndPermissionsOfTheOld) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  const uid_t owner = 65534;  // nobody
  const gid_t group = 8;      // mail
  ASSERT_EQ(::chown(profile.c_str(), owner, group), 0);
  ASSERT_EQ(::chmod(profile.c_str(), 0640), 0);
  MailProfileEditor editor;
  ASSERT_TRUE(editor.open(profile.c_str(), false).ok());
  ASSERT_TRUE(editor.loadIntoServer().ok());
  MailProfileAdded added;
  ASSERT_TRUE(editor.addUser(Ann(), &added).ok());
  struct stat st;
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  // Shows that the edit really took place; an untouched file would pass the owner and mode checks
  // below without proving anything.
  EXPECT_NE(ReadFile(profile).find("ann"), std::string::npos);
  EXPECT_EQ(st.st_uid, owner);
  EXPECT_EQ(st.st_gid, group);
  // The mask drops the file type bits: a regular file's 0100640 becomes 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}
