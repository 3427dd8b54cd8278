// Group commit for threads that write at the same time (serve's delivery
// workers): the flushes they ask for at about the same moment are made by
// one flush of the whole file system (syncfs) instead of one fsync each.
//
// A thread inside a ScopedFlushGroup has every fsync, fdatasync and
// fsyncDirOf of the seam (sysio.h) go through its group. While few flushes
// run at once each call makes its own (the file system's journal shares
// their commits); once several run, a call joins the batch that is being
// gathered; the first member to find no flush running
// leads: it takes the batch and flushes it (its own fsync when it is alone,
// else one syncfs for each file system of the batch), and every member of
// the batch returns with that flush's result. Where a flush of the whole
// file system costs much more than one file's (other programs write to
// it), the members of a batch flush their own files side by side instead. Members that come while a
// flush runs gather into the next batch. So a call returns only after a
// flush that began after it was made: its data is on disk exactly as after
// its own fsync, and what a thread writes after it returns is ordered
// after it. A failed flush fails every call of its batch.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace sysio {

class FlushGroup {
 public:
  // One flush asked for: the descriptor, and whether its data alone will do.
  struct Request {
    int fd;
    bool dataOnly;
  };
  // Flushes a batch; 0, or -1 with errno. The default one fsyncs (or
  // fdatasyncs) a lone request and syncfs's each file system of a larger
  // batch; a test gives its own.
  using Flusher = std::function<int(const std::vector<Request>& batch)>;

  // A call joins a batch when joinAt - 1 other flushes run or gather (a
  // thread's own flush below that; 1: always a batch).
  static constexpr unsigned kJoinAt = 4;
  explicit FlushGroup(unsigned joinAt = kJoinAt);
  explicit FlushGroup(Flusher flusher, unsigned joinAt = kJoinAt);
  FlushGroup(const FlushGroup&) = delete;
  FlushGroup& operator=(const FlushGroup&) = delete;

  // Flushes fd as a member of the group: 0, or -1 with errno.
  int flush(int fd, bool dataOnly);
  // Flushes several files as one member of the group (a note's files, which
  // are durable together): one wait for a batch that flushes them all, or,
  // where its own flushes are made, one after the other. 0, or -1 with errno.
  int flushAll(const std::vector<Request>& requests);

  // Flushes made, and calls they answered.
  std::uint64_t flushes() const { return flushes_.load(); }
  std::uint64_t calls() const { return calls_.load(); }
  // Calls waiting for a flush that has not begun (for tests).
  std::size_t gathering() const;

  static int DefaultFlush(const std::vector<Request>& batch);

  // A batch is flushed whole only while that costs at most this many times
  // a file's own flush (measured as the group runs, every kProbeEvery-th
  // batch whole whatever the measure).
  static constexpr double kBatchAdvantage = 2.0;
  static constexpr unsigned kProbeEvery = 32;
  // For tests: the costs, no longer measured.
  void FixCosts(double ownNs, double batchNs);

 private:
  struct Waiter {
    std::vector<Request> requests;
    int rc = 0;
    int err = 0;
    bool own = false;  // its batch was not flushed whole: it flushes itself
  };
  int ownFlush(const Request& r, std::unique_lock<std::mutex>& g);
  int ownFlushes(const std::vector<Request>& rs, std::unique_lock<std::mutex>& g);
  bool batchPays();
  Flusher flusher_;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::vector<Waiter*> gathering_;  // the batch being gathered
  std::uint64_t next_ = 1;          // the number of the batch being gathered
  std::uint64_t finished_ = 0;      // the last batch whose flush is over
  bool leading_ = false;            // a batch's flush runs
  unsigned ownFlushes_ = 0;         // threads' own flushes that run
  const unsigned joinAt_;
  double ownNs_ = 0, batchNs_ = 0;  // what a file's flush and a batch's cost (moving averages)
  std::uint64_t batches_ = 0;
  bool fixedCosts_ = false;
  std::atomic<std::uint64_t> flushes_{0}, calls_{0};
};

// Within its scope the calling thread's flushes go through the group (null:
// its own again).
class ScopedFlushGroup {
 public:
  explicit ScopedFlushGroup(FlushGroup* group);
  ~ScopedFlushGroup();
  ScopedFlushGroup(const ScopedFlushGroup&) = delete;
  ScopedFlushGroup& operator=(const ScopedFlushGroup&) = delete;

 private:
  FlushGroup* was_;
};

// The calling thread's group, or null.
FlushGroup* CurrentFlushGroup();

namespace detail {
// The system calls themselves (sysio.cc), for the group's leader: the
// member's call went through the seam's fault injection already.
int FlushFile(int fd, bool dataOnly);
int FlushFileSystem(int fd);
}  // namespace detail

}  // namespace sysio
