// SHP: a (session, handle) pair, an element of an object state's pair list.
//
// It records one handle and the session the handle belongs to (which may be
// null). Neither is owned. The pair takes no lock: its object state's
// methods guard the list it is in.
#pragma once

#include <cstdint>

#include "mailstor/base/list.h"
#include "mailstor/export.h"
#include "mailstor/qor.h"

MAILSTOR_API_BEGIN

class SESSION;
class HANDLE;

class SHP : public LISTITEM {
 public:
  SESSION* SHPQuerySession(Environment* ev);
  std::uint32_t SHPSetSession(Environment* ev, SESSION* session);
  HANDLE* SHPQueryHandle(Environment* ev);
  std::uint32_t SHPSetHandle(Environment* ev, HANDLE* handle);

  void qorDumpSelf(Environment* ev, int level) override;
  void qorDumpSelfInt(Environment* ev, int level) override;

 private:
  SESSION* session_ = nullptr;
  HANDLE* handle_ = nullptr;
};

// Class data records: the class object, then one method token per slot.
struct SHPClassDataStructure {
  QorClass* classObject;
  SESSION* (SHP::*SHPQuerySession)(Environment*);
  std::uint32_t (SHP::*SHPSetSession)(Environment*, SESSION*);
  HANDLE* (SHP::*SHPQueryHandle)(Environment*);
  std::uint32_t (SHP::*SHPSetHandle)(Environment*, HANDLE*);
};
extern SHPClassDataStructure SHPClassData;
extern QorCClassData SHPCClassData;
QorClass* SHPNewClass(int major, int minor);
// The class object, created with version 0.0 when still null.
inline QorClass* SHPClass() {
  if (auto* c = qorLoadClassObject(SHPClassData.classObject)) return c;
  SHPNewClass(0, 0);
  return qorLoadClassObject(SHPClassData.classObject);
}

MAILSTOR_API_END
