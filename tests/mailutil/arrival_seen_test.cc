// The record of hand-overs delivered, as serve's workers share it: a flush
// that runs holds no append back, and workers that flush at once share one
// flush as long as it began after their appends.
#include "internal/mailutil/arrival_seen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/sysio.h"
#include "support/temp_dir.h"

namespace {

// The flush of one thread is held up in the seam until the test lets it go
// (or two seconds have passed); the flushes are counted.
std::atomic<std::thread::id> g_heldThread{};
std::atomic<bool> g_inFlush{false}, g_letGo{false}, g_timedOut{false};
std::atomic<int> g_flushes{0};

void hold_up_flush(sysio::Op op) {
  if (op != sysio::Op::Fsync) return;
  ++g_flushes;
  if (std::this_thread::get_id() != g_heldThread.load()) return;
  g_inFlush = true;
  for (int i = 0; i < 200 && !g_letGo; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!g_letGo) g_timedOut = true;
}

class SeenHandoversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dirFd_ = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
    seen_ = arrival::SeenHandovers::Of(dirFd_, tmp.path(), 86400);
    ASSERT_NE(seen_, nullptr);
    g_inFlush = g_letGo = g_timedOut = false;
    g_flushes = 0;
    sysio::SetTestHook(&hold_up_flush);
  }
  void TearDown() override {
    sysio::SetTestHook(nullptr);
    ::close(dirFd_);
  }
  // Starts a flush on a thread of its own and waits until it is under way.
  std::thread HeldFlush(bool* result) {
    std::thread t([this, result] {
      g_heldThread = std::this_thread::get_id();
      *result = seen_->flush();
    });
    while (!g_inFlush) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return t;
  }
  std::size_t Lines() const {
    std::ifstream in(tmp.path() + "/handovers.seen");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  TempDir tmp;
  int dirFd_ = -1;
  arrival::SeenHandovers* seen_ = nullptr;
};

TEST_F(SeenHandoversTest, AppendsGoOnWhileAFlushRuns) {
  seen_->add("1:q:A", "alice", "alice", "s1");
  bool first = false;
  std::thread flusher = HeldFlush(&first);
  // Appended while the flush runs: not held back by it.
  seen_->add("1:q:B", "bob", "bob", "s2");
  const bool heldBack = g_timedOut;
  g_letGo = true;
  flusher.join();
  EXPECT_FALSE(heldBack);
  EXPECT_TRUE(first);
  // That append came after the flush began: it takes a flush of its own.
  const int before = g_flushes;
  EXPECT_TRUE(seen_->flush());
  EXPECT_EQ(g_flushes, before + 1);
  EXPECT_EQ(Lines(), 2u);
  EXPECT_TRUE(seen_->has("1:q:B", "bob", "bob", "other"));
}

TEST_F(SeenHandoversTest, FlushesAtOnceShareOneThatBeganAfterTheirAppends) {
  seen_->add("1:q:A", "alice", "alice", "s1");
  seen_->add("1:q:B", "bob", "bob", "s2");
  bool first = false, second = false;
  std::thread flusher = HeldFlush(&first);
  // A second worker whose append the running flush covers waits for it and
  // makes none of its own.
  std::atomic<bool> secondDone{false};
  std::thread waiter([&] {
    second = seen_->flush();
    secondDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(secondDone);  // not before the flush that covers it is over
  g_letGo = true;
  flusher.join();
  waiter.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(g_flushes, 1);
  // Nothing appended since: nothing to flush.
  EXPECT_TRUE(seen_->flush());
  EXPECT_EQ(g_flushes, 1);
}

}  // namespace
