// The HANDLE class and its metaclass M_HANDLE: class objects, class data
// records, the item methods over the handle's session, object state, parent
// and children, the flags and accessors, and the handle's StoreHandle view.
//
// The item methods take no lock: callers that need the tree to stay still
// hold the global mutex.
#include "mailstor/mailctrl/handle.h"

#include <cstring>

#include "mailstor/mailctrl/objstate.h"

namespace {

// Lists up to this length are searched by walking them; longer ones get the
// child index.
constexpr std::uint32_t kChildIndexThreshold = 8;

QorClassDescription describe_meta() {
  return qorDescribe<M_HANDLE>("M_HANDLE", "M_QLANY",
                               {"HandleCreate", "HandleQueryHandleFromPhysName"}, false, false);
}

QorClassDescription describe() {
  return qorDescribe<HANDLE>(
      "HANDLE", "LISTITEM",
      {"HandleMakeChild",      "HandleDuplicate",      "HandleOpen",          "HandleClose",
       "HandleDelete",         "HandleRead",           "HandleWrite",         "HandleMove",
       "HandleInsertItem",     "HandleAppendItem",     "HandleRemoveItem",    "HandleDeleteItem",
       "HandleDeleteAllItems", "HandleQueryFirstItem", "HandleQueryNextItem", "HandleQueryFlag",
       "HandleSetFlag",        "HandleQueryName",      "HandleSetName",       "HandleQueryType",
       "HandleSetType",        "HandleQueryItemCount", "HandleQueryUserData", "HandleSetUserData",
       "HandleDeleteCheck",    "HandleTreeCopy"},
      true, true);
}

HANDLE* value_of(Environment* ev, LISTITEM* element) {
  return element ? static_cast<HANDLE*>(static_cast<PTR*>(element)->PtrQueryValue(ev)) : nullptr;
}

}  // namespace

M_HANDLEClassDataStructure M_HANDLEClassData = {nullptr, &M_HANDLE::HandleCreate,
                                                &M_HANDLE::HandleQueryHandleFromPhysName};
QorCClassData M_HANDLECClassData;

HANDLEClassDataStructure HANDLEClassData = {
    nullptr,
    &HANDLE::HandleMakeChild,       // 1
    &HANDLE::HandleDuplicate,       // 2
    &HANDLE::HandleOpen,            // 3
    &HANDLE::HandleClose,           // 4
    &HANDLE::HandleDelete,          // 5
    &HANDLE::HandleRead,            // 6
    &HANDLE::HandleWrite,           // 7
    &HANDLE::HandleMove,            // 8
    &HANDLE::HandleInsertItem,      // 9
    &HANDLE::HandleAppendItem,      // 10
    &HANDLE::HandleRemoveItem,      // 11
    &HANDLE::HandleDeleteItem,      // 12
    &HANDLE::HandleDeleteAllItems,  // 13
    &HANDLE::HandleQueryFirstItem,  // 14
    &HANDLE::HandleQueryNextItem,   // 15
    &HANDLE::HandleQueryFlag,       // 16
    &HANDLE::HandleSetFlag,         // 17
    &HANDLE::HandleQueryName,       // 18
    &HANDLE::HandleSetName,         // 19
    &HANDLE::HandleQueryType,       // 20
    &HANDLE::HandleSetType,         // 21
    &HANDLE::HandleQueryItemCount,  // 22
    &HANDLE::HandleQueryUserData,   // 23
    &HANDLE::HandleSetUserData,     // 24
    &HANDLE::HandleDeleteCheck,     // 25
    &HANDLE::HandleTreeCopy,        // 26
};
QorCClassData HANDLECClassData;

QorClass* M_HANDLENewClass(int major, int minor) {
  QorClassCreationLock lock;
  if (auto* c = qorLoadClassObject(M_HANDLEClassData.classObject)) return c;
  QorClass* parent = M_QLANYNewClass(0, 0);
  QorClassDescription desc = describe_meta();
  QorClass* cls = qorBuildClass(desc, parent, nullptr, major, minor);
  M_HANDLECClassData.parentClass = parent;
  M_HANDLECClassData.instanceSize = desc.instanceSize;
  qorPublishClassObject(M_HANDLEClassData.classObject, cls);
  return cls;
}

QorClass* HANDLENewClass(int major, int minor) {
  QorClassCreationLock lock;
  if (auto* c = qorLoadClassObject(HANDLEClassData.classObject)) return c;
  QorClass* parent = LISTITEMNewClass(0, 0);
  QorClass* meta = M_HANDLENewClass(0, 0);
  QorClassDescription desc = describe();
  QorClass* cls = qorBuildClass(desc, parent, meta, major, minor);
  HANDLECClassData.parentClass = parent;
  HANDLECClassData.instanceSize = desc.instanceSize;
  qorPublishClassObject(HANDLEClassData.classObject, cls);
  return cls;
}

// --- The child list and its index ---------------------------------------

void HANDLE::childIndexBuild(Environment* ev) {
  if (!childIndex_) childIndex_ = std::make_unique<PtrTable<ChildEntry>>();
  childIndex_->clear();
  std::uint32_t n = children_ ? children_->ListQueryItemCount(ev) : 0;
  childIndex_->reserve(n * 2);
  if (children_)
    children_->ListForEachItem(ev, [&](LISTITEM* element) {
      ChildEntry& e = (*childIndex_)[value_of(ev, element)];
      if (!e.first) e.first = static_cast<PTR*>(element);
      ++e.count;
      return true;
    });
  childIndexElements_ = n;
}

void HANDLE::childIndexAdd(Environment* ev, PTR* element, bool atHead) {
  if (!childIndex_) return;  // built when it is first needed
  std::uint32_t n = children_->ListQueryItemCount(ev);
  if (childIndexElements_ + 1 != n) {  // the list was changed behind our back
    childIndexBuild(ev);
    return;
  }
  ChildEntry& e = (*childIndex_)[value_of(ev, element)];
  if (!e.first || atHead) e.first = element;
  ++e.count;
  ++childIndexElements_;
}

// Called before the element leaves the list.
void HANDLE::childIndexRemove(Environment* ev, PTR* element) {
  if (!childIndex_) return;
  if (childIndexElements_ != children_->ListQueryItemCount(ev)) childIndexBuild(ev);
  HANDLE* child = value_of(ev, element);
  ChildEntry* found = childIndex_->find(child);
  if (!found) return;
  ChildEntry& e = *found;
  --childIndexElements_;
  if (--e.count == 0) {
    childIndex_->erase(child);
    return;
  }
  if (e.first == element) {
    // Only for a child listed more than once: its next element.
    e.first = nullptr;
    for (LISTITEM* m = children_->ListQueryNextItem(ev, element); m;
         m = children_->ListQueryNextItem(ev, m))
      if (value_of(ev, m) == child) {
        e.first = static_cast<PTR*>(m);
        break;
      }
  }
}

PTR* HANDLE::childFindElement(Environment* ev, HANDLE* child) {
  if (!children_) return nullptr;
  LISTITEM* head = children_->ListQueryFirstItem(ev);
  if (!head) return nullptr;
  if (value_of(ev, head) == child) return static_cast<PTR*>(head);
  // The cursor is read only once the list is known to hold it; with every
  // child listed once, the element holding the child is its first.
  if (cursor_ && childrenUnique_ && children_->ListContainsItem(ev, cursor_) &&
      cursor_->PtrQueryValue(ev) == child)
    return cursor_;
  std::uint32_t n = children_->ListQueryItemCount(ev);
  if (childIndex_ || n > kChildIndexThreshold) {
    if (!childIndex_ || childIndexElements_ != n) childIndexBuild(ev);
    const ChildEntry* e = childIndex_->find(child);
    return e ? e->first : nullptr;
  }
  PTR* found = nullptr;
  children_->ListForEachItem(ev, [&](LISTITEM* element) {
    if (value_of(ev, element) != child) return true;
    found = static_cast<PTR*>(element);
    return false;
  });
  return found;
}

LIST* HANDLE::childList(Environment* ev) {
  if (!children_) children_ = qorNew<LIST>(LISTClass(), ev);
  return children_;
}

std::uint32_t HANDLE::childAdd(Environment* ev, void* item, bool atHead, bool fresh) {
  if (!fresh) childrenUnique_ = false;
  childList(ev);
  PTR* element = PTRClass()->M_PtrCreate(ev, item);
  if (!children_ || !element) {
    qorFree(element, ev);
    return 1;
  }
  if (atHead)
    children_->ListInsertItem(ev, element);
  else
    children_->ListAppendItem(ev, element);
  childIndexAdd(ev, element, atHead);
  return 0;
}

void HANDLE::childRemoveElement(Environment* ev, PTR* element) {
  if (element == cursor_) cursor_ = nullptr;
  childIndexRemove(ev, element);
  children_->ListDeleteItem(ev, element);
}

// --- Item methods ----------------------------------------------------------

std::uint32_t HANDLE::HandleInsertItem(Environment* ev, std::uint32_t selector, void* item) {
  switch (selector) {
    case HI_SESSION:
      session_ = static_cast<SESSION*>(item);
      return 0;
    case HI_OBJSTATE:
      objState_ = static_cast<OBJSTATE*>(item);
      return 0;
    case HI_PARENT:
      parent_ = static_cast<HANDLE*>(item);
      return 0;
    case HI_CHILDREN:
      return childAdd(ev, item, true);
    default:
      return 1;
  }
}

std::uint32_t HANDLE::HandleAppendItem(Environment* ev, std::uint32_t selector, void* item) {
  if (selector == HI_CHILDREN) return childAdd(ev, item, false);
  return HandleInsertItem(ev, selector, item);
}

std::uint32_t HANDLE::HandleRemoveItem(Environment* ev, std::uint32_t selector, HANDLE* child) {
  if (selector != HI_CHILDREN) return 1;
  if (PTR* element = childFindElement(ev, child)) childRemoveElement(ev, element);
  return 0;
}

std::uint32_t HANDLE::HandleDeleteItem(Environment* ev, std::uint32_t selector, HANDLE* child) {
  if (selector != HI_CHILDREN) return 1;
  HandleRemoveItem(ev, HI_CHILDREN, child);
  // Only a live handle is destroyed: a list element may outlive the handle
  // it names when that handle was listed here without being our child.
  if (child && qorObjIsA(child, HANDLEClass())) qorFree(child, ev);
  return 0;
}

std::uint32_t HANDLE::HandleDeleteAllItems(Environment* ev, std::uint32_t selector) {
  if (selector != HI_CHILDREN || !children_) return 0;
  // Element by element, each taken out before its handle is destroyed: a
  // child whose teardown would not take it out of this list (its parent is
  // another handle) or an element without a handle cannot stop the loop or
  // bring a destroyed handle back.
  while (children_) {
    LISTITEM* first = children_->ListQueryFirstItem(ev);
    if (!first) break;
    HANDLE* child = value_of(ev, first);
    childRemoveElement(ev, static_cast<PTR*>(first));
    if (child && qorObjIsA(child, HANDLEClass())) qorFree(child, ev);
  }
  if (children_) children_->ListDeleteAllItems(ev);
  childIndex_.reset();
  childIndexElements_ = 0;
  cursor_ = nullptr;
  childrenUnique_ = true;
  return 0;
}

void* HANDLE::HandleQueryFirstItem(Environment* ev, std::uint32_t selector) {
  switch (selector) {
    case HI_SESSION:
      return session_;
    case HI_OBJSTATE:
      return objState_;
    case HI_PARENT:
      return parent_;
    case HI_CHILDREN: {
      if (!children_) return nullptr;
      LISTITEM* head = children_->ListQueryFirstItem(ev);
      cursor_ = static_cast<PTR*>(head);
      return value_of(ev, head);
    }
    default:
      return nullptr;
  }
}

HANDLE* HANDLE::HandleQueryNextItem(Environment* ev, std::uint32_t selector, HANDLE* child) {
  if (selector != HI_CHILDREN) return nullptr;
  PTR* element = childFindElement(ev, child);
  if (!element) return nullptr;
  LISTITEM* next = children_->ListQueryNextItem(ev, element);
  if (next) cursor_ = static_cast<PTR*>(next);
  return value_of(ev, next);
}

std::uint32_t HANDLE::HandleQueryItemCount(Environment* ev, std::uint32_t selector) {
  if (selector != HI_CHILDREN) return 1;
  return children_ ? children_->ListQueryItemCount(ev) : 0;
}

// --- Flags and accessors ---------------------------------------------------

std::uint32_t HANDLE::HandleQueryFlag(Environment*, std::uint32_t mask) {
  return (flags_ & mask) == mask ? 1 : 0;
}

std::uint32_t HANDLE::HandleSetFlag(Environment*, std::uint32_t mask, std::uint32_t on) {
  if (on == 1)
    flags_ |= mask;
  else
    flags_ &= ~mask;
  return on;
}

const char* HANDLE::HandleQueryName(Environment* ev) {
  return objState_ ? objState_->ObjStateQueryPhysName(ev) : nullptr;
}

std::uint32_t HANDLE::HandleSetName(Environment* ev, char* physName) {
  if (physName) {
    std::size_t n = std::strlen(physName);
    // One trailing separator goes; the root directory "/" stays what it is.
    if (n > 1 && physName[n - 1] == '/') physName[n - 1] = '\0';
  }
  // Only a folder's handle is renamed: other objects keep their name.
  if (type_ == HT_FOLDER && objState_) objState_->ObjStateSetPhysName(ev, physName);
  return 0;
}

std::uint32_t HANDLE::HandleQueryType(Environment*) { return type_; }

std::uint32_t HANDLE::HandleSetType(Environment*, std::uint32_t type) {
  type_ = type;
  return 0;
}

void* HANDLE::HandleQueryUserData(Environment*) { return userData_; }

std::uint32_t HANDLE::HandleSetUserData(Environment*, void* value) {
  userData_ = value;
  return 0;
}

std::uint32_t HANDLE::HandleDeleteCheck(Environment* ev, std::uint16_t type) {
  return objState_ ? objState_->ObjStateDeleteCheck(ev, type) : 0;
}

// --- StoreHandle -----------------------------------------------------------

const char* HANDLE::StoreHandleQueryName(Environment* ev) { return HandleQueryName(ev); }

std::uint32_t HANDLE::StoreHandleSetPhysName(Environment* ev, const char* name) {
  // Whatever the type: a burst letter's handle takes its envelope's name.
  return objState_ ? objState_->ObjStateSetPhysName(ev, name) : 1;
}

StoreHandle* HANDLE::StoreHandleQueryParent(Environment*) { return parent_; }

SESSION* HANDLE::StoreHandleQuerySession(Environment*) { return session_; }

std::uint32_t HANDLE::StoreHandleQueryType(Environment*) { return type_; }
