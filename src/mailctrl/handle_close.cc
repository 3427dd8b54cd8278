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

enum class CloseKind { Deferred, NeverOpened, Closing };

// What the close does, decided under the flags' mutex so that an open
// starting or ending meanwhile sees one state: an open in progress carries
// the close out at its end (the handle is marked obsolete); a handle never
// opened is left to its caller; any other is no longer open, and *discard
// tells whether its children go even when some are busy.
CloseKind begin_close(Environment* ev, HANDLE* handle, bool* discard) {
  std::lock_guard<std::mutex> g(HandleFlagsMutex());
  if (handle->HandleQueryFlag(ev, HF_INUSE)) {
    handle->HandleSetFlag(ev, HF_OBSOLETE, 1);
    return CloseKind::Deferred;
  }
  if (!handle->HandleQueryFlag(ev, HF_OPENED)) return CloseKind::NeverOpened;
  handle->HandleSetFlag(ev, HF_OPEN, 0);
  *discard = handle->HandleQueryFlag(ev, HF_DISCARDCHILDREN) != 0;
  handle->HandleSetFlag(ev, HF_DISCARDCHILDREN, 0);
  return CloseKind::Closing;
}

// The children go together, and only when none of them is still in use
// (open, or with children of its own) unless the close discards them: a
// child in use keeps the list it belongs to.
void free_children_unless_busy(Environment* ev, HANDLE* handle, bool discard) {
  if (!discard)
    for (auto* c = static_cast<HANDLE*>(handle->HandleQueryFirstItem(ev, HI_CHILDREN)); c;
         c = handle->HandleQueryNextItem(ev, HI_CHILDREN, c))
      if (is_busy(ev, c)) return;
  auto* c = static_cast<HANDLE*>(handle->HandleQueryFirstItem(ev, HI_CHILDREN));
  while (c) {
    HANDLE* next = handle->HandleQueryNextItem(ev, HI_CHILDREN, c);
    qorFree(c, ev);
    c = next;
  }
}

// An address book's handle gives back its key (kept in userData); the shared
// database is released for this handle, and freed with the book's last open
// handle in any session.
void release_address_book(Environment* ev, OBJSTATE* objState, void*& userData, const char* pn) {
  GlobalStateLock lock(ev);
  if (!lock.owned()) {
    // Without the mutex the object state is not touched: the database
    // stays for the next close of the book.
    MS_LOG(kModule, 5, "HandleClose: DosRequestMutex failed, rc=%d", lock.rc());
    return;
  }
  if (!objState) return;
  bool someOpen = false;
  for (SHP* p = objState->ObjStateQueryFirstItem(ev, OBJSTATE_KIND_SHP); p && !someOpen;
       p = objState->ObjStateQueryNextItem(ev, OBJSTATE_KIND_SHP, p)) {
    HANDLE* h = p->SHPQueryHandle(ev);
    someOpen = h && HandleQueryFlagLocked(ev, h, HF_OPEN);
  }
  void* data = objState->ObjStateQueryUserData(ev);
  SNICKDB* db = qorObjIsA(data, SNICKDBClass()) ? static_cast<SNICKDB*>(data) : nullptr;
  // The key this handle claimed at its open goes back, so that sessions
  // coming and going never use up the database's keys.
  const auto key = static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(userData));
  if (db && key) db->NickDbReleaseKey(ev, key);
  userData = nullptr;
  if (!someOpen) {
    objState->ObjStateSetUserData(ev, nullptr);
    if (db) {
      db->SNickDbRelease(ev, pn, SNICKDB_RELEASE_WAIT);
      qorFree(db, ev);
    }
  } else if (db) {
    db->SNickDbRelease(ev, pn, SNICKDB_RELEASE_WAIT);
  }
}
}  // namespace

std::uint32_t HANDLE::HandleClose(Environment* ev) try {
  const char* pn = objState_ ? objState_->ObjStateQueryPhysName(ev) : nullptr;
  MS_LOG(kModule, 3, "HandleClose: pszPname=%s, pObjState=%p", pn ? pn : "(null)",
         static_cast<void*>(objState_));

  bool discard = false;
  switch (begin_close(ev, this, &discard)) {
    case CloseKind::Deferred:
      MS_LOG(kModule, 3, "HandleClose: Deferring close of in-use handle %p",
             static_cast<void*>(this));
      return 0;
    case CloseKind::NeverOpened:
      MS_LOG(kModule, 4, "HandleClose: The handle %p has never been opened!",
             static_cast<void*>(this));
      return 1;
    case CloseKind::Closing:
      break;
  }

  free_children_unless_busy(ev, this, discard);
  if (type_ == HT_ADDRBOOK) release_address_book(ev, objState_, userData_, pn);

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
