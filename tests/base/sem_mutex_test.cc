// Mutex semaphores: re-entrant for their owner, timed for everyone else,
// released only by the owner; and, run under ThreadSanitizer, a lock that
// the checker sees (the counter below is guarded by nothing else).
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "mailstor/base/sem.h"

namespace {

// Checks the mutex semaphore calls, mostly through a fixture that makes a fresh, unowned mutex for
// each test and closes it afterwards. Ownership belongs to a thread, so rival requests and
// releases run on a second thread, and their return codes are compared with those the owner gets.
// The last test goes without the fixture, since it needs handles that are null, bogus or already
// closed.
struct MutexSem : ::testing::Test {
  void SetUp() override { ASSERT_EQ(SemCreateMutexSem(nullptr, &m, 0, 0), SEM_NO_ERROR); }
  void TearDown() override { SemCloseMutexSem(m); }
  HMTX m = 0;
};

// Joins the thread before returning, so its write to rc is complete when read. A successful
// request is by default undone inside the same thread, because no other thread could release it
// afterwards.
std::uint32_t RequestOnOtherThread(HMTX m, std::int32_t timeoutMs, bool release = true) {
  std::uint32_t rc = 0;
  std::thread t([&] {
    rc = SemRequestMutexSem(m, timeoutMs);
    if (rc == SEM_NO_ERROR && release) SemReleaseMutexSem(m);
  });
  t.join();
  return rc;
}

TEST_F(MutexSem, TheOwnerEntersAgainAndFreesItWithAsManyReleases) {
  ASSERT_EQ(SemRequestMutexSem(m, 5000), SEM_NO_ERROR);
  // The owner does not wait for itself, so even a timeout of 0 succeeds and the depth grows to 2,
  // then 3.
  ASSERT_EQ(SemRequestMutexSem(m, 0), SEM_NO_ERROR);
  ASSERT_EQ(SemRequestMutexSem(m, SEM_INDEFINITE_WAIT), SEM_NO_ERROR);
  EXPECT_EQ(RequestOnOtherThread(m, 0), SEM_ERROR_TIMEOUT);
  EXPECT_EQ(SemReleaseMutexSem(m), SEM_NO_ERROR);
  EXPECT_EQ(SemReleaseMutexSem(m), SEM_NO_ERROR);
  EXPECT_EQ(RequestOnOtherThread(m, 20), SEM_ERROR_TIMEOUT);  // still held once
  EXPECT_EQ(SemReleaseMutexSem(m), SEM_NO_ERROR);
  EXPECT_EQ(RequestOnOtherThread(m, 0), SEM_NO_ERROR);
  EXPECT_EQ(SemReleaseMutexSem(m), SEM_ERROR_NOT_OWNER);  // free: nothing to release
}

TEST_F(MutexSem, OnlyTheOwnerReleasesIt) {
  // Two promises fix the order: held lets the main thread go on once the holder owns the mutex,
  // and done keeps the holder from releasing until both refusals are checked.
  std::promise<void> held, done;
  std::thread holder([&] {
    EXPECT_EQ(SemRequestMutexSem(m, 5000), SEM_NO_ERROR);
    held.set_value();
    done.get_future().wait();
    EXPECT_EQ(SemReleaseMutexSem(m), SEM_NO_ERROR);
  });
  held.get_future().wait();
  EXPECT_EQ(SemReleaseMutexSem(m), SEM_ERROR_NOT_OWNER);
  EXPECT_EQ(SemRequestMutexSem(m, 0), SEM_ERROR_TIMEOUT);
  done.set_value();
  holder.join();
}

TEST_F(MutexSem, AMutexCreatedOwnedBelongsToItsCreator) {
  HMTX owned = 0;
  // The last argument 1 makes the calling thread the owner at once, with one release due; the
  // fixture passes 0 and gets a free mutex.
  ASSERT_EQ(SemCreateMutexSem(nullptr, &owned, 0, 1), SEM_NO_ERROR);
  EXPECT_EQ(RequestOnOtherThread(owned, 0), SEM_ERROR_TIMEOUT);
  EXPECT_EQ(SemReleaseMutexSem(owned), SEM_NO_ERROR);
  EXPECT_EQ(RequestOnOtherThread(owned, 0), SEM_NO_ERROR);
  EXPECT_EQ(SemCloseMutexSem(owned), SEM_NO_ERROR);
}

TEST_F(MutexSem, AWaiterGetsItWhenTheOwnerLetsGo) {
  ASSERT_EQ(SemRequestMutexSem(m, 0), SEM_NO_ERROR);
  std::uint32_t rc = 1;
  std::thread waiter([&] {
    rc = SemRequestMutexSem(m, SEM_INDEFINITE_WAIT);
    if (rc == SEM_NO_ERROR) SemReleaseMutexSem(m);
  });
  // The waiter may ask before or after this release; either order must end with it owning the
  // mutex.
  EXPECT_EQ(SemReleaseMutexSem(m), SEM_NO_ERROR);
  waiter.join();
  EXPECT_EQ(rc, SEM_NO_ERROR);
}

TEST_F(MutexSem, NestedRequestsFromManyThreadsExcludeEachOther) {
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // A thread that gives up here skips its remaining rounds, so the total falls short of 4 *
        // 2000 = 8000.
        if (SemRequestMutexSem(m, 5000) != SEM_NO_ERROR) return;
        // The increment runs at depth 2, and both releases are needed before another thread can
        // enter.
        SemRequestMutexSem(m, 5000);
        ++counter;
        SemReleaseMutexSem(m);
        SemReleaseMutexSem(m);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

TEST(MutexSemHandles, BadHandlesAreRefused) {
  EXPECT_EQ(SemCreateMutexSem(nullptr, nullptr, 0, 0), SEM_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SemRequestMutexSem(0, 0), SEM_ERROR_INVALID_HANDLE);
  EXPECT_EQ(SemReleaseMutexSem(0xFFFFFFFF), SEM_ERROR_INVALID_HANDLE);
  HMTX m = 0;
  ASSERT_EQ(SemCreateMutexSem(nullptr, &m, 0, 0), SEM_NO_ERROR);
  EXPECT_EQ(SemCloseMutexSem(m), SEM_NO_ERROR);
  EXPECT_EQ(SemCloseMutexSem(m), SEM_ERROR_INVALID_HANDLE);
  EXPECT_EQ(SemRequestMutexSem(m, 0), SEM_ERROR_INVALID_HANDLE);  // a closed handle stays dead
}

}  // namespace
