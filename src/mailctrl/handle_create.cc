// The class methods of M_HANDLE: the handle for a new store object (its
// physical name, its registration, its entry in the parent folder's index
// and the word to the other sessions that have the parent), and the lookup
// of a session's handle by physical name.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>

#include "internal/base/guard.h"
#include "internal/mailctrl/test_hooks.h"
#include "mailstor/base/datetime.h"
#include "mailstor/base/file.h"
#include "mailstor/base/folder.h"
#include "mailstor/base/index.h"
#include "mailstor/base/log.h"
#include "mailstor/base/note.h"
#include "mailstor/base/session.h"
#include "mailstor/base/util.h"
#include "mailstor/mailctrl/globalst.h"
#include "mailstor/mailctrl/handle.h"
#include "mailstor/mailctrl/objstate.h"
#include "mailstor/mailctrl/shp.h"
#include "mailstor/server/sindex.h"
#include "mailstor/server/ssession.h"
#include "mailstor/store/physname.h"

namespace {

std::atomic<int> g_failSkip{0};
std::atomic<int> g_failCount{0};

// A new index entry object of the server, or null.
SINDEX* new_entry(Environment* ev) {
  if (g_failCount.load() > 0) {
    if (g_failSkip.load() > 0) {
      --g_failSkip;
    } else {
      --g_failCount;
      return nullptr;
    }
  }
  return static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(ev));
}

struct EntryFree {
  void operator()(SINDEX* e) const {
    Environment ev;
    qorFree(e, &ev);
  }
};
using Entry = std::unique_ptr<SINDEX, EntryFree>;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using HeapString = std::unique_ptr<char, FreeDeleter>;

std::uint32_t handle_type_of(Environment* ev, QLOBJ* object, std::uint16_t code) {
  switch (code) {
    case QLTYPE_FOLDER:
      return HT_FOLDER;
    case QLTYPE_NOTE:
      return HT_NOTE;
    case QLTYPE_NOTEPART:
      return HT_NOTEPART;
    case QLTYPE_ADDRBOOK:
      return HT_ADDRBOOK;
    case QLTYPE_INDEX: {
      std::uint32_t kind =
          qorObjIsA(object, INDEXClass()) ? static_cast<INDEX*>(object)->IndexQueryKind(ev) : 0;
      return kind & INDEX_KIND_NOTEPART_MASK ? HT_NOTEPART : HT_UNKNOWN;
    }
    default:
      return HT_UNKNOWN;
  }
}

std::uint32_t note_kind(std::uint32_t flags) {
  if (flags & NOTE_FLAG_FROM_OWNER)
    return flags & NOTE_FLAG_DRAFT ? INDEX_KIND_DRAFT : INDEX_KIND_SENT;
  if (flags & (NOTE_FLAG_READ | NOTE_FLAG_ANSWERED)) return INDEX_KIND_READ;
  return INDEX_KIND_NEW;
}

SSESSION* server_session(SESSION* session) {
  return session && qorObjIsA(session, SSESSIONClass()) ? static_cast<SSESSION*>(session) : nullptr;
}

// The parent handle, opened if it was not; it gives the new handle its
// session. An object that is not one of our handles is never used as one.
HANDLE* open_parent(Environment* ev, M_HANDLE* handleClass, QorObject* parentObject,
                    SESSION*& session) {
  if (parentObject && qorObjIsA(parentObject, handleClass)) {
    auto* parent = static_cast<HANDLE*>(parentObject);
    session = static_cast<SESSION*>(parent->HandleQueryFirstItem(ev, HI_SESSION));
    if (!parent->HandleQueryFlag(ev, HF_OPEN)) {
      parent->HandleSetFlag(ev, HF_OPEN, 1);
      parent->HandleSetFlag(ev, HF_OPENED, 1);
    }
    return parent;
  }
  if (parentObject) {
    MS_LOG("HANDLE", 5, "HandleCreate: invalid parent object specified");
  } else {
    MS_LOG("HANDLE", 3, "HandleCreate: no parent object specified");
  }
  return nullptr;
}

// Without a parent, a parent directory must be nameable. The session's own
// copy of its root loses one trailing separator, for every later user.
void check_parent_directory(Environment* ev, const char* name, SESSION* session) {
  const char* dir = name;
  if (session) {
    char* root = session->SessionQueryRootPath(ev);
    if (root) {
      std::size_t n = std::strlen(root);
      if (n > 1 && root[n - 1] == '/') root[n - 1] = '\0';
    }
    dir = root;
  }
  if (!dir || !*dir) MS_LOG("HANDLE", 5, "HandleCreate: can't find parent physical name");
}

// The entry's kind and the object's physical name, which depends on the type:
// an existing folder keeps its name, a new folder or address book gets one
// made from its name, a note from the note itself, and a note part only under
// a parent. Without an entry the object stands in for it.
HeapString kind_and_phys_name(Environment* ev, std::uint32_t type, QLOBJ* object, SINDEX* entry,
                              HANDLE* parent, const char* name) {
  QLOBJ* named = entry ? static_cast<QLOBJ*>(entry) : object;
  HeapString physName;
  switch (type) {
    case HT_FOLDER:
      if (entry) entry->IndexSetKind(ev, INDEX_KIND_FOLDER);
      if (qorObjIsA(object, FOLDERClass()) &&
          (static_cast<FOLDER*>(object)->FolderQueryFlags(ev) & FOLDER_EXISTING)) {
        physName.reset(UtilCopyString(name));
      } else {
        if (entry) entry->ObjSetName(ev, name);
        physName.reset(MailStoreMakePhysName(QLTYPE_FOLDER, named));
      }
      break;
    case HT_ADDRBOOK:
      if (entry) {
        entry->IndexSetKind(ev, INDEX_KIND_ADDRBOOK);
        entry->ObjSetName(ev, name);
      }
      physName.reset(MailStoreMakePhysName(QLTYPE_NEWADDRBOOK, named));
      break;
    case HT_NOTE: {
      std::uint32_t flags =
          qorObjIsA(object, NOTEClass()) ? static_cast<NOTE*>(object)->NoteQueryFlags(ev) : 0;
      if (entry) entry->IndexSetKind(ev, note_kind(flags));
      physName.reset(MailStoreMakePhysName(QLTYPE_NOTE, object));
      if (entry) entry->ObjSetName(ev, physName.get());
      break;
    }
    case HT_NOTEPART:
      if (parent)
        physName.reset(MailStoreMakePhysName(QLTYPE_NOTEPART, object));
      else
        MS_LOG("HANDLE", 5, "HandleCreate: no parent object for note part specified");
      break;
    default:
      MS_LOG("HANDLE", 4, "HandleCreate: unknown handle type=%d", static_cast<int>(type));
      break;
  }
  return physName;
}

// The parent folder has one child more; true when its count was raised, so a
// later failure knows to lower it again.
bool raise_parent_count(Environment* ev, HANDLE* parent) {
  Entry parentEntry(new_entry(ev));
  if (!parentEntry) {
    MS_LOG("HANDLE", 5, "HandleCreate: could not create index object to update parent folder");
    return false;
  }
  parentEntry->ObjSetHandle(ev, parent);
  return parentEntry->SIndexAdjustChildCount(ev, 1) == 0;
}

void lower_parent_count(Environment* ev, HANDLE* parent) {
  Entry parentEntry(new_entry(ev));
  if (parentEntry) {
    parentEntry->ObjSetHandle(ev, parent);
    parentEntry->SIndexAdjustChildCount(ev, -1);
  }
}

// The object state of the physical name (found or new) gets the pair of this
// session and handle, under the global mutex: the object state found cannot
// go with another handle's teardown meanwhile. False when the mutex could not
// be had; nothing shared was then read or changed.
bool share_object_state(Environment* ev, const char* physName, SESSION* session, HANDLE* handle) {
  GlobalStateLock lock(ev);
  if (!lock.owned()) {
    MS_LOG("HANDLE", 5, "HandleCreate: DosRequestMutex failed, rc=%d", lock.rc());
    return false;
  }
  GLOBALST* gs = GlobalStateQueryGlobalState();
  OBJSTATE* objState = gs->GlobalStateFindObjFromPhysName(ev, physName);
  if (!objState) {
    objState = qorNew<OBJSTATE>(OBJSTATEClass(), ev);
    objState->ObjStateSetPhysName(ev, physName);
  }
  SHP* pair = qorNew<SHP>(SHPClass(), ev);
  pair->SHPSetSession(ev, session);
  pair->SHPSetHandle(ev, handle);
  objState->ObjStateInsertItem(ev, OBJSTATE_KIND_SHP, pair);
  handle->HandleInsertItem(ev, HI_OBJSTATE, objState);
  return true;
}

// File name, dates and name of the entry; returns the file name. The file
// name is the last component of the physical name; a name given from outside
// (an existing folder's) that ends in no usable component gives none.
const char* name_entry(Environment* ev, SINDEX* entry, QLOBJ* object, const char* physName,
                       const char* name) {
  const char* baseName = physName ? FileQueryBaseName(physName) : nullptr;
  if (baseName && !MailStoreIsSafeComponent(baseName)) {
    MS_LOG("HANDLE", 5, "HandleCreate: file name '%s' of %s is not a single file name, refused",
           baseName, physName);
    baseName = nullptr;
  }
  if (entry) entry->SIndexSetFileName(ev, baseName);
  object->ObjSetFileName(ev, baseName);
  if (entry) {
    DATETIME now{};
    DateTimeQueryCurrentDateTime(&now);
    entry->IndexSetDate(ev, INDEX_DATE_CREATED, &now);
    entry->IndexSetDate(ev, INDEX_DATE_ACCESSED, &now);
    entry->ObjSetName(ev, name);
  }
  return baseName;
}

// The entry goes into the parent folder's index; a note's entry counts its
// parts.
void add_to_parent_index(Environment* ev, SINDEX* entry, std::uint32_t type, QLOBJ* object,
                         HANDLE* parent) {
  if (type == HT_NOTE) {
    std::uint32_t parts = 0;
    for (QLOBJ* p = object->ObjQueryFirstItem(ev); p; p = object->ObjQueryNextItem(ev, p)) ++parts;
    entry->IndexSetChildCount(ev, parts);
  }
  entry->ObjSetParentHandle(ev, parent);
  entry->SIndexAddEntry(ev);
}

// The other sessions that have the parent learn of the new entry.
void notify_parent_sessions(Environment* ev, SINDEX* entry, HANDLE* parent, SESSION* session) {
  GlobalStateLock lock(ev);
  if (!lock.owned()) {
    MS_LOG("HANDLE", 5, "HandleCreate: DosRequestMutex failed, rc=%d", lock.rc());
    return;
  }
  auto* parentState = static_cast<OBJSTATE*>(parent->HandleQueryFirstItem(ev, HI_OBJSTATE));
  if (!parentState) return;
  QLOBJ* objects[1] = {entry};
  std::unordered_set<SHP*> seen;  // a pair listed twice would turn the walk into a loop
  for (SHP* pair = parentState->ObjStateQueryFirstItem(ev, OBJSTATE_KIND_SHP);
       pair && seen.insert(pair).second;
       pair = parentState->ObjStateQueryNextItem(ev, OBJSTATE_KIND_SHP, pair)) {
    SESSION* other = pair->SHPQuerySession(ev);
    if (other && other != session && qorObjIsA(other, SESSIONClass()))
      other->SessionPostNotification(ev, SESSION_NOTIFY_CHANGED, 0, objects, 1, 0);
  }
}

}  // namespace

void HandleTestFailIndexObjects(int skip, int count) {
  g_failSkip.store(skip);
  g_failCount.store(count);
}

HANDLE* M_HANDLE::HandleCreate(Environment* ev, QorObject* parentObject, QLOBJ* object,
                               SESSION* session) try {
  if (!object) {
    MS_LOG("HANDLE", 5, "HandleCreate: no object specified");
    return nullptr;
  }

  // The name is kept as it was: the entry's and the object's names change
  // below.
  std::optional<std::string> objName;
  if (const char* n = object->ObjQueryName(ev)) objName = n;
  const char* name = objName ? objName->c_str() : nullptr;
  std::uint16_t code = object->AnyQueryType(ev);
  std::uint32_t type = handle_type_of(ev, object, code);
  if (type == HT_UNKNOWN) MS_LOG("HANDLE", 4, "HandleCreate: unknown object type=%d", code);

  HANDLE* parent = open_parent(ev, this, parentObject, session);
  if (!parent) check_parent_directory(ev, name, session);

  // The handle, linked to the object, its session and its parent.
  auto* handle = static_cast<HANDLE*>(qorNewInstance(ev));
  if (!handle) return nullptr;
  object->ObjSetHandle(ev, handle);
  object->ObjSetParentHandle(ev, parent);
  handle->HandleInsertItem(ev, HI_SESSION, session);
  handle->HandleInsertItem(ev, HI_PARENT, parent);
  handle->HandleSetType(ev, type);
  if (SSESSION* s = server_session(session))
    s->SSessionInsertItem(ev, SSESSION_ITEM_HANDLE, handle);
  // HandleAppendItem (HI_CHILDREN), for a handle that is new to the list.
  if (parent) parent->childAdd(ev, handle, false, true);

  // The entry that describes the object in its parent's index. Without it
  // the handle is still made and registered; what needs the entry is left
  // out, and the object itself stands in where a physical name is made.
  Entry entry(new_entry(ev));
  if (!entry) {
    MS_LOG("HANDLE", 5, "HandleCreate: could not create index object to update object");
  } else {
    entry->ObjSetHandle(ev, handle);
  }

  HeapString physName = kind_and_phys_name(ev, type, object, entry.get(), parent, name);
  bool countRaised = type != HT_NOTEPART && parent && raise_parent_count(ev, parent);

  if (!share_object_state(ev, physName.get(), session, handle)) {
    // Nothing shared was read or changed: undo the handle and the count.
    if (countRaised) lower_parent_count(ev, parent);
    object->ObjSetHandle(ev, nullptr);
    object->ObjSetParentHandle(ev, nullptr);
    qorFree(handle, ev);
    return nullptr;
  }

  const char* baseName = name_entry(ev, entry.get(), object, physName.get(), name);
  if (entry && type != HT_NOTEPART && parent && physName && baseName)
    add_to_parent_index(ev, entry.get(), type, object, parent);
  if (entry && parent) notify_parent_sessions(ev, entry.get(), parent, session);

  // The entry and the name go with the operation.
  return handle;
}
MAILSTOR_CATCH_AT_EDGE("HANDLE", "HandleCreate", return nullptr)

HANDLE* M_HANDLE::HandleQueryHandleFromPhysName(Environment* ev, const char* physName,
                                                SESSION* session) try {
  // Held across both lookups: the object state found cannot go meanwhile.
  GlobalStateLock lock(ev);
  if (!lock.owned()) {
    MS_LOG("HANDLE", 5, "HandleQueryHandleFromPhysName: DosRequestMutex failed, rc=%d", lock.rc());
    return nullptr;
  }
  GLOBALST* gs = GlobalStateQueryGlobalState();
  OBJSTATE* objState = gs->GlobalStateFindObjFromPhysName(ev, physName);
  if (!objState) {
    MS_LOG("HANDLE", 4, "HandleQueryHandleFromPhysName can't find object state for phys name=%s",
           physName ? physName : "(null)");
    return nullptr;
  }
  SHP* pair = objState->ObjStateFindSHP(ev, session, nullptr);
  if (!pair) {
    MS_LOG("HANDLE", 4, "HandleQueryHandleFromPhysName can't find SHP for phys name=%s",
           physName ? physName : "(null)");
    return nullptr;
  }
  return pair->SHPQueryHandle(ev);
}
MAILSTOR_CATCH_AT_EDGE("HANDLE", "HandleQueryHandleFromPhysName", return nullptr)
