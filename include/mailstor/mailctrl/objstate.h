// OBJSTATE: the shared, process-wide state of one store object in use.
//
// Every handle on a physical name, in whatever session, points to the same
// object state. It holds the physical name, the (session, handle) pairs of
// the handles that use the object (SHP), one word of user data and the
// counters of the delete check. The global state files it by name.
//
// Locking: the item methods, ObjStateSetPhysName, ObjStateFindSHP,
// ObjStateDeleteCheck and the internal dump take the global mutex (re-entrant;
// callers may hold it already). When it cannot be had they log the failure at
// level 5 and fail without touching the object state (see each method).
// ObjStateQueryPhysName and the user data take no lock.
#pragma once

#include <cstdint>

#include "mailstor/base/list.h"
#include "mailstor/export.h"
#include "mailstor/qor.h"

MAILSTOR_API_BEGIN

class SESSION;
class HANDLE;
class SHP;

// The only item kind of the object state's item methods: a (session, handle) pair.
constexpr std::uint32_t OBJSTATE_KIND_SHP = 1;

// Delete check types.
constexpr std::uint16_t OSDC_DELETE = 1;   // a deletion is requested
constexpr std::uint16_t OSDC_BLOCK = 2;    // a user starts an operation a deletion must wait for
constexpr std::uint16_t OSDC_UNBLOCK = 3;  // that user has finished
// Delete flags.
constexpr std::uint16_t OSF_DELETEPENDING = 0x0001;

class OBJSTATE : public LISTITEM {
 public:
  // Slots 1 to 6: the pair list. Insert puts the pair at the head, remove
  // unlinks it, delete unlinks and destroys it, delete-all destroys every
  // pair. 0; 1 when the kind is not 1 or the mutex was not obtained
  // (delete-all: 0 for a kind other than 1, 1 without the mutex).
  std::uint32_t ObjStateInsertItem(Environment* ev, std::uint32_t kind, SHP* pair);
  std::uint32_t ObjStateRemoveItem(Environment* ev, std::uint32_t kind, SHP* pair);
  std::uint32_t ObjStateDeleteItem(Environment* ev, std::uint32_t kind, SHP* pair);
  std::uint32_t ObjStateDeleteAllItems(Environment* ev, std::uint32_t kind);
  // The first pair / the pair after the given one; null at the end, for a
  // kind other than 1 or without the mutex.
  SHP* ObjStateQueryFirstItem(Environment* ev, std::uint32_t kind);
  SHP* ObjStateQueryNextItem(Environment* ev, std::uint32_t kind, SHP* pair);
  // Slot 7: the physical name (owned by the object state), or null.
  const char* ObjStateQueryPhysName(Environment* ev);
  // Slot 8: refiles the object state in the global state under a heap copy
  // of the name (null: no name, out of the table). 0 when it now has a name,
  // 3 when it has none; 3 also without the mutex, when nothing is changed.
  std::uint32_t ObjStateSetPhysName(Environment* ev, const char* physName);
  // Slots 9 and 10: the user data (not owned; no lock).
  void* ObjStateQueryUserData(Environment* ev);
  std::uint32_t ObjStateSetUserData(Environment* ev, void* value);
  // Slot 11: the number of pairs; 1 when the kind is not 1 or without the mutex.
  std::uint32_t ObjStateQueryItemCount(Environment* ev, std::uint32_t kind);
  // Slot 12: the first pair whose session and handle match; a null argument
  // matches any. Null when none matches or without the mutex.
  SHP* ObjStateFindSHP(Environment* ev, SESSION* session, HANDLE* handle);
  // Slot 13: the delete check (OSDC_DELETE, OSDC_BLOCK, OSDC_UNBLOCK):
  // 1 or 0 by the decision table in objstate.cc; 0 for another type or
  // without the mutex, nothing changed.
  std::uint32_t ObjStateDeleteCheck(Environment* ev, std::uint16_t type);

  void qorInit(Environment* ev);
  void qorUninit(Environment* ev);
  void qorDumpSelf(Environment* ev, int level) override;
  void qorDumpSelfInt(Environment* ev, int level) override;

 private:
  char* physName_ = nullptr;  // malloc'd, owned
  LIST* pairList_ = nullptr;  // of SHP, owned
  std::uint16_t blockCount_ = 0;
  std::uint16_t deleteFlags_ = 0;
  void* userData_ = nullptr;  // not owned
};

// Class data records: the class object, then one method token per slot.
struct OBJSTATEClassDataStructure {
  QorClass* classObject;
  std::uint32_t (OBJSTATE::*ObjStateInsertItem)(Environment*, std::uint32_t, SHP*);
  std::uint32_t (OBJSTATE::*ObjStateRemoveItem)(Environment*, std::uint32_t, SHP*);
  std::uint32_t (OBJSTATE::*ObjStateDeleteItem)(Environment*, std::uint32_t, SHP*);
  std::uint32_t (OBJSTATE::*ObjStateDeleteAllItems)(Environment*, std::uint32_t);
  SHP* (OBJSTATE::*ObjStateQueryFirstItem)(Environment*, std::uint32_t);
  SHP* (OBJSTATE::*ObjStateQueryNextItem)(Environment*, std::uint32_t, SHP*);
  const char* (OBJSTATE::*ObjStateQueryPhysName)(Environment*);
  std::uint32_t (OBJSTATE::*ObjStateSetPhysName)(Environment*, const char*);
  void* (OBJSTATE::*ObjStateQueryUserData)(Environment*);
  std::uint32_t (OBJSTATE::*ObjStateSetUserData)(Environment*, void*);
  std::uint32_t (OBJSTATE::*ObjStateQueryItemCount)(Environment*, std::uint32_t);
  SHP* (OBJSTATE::*ObjStateFindSHP)(Environment*, SESSION*, HANDLE*);
  std::uint32_t (OBJSTATE::*ObjStateDeleteCheck)(Environment*, std::uint16_t);
};
extern OBJSTATEClassDataStructure OBJSTATEClassData;
extern QorCClassData OBJSTATECClassData;
QorClass* OBJSTATENewClass(int major, int minor);
// The class object, created with version 0.0 when still null.
inline QorClass* OBJSTATEClass() {
  if (auto* c = qorLoadClassObject(OBJSTATEClassData.classObject)) return c;
  OBJSTATENewClass(0, 0);
  return qorLoadClassObject(OBJSTATEClassData.classObject);
}

MAILSTOR_API_END
