// The process exit list on one atexit() hook.
#include "mailstor/host/exit_list.h"
#include "internal/host/test_hooks.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

// Keeps a process-wide list of routines and runs them when the process exits, lowest order first
// and, within one order, in the order they were added. HostExitList adds and removes entries and
// counts completions reported with EXLST_EXIT. The first add installs the atexit hook, which calls
// HostExitListRun to take out and call one entry after another until the list is empty.
struct Entry {
  unsigned order;
  unsigned long seq;
  HostExitRoutine routine;
};

struct ExitList {
  std::mutex mutex;
  std::vector<Entry> entries;
  unsigned long nextSeq = 0;
  bool hooked = false;
};

// Never destroyed: the list must outlive every static object whose
// destructor might still add or run routines.
ExitList& exit_list() {
  static ExitList* l = new ExitList();
  return *l;
}

std::atomic<int> g_failAdds{0};
std::atomic<std::uint32_t> g_completions{0};

void run_at_exit() { HostExitListRun(TC_EXIT); }

}  // namespace

std::uint32_t HostExitList(std::uint32_t request, HostExitRoutine routine) {
  ExitList& l = exit_list();
  switch (request & 0xFF) {
    case EXLST_ADD: {
      if (!routine) return EXLST_ERROR_INVALID_FUNCTION;
      int pending = g_failAdds.load();
      // A failed exchange reloads pending, so concurrent adds each use up one failure and can't
      // take the count below 0.
      while (pending > 0)
        if (g_failAdds.compare_exchange_weak(pending, pending - 1))
          return EXLST_ERROR_NOT_ENOUGH_MEMORY;
      std::lock_guard<std::mutex> g(l.mutex);
      if (!l.hooked) {
        // If atexit fails, hooked stays false and nothing is added, so the next add tries the hook
        // again.
        if (std::atexit(&run_at_exit) != 0) return EXLST_ERROR_NOT_ENOUGH_MEMORY;
        l.hooked = true;
      }
      // The order is the request's second byte: 0x8000 in those bits gives 128.
      unsigned order = (request >> 8) & 0xFF;
      for (Entry& e : l.entries)
        if (e.routine == routine) {
          // A routine is listed once; adding it again changes its order but keeps its seq, and so
          // its place among equals.
          e.order = order;
          return EXLST_NO_ERROR;
        }
      l.entries.push_back(Entry{order, l.nextSeq++, routine});
      return EXLST_NO_ERROR;
    }
    case EXLST_REMOVE: {
      std::lock_guard<std::mutex> g(l.mutex);
      auto it = std::find_if(l.entries.begin(), l.entries.end(),
                             [routine](const Entry& e) { return e.routine == routine; });
      if (it == l.entries.end()) return EXLST_ERROR_INVALID_FUNCTION;
      l.entries.erase(it);
      return EXLST_NO_ERROR;
    }
    case EXLST_EXIT:
      g_completions.fetch_add(1);
      return EXLST_NO_ERROR;
    default:
      return EXLST_ERROR_INVALID_FUNCTION;
  }
}

void HostExitListRun(unsigned long reason) {
  ExitList& l = exit_list();
  for (;;) {
    // One routine at a time, without the lock held: the routine reports its
    // end through HostExitList and may add or remove others.
    HostExitRoutine next = nullptr;
    {
      std::lock_guard<std::mutex> g(l.mutex);
      auto it =
          std::min_element(l.entries.begin(), l.entries.end(), [](const Entry& a, const Entry& b) {
            return a.order != b.order ? a.order < b.order : a.seq < b.seq;
          });
      if (it == l.entries.end()) return;
      next = it->routine;
      // The entry goes before its routine is called, so each registration runs once; a routine
      // added during the run is picked up by a later pass.
      l.entries.erase(it);
    }
    next(reason);
  }
}

int HostExitListQueryRegistered(HostExitRoutine routine) {
  ExitList& l = exit_list();
  std::lock_guard<std::mutex> g(l.mutex);
  for (const Entry& e : l.entries)
    if (e.routine == routine) return 1;
  return 0;
}

std::uint32_t HostExitListQueryCompletions() { return g_completions.load(); }

void HostExitListTestFailRegistration(int n) { g_failAdds.store(n); }
