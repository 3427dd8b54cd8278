// The global state: the table of object states by physical name and the
// global mutex.
//
// The bucket lists are what the table is: their order decides which object
// state a lookup finds first ("the first in its bucket that compares equal")
// and what a dump shows. The bucket function packs the names of one folder
// (.../InBox/00017.ENV) into few buckets, so walking a bucket would be slow
// on a large store. Beside the lists the table therefore keeps an index from
// each filed name to the first object state of that name in its bucket's
// list order, kept in step by insert and remove. It relies on names being
// equal exactly when their bytes are (FileQueryEqualNames); a name can only
// change while its object state is out of the table (ObjStateSetPhysName
// removes it first). If an object state filed twice is renamed, one copy
// stays filed under a name it no longer has: from then on lookups walk the
// bucket lists, as the lists alone decide.
#include "mailstor/mailctrl/globalst.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/guard.h"
#include "internal/mailctrl/test_hooks.h"
#include "mailstor/base/file.h"
#include "mailstor/base/log.h"
#include "mailstor/base/ptr_table.h"
#include "mailstor/mailctrl/objstate.h"

namespace {

std::atomic<GLOBALST*> g_globalState{nullptr};
std::atomic<bool> g_failTable{false};

// Holds one mutex for a scope.
class MutexHold {
 public:
  MutexHold(HMTX h, std::int32_t timeoutMs) : h_(h), rc_(SemRequestMutexSem(h, timeoutMs)) {}
  ~MutexHold() {
    if (rc_ == SEM_NO_ERROR) SemReleaseMutexSem(h_);
  }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;
  bool owned() const { return rc_ == SEM_NO_ERROR; }
  int rc() const { return static_cast<int>(rc_); }

 private:
  HMTX h_;
  std::uint32_t rc_;
};

// Not noexcept on purpose: libstdc++ then keeps each name's hash in its node,
// and a lookup compares hashes before it compares names.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The first object state in the list whose name is exactly name.
OBJSTATE* first_named(Environment* ev, LIST* list, const std::string& name) {
  OBJSTATE* found = nullptr;
  list->ListForEachItem(ev, [&](LISTITEM* item) {
    auto* os = static_cast<OBJSTATE*>(item);
    const char* n = os->ObjStateQueryPhysName(ev);
    if (n && name == n) {
      found = os;
      return false;
    }
    return true;
  });
  return found;
}

}  // namespace

struct GLOBALST::Index {
  // The occurrences filed under one name, and the first of them in list order.
  struct NameEntry {
    OBJSTATE* first = nullptr;
    std::uint32_t count = 0;
  };
  // Where an object state is filed: how often, and (while exact) under which
  // name and in which bucket.
  struct Filing {
    const std::string* name = nullptr;  // key in names
    std::uint32_t count = 0;
    std::uint32_t bucket = 0;
  };
  std::unordered_map<std::string, NameEntry, NameHash, std::equal_to<>> names;
  PtrTable<Filing> filings;
  // True while names describes every filed occurrence under its object
  // state's current name.
  bool exact = true;

  void drop() {
    exact = false;
    names.clear();
    filings.forEach([](const void*, Filing& f) { f.name = nullptr; });
  }
  // An object state that is filed under one name but now has another (or
  // none) was renamed while filed; the index cannot follow it.
  void checkName(OBJSTATE* os, const char* name) {
    if (!exact) return;
    const Filing* f = filings.find(os);
    if (f && (!name || *f->name != name)) drop();
  }
  // Takes n occurrences of an exactly filed object state off the index,
  // after they left its bucket's list.
  void unfile(Environment* ev, OBJSTATE* os, Filing* f, LIST* list, std::uint32_t n) {
    auto nit = names.find(*f->name);
    f->count -= n;
    if (f->count == 0) filings.erase(os);  // f is gone from here on
    if (nit == names.end()) return;
    NameEntry& e = nit->second;
    e.count -= n;
    if (e.count == 0)
      names.erase(nit);
    else if (e.first == os)
      e.first = first_named(ev, list, nit->first);
  }
};

namespace {

QorClassDescription describe() {
  return qorDescribe<GLOBALST>(
      "GLOBALST", "QLOBJ",
      {"GlobalStateQueryMutexHandle", "GlobalStateInsertItem", "GlobalStateRemoveItem",
       "GlobalStateDeleteItem", "GlobalStateFindObjFromPhysName"},
      true, true);
}

}  // namespace

GLOBALSTClassDataStructure GLOBALSTClassData = {
    nullptr,
    &GLOBALST::GlobalStateQueryMutexHandle,
    &GLOBALST::GlobalStateInsertItem,
    &GLOBALST::GlobalStateRemoveItem,
    &GLOBALST::GlobalStateDeleteItem,
    &GLOBALST::GlobalStateFindObjFromPhysName,
};
QorCClassData GLOBALSTCClassData;

QorClass* GLOBALSTNewClass(int major, int minor) {
  QorClassCreationLock lock;
  if (auto* c = qorLoadClassObject(GLOBALSTClassData.classObject)) return c;
  QorClass* parent = QLOBJNewClass(0, 0);
  QorClassDescription desc = describe();
  QorClass* cls = qorBuildClass(desc, parent, nullptr, major, minor);
  GLOBALSTCClassData.parentClass = parent;
  GLOBALSTCClassData.instanceSize = desc.instanceSize;
  qorPublishClassObject(GLOBALSTClassData.classObject, cls);
  return cls;
}

void GlobalStateTestFailTableAllocation(bool fail) { g_failTable.store(fail); }

int GlobalStateQueryBucket(const char* physName) {
  if (!physName) return -1;
  std::ptrdiff_t i = static_cast<std::ptrdiff_t>(std::strlen(physName)) - 2;
  std::uint32_t sum = 0;
  // The pair that starts at the first character never counts.
  for (int pairs = 0; pairs < 8 && i > 0; ++pairs, i -= 2) {
    std::uint32_t lo = QlCaseFoldTable[static_cast<unsigned char>(physName[i])];
    std::uint32_t hi = QlCaseFoldTable[static_cast<unsigned char>(physName[i + 1])];
    sum += lo | hi << 8;
  }
  return static_cast<int>(sum % GLOBALST_BUCKETS);
}

GLOBALST* GlobalStateInitialize() try {
  Environment ev;
  GLOBALST* gs = qorNew<GLOBALST>(GLOBALSTClass(), &ev);
  g_globalState.store(gs, std::memory_order_release);
  return gs;
}
MAILSTOR_CATCH_AT_EDGE("GLOBALST", "GlobalStateInitialize", return nullptr)

GLOBALST* GlobalStateQueryGlobalState() { return g_globalState.load(std::memory_order_acquire); }

GlobalStateLock::GlobalStateLock(Environment* ev, std::int32_t timeoutMs) {
  GLOBALST* gs = GlobalStateQueryGlobalState();
  hmtx_ = gs ? gs->GlobalStateQueryMutexHandle(ev) : 0;
  rc_ = SemRequestMutexSem(hmtx_, timeoutMs);
}

GlobalStateLock::~GlobalStateLock() {
  if (rc_ == SEM_NO_ERROR) SemReleaseMutexSem(hmtx_);
}

GLOBALST::GLOBALST() = default;
GLOBALST::~GLOBALST() = default;

void GLOBALST::qorInit(Environment*) {
  std::uint32_t rc = SemCreateMutexSem(nullptr, &hmtxGlobal_, 0, 0);
  if (rc != SEM_NO_ERROR) {
    hmtxGlobal_ = 0;
    MS_LOG("GLOBALST", 5, "GLOBALSTqorInit: SemCreateMutexSem failed, rc=%d", static_cast<int>(rc));
  }
  if (!g_failTable.load())
    bucketTable_ = static_cast<LIST**>(std::calloc(GLOBALST_BUCKETS, sizeof(LIST*)));
  if (!bucketTable_)
    MS_LOG("GLOBALST", 5, "GLOBALSTqorInit: can't allocate the object state table");
  index_ = std::make_unique<Index>();
  // The index stands for the name comparison only while that compares bytes.
  if (FileQueryEqualNames("a", "A") || !FileQueryEqualNames("a", "a")) index_->drop();
}

void GLOBALST::qorUninit(Environment* ev) {
  if (bucketTable_) {
    for (std::uint32_t b = 0; b < GLOBALST_BUCKETS; ++b) {
      LIST* list = bucketTable_[b];
      if (!list) continue;
      // The table does not own its object states: unlink them before the
      // list goes, which would destroy what it still holds.
      while (LISTITEM* item = list->ListQueryFirstItem(ev)) list->ListRemoveItem(ev, item);
      qorFree(list, ev);
    }
    std::free(bucketTable_);
    bucketTable_ = nullptr;
  }
  index_.reset();
  if (hmtxGlobal_ != 0) SemCloseMutexSem(hmtxGlobal_);
  hmtxGlobal_ = 0;
  // Object states that outlive the table must not reach it any more.
  GLOBALST* self = this;
  g_globalState.compare_exchange_strong(self, nullptr);
}

HMTX GLOBALST::GlobalStateQueryMutexHandle(Environment*) { return hmtxGlobal_; }

std::uint32_t GLOBALST::GlobalStateInsertItem(Environment* ev, std::uint32_t kind,
                                              OBJSTATE* objState) {
  MutexHold lock(hmtxGlobal_, GLOBALST_MUTEX_TIMEOUT);
  if (!lock.owned()) {
    MS_LOG("GLOBALST", 5, "GlobalStateInsertItem: SemRequestMutex failed, rc=%d", lock.rc());
    return 1;
  }
  if (kind != GLOBALST_KIND_OBJSTATE || !objState || !index_) return 1;
  const char* name = objState->ObjStateQueryPhysName(ev);
  index_->checkName(objState, name);
  int b = GlobalStateQueryBucket(name);
  if (b < 0 || !bucketTable_) return 1;
  LIST*& list = bucketTable_[b];
  if (!list) list = qorNew<LIST>(LISTClass(), ev);
  if (!list) return 1;
  list->ListInsertItem(ev, objState);

  Index::Filing& f = index_->filings[objState];
  ++f.count;
  if (index_->exact) {
    // One hashing of the name, whether it is new (the usual case) or not.
    auto nit = index_->names.try_emplace(std::string(name)).first;
    nit->second.first = objState;  // at the head of the bucket, so first of its name
    ++nit->second.count;
    f.name = &nit->first;
    f.bucket = static_cast<std::uint32_t>(b);
  }
  return 0;
}

std::uint32_t GLOBALST::GlobalStateRemoveItem(Environment* ev, std::uint32_t kind,
                                              OBJSTATE* objState) {
  MutexHold lock(hmtxGlobal_, GLOBALST_MUTEX_TIMEOUT);
  if (!lock.owned()) {
    MS_LOG("GLOBALST", 5, "GlobalStateRemoveItem: SemRequestMutex failed, rc=%d", lock.rc());
    return 1;
  }
  if (kind != GLOBALST_KIND_OBJSTATE || !objState || !index_) return 1;
  const char* name = objState->ObjStateQueryPhysName(ev);
  index_->checkName(objState, name);
  Index::Filing* fit = index_->filings.find(objState);
  // An exactly filed object state keeps the bucket of its name.
  int b = index_->exact && fit ? static_cast<int>(fit->bucket) : GlobalStateQueryBucket(name);
  if (b < 0 || !bucketTable_) return 1;
  LIST* list = bucketTable_[b];
  if (!list) return 0;
  if (index_->exact) {
    // Exactly filed object states are in the bucket of their name; one that
    // is not filed is in no list.
    if (!fit) return 0;
    list->ListRemoveItem(ev, objState);
    index_->unfile(ev, objState, fit, list, 1);
    return 0;
  }
  if (!list->ListContainsItem(ev, objState)) return 0;
  list->ListRemoveItem(ev, objState);
  if (fit && --fit->count == 0) index_->filings.erase(objState);
  return 0;
}

std::uint32_t GLOBALST::GlobalStateDeleteItem(Environment* ev, std::uint32_t kind,
                                              OBJSTATE* objState) {
  if (kind != GLOBALST_KIND_OBJSTATE) return 1;
  qorFree(objState, ev);
  return 0;
}

OBJSTATE* GLOBALST::GlobalStateFindObjFromPhysName(Environment* ev, const char* physName) {
  MutexHold lock(hmtxGlobal_, GLOBALST_MUTEX_TIMEOUT);
  if (!lock.owned()) {
    MS_LOG("GLOBALST", 5, "GlobalStateFindObjFromPhysName: DosRequestMutex failed, rc=%d",
           lock.rc());
    return nullptr;
  }
  if (!physName || !bucketTable_ || !index_) return nullptr;
  if (index_->exact) {
    auto nit = index_->names.find(std::string_view(physName));
    return nit == index_->names.end() ? nullptr : nit->second.first;
  }
  LIST* list = bucketTable_[GlobalStateQueryBucket(physName)];
  if (!list) return nullptr;
  OBJSTATE* found = nullptr;
  list->ListForEachItem(ev, [&](LISTITEM* item) {
    auto* os = static_cast<OBJSTATE*>(item);
    if (FileQueryEqualNames(os->ObjStateQueryPhysName(ev), physName)) {
      found = os;
      return false;
    }
    return true;
  });
  return found;
}

void GLOBALST::GlobalStateForgetItem(Environment* ev, OBJSTATE* objState) {
  // A destroyed object state must leave the table whatever it takes.
  MutexHold lock(hmtxGlobal_, SEM_INDEFINITE_WAIT);
  if (!lock.owned()) {
    MS_LOG("GLOBALST", 5, "GlobalStateForgetItem: SemRequestMutex failed, rc=%d", lock.rc());
    return;
  }
  if (!objState || !index_ || !bucketTable_) return;
  index_->checkName(objState, objState->ObjStateQueryPhysName(ev));
  Index::Filing* fit = index_->filings.find(objState);
  if (!fit) return;
  if (index_->exact) {
    LIST* list = bucketTable_[fit->bucket];
    std::uint32_t n = fit->count;
    // ListRemoveItem leaves the filings alone: fit stays valid.
    for (std::uint32_t i = 0; i < n; ++i) list->ListRemoveItem(ev, objState);
    index_->unfile(ev, objState, fit, list, n);
    return;
  }
  for (std::uint32_t b = 0; b < GLOBALST_BUCKETS; ++b) {
    LIST* list = bucketTable_[b];
    while (list && list->ListContainsItem(ev, objState)) list->ListRemoveItem(ev, objState);
  }
  index_->filings.erase(objState);
}

void GLOBALST::qorDumpSelf(Environment* ev, int level) {
  qorIndentPrintf(level, "{ --- Global State: %p\n", static_cast<void*>(this));
  qorDumpSelfInt(ev, level + 1);
  qorIndentPrintf(level, "}\n");
}

void GLOBALST::qorDumpSelfInt(Environment*, int level) {
  Environment ev;
  qorIndentPrintf(level, "//-- Global State (%p) instance data:\n", static_cast<void*>(this));
  qorIndentPrintf(level, "Mutex Handle: %x\n", hmtxGlobal_);
  if (bucketTable_)
    qorIndentPrintf(level, "Object State List: %p\n", static_cast<void*>(bucketTable_));
  else
    qorIndentPrintf(level, "Object State List: (null)\n");
  qorIndentPrintf(level + 1, "{ -- Object State Table:\n");
  // The walk holds the mutex: other threads change the lists meanwhile.
  MutexHold lock(hmtxGlobal_, GLOBALST_MUTEX_TIMEOUT);
  if (!lock.owned()) {
    MS_LOG("GLOBALST", 5, "GLOBALSTqorDumpSelfInt: SemRequestMutex failed, rc=%d", lock.rc());
  } else if (bucketTable_) {
    for (std::uint32_t b = 0; b < GLOBALST_BUCKETS; ++b) {
      LIST* list = bucketTable_[b];
      if (!list) continue;
      list->ListForEachItem(&ev, [&](LISTITEM* item) {
        static_cast<OBJSTATE*>(item)->qorDumpSelfInt(&ev, level + 2);
        return true;
      });
    }
  }
  qorIndentPrintf(level + 1, "}\n");
}
