// GLOBALST: the registry of object states, one per process.
//
// The global state files every object state (OBJSTATE) under its physical
// name in a table of 10007 buckets and owns the global mutex, the one lock
// of the registry: it guards the table, every object state's pair list and
// the delete-check counters. The mutex is re-entrant and requested with a
// time-out of 5000 ms; code that works on the registry holds it across its
// sequence of calls (GlobalStateLock below).
//
// Names are compared byte for byte (FileQueryEqualNames); the bucket of a
// name folds case, so names that differ only in case share a bucket and are
// still told apart.
#pragma once

#include <cstdint>
#include <memory>

#include "mailstor/base/list.h"
#include "mailstor/base/qlobj.h"
#include "mailstor/base/sem.h"
#include "mailstor/export.h"
#include "mailstor/qor.h"

MAILSTOR_API_BEGIN

class OBJSTATE;

constexpr std::uint32_t GLOBALST_BUCKETS = 10007;
constexpr std::int32_t GLOBALST_MUTEX_TIMEOUT = 5000;  // ms
// The only item kind of the global state's item methods.
constexpr std::uint32_t GLOBALST_KIND_OBJSTATE = 1;

class GLOBALST : public QLOBJ {
 public:
  GLOBALST();
  ~GLOBALST() override;

  // Slot 1: the global mutex; 0 when its creation failed.
  HMTX GlobalStateQueryMutexHandle(Environment* ev);
  // Slot 2: files the object state under its physical name (at the head of
  // its bucket, duplicates allowed). 0; 1 when the kind is not 1, the object
  // state has no name, there is no table or the mutex was not obtained.
  std::uint32_t GlobalStateInsertItem(Environment* ev, std::uint32_t kind, OBJSTATE* objState);
  // Slot 3: unlinks the first occurrence from the bucket of its name. 0 also
  // when it was not there; 1 as for insert.
  std::uint32_t GlobalStateRemoveItem(Environment* ev, std::uint32_t kind, OBJSTATE* objState);
  // Slot 4: destroys the object state (its teardown unfiles it). The caller
  // holds the global mutex. 0; 1 when the kind is not 1.
  std::uint32_t GlobalStateDeleteItem(Environment* ev, std::uint32_t kind, OBJSTATE* objState);
  // Slot 5: the first object state in its bucket whose name is the given
  // one, or null (also for a null name or when the mutex was not obtained).
  OBJSTATE* GlobalStateFindObjFromPhysName(Environment* ev, const char* physName);

  // Takes every occurrence of the object state out of the table, wherever it
  // is filed; an object state's teardown calls it after GlobalStateRemoveItem
  // so that no destroyed object state stays behind (one inserted twice, or
  // renamed while filed twice). Waits for the mutex without time-out.
  void GlobalStateForgetItem(Environment* ev, OBJSTATE* objState);

  void qorInit(Environment* ev);
  void qorUninit(Environment* ev);
  void qorDumpSelf(Environment* ev, int level) override;
  void qorDumpSelfInt(Environment* ev, int level) override;

 private:
  struct Index;
  HMTX hmtxGlobal_ = 0;           // the global mutex
  LIST** bucketTable_ = nullptr;  // GLOBALST_BUCKETS entries, null or a LIST of OBJSTATE
  std::unique_ptr<Index> index_;  // name -> first object state, in step with the lists
};

// The bucket of a physical name (0 to 10006), or -1 for a null name: the sum
// of at most the last eight character pairs (folded through QlCaseFoldTable,
// first character the low byte), never counting the pair that starts at the
// first character, modulo 10007.
int GlobalStateQueryBucket(const char* physName);

// Creates the one global state (the class first when needed), stores it in
// the global state pointer and returns it. Called once, by the class
// initialiser of the module.
GLOBALST* GlobalStateInitialize();
// The global state, or null before GlobalStateInitialize has run.
GLOBALST* GlobalStateQueryGlobalState();

// Holds the global mutex for a scope: requests it (from the global state,
// with the registry's time-out unless told otherwise) and releases it at the
// end when it was obtained. Without a global state the request fails with
// SEM_ERROR_INVALID_HANDLE. The caller logs a failure in its own words:
//   GlobalStateLock lock(ev);
//   if (!lock.owned()) { MS_LOG(..., 5, "Op: SemRequestMutex failed, rc=%d", lock.rc()); ... }
class GlobalStateLock {
 public:
  explicit GlobalStateLock(Environment* ev, std::int32_t timeoutMs = GLOBALST_MUTEX_TIMEOUT);
  ~GlobalStateLock();
  GlobalStateLock(const GlobalStateLock&) = delete;
  GlobalStateLock& operator=(const GlobalStateLock&) = delete;
  bool owned() const { return rc_ == SEM_NO_ERROR; }
  int rc() const { return static_cast<int>(rc_); }

 private:
  HMTX hmtx_;
  std::uint32_t rc_;
};

// Class data records: the class object, then one method token per slot.
struct GLOBALSTClassDataStructure {
  QorClass* classObject;
  HMTX (GLOBALST::*GlobalStateQueryMutexHandle)(Environment*);
  std::uint32_t (GLOBALST::*GlobalStateInsertItem)(Environment*, std::uint32_t, OBJSTATE*);
  std::uint32_t (GLOBALST::*GlobalStateRemoveItem)(Environment*, std::uint32_t, OBJSTATE*);
  std::uint32_t (GLOBALST::*GlobalStateDeleteItem)(Environment*, std::uint32_t, OBJSTATE*);
  OBJSTATE* (GLOBALST::*GlobalStateFindObjFromPhysName)(Environment*, const char*);
};
extern GLOBALSTClassDataStructure GLOBALSTClassData;
extern QorCClassData GLOBALSTCClassData;
QorClass* GLOBALSTNewClass(int major, int minor);

// The class object, created with version 0.0 when still null.
inline QorClass* GLOBALSTClass() {
  if (auto* c = qorLoadClassObject(GLOBALSTClassData.classObject)) return c;
  GLOBALSTNewClass(0, 0);
  return qorLoadClassObject(GLOBALSTClassData.classObject);
}

MAILSTOR_API_END
