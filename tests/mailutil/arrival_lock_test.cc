// The one-server lock of an arrival directory: taken once, refused to a
// second taker with the holder's process ID, free again once released, and
// the directories and lock files it cannot use.
#include "mailstor/mailutil/arrival_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "mailstor/base/sem.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using Result = MailStoreArrivalLock::Result;

TEST(ArrivalLock, OneHolderAtATimeAndTheNextOneLearnsWhoHoldsIt) {
  TempDir tmp;
  std::string inbox = tmp.mkdir("InBox");
  MailStoreArrivalLock first, second;
  ASSERT_EQ(first.take(inbox.c_str()), Result::kHeld);
  EXPECT_TRUE(first.held());
  EXPECT_EQ(ReadFile(inbox + "/serve.lock"), std::to_string(::getpid()) + "\n");

  // flock belongs to the open file: a second taker in this process is
  // refused as one in another process is.
  EXPECT_EQ(second.take(inbox.c_str()), Result::kHeldByAnother);
  EXPECT_FALSE(second.held());
  EXPECT_EQ(second.holder(), static_cast<long>(::getpid()));

  first.release();
  EXPECT_FALSE(first.held());
  EXPECT_EQ(second.take(inbox.c_str()), Result::kHeld);
  EXPECT_EQ(second.holder(), 0);
}

TEST(ArrivalLock, AMissingDirectoryOrALockThatIsNoFileIsRefused) {
  TempDir tmp;
  MailStoreArrivalLock lock;
  EXPECT_EQ(lock.take(tmp.file("missing").c_str()), Result::kNoDirectory);
  EXPECT_EQ(lock.error(), ENOENT);

  tmp.mkdir("dir/serve.lock");
  EXPECT_EQ(lock.take(tmp.file("dir").c_str()), Result::kCannotOpen);
  EXPECT_FALSE(lock.held());

  // A link in the lock's place is not followed.
  std::string target = tmp.write("elsewhere", "");
  tmp.mkdir("linked");
  ASSERT_EQ(::symlink(target.c_str(), tmp.file("linked/serve.lock").c_str()), 0);
  EXPECT_EQ(lock.take(tmp.file("linked").c_str()), Result::kCannotOpen);
  EXPECT_EQ(lock.error(), ELOOP);
  EXPECT_EQ(ReadFile(target), "");
}

TEST(ArrivalLock, ADirectoryEveryUserMayWriteToIsWarnedOf) {
  TempDir tmp;
  std::string open = tmp.mkdir("open");
  ASSERT_EQ(::chmod(open.c_str(), 02777), 0);
  LogCapture log(4);
  MailStoreArrivalLock lock;
  EXPECT_EQ(lock.take(open.c_str()), Result::kHeld);
  EXPECT_TRUE(log.contains("the arrival directory " + open +
                               " is writable by every user: anyone can drop mail for anyone",
                           4))
      << log.dump();
  SemSetEventGroup(-1);

  std::string shared = tmp.mkdir("shared");
  ASSERT_EQ(::chmod(shared.c_str(), 02770), 0);
  MailStoreArrivalLock quiet;
  EXPECT_EQ(quiet.take(shared.c_str()), Result::kHeld);
  EXPECT_EQ(log.count("writable by every user"), 1) << log.dump();
  SemSetEventGroup(-1);
}

}  // namespace
