// (Session, handle) pairs.
#include "mailstor/mailctrl/shp.h"

#include <cstdio>

#include "mailstor/mailctrl/handle.h"

namespace {

// Defines the SHP class, a list item that ties one session pointer to one handle pointer.
// SHPNewClass builds the class as a child of LISTITEM from the description made here, and later
// calls get the published object. The setters store the pointers as given and answer 0; nothing
// here copies or frees what they point to. The dump methods call into the stored handle, so it
// must still be valid when an item is dumped.
QorClassDescription describe() {
  return qorDescribe<SHP>("SHP", "LISTITEM",
                          {"SHPQuerySession", "SHPSetSession", "SHPQueryHandle", "SHPSetHandle"},
                          false, false);
}

}  // namespace

// The leading null is the class object, filled in by SHPNewClass; the method pointers follow in
// the order of the names in describe().
SHPClassDataStructure SHPClassData = {
    nullptr, &SHP::SHPQuerySession, &SHP::SHPSetSession, &SHP::SHPQueryHandle, &SHP::SHPSetHandle,
};
QorCClassData SHPCClassData;

// The lock is taken before the lookup, so two threads arriving first can't both build the class.
// Publishing comes last, once SHPCClassData is filled in.
QorClass* SHPNewClass(int major, int minor) {
  QorClassCreationLock lock;
  if (auto* c = qorLoadClassObject(SHPClassData.classObject)) return c;
  QorClass* parent = LISTITEMNewClass(0, 0);
  QorClassDescription desc = describe();
  QorClass* cls = qorBuildClass(desc, parent, nullptr, major, minor);
  SHPCClassData.parentClass = parent;
  SHPCClassData.instanceSize = desc.instanceSize;
  qorPublishClassObject(SHPClassData.classObject, cls);
  return cls;
}

SESSION* SHP::SHPQuerySession(Environment*) { return session_; }

std::uint32_t SHP::SHPSetSession(Environment*, SESSION* session) {
  session_ = session;
  return 0;
}

HANDLE* SHP::SHPQueryHandle(Environment*) { return handle_; }

std::uint32_t SHP::SHPSetHandle(Environment*, HANDLE* handle) {
  handle_ = handle;
  return 0;
}

void SHP::qorDumpSelf(Environment* ev, int level) {
  qorIndentPrintf(level, "{ --- (Session, Handle) Pair: %p\n", static_cast<void*>(this));
  qorDumpSelfInt(ev, level + 1);
  qorIndentPrintf(level, "}\n");
}

// The caller's environment is left unused: the queries on the handle get a local one.
void SHP::qorDumpSelfInt(Environment*, int level) {
  Environment ev;
  qorIndentPrintf(level, "//-- (Session, Handle) (%p) instance data:\n", static_cast<void*>(this));
  if (session_)
    qorIndentPrintf(level, "Session: %p\n", static_cast<void*>(session_));
  else
    qorIndentPrintf(level, "Session: (null)\n");
  if (!handle_) {
    qorIndentPrintf(level, "Handle:  (null) (null)\n");
    return;
  }
  // The longest text is the unknown case: 8 characters of "unknown=", at most 10 of a 32-bit value
  // in hex, and the terminator make 19 bytes.
  char type[24];
  switch (std::uint32_t t = handle_->HandleQueryType(&ev)) {
    case HT_FOLDER:
      std::snprintf(type, sizeof type, "FOLDER");
      break;
    case HT_NOTE:
      std::snprintf(type, sizeof type, "NOTE");
      break;
    case HT_NOTEPART:
      std::snprintf(type, sizeof type, "NOTEPART");
      break;
    case HT_ADDRBOOK:
      std::snprintf(type, sizeof type, "ADDRBOOK");
      break;
    default:
      std::snprintf(type, sizeof type, "unknown=%#04x", t);
      break;
  }
  qorIndentPrintf(level, "Handle:  %p (%s%s)\n", static_cast<void*>(handle_), type,
                  handle_->HandleQueryFlag(&ev, HF_OPEN) ? ", open" : "");
}
