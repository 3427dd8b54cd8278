// Folder index file names and the folder lock: exclusion between threads
// and processes, re-entry, lock order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "mailstor/server/folder_files.h"
#include "support/temp_dir.h"

namespace {

TEST(SFolderMakeIndexFileName, MakesTheNameInPlaceAndNeverWritesPastTheBuffer) {
  struct Case {
    std::string dir;
    std::uint32_t size;
    std::uint32_t rc;
    std::string result;
  };
  const std::string d247(247, 'd');  // + "/QLBOX.NDX" = 257 characters
  const std::string d249(249, 'd');  // + "/QLBOX.NDX" = 259: fits 260 exactly
  const Case cases[] = {
      {"/m/ann", 260, 0, "/m/ann/QLBOX.NDX"},
      {"/m/ann/", 260, 0, "/m/ann/QLBOX.NDX"},  // the separator is not doubled
      {d249, 260, 0, d249 + "/QLBOX.NDX"},
      {d249 + "d", 260, 206, ""},
      {d247, 258, 0, d247 + "/QLBOX.NDX"},
      {d247, 257, 206, ""},
      {"", 260, 87, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.size());
    std::string buf(c.size + 8, '#');  // guard bytes after the buffer
    std::memcpy(buf.data(), c.dir.c_str(), c.dir.size() + 1);
    EXPECT_EQ(SFolderMakeIndexFileName(buf.data(), c.size), c.rc);
    EXPECT_STREQ(buf.c_str(), c.result.c_str());
    EXPECT_EQ(buf.substr(c.size), std::string(8, '#'));
  }
  // A buffer without a terminator within its size is refused.
  char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(SFolderMakeIndexFileName(full, sizeof full), 87u);
  EXPECT_EQ(SFolderMakeIndexFileName(nullptr, 260), 87u);
}

TEST(SFolderLock, ExcludesOtherThreadsAndIsReentrantForItsHolder) {
  TempDir dir;
  std::string ndx = dir.file("QLBOX.NDX");
  SFolderLock* a = SFolderLockFileName(nullptr, ndx.c_str());
  ASSERT_NE(a, nullptr);
  SFolderLock* again = SFolderLockFileName(nullptr, ndx.c_str());  // the holder takes it again
  ASSERT_NE(again, nullptr);

  std::atomic<bool> taken{false};
  std::promise<void> asking;
  std::thread other([&] {
    asking.set_value();
    SFolderLock* t = SFolderLockFileName(nullptr, (dir.path() + "//QLBOX.NDX").c_str());
    taken = true;
    SFolderLockFileName(t, nullptr);
  });
  asking.get_future().wait();
  SFolderLockFileName(again, nullptr);
  EXPECT_FALSE(taken);  // still held once
  // The other thread waits in the table; it gets the lock only after the last release.
  while (SFolderLockQueryWaiting() == 0) std::this_thread::yield();
  EXPECT_FALSE(taken);
  SFolderLockFileName(a, nullptr);
  other.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(SFolderLockQueryTableSize(), 0u);
  // A token released before is ignored.
  EXPECT_EQ(SFolderLockFileName(a, nullptr), nullptr);
  EXPECT_EQ(SFolderLockFileName(nullptr, nullptr), nullptr);
}

TEST(SFolderLock, TwoSpellingsOfOneFolderAreOneLockForTheHolder) {
  TempDir dir;
  dir.mkdir("f");
  SFolderLock* a = SFolderLockFileName(nullptr, dir.file("f/QLBOX.NDX").c_str());
  // Through a symbolic link and a doubled separator: the same folder, so the
  // holder takes it again instead of waiting for itself.
  ASSERT_EQ(::symlink(dir.file("f").c_str(), dir.file("g").c_str()), 0);
  SFolderLock* b = SFolderLockFileName(nullptr, dir.file("g//QLBOX.NDX").c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SFolderLockQueryTableSize(), 1u);
  SFolderLockFileName(b, nullptr);
  SFolderLockFileName(a, nullptr);
  EXPECT_EQ(SFolderLockQueryTableSize(), 0u);
}

TEST(SFolderLock, ALockTakenAgainstTheOrderGivesUpInsteadOfDeadlocking) {
  TempDir dir;
  dir.mkdir("p/c");
  std::string parent = dir.file("p/QLBOX.NDX"), child = dir.file("p/c/QLBOX.NDX");
  std::uint32_t old = SFolderLockSetWaitLimit(50);

  // Thread T holds the child and asks for the parent (against the order);
  // this thread holds the parent and asks for the child (in order).
  SFolderLock* p = SFolderLockFileName(nullptr, parent.c_str());
  std::promise<void> childHeld;
  std::promise<SFolderLock*> parentResult;
  std::thread t([&] {
    SFolderLock* c = SFolderLockFileName(nullptr, child.c_str());
    childHeld.set_value();
    parentResult.set_value(SFolderLockFileName(nullptr, parent.c_str()));
    SFolderLockFileName(c, nullptr);
  });
  childHeld.get_future().wait();
  SFolderLock* c = SFolderLockFileName(nullptr, child.c_str());  // waits for T to give up
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(parentResult.get_future().get(), nullptr);
  t.join();
  SFolderLockFileName(c, nullptr);
  SFolderLockFileName(p, nullptr);

  // Against the order but free: taken at once.
  c = SFolderLockFileName(nullptr, child.c_str());
  p = SFolderLockFileName(nullptr, parent.c_str());
  EXPECT_NE(p, nullptr);
  SFolderLockFileName(p, nullptr);
  SFolderLockFileName(c, nullptr);
  SFolderLockSetWaitLimit(old);
}

// Both processes increment a counter file under the lock, by a read and a
// write that would lose increments if the lock let both in at once.
void count_under_lock(const std::string& ndx, const std::string& counter, int times) {
  for (int i = 0; i < times; ++i) {
    SFolderLock* t = SFolderLockFileName(nullptr, ndx.c_str());
    int n = 0;
    {
      std::ifstream in(counter);
      in >> n;
    }
    std::this_thread::yield();
    {
      std::ofstream out(counter, std::ios::trunc);
      out << n + 1;
    }
    SFolderLockFileName(t, nullptr);
  }
}

TEST(SFolderLock, ExcludesOtherProcesses) {
  TempDir dir;
  std::string ndx = dir.file("QLBOX.NDX"), counter = dir.file("counter");
  constexpr int kTimes = 300;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    count_under_lock(ndx, counter, kTimes);
    _exit(0);
  }
  count_under_lock(ndx, counter, kTimes);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(counter);
  int n = 0;
  in >> n;
  EXPECT_EQ(n, 2 * kTimes);
  // The lock adds no file to the folder.
  EXPECT_FALSE(PathExists(ndx));
}

// A lock taken through another open of the folder's lock file stands for
// another host of a cluster file system, where a flock of the directory
// does not exclude: the folder lock and that lock exclude each other.
TEST(SFolderLock, HoldsAgainstTheLockOfAnotherOpenOfItsLockFile) {
  TempDir dir;
  const std::string ndx = dir.file("QLBOX.NDX"), lockFile = dir.file(SFOLDER_LOCK_FILE_NAME);
  auto other_lock = [&](short type) {
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    int rc = fd >= 0 ? ::fcntl(fd, F_OFD_SETLK, &fl) : -1;
    if (rc != 0 && fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    return fd;
  };

  SFolderLock* held = SFolderLockFileName(nullptr, ndx.c_str());
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(other_lock(F_WRLCK), -1);
  EXPECT_EQ(other_lock(F_RDLCK), -1);
  SFolderLockFileName(held, nullptr);
  int other = other_lock(F_WRLCK);
  ASSERT_GE(other, 0);

  // Held elsewhere: the folder lock waits for it.
  auto taken = std::async(std::launch::async, [&] {
    SFolderLock* t = SFolderLockFileName(nullptr, ndx.c_str());
    SFolderLockFileName(t, nullptr);
    return t != nullptr;
  });
  EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ::close(other);
  EXPECT_TRUE(taken.get());
  // The lock file is the folder's own: no index was made for it.
  EXPECT_FALSE(PathExists(ndx));
}

}  // namespace
