// MAILUTIL: the delivery workers of serve (delivery_pool.h).
#include "internal/mailutil/delivery_pool.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "mailstor/base/log.h"

namespace arrival {

namespace {

constexpr const char* kModule = "MAILUTIL";

// One name per directory however the record spells it (a trailing
// separator), so that copies into one inbox take turns.
std::string inbox_key(const char* inbox) {
  std::string k = inbox ? inbox : "";
  while (k.size() > 1 && k.back() == '/') k.pop_back();
  return k;
}

}  // namespace

// --- Turns of the copies into one inbox ----------------------------------------

class InboxTurnstile::Ticket final : public copyturn::Turns {
 public:
  Ticket(InboxTurnstile* owner, std::string inbox) : owner_(owner), inbox_(std::move(inbox)) {}
  void enter(copyturn::Step step) override { owner_->enter(this, step); }
  void leave(copyturn::Step step) override {
    owner_->pass(this, step == copyturn::Step::kEntry, step == copyturn::Step::kNumber);
  }

 private:
  friend class InboxTurnstile;
  InboxTurnstile* owner_;
  const std::string inbox_;
  bool number_ = false, entry_ = false;  // the steps this copy has passed
};

copyturn::Turns* InboxTurnstile::ItemTickets::of(int recipient) {
  return recipient >= 0 && static_cast<std::size_t>(recipient) < tickets_.size()
             ? tickets_[static_cast<std::size_t>(recipient)].get()
             : nullptr;
}

void InboxTurnstile::ItemTickets::over(int recipient) {
  if (Ticket* t = static_cast<Ticket*>(of(recipient))) t->owner_->pass(t, true, true);
}

void InboxTurnstile::ItemTickets::allOver() {
  for (std::size_t i = 0; i < tickets_.size(); ++i) over(static_cast<int>(i));
}

std::unique_ptr<InboxTurnstile::ItemTickets> InboxTurnstile::issue(const DELIVERY* d) {
  std::vector<std::string> inboxes;
  for (std::int32_t i = 0; d && d->apszInboxes && i < d->cRecipients; ++i)
    inboxes.push_back(inbox_key(d->apszInboxes[i]));
  return issueFor(inboxes);
}

std::unique_ptr<InboxTurnstile::ItemTickets> InboxTurnstile::issueFor(
    const std::vector<std::string>& inboxes) {
  auto out = std::make_unique<ItemTickets>();
  std::lock_guard<std::mutex> g(mutex_);
  for (const std::string& inbox : inboxes) {
    auto t = std::make_shared<Ticket>(this, inbox_key(inbox.c_str()));
    queues_[t->inbox_].push_back(t);
    out->tickets_.push_back(std::move(t));
  }
  return out;
}

std::unique_ptr<InboxTurnstile::ItemTickets> InboxTurnstile::hold(
    const std::vector<std::string>& inboxes) {
  std::unique_ptr<ItemTickets> held = issueFor(inboxes);
  std::unique_lock<std::mutex> g(mutex_);
  // First in every queue: each copy ahead has added its entry, or given up.
  bool first = passed_.wait_for(g, waitLimit_, [&] {
    for (const std::shared_ptr<Ticket>& t : held->tickets_) {
      auto q = queues_.find(t->inbox_);
      if (q != queues_.end() && !q->second.empty() && q->second.front() != t) return false;
    }
    return true;
  });
  g.unlock();
  if (first) return held;
  MS_LOG(kModule, 5,
         "MailStoreServe: the copies in flight into %s were not over within %lld s; the inbox "
         "is not held",
         inboxes.empty() ? "" : inboxes.front().c_str(),
         static_cast<long long>(waitLimit_.count() / 1000));
  return nullptr;  // the tickets are over with `held`
}

void InboxTurnstile::enter(Ticket* t, copyturn::Step step) {
  std::unique_lock<std::mutex> g(mutex_);
  bool inTurn = passed_.wait_for(g, waitLimit_, [&] {
    for (const std::shared_ptr<Ticket>& ahead : queues_[t->inbox_]) {
      if (ahead.get() == t) return true;
      if (!(step == copyturn::Step::kNumber ? ahead->number_ : ahead->entry_)) return false;
    }
    return true;
  });
  if (!inTurn)
    MS_LOG(kModule, 5,
           "MailStoreServe: a copy into %s waited %lld s for the copies ahead of it; it goes on "
           "out of turn",
           t->inbox_.c_str(), static_cast<long long>(waitLimit_.count() / 1000));
}

void InboxTurnstile::pass(Ticket* t, bool entry, bool number) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    t->entry_ = t->entry_ || entry;
    t->number_ = t->number_ || number;
    auto q = queues_.find(t->inbox_);
    if (q == queues_.end()) return;
    while (!q->second.empty() && q->second.front()->entry_ && q->second.front()->number_)
      q->second.pop_front();
    if (q->second.empty()) queues_.erase(q);
  }
  passed_.notify_all();
}

// --- The workers ------------------------------------------------------------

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
  {
    std::unique_lock<std::mutex> g(mutex_);
    room_.wait(g, [this] { return stopping_ || waiting_.size() < backlog_; });
    if (stopping_) return false;
    // The tickets are issued in the order the items join the queue.
    Entry e;
    e.tickets = turnstile_.issue(job->delivery);
    job->item->turns = e.tickets.get();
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

void DeliveryPool::work() {
  sysio::ScopedFlushGroup together(&flushGroup_);
  std::unique_lock<std::mutex> g(mutex_);
  for (;;) {
    ready_.wait(g, [&] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // stopping, and nothing is left
    Entry e = std::move(waiting_.front());
    waiting_.pop_front();
    ++running_;
    g.unlock();
    room_.notify_all();  // a place in the backlog is free
    DeliverJob(*e.job);
    // Copies the delivery never tried (an invalid letter, one an arrival
    // party refused) hold nobody up.
    e.tickets->allOver();
    g.lock();
    --running_;
    room_.notify_all();
  }
}

}  // namespace arrival
