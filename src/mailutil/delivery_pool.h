// MAILUTIL: the delivery workers of serve. The arrival thread claims logs
// one after another and hands each claimed item here; a few worker threads
// deliver the items at once, each through the same steps as the arrival
// thread's own delivery (arrival::DeliveryRun).
//
// Order: workers take the items in the order they were handed over. Each
// recipient's copy gets a ticket in its inbox's queue when the item is
// handed over, and the copy takes its note number, and later adds its index
// entry, only when the copies ahead of it in that queue have
// (internal/base/copy_turn.h): the notes of one inbox are numbered and
// listed in the order their items were claimed, while the letters are
// parsed, burst and written side by side. An item always waits for items
// handed over before it, which a worker has already taken, so the turns
// never close a circle.
//
// Group commit: the workers' flushes go through one flush group
// (internal/base/flush_group.h), so the copies made at about the same time
// are flushed together: each worker's part files, then its directories,
// then its index record, then its progress line, each step returning only
// once a flush that began after it is over.
//
// The backlog is small (as many waiting items as workers): submit blocks
// while it is full, so the arrival thread claims only what is about to be
// delivered, and a stop finishes what was handed over without starting a
// long queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/copy_turn.h"
#include "internal/base/flush_group.h"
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

// The queues of tickets, one for each inbox, in the order the items were
// handed over.
class InboxTurnstile {
 public:
  class Ticket;
  // The tickets of one item's copies, by recipient.
  class ItemTickets final : public copyturn::LetterTurns {
   public:
    copyturn::Turns* of(int recipient) override;
    void over(int recipient) override;
    // Every copy of the item is over.
    void allOver();
    ~ItemTickets() { allOver(); }

   private:
    friend class InboxTurnstile;
    std::vector<std::shared_ptr<Ticket>> tickets_;
  };

  // Tickets for each recipient of the record, behind those issued before.
  std::unique_ptr<ItemTickets> issue(const DELIVERY* d);
  // Holds the inboxes for work that must find no copy in flight in them
  // (the cleaning of what a delivery cut short left): waits until the
  // copies handed over before, into each of them, are over, and keeps the
  // copies handed over later from taking a note number until the tickets
  // it answers are over (allOver, or their end). Null when the copies ahead
  // were not over within the wait limit: nothing is held then.
  std::unique_ptr<ItemTickets> hold(const std::vector<std::string>& inboxes);

  // How long a copy, or a hold, waits for the copies ahead of it. A copy
  // that waited that long goes on out of turn (and says so in the log): a
  // copy ahead that never passes (a fault) costs order, never a delivery.
  void setWaitLimit(std::chrono::milliseconds limit) { waitLimit_ = limit; }
  static constexpr std::chrono::milliseconds kDefaultWaitLimit{120000};

 private:
  friend class Ticket;
  void enter(Ticket* t, copyturn::Step step);
  void pass(Ticket* t, bool entry, bool number);
  std::unique_ptr<ItemTickets> issueFor(const std::vector<std::string>& inboxes);

  std::chrono::milliseconds waitLimit_{kDefaultWaitLimit};
  std::mutex mutex_;
  std::condition_variable passed_;
  std::map<std::string, std::deque<std::shared_ptr<Ticket>>> queues_;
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
  // The inboxes held against copies in flight (InboxTurnstile::hold).
  std::unique_ptr<InboxTurnstile::ItemTickets> holdInboxes(
      const std::vector<std::string>& inboxes) {
    return turnstile_.hold(inboxes);
  }
  InboxTurnstile& turnstile() { return turnstile_; }
  // Items handed over and not yet delivered.
  std::size_t pending() const;
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }
  // The workers' flushes go through this group: copies made at about the
  // same time share them.
  const sysio::FlushGroup& flushGroup() const { return flushGroup_; }

 private:
  struct Entry {
    std::unique_ptr<Job> job;
    std::unique_ptr<InboxTurnstile::ItemTickets> tickets;
  };
  void work();

  sysio::FlushGroup flushGroup_;
  InboxTurnstile turnstile_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;  // an entry waits, or the pool stops
  std::condition_variable room_;   // the backlog has room, or an entry finished
  std::deque<Entry> waiting_;
  std::size_t running_ = 0;
  std::size_t backlog_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Delivers one job in the calling thread, as a worker would.
void DeliverJob(Job& job);

// What serve adds to the thread: the arrival directory watched and
// scanned every few seconds, and the profile file (when named) reloaded
// when it changes.
struct ServeWatch {
  std::string profilePath;
};

// The arrival thread's work (MailStoreNewMailThread's body) until a stop is
// asked for; with a pool, claimed items go to its workers, and the thread
// waits for the ones it handed over before it returns.
void RunArrivalThread(DeliveryPool* pool, const ServeWatch* serveWatch);

}  // namespace arrival
