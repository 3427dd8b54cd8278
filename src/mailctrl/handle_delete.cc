// Deleting store objects through their handles: the object's entry in its
// folder's index and the parent's child count, every handle any session
// holds on it (the other sessions are told first), its object state, and its
// files: a folder's directory tree and extended information, a note's part
// files, envelope and body-part directory, a note part's file and its
// section of the note's envelope, an address book's file.
//
// Part file names are read from envelopes, which are outside input: a file
// is deleted only when it lies inside the envelope's directory and is none
// of the store's own files (HandleIsPartFile).
#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>

#include "internal/base/guard.h"
#include "internal/base/path.h"
#include "internal/mailctrl/handle_rw.h"
#include "internal/mime/letter.h"
#include "mailstor/base/file.h"
#include "mailstor/base/log.h"
#include "mailstor/base/session.h"
#include "mailstor/mailctrl/globalst.h"
#include "mailstor/mailctrl/objstate.h"
#include "mailstor/mailctrl/shp.h"
#include "mailstor/server/sindex.h"
#include "mailstor/server/ssession.h"
#include "mailstor/store/storage.h"

namespace {

// Object states whose deletion is running, so that two sessions deleting
// one object at once do not destroy each other's handle in the middle of
// the call. Guarded by the global mutex.
std::unordered_set<OBJSTATE*>& deletions() {
  static auto* set = new std::unordered_set<OBJSTATE*>;
  return *set;
}

// Holds the global mutex. A request that times out is logged and made again
// without time-out: the work under it must be done, and never without it.
class DeleteLock {
 public:
  explicit DeleteLock(Environment* ev) {
    lock_.emplace(ev);
    if (!lock_->owned()) {
      MS_LOG("HANDLE", 5, "HandleDelete: DosRequestMutex failed, rc=%d", lock_->rc());
      lock_.reset();
      lock_.emplace(ev, SEM_INDEFINITE_WAIT);
    }
  }
  bool owned() const { return lock_->owned(); }

 private:
  std::optional<GlobalStateLock> lock_;
};

SSESSION* server_session(SESSION* session) {
  return session && qorObjIsA(session, SSESSIONClass()) ? static_cast<SSESSION*>(session) : nullptr;
}

// The part files a note's envelope names, deleted: the parts the store's
// envelope reader finds in it, as a listing of the note shows them, each
// joined to the envelope's directory. An envelope it cannot read names no
// part (the note's part directory still goes with the note).
void delete_note_parts(Environment* ev, MAILSTOR* store, const std::string& envName) {
  std::string text, why;
  mime::Envelope env;
  if (!HandleReadEnvelope(ev, store, envName.c_str(), &text, &env, nullptr, &why)) {
    if (why == kHandleEnvelopeNotOpened)
      MS_LOG("HANDLE", 5, "HandleDelete: can't open note file %s", envName.c_str());
    else
      MS_LOG("HANDLE", 5,
             "HandleDelete: can't read note file %s (%s); no part file deleted by name",
             envName.c_str(), why.c_str());
    return;
  }
  const std::string envDir = pathname::DirectoryOf(envName);
  for (const mime::EnvelopePart& part : env.parts) {
    const std::string path = pathname::Join(envDir, part.filename);
    if (!HandleIsPartFile(envDir.c_str(), path.c_str())) {
      MS_LOG("HANDLE", 5,
             "HandleDelete: part file '%s' of note %s is not inside its directory; "
             "not deleted",
             path.c_str(), envName.c_str());
    } else if (store->MailStoreDelete(ev, path.c_str()) != 0) {
      MS_LOG("HANDLE", 5, "HandleDelete: failed to delete note part '%s'", path.c_str());
    }
  }
}

// Tells the other sessions that hold a handle on the object of its deletion
// and destroys their handles; every session forgets its handle. The caller
// holds the global mutex.
void drop_other_handles(Environment* ev, OBJSTATE* objState, QLOBJ* obj, HANDLE* self,
                        SESSION* selfSession) {
  for (SHP* pair = objState->ObjStateQueryFirstItem(ev, OBJSTATE_KIND_SHP); pair;) {
    SHP* next = objState->ObjStateQueryNextItem(ev, OBJSTATE_KIND_SHP, pair);
    SESSION* session = pair->SHPQuerySession(ev);
    HANDLE* handle = pair->SHPQueryHandle(ev);
    if (session) {
      if (session != selfSession) {
        QLOBJ* objects[1] = {obj};
        session->SessionPostNotification(ev, SESSION_NOTIFY_DELETED, 0, objects, 1, 1);
      }
      if (SSESSION* s = server_session(session))
        s->SSessionRemoveItem(ev, SSESSION_ITEM_HANDLE, handle);
    }
    if (handle && handle != self) qorFree(handle, ev);
    pair = next;
  }
}

// Marks the object as being deleted, under the global mutex; false when the
// mutex could not be had or another session is deleting it already (that one
// is left the handle). The handle's own pair is added to the object state if
// it had none, so that the state outlives the other handles destroyed later.
bool begin_deletion(Environment* ev, OBJSTATE* objState, HANDLE* handle, SESSION* session) {
  void* self = static_cast<void*>(handle);
  GlobalStateLock lock(ev);
  if (!lock.owned()) {
    MS_LOG("HANDLE", 5, "HandleDelete: DosRequestMutex failed, rc=%d", lock.rc());
    return false;
  }
  if (objState && !deletions().insert(objState).second) {
    MS_LOG("HANDLE", 4, "HandleDelete: '%s' is being deleted already; handle=%p",
           objState->ObjStateQueryPhysName(ev) ? objState->ObjStateQueryPhysName(ev) : "(null)",
           self);
    return false;
  }
  if (objState && !objState->ObjStateFindSHP(ev, nullptr, handle)) {
    if (SHP* pair = qorNew<SHP>(SHPClass(), ev)) {
      pair->SHPSetSession(ev, session);
      pair->SHPSetHandle(ev, handle);
      if (objState->ObjStateInsertItem(ev, OBJSTATE_KIND_SHP, pair) != 0) qorFree(pair, ev);
    }
  }
  return true;
}

// The object's entry leaves its folder's index. An entry that is not there
// is no failure: the deletion is what was asked for.
bool delete_index_entry(Environment* ev, HANDLE* handle,
                        const std::optional<std::string>& physName) {
  auto* entry = static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(ev));
  if (!entry) {
    MS_LOG("HANDLE", 5,
           "HandleDelete: could not create index object to delete object from index file");
    return false;
  }
  bool ok = true;
  entry->ObjSetHandle(ev, handle);
  entry->SIndexSetFileName(ev, physName ? FileQueryBaseName(physName->c_str()) : nullptr);
  std::uint32_t rc = entry->SIndexDeleteEntry(ev);
  if (rc != 0 && rc != SINDEX_RC_NOT_FOUND) {
    MS_LOG("HANDLE", 5, "HandleDelete: can't delete the entry of '%s' from its index, rc=%u",
           physName ? physName->c_str() : "(null)", rc);
    ok = false;
  }
  qorFree(entry, ev);
  return ok;
}

// The parent folder has one child less.
void lower_parent_count(Environment* ev, HANDLE* parentHandle) {
  auto* entry = static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(ev));
  if (!entry) {
    MS_LOG("HANDLE", 5, "HandleDelete: can't create index object to update parent folder");
    return;
  }
  if (const char* parentName = parentHandle->HandleQueryName(ev)) {
    entry->ObjSetHandle(ev, parentHandle);
    entry->SIndexSetFileName(ev, FileQueryBaseName(parentName));
    entry->SIndexAdjustChildCount(ev, -1);
  } else {
    MS_LOG("HANDLE", 5, "HandleDelete: parent object physical name is NULL");
  }
  qorFree(entry, ev);
}

// A note part's file, which must lie inside its note's directory, and its
// section of the note's envelope; false when the envelope was not rewritten.
bool delete_part_file(Environment* ev, MAILSTOR* store, const std::optional<std::string>& physName,
                      HANDLE* parentHandle, QLOBJ* obj, HANDLE* handle) {
  const char* name = physName ? physName->c_str() : "";
  const char* envName = parentHandle ? parentHandle->HandleQueryName(ev) : nullptr;
  const std::string envDir = envName ? pathname::DirectoryOf(envName) : std::string();
  if (!physName || !store) {
    // nothing on disk to remove
  } else if (!envName || !HandleIsPartFile(envDir.c_str(), name)) {
    MS_LOG("HANDLE", 5,
           "HandleDelete: part file '%s' is not inside the note's directory "
           "'%s'; not deleted",
           name, envName ? envDir.c_str() : "(no note)");
  } else {
    store->MailStoreDelete(ev, name);
    if (!std::strchr(name, '.')) {
      // A part kept as a directory. A folder or the body-part directory of a
      // note is never a part.
      if (store->MailStoreQueryExist(ev, (*physName + "/QLBOX.NDX").c_str()) ||
          store->MailStoreQueryExist(ev, (*physName + ".ENV").c_str()))
        MS_LOG("HANDLE", 5,
               "HandleDelete: '%s' is a folder or a note's directory; not "
               "deleted",
               name);
      else
        store->MailStoreDeleteTree(ev, name);
    }
  }
  return store && HandleRewriteEnvelope(ev, HandleRewriteMode::Remove, handle, obj, store) == 0;
}

// The object's files, by its type: a folder's tree and its extended
// information beside it, a note's part files, envelope and body-part
// directory, a note part's file, an address book's file. False when the
// deletion is to be reported as failed.
bool delete_files(Environment* ev, MAILSTOR* store, std::uint32_t type,
                  const std::optional<std::string>& physName, HANDLE* parentHandle, QLOBJ* obj,
                  HANDLE* handle) {
  void* self = static_cast<void*>(handle);
  const bool named = physName.has_value();
  const char* name = named ? physName->c_str() : "";
  switch (type) {
    case HT_FOLDER:
      if (named && store) {
        store->MailStoreDeleteTree(ev, name);
        store->MailStoreDelete(ev, (*physName + ".XTR").c_str());
      }
      MS_LOG("HANDLE", 3, "HandleDelete: deleted folder '%s'; handle=%p", name, self);
      return true;
    case HT_NOTE:
      if (named && store) {
        delete_note_parts(ev, store, *physName);
        if (char* partDir = FileGetNameWithoutExt(name)) {
          // The letter file too before the envelope, so that a crash in
          // between leaves a note whose removal is made again, not a part
          // directory that no envelope names.
          const std::string letter = std::string(partDir) + "/" + std::string(mime::kLetterFile);
          struct stat st;
          if (*partDir && std::strcmp(partDir, name) != 0 && ::lstat(letter.c_str(), &st) == 0)
            store->MailStoreDelete(ev, letter.c_str());
          std::free(partDir);
        }
        store->MailStoreDelete(ev, name);
        if (char* partDir = FileGetNameWithoutExt(name)) {
          if (*partDir && std::strcmp(partDir, name) != 0) store->MailStoreDeleteTree(ev, partDir);
          std::free(partDir);
        }
      }
      MS_LOG("HANDLE", 3, "HandleDelete: deleted note '%s'; handle=%p", name, self);
      return true;
    case HT_NOTEPART:
      return delete_part_file(ev, store, physName, parentHandle, obj, handle);
    case HT_ADDRBOOK:
      MS_LOG("HANDLE", 4, "HandleDelete: deletion of address book '%s' not implemented; handle=%p",
             name, self);
      if (named && store) store->MailStoreDelete(ev, name);
      return true;
    default:
      MS_LOG("HANDLE", 5, "HandleDelete: unknown handle type=%d for object '%s'; handle=%p",
             static_cast<int>(type), named ? name : "(null)", self);
      return true;
  }
}

}  // namespace

std::uint32_t HANDLE::HandleDelete(Environment* ev, QLOBJ* obj) try {
  void* self = static_cast<void*>(this);
  if (!obj) {
    MS_LOG("HANDLE", 5, "HandleDelete: no object given; handle=%p", self);
    return 1;
  }
  OBJSTATE* objState = objState_;
  if (!begin_deletion(ev, objState, this, session_)) return 1;

  HANDLE* parentHandle = HandleFromStoreHandle(obj->ObjQueryParentHandle(ev));
  GLOBALST* globalState = GlobalStateQueryGlobalState();
  std::uint32_t result = 0;
  std::optional<std::string> physName;
  {
    SessionStorage storage(ev, session_);
    MAILSTOR* store = storage.get();

    // The handle leaves the tree first: its children go, and its parent
    // forgets it.
    HandleDeleteAllItems(ev, HI_CHILDREN);
    if (parent_) parent_->HandleRemoveItem(ev, HI_CHILDREN, this);

    // No one finds the object by its physical name from here on; the name is
    // kept for the steps below.
    if (globalState && objState)
      globalState->GlobalStateRemoveItem(ev, GLOBALST_KIND_OBJSTATE, objState);
    if (const char* n = objState ? objState->ObjStateQueryPhysName(ev) : nullptr) physName = n;

    // A note part has no entry of its own: it is a section of its note's
    // envelope.
    if (type_ != HT_NOTEPART && !delete_index_entry(ev, this, physName)) result = 1;
    if (parentHandle) lower_parent_count(ev, parentHandle);

    // The other sessions learn of the deletion before the files go.
    {
      DeleteLock lock(ev);
      if (objState) drop_other_handles(ev, objState, obj, this, session_);
    }

    if (!delete_files(ev, store, type_, physName, parentHandle, obj, this)) result = 1;
  }  // A temporary storage object goes here.

  {
    DeleteLock lock(ev);
    if (objState) {
      // Handles made on the object since the others were dropped go the same
      // way.
      drop_other_handles(ev, objState, obj, this, session_);
      deletions().erase(objState);
      objState_ = nullptr;
      qorFree(objState, ev);  // its teardown destroys the remaining pairs
    }
  }
  qorFree(this, ev);
  return result;
}
MAILSTOR_CATCH_AT_EDGE("HANDLE", "HandleDelete", return 1)
