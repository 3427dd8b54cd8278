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
// stop and waits until it has left the database. A load thread that may
// start only after the free (it holds just a pointer it read earlier) calls
// SNICKDB::SNickDbLoadInBackgroundIfLive with that pointer: it finds out
// whether the database still exists without touching it, and does nothing
// (6) when it does not.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "mailstor/base/nickdb.h"
#include "mailstor/export.h"

MAILSTOR_API_BEGIN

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
  // Runs the background part of a load on the calling thread (flags: 0):
  // reads the names again when the book changed after the attach. 0 when
  // the names are current; 995 when a free stopped it; else the code of the
  // load (ntk.h). The database must exist when the call starts.
  std::uint32_t SNickDbLoadInBackground(Environment* ev, const char* physName, std::uint32_t flags);
  // The same for a database that may have been freed meanwhile: 6 when db
  // is not a live database, which is then not touched.
  static std::uint32_t SNickDbLoadInBackgroundIfLive(SNICKDB* db, Environment* ev,
                                                     const char* physName, std::uint32_t flags);

  // Number of background loads in progress (tests).
  int SNickDbQueryBackgroundLoads(Environment* ev);
  // Blocks until a free has asked the background load to stop (tests: a
  // load hook that holds a load in place until the free has begun).
  void SNickDbWaitForStopRequest(Environment* ev);

 private:
  std::uint32_t backgroundLoad(Environment* ev, const char* physName, std::uint32_t flags);
  QorObject* objectState_ = nullptr;
  std::timespec attached_{};
  std::mutex loadMutex_;
  std::condition_variable loadChanged_;
  int backgroundLoads_ = 0;
  std::atomic<bool> stop_{false};
};

QOR_DECLARE_CLASS(SNICKDB, QorClass)

MAILSTOR_API_END
