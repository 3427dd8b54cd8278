// Life of a handle: its start (qorInit), a child handle made under it, a
// duplicate for another session, its teardown (qorUninit), the validity
// check and the dumps.
//
// A handle holds one (session, handle) pair in its object state from its
// creation to its teardown; the pair is added and removed under the global
// mutex, and the object state goes with its last pair.
#include <cstdio>
#include <optional>

#include "internal/base/guard.h"
#include "mailstor/base/log.h"
#include "mailstor/base/util.h"
#include "mailstor/mailctrl/globalst.h"
#include "mailstor/mailctrl/handle.h"
#include "mailstor/mailctrl/objstate.h"
#include "mailstor/mailctrl/shp.h"
#include "mailstor/server/ssession.h"

namespace {

// The session as a server session, when it is a live one: only those keep a
// set of handles. A session may be gone before the handles it had.
SSESSION* server_session(SESSION* session) {
  return session && qorObjIsA(session, SSESSIONClass()) ? static_cast<SSESSION*>(session) : nullptr;
}

bool is_handle(const void* p) { return p && qorObjIsA(p, HANDLEClass()); }

const char* type_text(std::uint32_t type) {
  switch (type) {
    case HT_FOLDER:
      return "FOLDER";
    case HT_NOTE:
      return "NOTE";
    case HT_NOTEPART:
      return "NOTEPART";
    case HT_ADDRBOOK:
      return "ADDRBOOK";
    default:
      return nullptr;
  }
}

// A new pair (session, handle) in the object state. The caller holds the
// global mutex. 0, or 1 when the pair could not be made or filed.
std::uint32_t add_pair(Environment* ev, OBJSTATE* objState, SESSION* session, HANDLE* handle) {
  SHP* pair = qorNew<SHP>(SHPClass(), ev);
  if (!pair) return 1;
  pair->SHPSetSession(ev, session);
  pair->SHPSetHandle(ev, handle);
  if (objState->ObjStateInsertItem(ev, OBJSTATE_KIND_SHP, pair) != 0) {
    qorFree(pair, ev);
    return 1;
  }
  return 0;
}

// Every pair of the handle leaves the object state (one, unless a caller
// filed it twice), and the object state goes with its last pair. The
// handle's link to it is cut while the mutex is still held, as the pairs go.
void leave_object_state(Environment* ev, OBJSTATE*& objState, HANDLE* handle) {
  std::optional<GlobalStateLock> lock;
  lock.emplace(ev);
  if (!lock->owned()) {
    MS_LOG("HANDLE", 5, "Handle: DosRequestMutex failed, rc=%d", lock->rc());
    // The handle's memory goes whatever happens: a pair left behind would
    // lead every later walk of the object state to it. Wait until the
    // mutex is free.
    lock.reset();
    lock.emplace(ev, SEM_INDEFINITE_WAIT);
  }
  if (lock->owned() && qorObjIsA(objState, OBJSTATEClass())) {
    while (SHP* pair = objState->ObjStateFindSHP(ev, nullptr, handle))
      if (objState->ObjStateDeleteItem(ev, OBJSTATE_KIND_SHP, pair) != 0) break;
    if (!objState->ObjStateQueryFirstItem(ev, OBJSTATE_KIND_SHP))
      if (GLOBALST* gs = GlobalStateQueryGlobalState())
        gs->GlobalStateDeleteItem(ev, GLOBALST_KIND_OBJSTATE, objState);
  }
  objState = nullptr;
}

}  // namespace

void HANDLE::qorInit(Environment*) {
  session_ = nullptr;
  objState_ = nullptr;
  parent_ = nullptr;
  children_ = nullptr;  // made with the first child: most handles never have one
  flags_ = 0;
  type_ = HT_UNKNOWN;
  userData_ = nullptr;
}

void HANDLE::qorUninit(Environment*) {
  Environment ev;

  // 1. The children live on, without parent.
  if (children_) {
    children_->ListForEachItem(&ev, [&](LISTITEM* element) {
      void* child = static_cast<PTR*>(element)->PtrQueryValue(&ev);
      MS_LOG("HANDLE", 4, "HandleUninit: Removing %p as parent for %p", static_cast<void*>(this),
             child);
      // Only our own children are let go: a handle listed here whose parent
      // is another handle keeps that parent.
      if (is_handle(child) && static_cast<HANDLE*>(child)->parent_ == this)
        static_cast<HANDLE*>(child)->parent_ = nullptr;
      return true;
    });
    qorFree(children_, &ev);
    children_ = nullptr;
    childIndex_.reset();
    childIndexElements_ = 0;
    cursor_ = nullptr;
  }

  // 2. The pair, and the object state with its last pair.
  if (objState_) leave_object_state(&ev, objState_, this);

  // 3. The session.
  if (session_) {
    if (SSESSION* s = server_session(session_))
      s->SSessionRemoveItem(&ev, SSESSION_ITEM_HANDLE, this);
    session_ = nullptr;
  }

  // 4. The parent.
  if (parent_) {
    if (is_handle(parent_)) parent_->HandleRemoveItem(&ev, HI_CHILDREN, this);
    parent_ = nullptr;
  }

  // 5. No validity check accepts the handle from now on.
  UtilEatCookie(this, &ev);
}

HANDLE* HANDLE::HandleMakeChild(Environment* ev, const char* physName, std::uint32_t type) try {
  if (!HandleQueryFlag(ev, HF_OPEN)) {
    HandleSetFlag(ev, HF_OPEN, 1);
    HandleSetFlag(ev, HF_OPENED, 1);
  }

  // Held until the new pair is in the object state, so that the object
  // state found here cannot go with another handle's teardown meanwhile.
  GlobalStateLock lock(ev);
  if (!lock.owned()) {
    MS_LOG("HANDLE", 5, "HandleMakeChild: DosRequestMutex failed, rc=%d", lock.rc());
    return nullptr;
  }
  GLOBALST* gs = GlobalStateQueryGlobalState();
  OBJSTATE* objState = gs ? gs->GlobalStateFindObjFromPhysName(ev, physName) : nullptr;
  bool created = false;
  if (!objState) {
    objState = qorNew<OBJSTATE>(OBJSTATEClass(), ev);
    if (!objState) return nullptr;
    created = true;
    objState->ObjStateSetPhysName(ev, physName);
  }

  HANDLE* child = qorNew<HANDLE>(HANDLEClass(), ev);
  if (!child) {
    if (created && gs) gs->GlobalStateDeleteItem(ev, GLOBALST_KIND_OBJSTATE, objState);
    return nullptr;
  }
  child->session_ = session_;
  child->objState_ = objState;
  child->parent_ = this;
  child->type_ = type;

  if (SSESSION* s = server_session(session_))
    s->SSessionInsertItem(ev, SSESSION_ITEM_HANDLE, child);
  childAdd(ev, child, false, true);
  if (add_pair(ev, objState, session_, child) != 0) {
    // Not registered: undo the child rather than leave it on an object
    // state that does not know it.
    child->objState_ = nullptr;
    qorFree(child, ev);
    if (created && gs && !objState->ObjStateQueryFirstItem(ev, OBJSTATE_KIND_SHP))
      gs->GlobalStateDeleteItem(ev, GLOBALST_KIND_OBJSTATE, objState);
    return nullptr;
  }
  return child;
}
MAILSTOR_CATCH_AT_EDGE("HANDLE", "HandleMakeChild", return nullptr)

HANDLE* HANDLE::HandleDuplicate(Environment* ev, SESSION* session) try {
  HANDLE* dup = qorNew<HANDLE>(HANDLEClass(), ev);
  if (!dup) return nullptr;
  dup->type_ = type_;
  dup->session_ = session;
  if (SSESSION* s = server_session(session)) s->SSessionInsertItem(ev, SSESSION_ITEM_HANDLE, dup);
  if (objState_) {
    GlobalStateLock lock(ev);
    if (!lock.owned()) {
      MS_LOG("HANDLE", 5, "HandleDuplicate: DosRequestMutex failed, rc=%d", lock.rc());
      qorFree(dup, ev);
      return nullptr;
    }
    dup->objState_ = objState_;
    if (add_pair(ev, objState_, session, dup) != 0) {
      dup->objState_ = nullptr;
      qorFree(dup, ev);
      return nullptr;
    }
  }
  return dup;
}
MAILSTOR_CATCH_AT_EDGE("HANDLE", "HandleDuplicate", return nullptr)

int HandleValidate(const void* handle, SESSION* session) {
  if (!handle) {
    MS_LOG("HANDLE", 5, "HandleValidate: Null handle (Session=%p)", static_cast<void*>(session));
    return 0;
  }
  if (ObjIsA(handle, HANDLEClass())) return 1;
  MS_LOG("HANDLE", 5, "HandleValidate: %p is not a QOR object (Session=%p)", handle,
         static_cast<void*>(session));
  return 0;
}

// --- Dumps -------------------------------------------------------------------

void HANDLE::qorDumpSelf(Environment* ev, int level) {
  const char* text = type_text(type_);
  char unknown[32];
  if (!text) {
    std::snprintf(unknown, sizeof unknown, "unknown=%#04x", type_);
    text = unknown;
  }
  qorIndentPrintf(level, "{ --- Handle (type=%s): %p\n", text, static_cast<void*>(this));
  qorDumpSelfInt(ev, level + 1);
  qorIndentPrintf(level, "}\n");
}

void HANDLE::qorDumpSelfInt(Environment*, int level) {
  Environment ev;
  qorIndentPrintf(level, "//-- Handle (%p) instance data:\n", static_cast<void*>(this));
  qorIndentPrintf(level, "Session:           %p\n", static_cast<void*>(session_));
  qorIndentPrintf(level, "Object State:      %p\n", static_cast<void*>(objState_));
  qorIndentPrintf(level, "Parent Handle:     %p\n", static_cast<void*>(parent_));
  qorIndentPrintf(level, "User Data:         %p\n", userData_);
  qorIndentPrintf(level, "Child Handle List: %p\n", static_cast<void*>(children_));
  qorIndentPrintf(level + 1, "{ -- Child Handle List (%d items):\n",
                  static_cast<int>(HandleQueryItemCount(&ev, HI_CHILDREN)));
  if (children_)
    children_->ListForEachItem(&ev, [&](LISTITEM* element) {
      void* child = static_cast<PTR*>(element)->PtrQueryValue(&ev);
      qorPrintf("  --- Handle: %p\n", child);
      // An element may name a handle that is gone; its memory is not read.
      if (is_handle(child)) static_cast<HANDLE*>(child)->qorDumpSelfInt(&ev, level + 2);
      return true;
    });
  qorIndentPrintf(level + 1, "}\n");
  qorIndentPrintf(level, "Handle Flags:      %#04x\n", flags_);
  const char* text = type_text(type_);
  qorIndentPrintf(level, "Handle Type:       %#04x (%s)\n", type_, text ? text : "unknown");
}
