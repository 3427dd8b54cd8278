// Commands run by root on a store work as the store's owner: a real
// unprivileged user owns the mail root and a user's store, and `user add`
// and `mv` run as root leave every file of the store that user's (the
// profile, root's file in a root-owned directory, is still written).
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/letter_store.h"
#include "support/start_up.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A system user (with its own group) made for the test and removed after.
class TestUser {
 public:
  TestUser() {
    name_ = "mst" + std::to_string(::getpid() % 100000) + "x" + std::to_string(++count_);
    // useradd waits for no lock held by a parallel test: try again a while.
    for (int i = 0; i < 50 && !::getpwnam(name_.c_str()); ++i) {
      RunTool(
          {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group", name_},
          {.program = "/usr/sbin/useradd"});
      if (!::getpwnam(name_.c_str())) ::usleep(100000);
    }
    if (const passwd* pw = ::getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~TestUser() {
    for (int i = 0; i < 50 && ::getpwnam(name_.c_str()); ++i)
      if (RunTool({name_}, {.program = "/usr/sbin/userdel"}) != 0) ::usleep(100000);
  }
  bool made() const { return uid_ != 0; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  static inline int count_ = 0;
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Files and directories below dir not owned by uid.
std::vector<std::string> NotOwnedBy(const std::string& dir, uid_t uid) {
  std::vector<std::string> out;
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0 && st.st_uid != uid) out.push_back(dir);
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (::lstat(e.path().c_str(), &st) == 0 && st.st_uid != uid) out.push_back(e.path().string());
  return out;
}

void Chown(const std::string& dir, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(dir.c_str(), uid, gid), 0);
  for (auto& e : fs::recursive_directory_iterator(dir))
    ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
}

class StoreOwner : public ModuleTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs commands as root on a store another user owns";
    ModuleTest::SetUp();
    user = std::make_unique<TestUser>();
    ASSERT_TRUE(user->made()) << "useradd failed";
    // The owner must reach its store through the test's directory.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  }
  std::unique_ptr<TestUser> user;
};

TEST_F(StoreOwner, UserAddAsRootMakesTheMailboxTheMailRootOwners) {
  const std::string mail = dir.mkdir("mail"), etc = dir.mkdir("etc");
  Chown(mail, user->uid(), user->gid());
  const std::string profile = dir.write("etc/site.profile", "MAIL :directory." + mail + "\n");
  const std::string root = mail + "/users/ann";

  ToolResult r = RunMailstor({"--profile", profile, "user", "add", "ann", "--root", root});

  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(NotOwnedBy(mail, user->uid()), IsEmpty());
  EXPECT_THAT(ReadFile(profile), HasSubstr(":user.ann"));
  struct stat st;
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the profile stays root's";
}

TEST_F(StoreOwner, FilingAndListingAsRootLeaveTheStoreTheOwners) {
  // A store in a directory of the owner's, as users' roots are.
  LetterStore store(dir.file("mail/ann"));
  store.AddFolder("", "InBox", 0x00110000);
  store.AddFolder("", "Old");
  const std::string note = store.AddLetter("InBox", "plain.eml");
  store.Write();
  Chown(dir.file("mail"), user->uid(), user->gid());

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"mv", note, store.path("Old")},
        {"cp", store.path("Old/1.ENV"), store.path("InBox")},
        {"ls", store.path("InBox")},
        {"reindex", store.root()}}) {
    SCOPED_TRACE(args[0]);
    ToolResult r = RunMailstor(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(NotOwnedBy(dir.file("mail"), user->uid()), IsEmpty());
  }
}

}  // namespace
