// HandleClose: a session ends its use of a store object.
//
// A close that comes while an open runs on the handle is left to that open
// (see handle_open.h). Otherwise the handle is closed, its children are
// freed when none of them is busy, an address book gives back its key and,
// with the last open handle of any session, its shared nickname database,
// and a parent that is no longer open is closed in turn, up the tree. A
// handle without parent is freed by its close.
#include <cstdint>
#include <vector>

#include "internal/base/guard.h"
#include "internal/mailctrl/handle_flags.h"
#include "mailstor/base/log.h"
#include "mailstor/mailctrl/globalst.h"
#include "mailstor/mailctrl/handle.h"
#include "mailstor/mailctrl/objstate.h"
#include "mailstor/mailctrl/shp.h"
#include "mailstor/server/snickdb.h"

namespace {

constexpr const char* kModule = "HANDLE";

bool is_busy(Environment* ev, HANDLE* child) {
  return child->HandleQueryItemCount(ev, HI_CHILDREN) > 0 ||
         HandleQueryFlagLocked(ev, child, HF_OPEN);
}

}  // namespace

std::uint32_t HANDLE::HandleClose(Environment* ev) try {
  const char* pn = objState_ ? objState_->ObjStateQueryPhysName(ev) : nullptr;
  MS_LOG(kModule, 3, "HandleClose: pszPname=%s, pObjState=%p", pn ? pn : "(null)",
         static_cast<void*>(objState_));

  enum { Deferred, NeverOpened, Closing } what;
  bool discard = false;
  {
    std::lock_guard<std::mutex> g(HandleFlagsMutex());
    if (HandleQueryFlag(ev, HF_INUSE)) {
      HandleSetFlag(ev, HF_OBSOLETE, 1);
      what = Deferred;
    } else if (!HandleQueryFlag(ev, HF_OPENED)) {
      what = NeverOpened;
    } else {
      HandleSetFlag(ev, HF_OPEN, 0);
      discard = HandleQueryFlag(ev, HF_DISCARDCHILDREN) != 0;
      HandleSetFlag(ev, HF_DISCARDCHILDREN, 0);
      what = Closing;
    }
  }
  if (what == Deferred) {
    MS_LOG(kModule, 3, "HandleClose: Deferring close of in-use handle %p",
           static_cast<void*>(this));
    return 0;
  }
  if (what == NeverOpened) {
    MS_LOG(kModule, 4, "HandleClose: The handle %p has never been opened!",
           static_cast<void*>(this));
    return 1;
  }

  bool busy = false;
  if (!discard)
    for (auto* c = static_cast<HANDLE*>(HandleQueryFirstItem(ev, HI_CHILDREN)); c;
         c = HandleQueryNextItem(ev, HI_CHILDREN, c))
      if (is_busy(ev, c)) {
        busy = true;
        break;
      }
  if (!busy) {
    auto* c = static_cast<HANDLE*>(HandleQueryFirstItem(ev, HI_CHILDREN));
    while (c) {
      HANDLE* next = HandleQueryNextItem(ev, HI_CHILDREN, c);
      qorFree(c, ev);
      c = next;
    }
  }

  if (type_ == HT_ADDRBOOK) {
    GlobalStateLock lock(ev);
    if (!lock.owned()) {
      // Without the mutex the object state is not touched: the database
      // stays for the next close of the book.
      MS_LOG(kModule, 5, "HandleClose: DosRequestMutex failed, rc=%d", lock.rc());
    } else if (objState_) {
      bool someOpen = false;
      for (SHP* p = objState_->ObjStateQueryFirstItem(ev, OBJSTATE_KIND_SHP); p && !someOpen;
           p = objState_->ObjStateQueryNextItem(ev, OBJSTATE_KIND_SHP, p)) {
        HANDLE* h = p->SHPQueryHandle(ev);
        someOpen = h && HandleQueryFlagLocked(ev, h, HF_OPEN);
      }
      void* data = objState_->ObjStateQueryUserData(ev);
      SNICKDB* db = qorObjIsA(data, SNICKDBClass()) ? static_cast<SNICKDB*>(data) : nullptr;
      // The key this handle claimed at its open goes back, so that sessions
      // coming and going never use up the database's keys.
      const auto key = static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(userData_));
      if (db && key) db->NickDbReleaseKey(ev, key);
      userData_ = nullptr;
      if (!someOpen) {
        objState_->ObjStateSetUserData(ev, nullptr);
        if (db) {
          db->SNickDbRelease(ev, pn, SNICKDB_RELEASE_WAIT);
          qorFree(db, ev);
        }
      } else if (db) {
        db->SNickDbRelease(ev, pn, SNICKDB_RELEASE_WAIT);
      }
    }
  }

  if (HANDLE* parent = parent_) {
    // The parent's close may free this handle: nothing of it is touched
    // after the call.
    if (!HandleQueryFlagLocked(ev, parent, HF_OPEN)) parent->HandleClose(ev);
  } else {
    qorFree(this, ev);
  }
  return 0;
}
MAILSTOR_CATCH_AT_EDGE("HANDLE", "HandleClose", return 1)
