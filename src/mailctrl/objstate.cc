// Object states: the shared record of one store object in use, its
// (session, handle) pairs and the delete check.
#include "mailstor/mailctrl/objstate.h"

#include "mailstor/base/util.h"

#include <cstdlib>
#include <cstring>

#include "mailstor/base/log.h"
#include "mailstor/mailctrl/globalst.h"
#include "mailstor/mailctrl/shp.h"

namespace {

// The method names stand in the same order as the function pointers in OBJSTATEClassData below.
// Keep the two lists in step when a method is added or moved.
QorClassDescription describe() {
  return qorDescribe<OBJSTATE>(
      "OBJSTATE", "LISTITEM",
      {"ObjStateInsertItem", "ObjStateRemoveItem", "ObjStateDeleteItem", "ObjStateDeleteAllItems",
       "ObjStateQueryFirstItem", "ObjStateQueryNextItem", "ObjStateQueryPhysName",
       "ObjStateSetPhysName", "ObjStateQueryUserData", "ObjStateSetUserData",
       "ObjStateQueryItemCount", "ObjStateFindSHP", "ObjStateDeleteCheck"},
      true, true);
}

}  // namespace

// The leading null is the slot for the class object. OBJSTATENewClass fills it, and until then the
// class counts as not yet made.
OBJSTATEClassDataStructure OBJSTATEClassData = {
    nullptr,
    &OBJSTATE::ObjStateInsertItem,
    &OBJSTATE::ObjStateRemoveItem,
    &OBJSTATE::ObjStateDeleteItem,
    &OBJSTATE::ObjStateDeleteAllItems,
    &OBJSTATE::ObjStateQueryFirstItem,
    &OBJSTATE::ObjStateQueryNextItem,
    &OBJSTATE::ObjStateQueryPhysName,
    &OBJSTATE::ObjStateSetPhysName,
    &OBJSTATE::ObjStateQueryUserData,
    &OBJSTATE::ObjStateSetUserData,
    &OBJSTATE::ObjStateQueryItemCount,
    &OBJSTATE::ObjStateFindSHP,
    &OBJSTATE::ObjStateDeleteCheck,
};
QorCClassData OBJSTATECClassData;

// Makes the class on the first call. Later calls return the class already made and ignore their
// version numbers. The check runs under the creation lock, so two threads can't both build it.
QorClass* OBJSTATENewClass(int major, int minor) {
  QorClassCreationLock lock;
  if (auto* c = qorLoadClassObject(OBJSTATEClassData.classObject)) return c;
  QorClass* parent = LISTITEMNewClass(0, 0);
  QorClassDescription desc = describe();
  QorClass* cls = qorBuildClass(desc, parent, nullptr, major, minor);
  OBJSTATECClassData.parentClass = parent;
  OBJSTATECClassData.instanceSize = desc.instanceSize;
  // Published last, once the parent class and the instance size are filled in, so that whoever
  // finds the class object finds those set too.
  qorPublishClassObject(OBJSTATEClassData.classObject, cls);
  return cls;
}

// A new object state has no name and is not yet in the global table; ObjStateSetPhysName files it
// there. The methods that use the pair list test it for null first.
void OBJSTATE::qorInit(Environment* ev) {
  physName_ = nullptr;
  pairList_ = qorNew<LIST>(LISTClass(), ev);
  userData_ = nullptr;
  blockCount_ = 0;
  deleteFlags_ = 0;
}

void OBJSTATE::qorUninit(Environment*) {
  // The caller (the handle teardown) holds the global mutex.
  Environment ev;
  if (GLOBALST* gs = GlobalStateQueryGlobalState()) {
    // Both calls come before the name is freed, because the table files the object state under
    // that name.
    gs->GlobalStateRemoveItem(&ev, GLOBALST_KIND_OBJSTATE, this);
    gs->GlobalStateForgetItem(&ev, this);
  }
  std::free(physName_);
  physName_ = nullptr;
  qorFree(pairList_, &ev);
  pairList_ = nullptr;
}

// Adds a pair under the global mutex. The result is 1 when the mutex can't be had, the kind is not
// OBJSTATE_KIND_SHP or there is no list; otherwise it is the list's own result. Nothing here
// checks whether the pair is listed already.
std::uint32_t OBJSTATE::ObjStateInsertItem(Environment* ev, std::uint32_t kind, SHP* pair) {
  GlobalStateLock lock(ev);
  if (!lock.owned()) {
    MS_LOG("OBJSTATE", 5, "ObjStateInsertItem: SemRequestMutex failed, rc=%d", lock.rc());
    return 1;
  }
  if (kind != OBJSTATE_KIND_SHP || !pairList_) return 1;
  return pairList_->ListInsertItem(ev, pair);
}

// Hands back the list's own result, so a caller can tell how the removal went, unlike with
// ObjStateDeleteItem.
std::uint32_t OBJSTATE::ObjStateRemoveItem(Environment* ev, std::uint32_t kind, SHP* pair) {
  GlobalStateLock lock(ev);
  if (!lock.owned()) {
    MS_LOG("OBJSTATE", 5, "ObjStateRemoveItem: SemRequestMutex failed, rc=%d", lock.rc());
    return 1;
  }
  if (kind != OBJSTATE_KIND_SHP || !pairList_) return 1;
  return pairList_->ListRemoveItem(ev, pair);
}

std::uint32_t OBJSTATE::ObjStateDeleteItem(Environment* ev, std::uint32_t kind, SHP* pair) {
  GlobalStateLock lock(ev);
  if (!lock.owned()) {
    MS_LOG("OBJSTATE", 5, "ObjStateDeleteItem: SemRequestMutex failed, rc=%d", lock.rc());
    return 1;
  }
  if (kind != OBJSTATE_KIND_SHP || !pairList_) return 1;
  // A pair that is not in the list is not ours to destroy.
  pairList_->ListDeleteItem(ev, pair);
  // The list's result is not passed on: 0 means only that the mutex was held and that the kind and
  // the list were usable.
  return 0;
}

// An unknown kind is no error here: nothing is deleted and the result is 0. Only a failed mutex
// request gives 1.
std::uint32_t OBJSTATE::ObjStateDeleteAllItems(Environment* ev, std::uint32_t kind) {
  GlobalStateLock lock(ev);
  if (!lock.owned()) {
    MS_LOG("OBJSTATE", 5, "ObjStateDeleteAllItems: SemRequestMutex failed, rc=%d", lock.rc());
    return 1;
  }
  if (kind == OBJSTATE_KIND_SHP && pairList_) pairList_->ListDeleteAllItems(ev);
  return 0;
}

// Null stands for an empty list, an unknown kind and a failed mutex request alike. The mutex is
// held for this call only, so a caller stepping through the pairs must itself keep the list from
// changing between calls.
SHP* OBJSTATE::ObjStateQueryFirstItem(Environment* ev, std::uint32_t kind) {
  GlobalStateLock lock(ev);
  if (!lock.owned()) {
    MS_LOG("OBJSTATE", 5, "ObjStateQueryFirstItem: SemRequestMutex failed, rc=%d", lock.rc());
    return nullptr;
  }
  if (kind != OBJSTATE_KIND_SHP || !pairList_) return nullptr;
  return static_cast<SHP*>(pairList_->ListQueryFirstItem(ev));
}

// No cursor is kept between calls: the pair passed in marks the place in the walk. Fetch the next
// pair before taking this one out of the list.
SHP* OBJSTATE::ObjStateQueryNextItem(Environment* ev, std::uint32_t kind, SHP* pair) {
  GlobalStateLock lock(ev);
  if (!lock.owned()) {
    MS_LOG("OBJSTATE", 5, "ObjStateQueryNextItem: SemRequestMutex failed, rc=%d", lock.rc());
    return nullptr;
  }
  if (kind != OBJSTATE_KIND_SHP || !pairList_) return nullptr;
  return static_cast<SHP*>(pairList_->ListQueryNextItem(ev, pair));
}

// The string stays owned by the object state. The pointer is good until the next
// ObjStateSetPhysName or the end of the object.
const char* OBJSTATE::ObjStateQueryPhysName(Environment*) { return physName_; }

// Renames the object state and files it again in the global table, all under one hold of the
// mutex. Without the mutex or the global state the old name stays and the result is 3.
std::uint32_t OBJSTATE::ObjStateSetPhysName(Environment* ev, const char* physName) {
  GlobalStateLock lock(ev);
  if (!lock.owned()) {
    MS_LOG("OBJSTATE", 5, "ObjStateSetPhysName: SemRequestMutex failed, rc=%d", lock.rc());
    return 3;
  }
  GLOBALST* gs = GlobalStateQueryGlobalState();
  if (!gs) return 3;
  // The table files the object state under its old name: take it out first.
  gs->GlobalStateRemoveItem(ev, GLOBALST_KIND_OBJSTATE, this);
  // Copy before freeing: the new name may be the old one.
  char* copy = UtilCopyString(physName);
  std::free(physName_);
  physName_ = copy;
  // Without a name the insert fails and the object state stays out of the table.
  gs->GlobalStateInsertItem(ev, GLOBALST_KIND_OBJSTATE, this);
  // When the copy came out null the old name is already gone, so 3 here means the object state is
  // left nameless, not that it kept its former name.
  return physName_ ? 0 : 3;
}

void* OBJSTATE::ObjStateQueryUserData(Environment*) { return userData_; }

// The value is kept as it is and never freed here, not even by qorUninit; whoever sets it remains
// responsible for it.
std::uint32_t OBJSTATE::ObjStateSetUserData(Environment*, void* value) {
  userData_ = value;
  return 0;
}

std::uint32_t OBJSTATE::ObjStateQueryItemCount(Environment* ev, std::uint32_t kind) {
  GlobalStateLock lock(ev);
  if (!lock.owned()) {
    MS_LOG("OBJSTATE", 5, "ObjStateQueryItemCount: SemRequestMutex failed, rc=%d", lock.rc());
    return 1;
  }
  if (kind != OBJSTATE_KIND_SHP || !pairList_) return 1;
  return pairList_->ListQueryItemCount(ev);
}

// A null session or handle matches any. With the pairs (S1, H1) and (S1, H2) listed in that order,
// asking for S1 and null finds the first, and null and H2 the second. With both null the first
// listed pair is the result.
SHP* OBJSTATE::ObjStateFindSHP(Environment* ev, SESSION* session, HANDLE* handle) {
  GlobalStateLock lock(ev);
  if (!lock.owned()) {
    MS_LOG("OBJSTATE", 5, "ObjStateFindSHP: SemRequestMutex failed, rc=%d", lock.rc());
    return nullptr;
  }
  if (!pairList_) return nullptr;
  SHP* found = nullptr;
  // Walked by element: a pair listed twice would stop a walk by item.
  pairList_->ListForEachItem(ev, [&](LISTITEM* item) {
    auto* pair = static_cast<SHP*>(item);
    if ((!session || pair->SHPQuerySession(ev) == session) &&
        (!handle || pair->SHPQueryHandle(ev) == handle)) {
      found = pair;
      // Returning false ends the walk, so the first match in list order wins.
      return false;
    }
    return true;
  });
  return found;
}

// Delete check. States: free (no blocks, no deletion), blocked, delete
// waiting (blocked, deletion requested) and deleted (deletion requested, no
// blocks). A result of 1 tells the caller to go ahead: to delete (for a
// delete or the last unblock while a deletion waits) or that its block is
// granted. OSF_DELETEPENDING is never cleared.
std::uint32_t OBJSTATE::ObjStateDeleteCheck(Environment* ev, std::uint16_t type) {
  GlobalStateLock lock(ev);
  if (!lock.owned()) {
    MS_LOG("OBJSTATE", 5, "ObjStateDeleteCheck: SemRequestMutex failed, rc=%d", lock.rc());
    // With 0 the caller neither deletes nor uses the object, the cautious answer when the state
    // can't be read.
    return 0;
  }
  std::uint32_t rc = 0;
  MS_LOG("OBJSTATE", 3, "ObjStateDeleteCheck: Flags=%x, Block=%d, Type=%d", deleteFlags_,
         blockCount_, type);
  // Taken before the switch, so each case judges the state as it was before this request. Example:
  // a block gives count 1 and result 1; a delete then gives 0 and sets the flag; the unblock
  // brings the count to 0 and gives 1, so the unblocking caller does the deletion.
  bool pending = (deleteFlags_ & OSF_DELETEPENDING) != 0;
  switch (type) {
    case OSDC_DELETE:
      // A repeated delete request gets 0, because the flag is already set.
      rc = blockCount_ == 0 && !pending ? 1 : 0;
      deleteFlags_ |= OSF_DELETEPENDING;
      break;
    case OSDC_BLOCK:
      if (pending && blockCount_ == 0) {
        rc = 0;  // the object is being deleted
      } else if (blockCount_ == 0xFFFF) {
        // A 16-bit count: refuse rather than wrap to 0, which would let a
        // deletion through under 65536 users.
        MS_LOG("OBJSTATE", 5, "ObjStateDeleteCheck: too many blocks (%d)", blockCount_);
        rc = 0;
      } else {
        // Also reached while a deletion waits on other blocks: at count 1 a new block makes it 2,
        // and the deletion then waits for both to be released.
        ++blockCount_;
        rc = 1;
      }
      break;
    case OSDC_UNBLOCK:
      if (blockCount_ > 0) {
        --blockCount_;
        rc = pending && blockCount_ == 0 ? 1 : 0;
      } else {
        rc = pending ? 1 : 0;
      }
      break;
    default:
      // The result stays 0, and neither the count nor the flags change.
      MS_LOG("OBJSTATE", 5, "ObjStateDeleteCheck: Invalid type %d", type);
      break;
  }
  MS_LOG("OBJSTATE", 3, "ObjStateDeleteCheck: Flags=%x, Block=%d, rc=%d", deleteFlags_, blockCount_,
         static_cast<int>(rc));
  return rc;
}

void OBJSTATE::qorDumpSelf(Environment* ev, int level) {
  qorIndentPrintf(level, "{ --- Object State: %p\n", static_cast<void*>(this));
  qorDumpSelfInt(ev, level + 1);
  qorIndentPrintf(level, "}\n");
}

// Holds the mutex for the whole dump, so the count printed and the pairs listed belong to the same
// state. If the mutex can't be had, nothing is printed here.
void OBJSTATE::qorDumpSelfInt(Environment*, int level) {
  Environment ev;
  GlobalStateLock lock(&ev);
  if (!lock.owned()) {
    MS_LOG("OBJSTATE", 5, "OBJSTATEqorDumpSelfInt: SemRequestMutex failed, rc=%d", lock.rc());
    return;
  }
  qorIndentPrintf(level, "//-- Object State (%p) instance data:\n", static_cast<void*>(this));
  qorIndentPrintf(level, "Physical name:          %s\n", physName_ ? physName_ : "(null)");
  qorIndentPrintf(level, "User Data:              %p\n", userData_);
  qorIndentPrintf(level, "(Session, Handle) List: %p\n", static_cast<void*>(pairList_));
  qorIndentPrintf(level + 1, "{ -- (Session, Handle) List (%d items):\n",
                  pairList_ ? static_cast<int>(pairList_->ListQueryItemCount(&ev)) : 0);
  if (pairList_)
    pairList_->ListForEachItem(&ev, [&](LISTITEM* item) {
      static_cast<SHP*>(item)->qorDumpSelfInt(&ev, level + 2);
      return true;
    });
  qorIndentPrintf(level + 1, "}\n");
}
