// Moving objects and copying handle trees: the bookkeeping after a store
// object was moved into another folder (every session's handle on it either
// hangs under that session's open handle on the target folder or goes, and
// each session is told), and a new handle tree for a copy of an object.
// Neither changes a file or an index; mailstor/mailutil/filing.h does the moving
// and copying on disk and calls these.
//
// Sessions are told through short-lived data objects of the handle's class
// (SFOLDER, SNOTE, SNPDATA, SNICKDB, QLOBJ) that carry the handles.
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/base/guard.h"
#include "internal/mailctrl/test_hooks.h"
#include "mailstor/base/file.h"
#include "mailstor/base/log.h"
#include "mailstor/base/session.h"
#include "mailstor/base/util.h"
#include "mailstor/mailctrl/globalst.h"
#include "mailstor/mailctrl/handle.h"
#include "mailstor/mailctrl/objstate.h"
#include "mailstor/mailctrl/shp.h"
#include "mailstor/server/sindex.h"
#include "mailstor/server/snickdb.h"
#include "mailstor/server/sobjects.h"
#include "mailstor/store/physname.h"

namespace {

template <class T>
struct Freed {
  void operator()(T* p) const {
    Environment ev;
    qorFree(p, &ev);
  }
};
template <class T>
using Transient = std::unique_ptr<T, Freed<T>>;

// Testing seam: of the objects made from now on, the first skip are made and
// the count after them are not.
std::atomic<int> g_failSkip{0};
std::atomic<int> g_failCount{0};

bool object_refused() {
  if (g_failSkip.load() > 0) {
    g_failSkip.fetch_sub(1);
    return false;
  }
  if (g_failCount.load() > 0) {
    g_failCount.fetch_sub(1);
    return true;
  }
  return false;
}

template <class T>
T* make(QorClass* cls, Environment* ev) {
  if (object_refused()) return nullptr;
  return qorNew<T>(cls, ev);
}

// The data object of a handle's type, bound to the handle; null for a type
// without one (the listed types only, when any is false).
Transient<QLOBJ> transient_of(Environment* ev, std::uint32_t type, HANDLE* handle, bool any) {
  QLOBJ* obj = nullptr;
  switch (type) {
    case HT_FOLDER:
      obj = make<SFOLDER>(SFOLDERClass(), ev);
      break;
    case HT_NOTE:
      obj = make<SNOTE>(SNOTEClass(), ev);
      break;
    case HT_NOTEPART:
      obj = make<SNPDATA>(SNPDATAClass(), ev);
      break;
    case HT_ADDRBOOK:
      if (any) obj = make<SNICKDB>(SNICKDBClass(), ev);
      break;
    default:
      if (any) obj = make<QLOBJ>(QLOBJClass(), ev);
      break;
  }
  if (obj) obj->ObjSetHandle(ev, handle);
  return Transient<QLOBJ>(obj);
}

// The handle of the session's pair on the object state, or null. A handle
// without a session is matched only by a pair without a session.
HANDLE* handle_of_session(Environment* ev, OBJSTATE* objState, SESSION* session) {
  if (!objState) return nullptr;
  for (SHP* pair = objState->ObjStateQueryFirstItem(ev, OBJSTATE_KIND_SHP); pair;
       pair = objState->ObjStateQueryNextItem(ev, OBJSTATE_KIND_SHP, pair))
    if (pair->SHPQuerySession(ev) == session) return pair->SHPQueryHandle(ev);
  return nullptr;
}

bool listed(Environment* ev, OBJSTATE* objState, SHP* wanted) {
  for (SHP* pair = objState->ObjStateQueryFirstItem(ev, OBJSTATE_KIND_SHP); pair;
       pair = objState->ObjStateQueryNextItem(ev, OBJSTATE_KIND_SHP, pair))
    if (pair == wanted) return true;
  return false;
}

bool is_handle(const void* p) { return p && qorObjIsA(p, HANDLEClass()); }

// The handle and its children go (not closed: the object is elsewhere now).
void destroy(Environment* ev, HANDLE* handle) {
  handle->HandleDeleteAllItems(ev, HI_CHILDREN);
  qorFree(handle, ev);
}

std::vector<HANDLE*> children_of(Environment* ev, HANDLE* handle) {
  std::vector<HANDLE*> out;
  for (auto* c = static_cast<HANDLE*>(handle->HandleQueryFirstItem(ev, HI_CHILDREN)); c;
       c = handle->HandleQueryNextItem(ev, HI_CHILDREN, c))
    out.push_back(c);
  return out;
}

bool has_children(Environment* ev, HANDLE* handle) {
  return handle->HandleQueryFirstItem(ev, HI_CHILDREN) != nullptr;
}

// Nonzero when h is ancestor or one of its descendants, by the parent links.
bool is_within(Environment* ev, HANDLE* h, HANDLE* ancestor) {
  std::unordered_set<HANDLE*> seen;
  for (; h && seen.insert(h).second;
       h = static_cast<HANDLE*>(h->HandleQueryFirstItem(ev, HI_PARENT)))
    if (h == ancestor) return true;
  return false;
}

void RecurseHandleTreeCopy(HANDLE* source, Environment* ev, HANDLE* parent);

// A child of parent on the name, of that type, made known through a data
// object of its class as every new handle of a copy is.
HANDLE* copy_child(Environment* ev, HANDLE* parent, const char* name, std::uint32_t type,
                   const char* failure) {
  HANDLE* child = parent->HandleMakeChild(ev, name, type);
  if (!child) return nullptr;
  Transient<QLOBJ> obj = transient_of(ev, type, child, false);
  if (!obj) MS_LOG("HANDLE", 5, "%s", failure);
  return child;
}

void RecurseHandleTreeCopy(HANDLE* source, Environment* ev, HANDLE* parent) {
  static const char* kFailure =
      "RecurseHandleTreeCopy: can't create note part object for handle notification";
  if (!source || !parent) return;
  HANDLE* copy = copy_child(ev, parent, source->HandleQueryName(ev), HT_NOTEPART, kFailure);
  if (!copy) return;
  for (HANDLE* child : children_of(ev, source)) {
    if (has_children(ev, child))
      RecurseHandleTreeCopy(child, ev, copy);
    else
      copy_child(ev, copy, child->HandleQueryName(ev), HT_NOTEPART, kFailure);
  }
}

}  // namespace

void HandleTestFailMoveObjects(int skip, int count) {
  g_failSkip.store(skip);
  g_failCount.store(count);
}

OBJSTATE* HANDLE::HandleMove(Environment* ev, HANDLE* target) try {
  // 1. The walk must be done, and never without the mutex: the object is in
  // its new place already, and every view of it must follow. A request that
  // times out is logged and made again without time-out.
  std::optional<GlobalStateLock> lock;
  lock.emplace(ev);
  if (!lock->owned()) {
    MS_LOG("HANDLE", 5, "HandleMove: DosRequestMutex failed, rc=%d", lock->rc());
    lock.reset();
    lock.emplace(ev, SEM_INDEFINITE_WAIT);
    if (!lock->owned()) return nullptr;
  }

  OBJSTATE* objState = objState_;
  SESSION* mover = session_;
  const std::uint32_t type = type_;
  OBJSTATE* targetState = is_handle(target) ? target->objState_ : nullptr;
  HANDLE* targetParent = is_handle(target) ? target->parent_ : nullptr;
  bool rehung = false;
  bool destroySelf = false;

  // 2. Pairs go while we walk: the next pair is taken before the current
  // one is worked on. Destroying a handle's children may take that pair
  // too; the walk then goes on with the first pair not yet seen.
  std::unordered_set<SHP*> seen;
  SHP* pair = objState ? objState->ObjStateQueryFirstItem(ev, OBJSTATE_KIND_SHP) : nullptr;
  while (pair) {
    seen.insert(pair);
    SHP* next = objState->ObjStateQueryNextItem(ev, OBJSTATE_KIND_SHP, pair);
    UtilDelay(0);  // 2.1
    SESSION* session = pair->SHPQuerySession(ev);
    HANDLE* handle = pair->SHPQueryHandle(ev);
    HANDLE* targetHandle = handle_of_session(ev, targetState, session);  // 2.2
    const bool other = session && session != mover;
    const bool moving = session && session == mover;
    bool destroyIt = false;

    if (is_handle(handle) && handle->parent_ && is_handle(handle->parent_))  // 2.3
      handle->parent_->HandleRemoveItem(ev, HI_CHILDREN, handle);

    if (is_handle(targetHandle) && targetHandle->HandleQueryFlag(ev, HF_OPEN)) {
      // 2.4 Re-hung under the session's open target handle.
      if (is_handle(handle)) {
        targetHandle->HandleInsertItem(ev, HI_CHILDREN, handle);
        handle->HandleInsertItem(ev, HI_PARENT, targetHandle);
      }
      Transient<QLOBJ> moved = transient_of(ev, type, this, true);
      if (moved) {
        moved->ObjSetParentHandle(ev, target);
        QLOBJ* objects[2] = {moved.get(), nullptr};
        if (moving) {
          session->SessionPostNotification(ev, SESSION_NOTIFY_MOVED_SELF, 0, objects, 1, 1);
        } else if (other) {
          Transient<QLOBJ> folder = transient_of(ev, HT_FOLDER, target, false);
          if (folder) {
            folder->ObjSetParentHandle(ev, targetParent);
            objects[1] = folder.get();
            session->SessionPostNotification(ev, SESSION_NOTIFY_MOVED, 0, objects, 2, 1);
          }
        }
      }
      rehung = true;
    } else if (is_handle(targetHandle)) {
      // 2.5 The session has the target, closed: its entry for the icon.
      if (other) {
        Transient<QLOBJ> entry(
            static_cast<QLOBJ*>(object_refused() ? nullptr : SINDEXClass()->M_IndexCreate(ev)));
        if (!entry) {
          MS_LOG("HANDLE", 5,
                 "HandleMove: could not create target folder index object to update client icon");
        } else {
          entry->ObjSetHandle(ev, targetHandle);
          if (static_cast<SINDEX*>(entry.get())->SIndexReadEntry(ev) == 0) {
            QLOBJ* objects[1] = {entry.get()};
            session->SessionPostNotification(ev, SESSION_NOTIFY_CHANGED, 0, objects, 1, 0);
          }
        }
      } else if (moving) {
        Transient<QLOBJ> moved = transient_of(ev, type, this, true);
        if (moved) {
          moved->ObjSetParentHandle(ev, target);
          QLOBJ* objects[1] = {moved.get()};
          session->SessionPostNotification(ev, SESSION_NOTIFY_MOVED_SELF, 0, objects, 1, 1);
        }
      }
      destroyIt = true;
    } else {
      // 2.6 The session has no handle on the target.
      if (other) {
        Transient<QLOBJ> moved = transient_of(ev, type, this, true);
        if (moved) {
          moved->ObjSetParentHandle(ev, target);
          QLOBJ* objects[1] = {moved.get()};
          session->SessionPostNotification(ev, SESSION_NOTIFY_DELETED, 0, objects, 1, 1);
        }
      }
      destroyIt = true;
    }

    if (destroyIt && is_handle(handle)) {
      // Our own handle carries every notification of the walk: it goes
      // when the walk is done.
      if (handle == this)
        destroySelf = true;
      else
        destroy(ev, handle);
    }

    if (next && !listed(ev, objState, next)) {
      next = nullptr;
      for (SHP* p = objState->ObjStateQueryFirstItem(ev, OBJSTATE_KIND_SHP); p;
           p = objState->ObjStateQueryNextItem(ev, OBJSTATE_KIND_SHP, p))
        if (!seen.count(p)) {
          next = p;
          break;
        }
    }
    pair = next;
  }

  if (destroySelf) destroy(ev, this);  // nothing of this handle is read after this
  // 3. and 4.
  return rehung ? objState : nullptr;
}
MAILSTOR_CATCH_AT_EDGE("HANDLE", "HandleMove", return nullptr)

HANDLE* HANDLE::HandleTreeCopy(Environment* ev, HANDLE* target, const char* name) try {
  // 1.
  if (!is_handle(this)) {
    MS_LOG("HANDLE", 5, "HandleTreeCopy: no source handle specified");
    return nullptr;
  }
  if (!is_handle(target)) {
    MS_LOG("HANDLE", 5, "HandleTreeCopy: no target handle specified");
    return nullptr;
  }
  // A copy under the source itself would walk into the copy as it grows.
  if (is_within(ev, target, this)) {
    MS_LOG("HANDLE", 5, "HandleTreeCopy: target %p is the source %p or lies below it",
           static_cast<void*>(target), static_cast<void*>(this));
    return nullptr;
  }
  const std::vector<HANDLE*> children = children_of(ev, this);

  // 2. The root, first under a temporary name.
  char* temp = FileMakeTempName(nullptr, nullptr);
  const std::string tempName = std::string("HND") + (temp ? temp : "");
  std::free(temp);
  HANDLE* copy = target->HandleMakeChild(ev, tempName.c_str(), type_);
  if (!copy) return nullptr;

  // 3. Its physical name.
  Transient<QLOBJ> obj;
  char* physName = nullptr;
  switch (type_) {
    case HT_FOLDER: {
      obj = transient_of(ev, HT_FOLDER, copy, false);
      if (!obj) {
        MS_LOG("HANDLE", 5,
               "HandleTreeCopy: can't create folder object for root handle notification");
        break;
      }
      const char* dir = target->HandleQueryName(ev);
      const char* base = name ? name : FileQueryBaseName(HandleQueryName(ev));
      if (!MailStoreIsSafeComponent(base)) {
        MS_LOG("HANDLE", 5, "HandleTreeCopy: '%s' can't be the name of a folder",
               base ? base : "(null)");
      } else if (dir) {
        physName = FileMakeUniqueName(dir, base, nullptr, 0);
      }
      break;
    }
    case HT_NOTE:
      obj = transient_of(ev, HT_NOTE, copy, false);
      if (obj) {
        obj->ObjSetParentHandle(ev, target);
        physName = MailStoreMakePhysName(QLTYPE_NOTE, obj.get());
      } else {
        MS_LOG("HANDLE", 5,
               "HandleTreeCopy: can't create note object for root handle notification");
      }
      break;
    case HT_NOTEPART:
      obj = transient_of(ev, HT_NOTEPART, copy, false);
      if (obj) {
        obj->ObjSetParentHandle(ev, target);
        physName = MailStoreMakePhysName(QLTYPE_NOTEPART, obj.get());
      } else {
        MS_LOG("HANDLE", 5,
               "HandleTreeCopy: can't create note part object for root handle notification");
      }
      break;
    default:
      break;
  }

  // 4. Without a name the handle keeps its temporary one.
  if (obj && physName) {
    copy->objState_->ObjStateSetPhysName(ev, physName);
    obj->ObjSetParentHandle(ev, target);
  } else {
    MS_LOG("HANDLE", 5,
           "HandleTreeCopy: can't set up handle & session for root handle notification");
  }
  obj.reset();
  std::free(physName);

  // 5. The children, by the names of what they copy.
  for (HANDLE* child : children) {
    if (!is_handle(child)) continue;
    if (has_children(ev, child)) {
      RecurseHandleTreeCopy(child, ev, copy);
      continue;
    }
    const std::uint32_t childType = child->HandleQueryType(ev);
    HANDLE* made = copy->HandleMakeChild(ev, child->HandleQueryName(ev), childType);
    if (!made) continue;
    Transient<QLOBJ> childObj = transient_of(ev, childType, made, false);
    if (!childObj)
      MS_LOG(
          "HANDLE", 5,
          "HandleTreeCopy: can't create object or determine session for child handle notification");
  }
  // 6.
  return copy;
}
MAILSTOR_CATCH_AT_EDGE("HANDLE", "HandleTreeCopy", return nullptr)
