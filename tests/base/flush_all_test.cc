// Flushes that make one step durable together (sysio::flushAll), and a
// record that goes to disk with the next of them (ScopedFlushWithNext).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/base/flush_group.h"
#include "internal/base/sysio.h"
#include "support/temp_dir.h"

namespace {

struct FlushAll : ::testing::Test {
  void SetUp() override {
    for (const char* name : {"a", "b", "record"})
      fds.push_back(sysio::open(dir.write(name, "x").c_str(), O_RDWR));
  }
  void TearDown() override {
    sysio::ResetFaults();
    for (int fd : fds) sysio::close(fd);
  }
  // Flushes fds through a group that records what it flushed.
  int flush(const std::vector<int>& which) {
    sysio::FlushGroup group(
        [&](const std::vector<sysio::FlushGroup::Request>& batch) {
          ++batches;
          for (const auto& r : batch) flushed.push_back(r.fd);
          return sysio::FlushGroup::DefaultFlush(batch);
        },
        1);
    sysio::ScopedFlushGroup through(&group);
    std::vector<sysio::FlushRequest> files;
    for (int fd : which) files.push_back({fd, true});
    return sysio::flushAll(files);
  }
  TempDir dir;
  std::vector<int> fds;
  std::vector<int> flushed;
  int batches = 0;
};

TEST_F(FlushAll, ARecordGoesWithTheNextFlushThatReachesTheDisk) {
  const int a = fds[0], b = fds[1], record = fds[2];
  {
    sysio::ScopedFlushWithNext with(record);
    // With flushing off nothing reaches the disk: the record waits.
    {
      sysio::ScopedNoFlush off;
      EXPECT_EQ(flush({a}), 0);
    }
    EXPECT_FALSE(with.flushed());
    // A flush that fails leaves it for the next.
    sysio::FailNth(sysio::Op::Fsync, 2, EIO);
    EXPECT_EQ(flush({a}), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(with.flushed());
    flushed.clear();
    batches = 0;
    EXPECT_EQ(flush({a, b}), 0);
    EXPECT_TRUE(with.flushed());
    EXPECT_EQ(flushed, (std::vector<int>{record, a, b}));
    EXPECT_EQ(batches, 1);  // one member of the group, flushed in one batch
    // Once only.
    flushed.clear();
    EXPECT_EQ(flush({b}), 0);
    EXPECT_EQ(flushed, std::vector<int>{b});
  }
  // The end of its scope forgets one never flushed.
  { sysio::ScopedFlushWithNext with(record); }
  flushed.clear();
  EXPECT_EQ(flush({a}), 0);
  EXPECT_EQ(flushed, std::vector<int>{a});
}

}  // namespace
