// SSESSION: the server session. Beside what every session has (root
// directory, user ID, the notification channel of SESSION), it keeps the
// set of handles that the session holds and its own storage object, through
// which all file work of the session's handles is done.
//
// Notifications: SessionPostNotification (of SESSION) hands the code, the
// objects, their count and the mode to the handler that the host set with
// SessionSetNotificationHandler, during the call; the objects may be reused
// as soon as it returns.
//
// Storage objects are instances of the storage class, MSFILE unless the host
// or a test names another subclass of MAILSTOR (M_SSessionSetMailStoreClass).
// The class is found by name, so this library does not depend on the store.
#pragma once

#include <cstdint>
#include <mutex>

#include "mailstor/base/ptr_table.h"
#include "mailstor/base/session.h"
#include "mailstor/export.h"

MAILSTOR_API_BEGIN

class MAILSTOR;

// The only item kind of SSessionInsertItem and SSessionRemoveItem: handles.
constexpr std::uint32_t SSESSION_ITEM_HANDLE = 1;

class SSESSION : public SESSION {
 public:
  // Frees the storage object; the handles are not the session's to free.
  void qorUninit(Environment* ev);

  // Adds a handle to the session's set: 0 (also when it is there already);
  // 87 for another kind or a null handle.
  std::uint32_t SSessionInsertItem(Environment* ev, std::uint32_t kind, StoreHandle* handle);
  // Takes a handle out of the set: 0; 1 when it was not there; 87 for
  // another kind.
  std::uint32_t SSessionRemoveItem(Environment* ev, std::uint32_t kind, StoreHandle* handle);
  // Nonzero when the handle is in the set.
  int SSessionContainsItem(Environment* ev, StoreHandle* handle);
  std::uint32_t SSessionQueryItemCount(Environment* ev);

  // The session's own storage object, made on first use; it belongs to the
  // session. Null only when no storage class is known.
  MAILSTOR* SSessionQueryMailStore(Environment* ev);
  // Gives the session another storage object (a test's failing storage, for
  // one); the session takes it over and frees the one it had.
  std::uint32_t SSessionSetMailStore(Environment* ev, MAILSTOR* store);

 private:
  std::mutex mutex_;
  PtrSet handles_;
  MAILSTOR* mailStore_ = nullptr;
};

class M_SSESSION : public M_QLANY {
 public:
  // A new storage object for work without a session; the caller destroys it
  // (qorFree). The user ID names whose store the work is on; storage objects
  // keep no state, so it only appears in the trace. Null when no storage
  // class is known.
  MAILSTOR* M_SSessionQueryMailStore(Environment* ev, const char* userId);
  // Names the class of the storage objects made from now on (a subclass of
  // MAILSTOR), or back to MSFILE with null. 0, or 87 for a class that is not
  // a storage class.
  std::uint32_t M_SSessionSetMailStoreClass(Environment* ev, QorClass* cls);
};

QOR_DECLARE_CLASS(M_SSESSION, QorClass)
QOR_DECLARE_CLASS(SSESSION, M_SSESSION)

MAILSTOR_API_END
