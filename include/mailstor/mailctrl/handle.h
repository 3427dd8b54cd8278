// HANDLE: a session's handle on a store object, and its metaclass M_HANDLE.
//
// A handle belongs to one session and points to the object state of its
// physical name, which every handle on that name shares. Handles form a
// tree: a folder's handle is the parent of the handles on the entries listed
// in it, a note's handle the parent of its parts' handles. The handle owns
// its child list (PTR elements holding the child handles), not the children,
// its session or its object state.
//
// HANDLE is also the StoreHandle through which the base and server
// libraries reach the handle an object is bound to. Convert a StoreHandle*
// back with static_cast<HANDLE*>: the two bases sit at different addresses.
#pragma once

#include <cstdint>
#include <memory>

#include "mailstor/base/list.h"
#include "mailstor/base/ptr_table.h"
#include "mailstor/base/qlobj.h"
#include "mailstor/export.h"
#include "mailstor/qor.h"

MAILSTOR_API_BEGIN

class SESSION;
class OBJSTATE;
class HANDLE;

// Handle types. 0 is the type of a handle whose object had no known type.
constexpr std::uint32_t HT_UNKNOWN = 0;
constexpr std::uint32_t HT_FOLDER = 1;
constexpr std::uint32_t HT_NOTE = 2;
constexpr std::uint32_t HT_NOTEPART = 3;
constexpr std::uint32_t HT_ADDRBOOK = 4;

// Handle flags.
constexpr std::uint32_t HF_WRITABLE = 0x01;         // the object may be changed through it
constexpr std::uint32_t HF_OPEN = 0x02;             // the handle is open
constexpr std::uint32_t HF_OPENED = 0x04;           // it has been opened at least once
constexpr std::uint32_t HF_INUSE = 0x08;            // an open is running; closes are deferred
constexpr std::uint32_t HF_OBSOLETE = 0x10;         // a close came while it was in use
constexpr std::uint32_t HF_DISCARDCHILDREN = 0x20;  // the next close frees every child

// HandleWrite: the data object is marked read-only, its content was not stored.
constexpr std::uint32_t HANDLE_RC_READONLY = 0xE0000301;

// Item selectors of the item methods.
constexpr std::uint32_t HI_SESSION = 1;
constexpr std::uint32_t HI_OBJSTATE = 2;
constexpr std::uint32_t HI_PARENT = 3;
constexpr std::uint32_t HI_CHILDREN = 4;

class HANDLE : public LISTITEM, public StoreHandle {
 public:
  // Methods in slot order.
  // A new child handle on the physical name (its object state found or
  // created), in this handle's session, appended to the child list; marks
  // this handle open. Null when the global mutex cannot be had (nothing is
  // created then).
  HANDLE* HandleMakeChild(Environment* ev, const char* physName, std::uint32_t type);  // 1
  // A second handle on the same object state for another session: same
  // type, flags 0, no parent, no children. Null when the global mutex cannot
  // be had for its pair.
  HANDLE* HandleDuplicate(Environment* ev, SESSION* session);  // 2
  // The first child, the child list, obj, or null, by type. Null also when
  // a close came while the open ran: the open then closes the handle, which
  // may free it and its child list. Ownership: obj stays the caller's and is
  // filled in; the children and the list belong to this handle (freed by its
  // close); the index entries handed to the session in notifications are the
  // library's and live only during the notification.
  void* HandleOpen(Environment* ev, QLOBJ* obj);  // 3
  // Ends the use of the handle. 0 when closed (or, while an open runs on it,
  // when the close is deferred to the end of that open); 1 for a handle never
  // opened, which is left as it is: the caller frees it (qorFree). A close
  // frees the children nobody uses, and frees the handle itself when it has
  // no parent; a child handle is freed by its parent's close. Do not touch
  // the handle after a close that returned 0.
  std::uint32_t HandleClose(Environment* ev);  // 4
  // Removes the object for good, and always frees this handle (whatever the
  // result) and the object state once no other handle uses it; obj stays the
  // caller's.
  std::uint32_t HandleDelete(Environment* ev, QLOBJ* obj);  // 5
  // Fills *pObj from the store; when *pObj is null a new object is made and
  // handed to the caller, who frees it (qorFree).
  std::uint32_t HandleRead(Environment* ev, QLOBJ** pObj);  // 6
  // Stores obj, which stays the caller's.
  std::uint32_t HandleWrite(Environment* ev, QLOBJ* obj);  // 7
  // After the object was moved into the folder of target (the moving
  // session's handle on it): every handle on the object, in every session,
  // is hung under that session's open handle on the target folder, or
  // destroyed with its children where the session has the target closed or
  // not at all; the sessions are told (0x72 the moving session when it has
  // a handle on the target, 0x16 the others that have it open, 0xA0 with
  // the target's entry those that have it closed, 0x90 those without it).
  // This handle carries the notifications and stays usable until the walk
  // is done; it is destroyed at the end when it was not re-hung. The object
  // state when at least one handle was re-hung, else null. A mutex request
  // that times out is logged and made again without time-out.
  OBJSTATE* HandleMove(Environment* ev, HANDLE* target);                                   // 8
  std::uint32_t HandleInsertItem(Environment* ev, std::uint32_t selector, void* item);     // 9
  std::uint32_t HandleAppendItem(Environment* ev, std::uint32_t selector, void* item);     // 10
  std::uint32_t HandleRemoveItem(Environment* ev, std::uint32_t selector, HANDLE* child);  // 11
  std::uint32_t HandleDeleteItem(Environment* ev, std::uint32_t selector, HANDLE* child);  // 12
  std::uint32_t HandleDeleteAllItems(Environment* ev, std::uint32_t selector);             // 13
  void* HandleQueryFirstItem(Environment* ev, std::uint32_t selector);                     // 14
  HANDLE* HandleQueryNextItem(Environment* ev, std::uint32_t selector, HANDLE* child);     // 15
  // 1 when every bit of the mask is set (a mask of 0 gives 1), else 0.
  std::uint32_t HandleQueryFlag(Environment* ev, std::uint32_t mask);  // 16
  // on 1 sets the mask's bits, any other value clears them; returns on.
  std::uint32_t HandleSetFlag(Environment* ev, std::uint32_t mask, std::uint32_t on);  // 17
  const char* HandleQueryName(Environment* ev);                                        // 18
  // May shorten the caller's string by one trailing separator, in place.
  std::uint32_t HandleSetName(Environment* ev, char* physName);                 // 19
  std::uint32_t HandleQueryType(Environment* ev);                               // 20
  std::uint32_t HandleSetType(Environment* ev, std::uint32_t type);             // 21
  std::uint32_t HandleQueryItemCount(Environment* ev, std::uint32_t selector);  // 22
  void* HandleQueryUserData(Environment* ev);                                   // 23
  std::uint32_t HandleSetUserData(Environment* ev, void* value);                // 24
  std::uint32_t HandleDeleteCheck(Environment* ev, std::uint16_t type);         // 25
  // A new handle under target for a copy of this handle's object, with its
  // own physical name (a folder: a name free in the target's directory, from
  // name or this folder's base name; a note or a part: a new name from
  // MailStoreMakePhysName), and new handles for this handle's descendants,
  // on the names of the objects they copy. A child with children of its own
  // and everything below it become NOTEPART handles. Null without a target,
  // or when target is this handle or lies below it. No session is told:
  // the copy on disk (mailstor/mailutil/filing.h) tells the other sessions.
  HANDLE* HandleTreeCopy(Environment* ev, HANDLE* target, const char* name);  // 26

  // qorInit gives the handle an empty child list. qorUninit unlinks the
  // handle from its children (they live on without parent), its object state
  // (destroyed with its last pair), its session and its parent, in that
  // order, and then ends its validity (UtilEatCookie).
  void qorInit(Environment* ev);
  void qorUninit(Environment* ev);
  void qorDumpSelf(Environment* ev, int level) override;
  void qorDumpSelfInt(Environment* ev, int level) override;

  // StoreHandle.
  const char* StoreHandleQueryName(Environment* ev) override;
  std::uint32_t StoreHandleSetPhysName(Environment* ev, const char* name) override;
  StoreHandle* StoreHandleQueryParent(Environment* ev) override;
  SESSION* StoreHandleQuerySession(Environment* ev) override;
  std::uint32_t StoreHandleQueryType(Environment* ev) override;

 private:
  SESSION* session_ = nullptr;    // not owned; null without a session
  OBJSTATE* objState_ = nullptr;  // shared
  HANDLE* parent_ = nullptr;      // not owned
  LIST* children_ = nullptr;      // of PTR elements holding the child handles, owned
  std::uint32_t flags_ = 0;
  std::uint32_t type_ = HT_UNKNOWN;
  void* userData_ = nullptr;  // not owned

  // Finding a child's element (next item, remove) takes constant time: the
  // head of the list is looked at first (a close frees children from the
  // head), then the element the last walk step returned (a walk asks for
  // the child after it), then an index of each child's first element, built
  // on the first lookup in a long list. The child list is changed only
  // through the item methods; an index that has fallen out of step with the
  // list (its element count differs) is rebuilt from the list.
  struct ChildEntry {
    PTR* first = nullptr;     // first element holding the child, in list order
    std::uint32_t count = 0;  // elements holding it
  };
  std::unique_ptr<PtrTable<ChildEntry>> childIndex_;
  std::uint32_t childIndexElements_ = 0;
  PTR* cursor_ = nullptr;       // the element the last walk step returned
  bool childrenUnique_ = true;  // every child is listed once (only new handles were added)

  PTR* childFindElement(Environment* ev, HANDLE* child);
  void childIndexAdd(Environment* ev, PTR* element, bool atHead);
  void childIndexRemove(Environment* ev, PTR* element);
  void childIndexBuild(Environment* ev);
  std::uint32_t childAdd(Environment* ev, void* item, bool atHead, bool fresh = false);
  // The child list, made when the handle has none yet (null when it can't
  // be made).
  LIST* childList(Environment* ev);
  friend class M_HANDLE;
  void childRemoveElement(Environment* ev, PTR* element);
};

// The metaclass: its class methods run on the HANDLE class object.
class M_HANDLE : public M_QLANY {
 public:
  // Slot 1: a new handle on the store object, under the parent (a handle or
  // null) and in the session (or null). The handle belongs to its parent's
  // child list (freed by the parent's close); one without parent is the
  // caller's, freed by its own close (or qorFree when it was never opened).
  // object, parent and session stay the caller's; the session must outlive
  // its handles. The object gets its physical name
  // (MailStoreMakePhysName), the parent folder's index its entry, and the
  // other sessions that have the parent a notification (0xA0). A parent that
  // is not a handle is never used: creation goes on as without one. Null
  // only when the global mutex cannot be had to register the handle; the
  // handle is then undone (the parent's child count too).
  HANDLE* HandleCreate(Environment* ev, QorObject* parent, QLOBJ* object, SESSION* session);
  // Slot 2: the first handle of the session (null: any) on the object with
  // that physical name, or null (also when the global mutex cannot be had).
  HANDLE* HandleQueryHandleFromPhysName(Environment* ev, const char* physName, SESSION* session);
};

// 1 when handle is a live HANDLE, else 0 (logged at level 5); the session
// only names the caller in the log record. Never reads freed memory.
int HandleValidate(const void* handle, SESSION* session);

// Class data records: the class object, then one method token per slot.
struct M_HANDLEClassDataStructure {
  QorClass* classObject;
  HANDLE* (M_HANDLE::*HandleCreate)(Environment*, QorObject*, QLOBJ*, SESSION*);
  HANDLE* (M_HANDLE::*HandleQueryHandleFromPhysName)(Environment*, const char*, SESSION*);
};
extern M_HANDLEClassDataStructure M_HANDLEClassData;
extern QorCClassData M_HANDLECClassData;
QorClass* M_HANDLENewClass(int major, int minor);

struct HANDLEClassDataStructure {
  M_HANDLE* classObject;
  HANDLE* (HANDLE::*HandleMakeChild)(Environment*, const char*, std::uint32_t);
  HANDLE* (HANDLE::*HandleDuplicate)(Environment*, SESSION*);
  void* (HANDLE::*HandleOpen)(Environment*, QLOBJ*);
  std::uint32_t (HANDLE::*HandleClose)(Environment*);
  std::uint32_t (HANDLE::*HandleDelete)(Environment*, QLOBJ*);
  std::uint32_t (HANDLE::*HandleRead)(Environment*, QLOBJ**);
  std::uint32_t (HANDLE::*HandleWrite)(Environment*, QLOBJ*);
  OBJSTATE* (HANDLE::*HandleMove)(Environment*, HANDLE*);
  std::uint32_t (HANDLE::*HandleInsertItem)(Environment*, std::uint32_t, void*);
  std::uint32_t (HANDLE::*HandleAppendItem)(Environment*, std::uint32_t, void*);
  std::uint32_t (HANDLE::*HandleRemoveItem)(Environment*, std::uint32_t, HANDLE*);
  std::uint32_t (HANDLE::*HandleDeleteItem)(Environment*, std::uint32_t, HANDLE*);
  std::uint32_t (HANDLE::*HandleDeleteAllItems)(Environment*, std::uint32_t);
  void* (HANDLE::*HandleQueryFirstItem)(Environment*, std::uint32_t);
  HANDLE* (HANDLE::*HandleQueryNextItem)(Environment*, std::uint32_t, HANDLE*);
  std::uint32_t (HANDLE::*HandleQueryFlag)(Environment*, std::uint32_t);
  std::uint32_t (HANDLE::*HandleSetFlag)(Environment*, std::uint32_t, std::uint32_t);
  const char* (HANDLE::*HandleQueryName)(Environment*);
  std::uint32_t (HANDLE::*HandleSetName)(Environment*, char*);
  std::uint32_t (HANDLE::*HandleQueryType)(Environment*);
  std::uint32_t (HANDLE::*HandleSetType)(Environment*, std::uint32_t);
  std::uint32_t (HANDLE::*HandleQueryItemCount)(Environment*, std::uint32_t);
  void* (HANDLE::*HandleQueryUserData)(Environment*);
  std::uint32_t (HANDLE::*HandleSetUserData)(Environment*, void*);
  std::uint32_t (HANDLE::*HandleDeleteCheck)(Environment*, std::uint16_t);
  HANDLE* (HANDLE::*HandleTreeCopy)(Environment*, HANDLE*, const char*);
};
extern HANDLEClassDataStructure HANDLEClassData;
extern QorCClassData HANDLECClassData;
QorClass* HANDLENewClass(int major, int minor);
// The class object, created with version 0.0 when still null.
inline M_HANDLE* HANDLEClass() {
  if (auto* c = qorLoadClassObject(HANDLEClassData.classObject)) return c;
  HANDLENewClass(0, 0);
  return qorLoadClassObject(HANDLEClassData.classObject);
}

MAILSTOR_API_END
