// Group commit of the seam's flushes (flush_group.h).
#include "internal/base/flush_group.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

namespace sysio {

namespace {
thread_local FlushGroup* t_group = nullptr;
}  // namespace

FlushGroup* CurrentFlushGroup() { return t_group; }

ScopedFlushGroup::ScopedFlushGroup(FlushGroup* group) : was_(t_group) { t_group = group; }
ScopedFlushGroup::~ScopedFlushGroup() { t_group = was_; }

int FlushGroup::DefaultFlush(const std::vector<Request>& batch) {
  if (batch.size() == 1) return detail::FlushFile(batch[0].fd, batch[0].dataOnly);
  // One syncfs for each file system: it writes every dirty file and
  // directory of it, with their metadata, and commits them before it
  // answers (and reports a write-back error since the last one).
  std::vector<dev_t> done;
  int rc = 0, err = 0;
  for (const Request& r : batch) {
    struct stat st;
    if (::fstat(r.fd, &st) != 0) {
      rc = -1, err = errno;
      continue;
    }
    bool seen = false;
    for (dev_t d : done) seen = seen || d == st.st_dev;
    if (seen) continue;
    done.push_back(st.st_dev);
    if (detail::FlushFileSystem(r.fd) != 0) rc = -1, err = errno;
  }
  errno = err;
  return rc;
}

FlushGroup::FlushGroup(unsigned joinAt) : flusher_(&FlushGroup::DefaultFlush), joinAt_(joinAt) {}
FlushGroup::FlushGroup(Flusher flusher, unsigned joinAt)
    : flusher_(std::move(flusher)), joinAt_(joinAt) {}

std::size_t FlushGroup::gathering() const {
  std::lock_guard<std::mutex> g(mutex_);
  return gathering_.size();
}

int FlushGroup::ownFlush(const Request& r, std::unique_lock<std::mutex>& g) {
  ++ownFlushes_;
  g.unlock();
  const auto t0 = std::chrono::steady_clock::now();
  int rc, err;
  try {
    rc = flusher_({r});
    err = errno;
  } catch (...) {
    rc = -1, err = ENOMEM;
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  flushes_.fetch_add(1);
  g.lock();
  --ownFlushes_;
  if (!fixedCosts_) ownNs_ = ownNs_ == 0 ? ns : ownNs_ + (ns - ownNs_) / 8;
  errno = err;
  return rc;
}

int FlushGroup::ownFlushes(const std::vector<Request>& rs, std::unique_lock<std::mutex>& g) {
  for (const Request& r : rs)
    if (ownFlush(r, g) != 0) return -1;
  return 0;
}

bool FlushGroup::batchPays() {
  ++batches_;
  if (fixedCosts_) return batchNs_ <= kBatchAdvantage * ownNs_;
  // Unknown costs are measured; now and then a batch is flushed whole to
  // keep the measure up to date.
  if (batchNs_ == 0 || ownNs_ == 0 || batches_ % kProbeEvery == 0) return true;
  return batchNs_ <= kBatchAdvantage * ownNs_;
}

void FlushGroup::FixCosts(double ownNs, double batchNs) {
  std::lock_guard<std::mutex> g(mutex_);
  fixedCosts_ = true;
  ownNs_ = ownNs;
  batchNs_ = batchNs;
}

int FlushGroup::flush(int fd, bool dataOnly) { return flushAll({{fd, dataOnly}}); }

int FlushGroup::flushAll(const std::vector<Request>& requests) {
  if (requests.empty()) return 0;
  Waiter me;
  me.requests = requests;
  calls_.fetch_add(1);
  std::unique_lock<std::mutex> g(mutex_);
  // Few flushes at once: each is its own, side by side (a flush of the
  // whole file system costs more than one of a file).
  if (!leading_ && gathering_.empty() && ownFlushes_ + 1 < joinAt_)
    return ownFlushes(me.requests, g);
  const std::uint64_t mine = next_;
  gathering_.push_back(&me);
  while (finished_ < mine) {
    if (leading_) {
      done_.wait(g);
      continue;
    }
    // No flush runs: this thread flushes the batch gathered so far (its
    // own call among them) while the next one gathers.
    leading_ = true;
    std::vector<Waiter*> batch;
    batch.swap(gathering_);
    const std::uint64_t number = next_++;
    std::vector<Request> requests;
    for (const Waiter* w : batch)
      requests.insert(requests.end(), w->requests.begin(), w->requests.end());
    if (requests.size() > 1 && !batchPays()) {
      // A flush of the whole file system costs more here than the
      // members' own flushes side by side (other files of it are being
      // written): each makes its own.
      for (Waiter* w : batch) w->own = true;
      finished_ = number;
      leading_ = false;
      done_.notify_all();
      break;
    }
    g.unlock();
    const auto t0 = std::chrono::steady_clock::now();
    int rc, err;
    try {
      rc = flusher_(requests);
      err = errno;
    } catch (...) {
      rc = -1, err = ENOMEM;
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    flushes_.fetch_add(1);
    g.lock();
    if (!fixedCosts_) {
      double& avg = requests.size() > 1 ? batchNs_ : ownNs_;
      avg = avg == 0 ? ns : avg + (ns - avg) / 8;
    }
    for (Waiter* w : batch) w->rc = rc, w->err = err;
    finished_ = number;
    leading_ = false;
    done_.notify_all();
  }
  if (me.own) return ownFlushes(me.requests, g);
  errno = me.err;
  return me.rc;
}

}  // namespace sysio
