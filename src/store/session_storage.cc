// The storage object of a session's work (session_storage.h).
#include "internal/store/session_storage.h"

#include "mailstor/qor.h"
#include "mailstor/server/ssession.h"
#include "mailstor/store/storage.h"

// Asks the session for its store, then the class with a null session; temporary_ marks just the
// second as this object's own, so the destructor leaves a session's store alone.
SessionStorage::SessionStorage(Environment* ev, SESSION* session) : ev_(ev) {
  if (session && qorObjIsA(session, SSESSIONClass()))
    store_ = static_cast<SSESSION*>(session)->SSessionQueryMailStore(ev);
  if (!store_) {
    store_ = SSESSIONClass()->M_SSessionQueryMailStore(ev, nullptr);
    temporary_ = store_ != nullptr;
  }
}

SessionStorage::~SessionStorage() {
  if (temporary_) qorFree(store_, ev_);
}
