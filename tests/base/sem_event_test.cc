// Named event semaphores: posts counted until a reset, waits that leave the
// event posted, and the same event seen from two processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "mailstor/base/sem.h"

namespace {

constexpr const char* kMail = "QLSYSTEM\\MAIL";

class EventSem : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = "test-" + std::to_string(::getpid());
    SemSetEventNamespace(ns_.c_str());
    SemUnlinkEventSem(kMail);
  }
  void TearDown() override {
    SemUnlinkEventSem(kMail);
    SemSetEventNamespace(nullptr);
  }
  std::string ns_;
};

// Runs fn in a child process and gives its exit code.
template <typename Fn>
int inChild(Fn fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST_F(EventSem, PostsAreCountedUntilResetAndWaitsLeaveTheEventPosted) {
  HEV ev = 0;
  ASSERT_EQ(SemCreateEventSem(kMail, &ev, 0, 0), 0u);
  EXPECT_EQ(SemWaitEventSem(ev, 0), SEM_ERROR_TIMEOUT);
  EXPECT_EQ(SemWaitEventSem(ev, 20), SEM_ERROR_TIMEOUT);
  std::uint32_t count = 99;
  EXPECT_EQ(SemResetEventSem(ev, &count), SEM_ERROR_ALREADY_RESET);
  EXPECT_EQ(count, 0u);

  EXPECT_EQ(SemPostEventSem(ev), 0u);
  EXPECT_EQ(SemPostEventSem(ev), 0u);
  EXPECT_EQ(SemPostEventSemByName(kMail), 0u);
  // Waiting takes nothing away.
  EXPECT_EQ(SemWaitEventSem(ev, SEM_INDEFINITE_WAIT), 0u);
  EXPECT_EQ(SemWaitEventSem(ev, 0), 0u);
  EXPECT_EQ(SemResetEventSem(ev, &count), 0u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(SemWaitEventSem(ev, 0), SEM_ERROR_TIMEOUT);

  EXPECT_EQ(SemCloseEventSem(ev), 0u);
  EXPECT_EQ(SemCloseEventSem(ev), SEM_ERROR_INVALID_HANDLE);
  EXPECT_EQ(SemPostEventSem(ev), SEM_ERROR_INVALID_HANDLE);
  EXPECT_EQ(SemWaitEventSem(ev, 0), SEM_ERROR_INVALID_HANDLE);
}

TEST_F(EventSem, APostFromAnotherProcessWakesTheWaiterAndIsKeptWhenNobodyListens) {
  // A receiving program that posts before the server has created the event.
  EXPECT_EQ(inChild([] { return static_cast<int>(SemPostEventSemByName(kMail)); }), 0);
  HEV ev = 0;
  ASSERT_EQ(SemCreateEventSem(kMail, &ev, 0, 0), 0u);
  std::uint32_t count = 0;
  EXPECT_EQ(SemWaitEventSem(ev, SEM_INDEFINITE_WAIT), 0u);
  EXPECT_EQ(SemResetEventSem(ev, &count), 0u);
  EXPECT_EQ(count, 1u);

  // The other way round: a child waits for ever and reports the count it reset.
  pid_t pid = ::fork();
  if (pid == 0) {
    HEV mine = 0;
    if (SemCreateEventSem(kMail, &mine, 0, 0) != 0) ::_exit(200);
    if (SemWaitEventSem(mine, SEM_INDEFINITE_WAIT) != 0) ::_exit(201);
    std::uint32_t n = 0;
    SemResetEventSem(mine, &n);
    ::_exit(static_cast<int>(n));
  }
  EXPECT_EQ(SemPostEventSem(ev), 0u);
  EXPECT_EQ(SemPostEventSem(ev), 0u);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  int childCount = WEXITSTATUS(status);
  // The child woke on the first post; the second came before or after its reset.
  EXPECT_GE(childCount, 1);
  EXPECT_LE(childCount, 2);
  SemResetEventSem(ev, &count);
  EXPECT_EQ(childCount + static_cast<int>(count), 2);
  SemCloseEventSem(ev);
}

TEST_F(EventSem, NamespacesKeepEventsApartAndUnnamedEventsArePrivate) {
  HEV a = 0, b = 0;
  ASSERT_EQ(SemCreateEventSem(kMail, &a, 0, 0), 0u);
  SemSetEventNamespace((ns_ + "-other").c_str());
  ASSERT_EQ(SemCreateEventSem(kMail, &b, 0, 1), 0u);  // created posted
  EXPECT_EQ(SemWaitEventSem(b, 0), 0u);
  EXPECT_EQ(SemWaitEventSem(a, 0), SEM_ERROR_TIMEOUT);
  SemCloseEventSem(b);
  SemUnlinkEventSem(kMail);
  SemSetEventNamespace(ns_.c_str());
  SemCloseEventSem(a);

  HEV local = 0;
  ASSERT_EQ(SemCreateEventSem(nullptr, &local, 0, 0), 0u);
  SemPostEventSem(local);
  std::uint32_t count = 0;
  EXPECT_EQ(SemResetEventSem(local, &count), 0u);
  EXPECT_EQ(count, 1u);
  SemCloseEventSem(local);

  EXPECT_EQ(SemCreateEventSem(std::string(300, 'n').c_str(), &a, 0, 0),
            SEM_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SemCreateEventSem(kMail, nullptr, 0, 0), SEM_ERROR_INVALID_PARAMETER);
}

// A receiving program and the server run as different users of one group:
// with the group set, the event is given to it (0660); without, it stays the
// user's own (0600). Never accessible to others.
TEST_F(EventSem, AGroupSharesTheEventAndNobodyElse) {
  // The namespace of this fixture holds a '-', written %2D in the name.
  std::string file =
      "/dev/shm/sem.mailstor-test%2D" + std::to_string(::getpid()) + "-QLSYSTEM.MAIL";
  ::umask(022);  // a umask that would take the group's write right away
  HEV ev = 0;
  ASSERT_EQ(SemCreateEventSem(kMail, &ev, 0, 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  SemCloseEventSem(ev);
  SemUnlinkEventSem(kMail);

  // Root may give the event to any group; anyone else to a group of their own.
  gid_t group = ::geteuid() == 0 ? 61234 : ::getegid();
  SemSetEventGroup(group);
  EXPECT_EQ(SemPostEventSemByName(kMail), 0u);  // a receiving program creates it first
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, group);
  ASSERT_EQ(SemCreateEventSem(kMail, &ev, 0, 0), 0u);  // the server opens it
  std::uint32_t count = 0;
  EXPECT_EQ(SemResetEventSem(ev, &count), 0u);
  EXPECT_EQ(count, 1u);
  SemCloseEventSem(ev);
  SemSetEventGroup(-1);
}

}  // namespace
