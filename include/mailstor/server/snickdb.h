// SNICKDB: the server's nickname database of one address book, shared by
// every session that has the book open (the object state of the book's
// physical name holds it).
//
// Life of a database, in the order the handle layer calls it:
//   SNickDbAttach(object state)          when the first open creates it; the
//                                        synchronous load of the names follows
//   SNickDbLoadInBackground(name, 0)     on a background thread: loads the
//                                        names again when the file changed
//                                        after the database was attached (or
//                                        was never loaded)
//   SNickDbRelease(name, 1)              at every close of a handle on the book
//   qorFree                              after the release of the last close
// Freeing is safe while a background load runs: the free asks the load to
// stop and waits until it has left the database. SNickDbLoadInBackground is
// not virtual and checks that the database still exists before it touches
// it, so a load thread that starts only after the free does nothing (6).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "mailstor/base/nickdb.h"

// SNickDbRelease flag: wait until a background load in progress has ended.
constexpr std::uint32_t SNICKDB_RELEASE_WAIT = 1;

class SNICKDB : public NICKDB {
 public:
  void qorInit(Environment* ev);
  // Stops a background load in progress and waits until it has ended.
  void qorUninit(Environment* ev);

  // Binds the database to the object state of its book (not owned). 0.
  std::uint32_t SNickDbAttach(Environment* ev, QorObject* objectState);
  QorObject* SNickDbQueryObjectState(Environment*) const { return objectState_; }
  // A session is done with the book. With SNICKDB_RELEASE_WAIT the call
  // returns after a background load in progress has ended, so the names are
  // settled. 0.
  std::uint32_t SNickDbRelease(Environment* ev, const char* physName, std::uint32_t flags);
  // Runs the background part of a load on the calling thread (flags: 0).
  // 0 when the names are current; 6 when the database no longer exists;
  // 995 when a free stopped it; else the code of the load (ntk.h).
  std::uint32_t SNickDbLoadInBackground(Environment* ev, const char* physName,
                                        std::uint32_t flags);

  // Number of background loads in progress (tests).
  int SNickDbQueryBackgroundLoads(Environment* ev);
  // Blocks until a free has asked the background load to stop (tests: a
  // load hook that holds a load in place until the free has begun).
  void SNickDbWaitForStopRequest(Environment* ev);

 private:
  QorObject* objectState_ = nullptr;
  std::timespec attached_{};
  std::mutex loadMutex_;
  std::condition_variable loadChanged_;
  int backgroundLoads_ = 0;
  std::atomic<bool> stop_{false};
};

QOR_DECLARE_CLASS(SNICKDB, QorClass)

// Testing seam: called by every background load once it is inside the
// database, before it reads the names file. Null removes the hook.
using SNickDbLoadHookFn = void (*)(SNICKDB* db, void* context);
void SNickDbSetLoadHook(SNickDbLoadHookFn hook, void* context);
