// MAILUTIL: the delivery workers of serve (delivery_pool.h).
#include "internal/mailutil/delivery_pool.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "internal/base/path.h"
#include "mailstor/base/log.h"

namespace arrival {

namespace {

constexpr const char* kModule = "MAILUTIL";

// One name per directory however the record spells it (a trailing
// separator), so that copies into one inbox are ordered.
std::string inbox_key(const char* inbox) {
  std::string k = inbox ? inbox : "";
  while (k.size() > 1 && k.back() == '/') k.pop_back();
  return k;
}

}  // namespace

std::vector<std::string> InboxesOf(const DELIVERY* d) {
  std::vector<std::string> out;
  for (std::int32_t i = 0; d && d->apszInboxes && i < d->cRecipients; ++i)
    out.push_back(inbox_key(d->apszInboxes[i]));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void DeliverJob(Job& job) {
  try {
    if (job.delivery && job.item) DeliveryRun(job.delivery, job.item.get());
  } catch (const std::exception& e) {
    // The log stays claimed (recovery takes it up at the next start); the
    // one who handed the item over still hears of it.
    MS_LOG(kModule, 5, "MailStoreServe: the delivery of %s ended with an exception: %s",
           job.delivery && job.delivery->pszMailFile ? job.delivery->pszMailFile : "(null)",
           e.what());
  }
  if (job.done) job.done(job);
  if (job.ownsDelivery) DeliveryFree(job.delivery);
  job.delivery = nullptr;
  job.item.reset();
}

DeliveryPool::DeliveryPool(unsigned workers) : backlog_(std::max(1u, workers)) {
  const unsigned n = std::max(1u, workers);
  for (unsigned i = 0; i < n; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::exception& e) {
      MS_LOG(kModule, 4, "MailStoreServe: only %u of %u delivery workers started (%s)", i, n,
             e.what());
      break;
    }
  }
  // Not one worker: the submitting thread delivers (submit answers false).
  if (threads_.empty()) stopping_ = true;
}

DeliveryPool::~DeliveryPool() {
  {
    std::unique_lock<std::mutex> g(mutex_);
    room_.wait(g, [this] { return waiting_.empty() && running_ == 0; });
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool DeliveryPool::submit(std::unique_ptr<Job>& job) {
  Entry e;
  e.inboxes = InboxesOf(job->delivery);
  {
    std::unique_lock<std::mutex> g(mutex_);
    room_.wait(g, [this] { return stopping_ || waiting_.size() < backlog_; });
    if (stopping_) return false;
    e.job = std::move(job);
    waiting_.push_back(std::move(e));
  }
  ready_.notify_one();
  return true;
}

void DeliveryPool::drain() {
  std::unique_lock<std::mutex> g(mutex_);
  room_.wait(g, [this] { return waiting_.empty() && running_ == 0; });
}

std::size_t DeliveryPool::pending() const {
  std::lock_guard<std::mutex> g(mutex_);
  return waiting_.size() + running_;
}

std::deque<DeliveryPool::Entry>::iterator DeliveryPool::nextRunnable() {
  // Inboxes of the entries before the one looked at: a later entry never
  // overtakes an earlier one into the same inbox.
  std::set<std::string> before;
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    bool free = true;
    for (const std::string& in : it->inboxes)
      if (busy_.count(in) || before.count(in)) {
        free = false;
        break;
      }
    if (free) return it;
    before.insert(it->inboxes.begin(), it->inboxes.end());
  }
  return waiting_.end();
}

void DeliveryPool::work() {
  std::unique_lock<std::mutex> g(mutex_);
  for (;;) {
    auto it = waiting_.end();
    ready_.wait(g, [&] {
      if (stopping_) return true;
      it = nextRunnable();
      return it != waiting_.end();
    });
    if (stopping_) return;
    Entry e = std::move(*it);
    waiting_.erase(it);
    for (const std::string& in : e.inboxes) busy_.insert(in);
    ++running_;
    g.unlock();
    room_.notify_all();  // a place in the backlog is free
    DeliverJob(*e.job);
    g.lock();
    for (const std::string& in : e.inboxes) busy_.erase(busy_.find(in));
    --running_;
    // Entries that waited for these inboxes may run now.
    ready_.notify_all();
    room_.notify_all();
  }
}

}  // namespace arrival
