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

// The walk of HandleMove.

// The walk must be done, and never without the mutex: the object is in its
// new place already, and every view of it must follow. A request that times
// out is logged and made again without time-out. False when even that fails.
bool lock_for_move(Environment* ev, std::optional<GlobalStateLock>& lock) {
  lock.emplace(ev);
  if (lock->owned()) return true;
  MS_LOG("HANDLE", 5, "HandleMove: DosRequestMutex failed, rc=%d", lock->rc());
  lock.reset();
  lock.emplace(ev, SEM_INDEFINITE_WAIT);
  return lock->owned();
}

// What every step of the walk needs of the move: the moving handle (which
// carries the notifications), the target folder's handle and its parent, the
// moving session and the type of the object moved.
struct MoveWalk {
  Environment* ev;
  HANDLE* self;
  HANDLE* target;
  HANDLE* targetParent;
  SESSION* mover;
  std::uint32_t type;

  // A data object for the moved object, now under the target folder.
  Transient<QLOBJ> moved() const {
    Transient<QLOBJ> obj = transient_of(ev, type, self, true);
    if (obj) obj->ObjSetParentHandle(ev, target);
    return obj;
  }
  bool is_mover(SESSION* session) const { return session && session == mover; }
  bool is_other(SESSION* session) const { return session && session != mover; }
};

// The session has the target open: its handle hangs under the session's
// target handle and stays. The moving session learns that its object moved,
// another session that an object moved into its open folder, and into
// which.
void rehang_under_target(const MoveWalk& walk, SESSION* session, HANDLE* handle,
                         HANDLE* targetHandle) {
  Environment* ev = walk.ev;
  if (is_handle(handle)) {
    targetHandle->HandleInsertItem(ev, HI_CHILDREN, handle);
    handle->HandleInsertItem(ev, HI_PARENT, targetHandle);
  }
  Transient<QLOBJ> moved = walk.moved();
  if (!moved) return;
  QLOBJ* objects[2] = {moved.get(), nullptr};
  if (walk.is_mover(session)) {
    session->SessionPostNotification(ev, SESSION_NOTIFY_MOVED_SELF, 0, objects, 1, 1);
  } else if (walk.is_other(session)) {
    Transient<QLOBJ> folder = transient_of(ev, HT_FOLDER, walk.target, false);
    if (folder) {
      folder->ObjSetParentHandle(ev, walk.targetParent);
      objects[1] = folder.get();
      session->SessionPostNotification(ev, SESSION_NOTIFY_MOVED, 0, objects, 2, 1);
    }
  }
}

// The session has the target, closed: another session gets the target's
// index entry so its icon shows the new count; the moving session learns
// that its object moved. The caller destroys the session's handle.
void tell_target_closed(const MoveWalk& walk, SESSION* session, HANDLE* targetHandle) {
  Environment* ev = walk.ev;
  if (walk.is_other(session)) {
    Transient<QLOBJ> entry(
        static_cast<QLOBJ*>(object_refused() ? nullptr : SINDEXClass()->M_IndexCreate(ev)));
    if (!entry) {
      MS_LOG("HANDLE", 5,
             "HandleMove: could not create target folder index object to update client icon");
      return;
    }
    entry->ObjSetHandle(ev, targetHandle);
    if (static_cast<SINDEX*>(entry.get())->SIndexReadEntry(ev) == 0) {
      QLOBJ* objects[1] = {entry.get()};
      session->SessionPostNotification(ev, SESSION_NOTIFY_CHANGED, 0, objects, 1, 0);
    }
  } else if (walk.is_mover(session)) {
    Transient<QLOBJ> moved = walk.moved();
    if (moved) {
      QLOBJ* objects[1] = {moved.get()};
      session->SessionPostNotification(ev, SESSION_NOTIFY_MOVED_SELF, 0, objects, 1, 1);
    }
  }
}

// The session has no handle on the target: for another session the object
// is gone from where it saw it. The caller destroys the session's handle.
void tell_target_unknown(const MoveWalk& walk, SESSION* session) {
  if (!walk.is_other(session)) return;
  Transient<QLOBJ> moved = walk.moved();
  if (moved) {
    QLOBJ* objects[1] = {moved.get()};
    session->SessionPostNotification(walk.ev, SESSION_NOTIFY_DELETED, 0, objects, 1, 1);
  }
}

// The pair the walk goes on with: next when it is still listed, else the
// first pair of the object state not yet seen (destroying a handle's
// children may have taken next with them), else null.
SHP* next_pair_to_walk(Environment* ev, OBJSTATE* objState, SHP* next,
                       const std::unordered_set<SHP*>& seen) {
  if (!next || listed(ev, objState, next)) return next;
  for (SHP* p = objState->ObjStateQueryFirstItem(ev, OBJSTATE_KIND_SHP); p;
       p = objState->ObjStateQueryNextItem(ev, OBJSTATE_KIND_SHP, p))
    if (!seen.count(p)) return p;
  return nullptr;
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

// The steps of HandleTreeCopy.

// Both ends must be handles, and the target must not lie in the source's
// tree: a copy under the source itself would walk into the copy as it grows.
bool may_copy_tree(Environment* ev, HANDLE* source, HANDLE* target) {
  if (!is_handle(source)) {
    MS_LOG("HANDLE", 5, "HandleTreeCopy: no source handle specified");
    return false;
  }
  if (!is_handle(target)) {
    MS_LOG("HANDLE", 5, "HandleTreeCopy: no target handle specified");
    return false;
  }
  if (is_within(ev, target, source)) {
    MS_LOG("HANDLE", 5, "HandleTreeCopy: target %p is the source %p or lies below it",
           static_cast<void*>(target), static_cast<void*>(source));
    return false;
  }
  return true;
}

// The copy's root under target, on a temporary name: its real name is made
// from the handle, which must exist first.
HANDLE* make_temp_named_root(Environment* ev, HANDLE* target, std::uint32_t type) {
  char* temp = FileMakeTempName(nullptr, nullptr);
  const std::string tempName = std::string("HND") + (temp ? temp : "");
  std::free(temp);
  return target->HandleMakeChild(ev, tempName.c_str(), type);
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// The data object of the copy's root and the physical name made for it; either
// is null when it could not be made.
struct RootName {
  Transient<QLOBJ> obj;
  std::unique_ptr<char, FreeDeleter> physName;
};

// A folder takes a name free in the target's directory, from name or the
// source folder's base name (a name that is no single component is refused);
// a note or a note part a new one made from its data object under target.
RootName name_copy_root(Environment* ev, std::uint32_t type, HANDLE* source, HANDLE* copy,
                        HANDLE* target, const char* name) {
  RootName root;
  switch (type) {
    case HT_FOLDER: {
      root.obj = transient_of(ev, HT_FOLDER, copy, false);
      if (!root.obj) {
        MS_LOG("HANDLE", 5,
               "HandleTreeCopy: can't create folder object for root handle notification");
        break;
      }
      const char* dir = target->HandleQueryName(ev);
      const char* base = name ? name : FileQueryBaseName(source->HandleQueryName(ev));
      if (!MailStoreIsSafeComponent(base)) {
        MS_LOG("HANDLE", 5, "HandleTreeCopy: '%s' can't be the name of a folder",
               base ? base : "(null)");
      } else if (dir) {
        root.physName.reset(FileMakeUniqueName(dir, base, nullptr, 0));
      }
      break;
    }
    case HT_NOTE:
      root.obj = transient_of(ev, HT_NOTE, copy, false);
      if (root.obj) {
        root.obj->ObjSetParentHandle(ev, target);
        root.physName.reset(MailStoreMakePhysName(QLTYPE_NOTE, root.obj.get()));
      } else {
        MS_LOG("HANDLE", 5,
               "HandleTreeCopy: can't create note object for root handle notification");
      }
      break;
    case HT_NOTEPART:
      root.obj = transient_of(ev, HT_NOTEPART, copy, false);
      if (root.obj) {
        root.obj->ObjSetParentHandle(ev, target);
        root.physName.reset(MailStoreMakePhysName(QLTYPE_NOTEPART, root.obj.get()));
      } else {
        MS_LOG("HANDLE", 5,
               "HandleTreeCopy: can't create note part object for root handle notification");
      }
      break;
    default:
      break;
  }
  return root;
}

// The source's children, each under copy on the name of what it copies; a
// child with children of its own is copied with its tree, as note parts.
void copy_children(Environment* ev, const std::vector<HANDLE*>& children, HANDLE* copy) {
  static const char* kFailure =
      "HandleTreeCopy: can't create object or determine session for child handle notification";
  for (HANDLE* child : children) {
    if (!is_handle(child)) continue;
    if (has_children(ev, child))
      RecurseHandleTreeCopy(child, ev, copy);
    else {
      const std::uint32_t type = child->HandleQueryType(ev);
      copy_child(ev, copy, child->HandleQueryName(ev), type, kFailure);
    }
  }
}

}  // namespace

void HandleTestFailMoveObjects(int skip, int count) {
  g_failSkip.store(skip);
  g_failCount.store(count);
}

OBJSTATE* HANDLE::HandleMove(Environment* ev, HANDLE* target) try {
  // 1.
  std::optional<GlobalStateLock> lock;
  if (!lock_for_move(ev, lock)) return nullptr;

  OBJSTATE* objState = objState_;
  OBJSTATE* targetState = is_handle(target) ? target->objState_ : nullptr;
  const MoveWalk walk{ev,       this, target, is_handle(target) ? target->parent_ : nullptr,
                      session_, type_};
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

    if (is_handle(handle) && handle->parent_ && is_handle(handle->parent_))  // 2.3
      handle->parent_->HandleRemoveItem(ev, HI_CHILDREN, handle);

    bool destroyIt = true;
    if (is_handle(targetHandle) && targetHandle->HandleQueryFlag(ev, HF_OPEN)) {
      rehang_under_target(walk, session, handle, targetHandle);  // 2.4
      rehung = true;
      destroyIt = false;
    } else if (is_handle(targetHandle)) {
      tell_target_closed(walk, session, targetHandle);  // 2.5
    } else {
      tell_target_unknown(walk, session);  // 2.6
    }

    if (destroyIt && is_handle(handle)) {
      // Our own handle carries every notification of the walk: it goes
      // when the walk is done.
      if (handle == this)
        destroySelf = true;
      else
        destroy(ev, handle);
    }
    pair = next_pair_to_walk(ev, objState, next, seen);
  }

  if (destroySelf) destroy(ev, this);  // nothing of this handle is read after this
  // 3. and 4.
  return rehung ? objState : nullptr;
}
MAILSTOR_CATCH_AT_EDGE("HANDLE", "HandleMove", return nullptr)

HANDLE* HANDLE::HandleTreeCopy(Environment* ev, HANDLE* target, const char* name) try {
  // 1.
  if (!may_copy_tree(ev, this, target)) return nullptr;
  const std::vector<HANDLE*> children = children_of(ev, this);

  // 2. The root, first under a temporary name.
  HANDLE* copy = make_temp_named_root(ev, target, type_);
  if (!copy) return nullptr;

  // 3. Its physical name. 4. Without one the handle keeps its temporary one.
  RootName root = name_copy_root(ev, type_, this, copy, target, name);
  if (root.obj && root.physName) {
    copy->objState_->ObjStateSetPhysName(ev, root.physName.get());
    root.obj->ObjSetParentHandle(ev, target);
  } else {
    MS_LOG("HANDLE", 5,
           "HandleTreeCopy: can't set up handle & session for root handle notification");
  }
  root.obj.reset();
  root.physName.reset();

  // 5.
  copy_children(ev, children, copy);
  // 6.
  return copy;
}
MAILSTOR_CATCH_AT_EDGE("HANDLE", "HandleTreeCopy", return nullptr)
