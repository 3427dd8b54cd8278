// Group commit: calls made while a flush runs share the next one, no call
// returns before a flush that began after it, and a failed flush fails
// every call it answered.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/flush_group.h"
#include "internal/base/sysio.h"
#include "support/temp_dir.h"

namespace {

// A flusher the test holds inside its flush until released, recording each
// batch.
struct HeldFlusher {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int failWith = 0;
  std::vector<std::size_t> batches;
  std::atomic<int> inside{0};

  int operator()(const std::vector<sysio::FlushGroup::Request>& batch) {
    std::unique_lock<std::mutex> g(m);
    batches.push_back(batch.size());
    inside.fetch_add(1);
    cv.wait(g, [&] { return release; });
    if (failWith) {
      errno = failWith;
      return -1;
    }
    return 0;
  }
  void letGo() {
    std::lock_guard<std::mutex> g(m);
    release = true;
    cv.notify_all();
  }
};

void wait_until(const std::function<bool()>& cond) {
  while (!cond()) std::this_thread::yield();
}

TEST(FlushGroup, CallsDuringAFlushShareTheNextOne) {
  for (int failWith : {0, EIO}) {
    SCOPED_TRACE(failWith);
    HeldFlusher held;
    held.failWith = failWith;
    sysio::FlushGroup group([&](const auto& b) { return held(b); }, 1);
    std::vector<int> rc(5, 99), err(5, 0);
    std::vector<std::thread> threads;
    auto call = [&](int i) {
      threads.emplace_back([&, i] {
        rc[i] = group.flush(i + 100, false);
        err[i] = rc[i] ? errno : 0;
      });
    };
    call(0);  // leads the first flush, held inside it
    wait_until([&] { return held.inside.load() == 1; });
    for (int i = 1; i < 5; ++i) call(i);
    wait_until([&] { return group.gathering() == 4; });
    // None of the four returned: the flush that runs began before them.
    for (int i = 1; i < 5; ++i) EXPECT_EQ(rc[i], 99);
    held.letGo();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(held.batches, (std::vector<std::size_t>{1, 4}));
    EXPECT_EQ(group.flushes(), 2u);
    EXPECT_EQ(group.calls(), 5u);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(rc[i], failWith ? -1 : 0) << i;
      EXPECT_EQ(err[i], failWith) << i;
    }
  }
}

// Below the threshold each call flushes on its own, side by side; from it
// on, calls gather into a batch.
TEST(FlushGroup, FewFlushesAtOnceAreEachTheirOwn) {
  HeldFlusher held;
  sysio::FlushGroup group([&](const auto& b) { return held(b); }, 3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] { EXPECT_EQ(group.flush(i, false), 0); });
    wait_until([&] { return held.inside.load() == i + 1; });
  }
  for (int i = 3; i < 5; ++i) threads.emplace_back([&, i] { EXPECT_EQ(group.flush(i, true), 0); });
  wait_until([&] { return group.gathering() == 2; });
  held.letGo();
  for (std::thread& t : threads) t.join();
  // Two own flushes, the third call led a batch of its own, two gathered.
  EXPECT_EQ(held.batches, (std::vector<std::size_t>{1, 1, 1, 2}));
  EXPECT_EQ(group.flushes(), 4u);
}

// Where a batch's flush costs much more than a file's own, the members of
// a batch flush their own files instead, side by side.
TEST(FlushGroup, ABatchThatCostsMoreThanOwnFlushesIsNotFlushedWhole) {
  for (bool dear : {false, true}) {
    SCOPED_TRACE(dear ? "dear" : "cheap");
    HeldFlusher held;
    sysio::FlushGroup group([&](const auto& b) { return held(b); }, 1);
    group.FixCosts(1000, dear ? 10000 : 1500);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { EXPECT_EQ(group.flush(0, false), 0); });
    wait_until([&] { return held.inside.load() == 1; });
    for (int i = 1; i < 4; ++i)
      threads.emplace_back([&, i] { EXPECT_EQ(group.flush(i, false), 0); });
    wait_until([&] { return group.gathering() == 3; });
    held.letGo();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(held.batches,
              dear ? (std::vector<std::size_t>{1, 1, 1, 1}) : (std::vector<std::size_t>{1, 3}));
  }
}

// Through the seam: a thread in a group has its fsync, fdatasync and
// directory flushes made by the group; nothing is flushed while flushing is
// off for it, and faults are still injected before the group is reached.
TEST(FlushGroup, TheSeamsFlushesGoThroughTheThreadsGroup) {
  TempDir tmp;
  std::string path = tmp.write("f", "data");
  int fd = sysio::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  sysio::FlushGroup group(1);
  {
    sysio::ScopedFlushGroup scope(&group);
    EXPECT_EQ(sysio::fsync(fd), 0);
    EXPECT_EQ(sysio::fdatasync(fd), 0);
    EXPECT_EQ(sysio::fsyncDirOf(path.c_str()), 0);
    {
      sysio::ScopedNoFlush off;
      EXPECT_EQ(sysio::fsync(fd), 0);
    }
    sysio::FailNth(sysio::Op::Fsync, 1, EIO);
    EXPECT_EQ(sysio::fsync(fd), -1);
    EXPECT_EQ(errno, EIO);
    sysio::ResetFaults();
  }
  EXPECT_EQ(group.calls(), 3u);
  EXPECT_EQ(sysio::fsync(fd), 0);  // the thread's own again
  EXPECT_EQ(group.calls(), 3u);
  sysio::close(fd);
}

// The default flusher: a lone call is its own fsync; a batch of files on
// one file system is one syncfs; a closed descriptor fails the batch.
TEST(FlushGroup, DefaultFlushOfBatches) {
  TempDir tmp;
  int a = sysio::open(tmp.write("a", "1").c_str(), O_RDWR);
  int b = sysio::open(tmp.write("b", "2").c_str(), O_RDWR);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  using R = sysio::FlushGroup::Request;
  EXPECT_EQ(sysio::FlushGroup::DefaultFlush({R{a, false}}), 0);
  EXPECT_EQ(sysio::FlushGroup::DefaultFlush({R{a, true}, R{b, false}}), 0);
  EXPECT_EQ(sysio::FlushGroup::DefaultFlush({R{a, false}, R{-1, false}}), -1);
  EXPECT_EQ(errno, EBADF);
  sysio::close(a);
  sysio::close(b);
}

}  // namespace
