// SNICKDB: the shared nickname database of an address book, and the guard
// that keeps a background load and the free of the database apart.
//
// Every live database is in a process-wide set. A background load enters a
// database only while holding the set's mutex and finding the database in
// it, and counts itself in before it lets go; the free takes the database
// out of the set first and then waits until no load is counted in. So a
// load either runs to its end inside a live database or never touches it.
#include "mailstor/server/snickdb.h"

#include <sys/stat.h>

#include <mutex>
#include <unordered_set>
#include <vector>

#include "internal/server/test_hooks.h"
#include "mailstor/base/log.h"
#include "mailstor/nick/ntk.h"

QOR_DEFINE_CLASS(SNICKDB, QorClass, &NICKDBNewClass, nullptr,
                 qorDescribe<SNICKDB>("SNICKDB", "NICKDB",
                                      {"SNickDbAttach", "SNickDbQueryObjectState", "SNickDbRelease",
                                       "SNickDbLoadInBackground"},
                                      true, true))

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_set<const SNICKDB*> live;
  SNickDbLoadHookFn hook = nullptr;
  void* hookContext = nullptr;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives until the process ends
  return *r;
}

bool earlier(const std::timespec& a, const std::timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

void SNickDbSetLoadHook(SNickDbLoadHookFn hook, void* context) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  r.hook = hook;
  r.hookContext = context;
}

void SNICKDB::qorInit(Environment*) {
  // File times come from the coarse clock: taking the attach time from the
  // same clock means a change in the very tick of the attach counts as later.
  clock_gettime(CLOCK_REALTIME_COARSE, &attached_);
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  r.live.insert(this);
}

void SNICKDB::qorUninit(Environment*) {
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    r.live.erase(this);
  }
  std::unique_lock<std::mutex> g(loadMutex_);
  stop_ = true;
  loadChanged_.notify_all();
  loadChanged_.wait(g, [this] { return backgroundLoads_ == 0; });
}

std::uint32_t SNICKDB::SNickDbAttach(Environment*, QorObject* objectState) {
  objectState_ = objectState;
  clock_gettime(CLOCK_REALTIME_COARSE, &attached_);
  return 0;
}

std::uint32_t SNICKDB::SNickDbRelease(Environment*, const char*, std::uint32_t flags) {
  if (flags & SNICKDB_RELEASE_WAIT) {
    std::unique_lock<std::mutex> g(loadMutex_);
    loadChanged_.wait(g, [this] { return backgroundLoads_ == 0; });
  }
  return 0;
}

int SNICKDB::SNickDbQueryBackgroundLoads(Environment*) {
  std::lock_guard<std::mutex> g(loadMutex_);
  return backgroundLoads_;
}

void SNICKDB::SNickDbWaitForStopRequest(Environment*) {
  std::unique_lock<std::mutex> g(loadMutex_);
  loadChanged_.wait(g, [this] { return stop_.load(); });
}

std::uint32_t SNICKDB::SNickDbLoadInBackground(Environment* ev, const char* physName,
                                               std::uint32_t flags) {
  return SNickDbLoadInBackgroundIfLive(this, ev, physName, flags);
}

std::uint32_t SNICKDB::SNickDbLoadInBackgroundIfLive(SNICKDB* db, Environment* ev,
                                                     const char* physName, std::uint32_t flags) {
  SNickDbLoadHookFn hook;
  void* hookContext;
  {
    // Nothing of the object is read before it is found among the live ones.
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    if (!r.live.count(db)) return 6;
    std::lock_guard<std::mutex> l(db->loadMutex_);
    if (db->stop_) return NTK_RC_CANCELLED;
    ++db->backgroundLoads_;
    hook = r.hook;
    hookContext = r.hookContext;
  }
  struct Leave {
    SNICKDB* db;
    ~Leave() {
      std::lock_guard<std::mutex> l(db->loadMutex_);
      --db->backgroundLoads_;
      db->loadChanged_.notify_all();
    }
  } leave{db};

  if (hook) hook(db, hookContext);
  return db->backgroundLoad(ev, physName, flags);
}

std::uint32_t SNICKDB::backgroundLoad(Environment* ev, const char* physName, std::uint32_t) {
  if (!physName || !*physName) return 87;
  struct stat st;
  if (::stat(physName, &st) != 0) return NTK_RC_NOT_FOUND;
  if (NickDbQueryLoaded(ev) && earlier(st.st_mtim, attached_)) return 0;  // nothing changed since

  NtkLoadReport report;
  std::vector<NickEntry> entries;
  auto stopped = [this] { return stop_.load(); };
  std::uint32_t rc = NtkReadNames(physName, &entries, &report, stopped);
  if (rc != NTK_RC_OK && rc != NTK_RC_PARTIAL) return rc;
  // Another load (a synchronous one of a new open) may be running: wait for
  // it in steps, so that a free is never kept waiting for long.
  while (NickDbBeginLoad(ev, 100) != 0)
    if (stop_) return NTK_RC_CANCELLED;
  NtkStoreNames(NickDbQueryNames(ev), std::move(entries), NTK_LOAD_REPLACE);
  NickDbEndLoad(ev);
  MS_LOG("SNICKDB", 3, "SNickDbLoadInBackground: %s loaded again, %u entries", physName,
         report.entries);
  return rc;
}
