// MAILUTIL: the delivery workers of serve. The arrival thread claims logs
// one after another and hands each claimed item here; a few worker threads
// deliver the items at once, each through the same steps as the arrival
// thread's own delivery (arrival::DeliveryRun).
//
// Order: an item waits while an item handed over before it has an inbox in
// common with it, so the notes of one inbox are made in the order their
// items were claimed, and two copies into one inbox never race (the folder
// lock would serialise them, but in either order). Items for other inboxes
// pass a waiting one.
//
// The backlog is small (as many waiting items as workers): submit blocks
// while it is full, so the arrival thread claims only what is about to be
// delivered, and a stop finishes what was handed over without starting a
// long queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/mailutil/mailutil_arrival.h"
#include "mailstor/mailutil/arrival.h"

namespace arrival {

// One claimed item for the workers.
struct Job {
  DELIVERY* delivery = nullptr;  // freed after delivery unless ownsDelivery is false
  bool ownsDelivery = true;
  std::unique_ptr<Item> item;
  // Run on the worker after the item is delivered (or in the submitting
  // thread when the pool delivers nothing any more).
  std::function<void(Job&)> done;
};

class DeliveryPool {
 public:
  // Starts the workers (at least one).
  explicit DeliveryPool(unsigned workers);
  // Delivers every item handed over, then ends the workers.
  ~DeliveryPool();
  DeliveryPool(const DeliveryPool&) = delete;
  DeliveryPool& operator=(const DeliveryPool&) = delete;

  // Hands a claimed item over; blocks while the backlog is full. False when
  // the pool has stopped (the job is then the caller's again).
  bool submit(std::unique_ptr<Job>& job);
  // Waits until every item handed over so far is delivered.
  void drain();
  // Items handed over and not yet delivered.
  std::size_t pending() const;
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

 private:
  struct Entry {
    std::unique_ptr<Job> job;
    std::vector<std::string> inboxes;
  };
  void work();
  // The first waiting entry that no earlier entry shares an inbox with;
  // end() when every waiting one must wait. Called with mutex_ held.
  std::deque<Entry>::iterator nextRunnable();

  mutable std::mutex mutex_;
  std::condition_variable ready_;  // a waiting entry may run, or the pool stops
  std::condition_variable room_;   // the backlog has room, or an entry finished
  std::deque<Entry> waiting_;
  std::multiset<std::string> busy_;  // inboxes of the entries being delivered
  std::size_t running_ = 0;
  std::size_t backlog_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Delivers one job in the calling thread, as a worker would.
void DeliverJob(Job& job);

// The arrival thread's work (MailStoreNewMailThread's body) until a stop is
// asked for; with a pool, claimed items go to its workers, and the thread
// waits for the ones it handed over before it returns.
void RunArrivalThread(DeliveryPool* pool);

// The inbox directories of a record, as keys for the order of its copies.
std::vector<std::string> InboxesOf(const DELIVERY* d);

}  // namespace arrival
