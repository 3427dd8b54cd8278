// The HANDLE class and its metaclass M_HANDLE: class objects, class data
// records, and the handle's type, flags and StoreHandle view.
#include "mailstor/mailctrl/handle.h"

#include "mailstor/mailctrl/objstate.h"

namespace {

QorClassDescription describe_meta() {
  return qorDescribe<M_HANDLE>("M_HANDLE", "M_QLANY",
                               {"HandleCreate", "HandleQueryHandleFromPhysName"}, false, false);
}

QorClassDescription describe() {
  QorClassDescription d;
  d.name = "HANDLE";
  d.parentName = "LISTITEM";
  d.methods = {"HandleMakeChild",      "HandleDuplicate",      "HandleOpen",
               "HandleClose",          "HandleDelete",         "HandleRead",
               "HandleWrite",          "HandleMove",           "HandleInsertItem",
               "HandleAppendItem",     "HandleRemoveItem",     "HandleDeleteItem",
               "HandleDeleteAllItems", "HandleQueryFirstItem", "HandleQueryNextItem",
               "HandleQueryFlag",      "HandleSetFlag",        "HandleQueryName",
               "HandleSetName",        "HandleQueryType",      "HandleSetType",
               "HandleQueryItemCount", "HandleQueryUserData",  "HandleSetUserData",
               "HandleDeleteCheck",    "HandleTreeCopy"};
  // The handle's own qorInit and qorUninit join here (d.init, d.uninit)
  // when they are defined, together with the rest of its methods.
  d.factory = &qor_detail::factory<HANDLE>;
  d.instanceSize = sizeof(HANDLE);
  return d;
}

}  // namespace

// Tokens of the methods that are not defined yet are null.
M_HANDLEClassDataStructure M_HANDLEClassData = {nullptr, nullptr, nullptr};
QorCClassData M_HANDLECClassData;

HANDLEClassDataStructure HANDLEClassData = {
    nullptr,
    nullptr,                   // HandleMakeChild
    nullptr,                   // HandleDuplicate
    nullptr,                   // HandleOpen
    nullptr,                   // HandleClose
    nullptr,                   // HandleDelete
    nullptr,                   // HandleRead
    nullptr,                   // HandleWrite
    nullptr,                   // HandleMove
    nullptr,                   // HandleInsertItem
    nullptr,                   // HandleAppendItem
    nullptr,                   // HandleRemoveItem
    nullptr,                   // HandleDeleteItem
    nullptr,                   // HandleDeleteAllItems
    nullptr,                   // HandleQueryFirstItem
    nullptr,                   // HandleQueryNextItem
    &HANDLE::HandleQueryFlag,  // 16
    &HANDLE::HandleSetFlag,    // 17
    nullptr,                   // HandleQueryName
    nullptr,                   // HandleSetName
    &HANDLE::HandleQueryType,  // 20
    &HANDLE::HandleSetType,    // 21
    nullptr,                   // HandleQueryItemCount
    nullptr,                   // HandleQueryUserData
    nullptr,                   // HandleSetUserData
    nullptr,                   // HandleDeleteCheck
    nullptr,                   // HandleTreeCopy
};
QorCClassData HANDLECClassData;

QorClass* M_HANDLENewClass(int major, int minor) {
  QorClassCreationLock lock;
  if (M_HANDLEClassData.classObject) return M_HANDLEClassData.classObject;
  QorClass* parent = M_QLANYNewClass(0, 0);
  QorClassDescription desc = describe_meta();
  QorClass* cls = qorBuildClass(desc, parent, nullptr, major, minor);
  M_HANDLECClassData.parentClass = parent;
  M_HANDLECClassData.instanceSize = desc.instanceSize;
  M_HANDLEClassData.classObject = cls;
  return cls;
}

QorClass* HANDLENewClass(int major, int minor) {
  QorClassCreationLock lock;
  if (HANDLEClassData.classObject) return HANDLEClassData.classObject;
  QorClass* parent = LISTITEMNewClass(0, 0);
  QorClass* meta = M_HANDLENewClass(0, 0);
  QorClassDescription desc = describe();
  QorClass* cls = qorBuildClass(desc, parent, meta, major, minor);
  HANDLECClassData.parentClass = parent;
  HANDLECClassData.instanceSize = desc.instanceSize;
  HANDLEClassData.classObject = static_cast<M_HANDLE*>(cls);
  return cls;
}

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

std::uint32_t HANDLE::HandleQueryType(Environment*) { return type_; }

std::uint32_t HANDLE::HandleSetType(Environment*, std::uint32_t type) {
  type_ = type;
  return 0;
}

const char* HANDLE::StoreHandleQueryName(Environment* ev) {
  return objState_ ? objState_->ObjStateQueryPhysName(ev) : nullptr;
}

std::uint32_t HANDLE::StoreHandleSetPhysName(Environment* ev, const char* name) {
  return objState_ ? objState_->ObjStateSetPhysName(ev, name) : 1;
}

StoreHandle* HANDLE::StoreHandleQueryParent(Environment*) { return parent_; }

SESSION* HANDLE::StoreHandleQuerySession(Environment*) { return session_; }

std::uint32_t HANDLE::StoreHandleQueryType(Environment*) { return type_; }
