// MAILUTIL: one server per arrival directory. A server that delivers from an
// arrival directory (`mailstor serve`, or a host that runs the new-mail
// thread itself) holds this lock for as long as it delivers, so that a
// second one is refused instead of claiming the same logs.
//
// The lock is an advisory lock (flock) on the file serve.lock in the arrival
// directory, which also holds the process ID of its holder. The name is not
// one of the arrival protocol's, so the new-mail thread passes it by.
#pragma once

#include <sys/types.h>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// The lock file's name in the arrival directory.
inline constexpr const char* MAILSTOR_ARRIVAL_LOCK_NAME = "serve.lock";

class MailStoreArrivalLock {
 public:
  // What take() found.
  enum class Result {
    kHeld,           // the lock is this object's until release() or its end
    kNoDirectory,    // the arrival directory cannot be opened (error())
    kCannotOpen,     // the lock file cannot be opened, or is not a regular file
                     // (error() is 0 then)
    kHeldByAnother,  // another server holds it (holder() is its process ID, or 0)
    kCannotLock,     // the lock cannot be taken for another reason (error())
  };

  MailStoreArrivalLock() = default;
  ~MailStoreArrivalLock();
  MailStoreArrivalLock(const MailStoreArrivalLock&) = delete;
  MailStoreArrivalLock& operator=(const MailStoreArrivalLock&) = delete;

  // Takes the lock of the arrival directory pszArrival without waiting, and
  // writes this process's ID into the lock file (a failed write is a level 4
  // record: the lock holds all the same). A directory whose set-group-ID bit
  // is set shares its files and the arrival event with receiving programs
  // through its group: the event is made with that group (SemSetEventGroup).
  // A directory every user may write to is a level 4 record (anyone could
  // drop mail for anyone).
  Result take(const char* pszArrival);
  // Lets the lock go (nothing when it is not held).
  void release();

  bool held() const { return fd_ >= 0; }
  // The errno of the last take() that failed, else 0.
  int error() const { return error_; }
  // The process ID that the holder wrote, after kHeldByAnother; else 0.
  long holder() const { return holder_; }

 private:
  int fd_ = -1;
  int error_ = 0;
  long holder_ = 0;
};

MAILSTOR_API_END
