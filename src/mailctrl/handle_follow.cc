// The views of a filed note or folder: object states renamed, sessions told,
// the mover's handle moved under the target (handle_follow.h).
#include "internal/mailctrl/handle_follow.h"

#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>

#include "mailstor/base/log.h"
#include "mailstor/base/sem.h"
#include "mailstor/base/session.h"
#include "mailstor/mailctrl/globalst.h"
#include "mailstor/mailctrl/handle.h"
#include "mailstor/mailctrl/objstate.h"
#include "mailstor/mailctrl/shp.h"
#include "mailstor/server/sobjects.h"

namespace {

constexpr const char* kModule = "MAILSTOR";

template <class T>
using Owned = std::unique_ptr<T, QorDeleter>;

// The sessions with a pair on the object state, each once, but those in
// skip. The caller holds the global mutex.
std::vector<SESSION*> sessions_on(Environment* ev, OBJSTATE* state,
                                  const std::unordered_set<SESSION*>& skip) {
  std::vector<SESSION*> out;
  std::unordered_set<SESSION*> seen = skip;
  if (!state) return out;
  for (SHP* pair = state->ObjStateQueryFirstItem(ev, OBJSTATE_KIND_SHP); pair;
       pair = state->ObjStateQueryNextItem(ev, OBJSTATE_KIND_SHP, pair)) {
    SESSION* s = pair->SHPQuerySession(ev);
    if (s && seen.insert(s).second) out.push_back(s);
  }
  return out;
}

std::unordered_set<SESSION*> sessions_set(Environment* ev, OBJSTATE* state) {
  std::vector<SESSION*> v = sessions_on(ev, state, {});
  return {v.begin(), v.end()};
}

OBJSTATE* state_of(Environment* ev, HANDLE* h) {
  return h ? static_cast<OBJSTATE*>(h->HandleQueryFirstItem(ev, HI_OBJSTATE)) : nullptr;
}

OBJSTATE* state_named(Environment* ev, const std::string& name) {
  GLOBALST* gs = GlobalStateQueryGlobalState();
  return gs ? gs->GlobalStateFindObjFromPhysName(ev, name.c_str()) : nullptr;
}

SESSION* session_of(Environment* ev, HANDLE* h) {
  return static_cast<SESSION*>(h->HandleQueryFirstItem(ev, HI_SESSION));
}

void post(Environment* ev, const std::vector<SESSION*>& to, std::uint32_t code, QLOBJ* obj,
          std::uint32_t mode) {
  if (!obj) return;
  for (SESSION* s : to) {
    QLOBJ* objects[1] = {obj};
    s->SessionPostNotification(ev, code, 0, objects, 1, mode);
  }
}

// The mover's own handle on the target hangs the source under it when open.
bool stays(Environment* ev, HANDLE* source, HANDLE* target) {
  SESSION* mover = session_of(ev, source);
  OBJSTATE* ts = state_of(ev, target);
  if (!ts) return false;
  for (SHP* pair = ts->ObjStateQueryFirstItem(ev, OBJSTATE_KIND_SHP); pair;
       pair = ts->ObjStateQueryNextItem(ev, OBJSTATE_KIND_SHP, pair))
    if (pair->SHPQuerySession(ev) == mover) {
      HANDLE* t = pair->SHPQueryHandle(ev);
      return t && t->HandleQueryFlag(ev, HF_OPEN);
    }
  return false;
}

// Every handle below the folder's handles, in every session, whose object
// lies inside the folder takes the name it has now.
void rename_inside(Environment* ev, OBJSTATE* folderState, const std::string& from,
                   const std::string& to) {
  std::unordered_set<OBJSTATE*> done;
  std::unordered_set<HANDLE*> visited;
  std::vector<HANDLE*> stack;
  for (SHP* pair = folderState->ObjStateQueryFirstItem(ev, OBJSTATE_KIND_SHP); pair;
       pair = folderState->ObjStateQueryNextItem(ev, OBJSTATE_KIND_SHP, pair))
    if (HANDLE* h = pair->SHPQueryHandle(ev)) stack.push_back(h);
  const std::string prefix = from + "/";
  while (!stack.empty()) {
    HANDLE* h = stack.back();
    stack.pop_back();
    if (!visited.insert(h).second) continue;
    for (auto* c = static_cast<HANDLE*>(h->HandleQueryFirstItem(ev, HI_CHILDREN)); c;
         c = h->HandleQueryNextItem(ev, HI_CHILDREN, c)) {
      stack.push_back(c);
      OBJSTATE* os = state_of(ev, c);
      if (!os || !done.insert(os).second) continue;
      const char* n = os->ObjStateQueryPhysName(ev);
      if (n && std::strncmp(n, prefix.c_str(), prefix.size()) == 0) {
        std::string renamed = to + "/" + (n + prefix.size());
        os->ObjStateSetPhysName(ev, renamed.c_str());
      }
    }
  }
  folderState->ObjStateSetPhysName(ev, to.c_str());
}

// The views must follow a move that is already on disk, so a request for
// the global mutex that times out waits on instead of leaving them stale.
class FollowLock {
 public:
  FollowLock(Environment* ev, const char* op) {
    lock_.emplace(ev);
    if (!lock_->owned()) {
      MS_LOG(kModule, 5, "%s: DosRequestMutex failed, rc=%d", op, lock_->rc());
      lock_.reset();
      lock_.emplace(ev, SEM_INDEFINITE_WAIT);
    }
  }

 private:
  std::optional<GlobalStateLock> lock_;
};

// What the sessions are shown of the object that left: a store object of
// the source's kind bound to the source's handle, under its old parent.
template <class T>
Owned<T> shown_leaving(Environment* ev, QorClass* cls, HANDLE* source) {
  Owned<T> shown(qorNew<T>(cls, ev));
  if (shown) {
    shown->ObjSetHandle(ev, source);
    shown->ObjSetParentHandle(ev,
                              static_cast<HANDLE*>(source->HandleQueryFirstItem(ev, HI_PARENT)));
  }
  return shown;
}

// Tells the sessions of the source's old folder that it is gone and those
// of the target of its new entry (neither the object's holders nor the
// mover); the caller holds the global mutex.
template <class T>
void tell_leaving(Environment* ev, QorClass* cls, HANDLE* source, HANDLE* target,
                  OBJSTATE* sourceState, const std::string& oldFolder, QLOBJ* entry) {
  std::unordered_set<SESSION*> holders = sessions_set(ev, sourceState);
  holders.insert(session_of(ev, source));
  Owned<T> shown = shown_leaving<T>(ev, cls, source);
  post(ev, sessions_on(ev, state_named(ev, oldFolder), holders), SESSION_NOTIFY_DELETED,
       shown.get(), 1);
  post(ev, sessions_on(ev, state_of(ev, target), holders), SESSION_NOTIFY_CHANGED, entry, 0);
}

}  // namespace

void HandleTellCopied(Environment* ev, HANDLE* source, HANDLE* target, QLOBJ* entry) {
  GlobalStateLock lock(ev);
  if (lock.owned())
    post(ev, sessions_on(ev, state_of(ev, target), {session_of(ev, source)}),
         SESSION_NOTIFY_CHANGED, entry, 0);
}

HANDLE* HandleFollowMovedNote(Environment* ev, const char* op, HANDLE* source, HANDLE* target,
                              const std::string& sourceDir,
                              const std::vector<std::string>& oldParts,
                              const std::vector<std::string>& newParts, const std::string& newName,
                              QLOBJ* entry) {
  FollowLock lock(ev, op);
  for (std::size_t i = 0; i < oldParts.size() && i < newParts.size(); ++i)
    if (OBJSTATE* os = state_named(ev, oldParts[i]))
      os->ObjStateSetPhysName(ev, newParts[i].c_str());
  OBJSTATE* noteState = state_of(ev, source);
  tell_leaving<SNOTE>(ev, SNOTEClass(), source, target, noteState, sourceDir, entry);
  if (noteState) noteState->ObjStateSetPhysName(ev, newName.c_str());
  const bool keep = stays(ev, source, target);
  source->HandleMove(ev, target);
  return keep ? source : nullptr;
}

HANDLE* HandleFollowMovedFolder(Environment* ev, const char* op, HANDLE* source, HANDLE* target,
                                const std::string& sourceParent, const std::string& from,
                                const std::string& to, QLOBJ* entry) {
  FollowLock lock(ev, op);
  OBJSTATE* folderState = state_of(ev, source);
  tell_leaving<SFOLDER>(ev, SFOLDERClass(), source, target, folderState, sourceParent, entry);
  if (folderState) rename_inside(ev, folderState, from, to);
  const bool keep = stays(ev, source, target);
  source->HandleMove(ev, target);
  return keep ? source : nullptr;
}
