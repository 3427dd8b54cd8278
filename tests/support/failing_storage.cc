// FAILSTOR: the storage object whose chosen calls fail (failing_storage.h).
#include "support/failing_storage.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "mailstor/base/index.h"
#include "mailstor/server/ssession.h"

// Ties FAILSTOR to MSFILE as its parent class, which the overrides at the end of the file fall
// back on.
QOR_DEFINE_CLASS(FAILSTOR, QorClass, &MSFILENewClass, nullptr,
                 qorDescribe<FAILSTOR>("FAILSTOR", "MSFILE", {}, false, false))

namespace {

struct Plan {
  int skip = 0;   // calls to let through before failing
  int times = 0;  // calls to fail then (-1: all)
};

struct Counts {
  int calls = 0;
  int failed = 0;
};

struct State {
  std::mutex mutex;
  std::map<std::string, Plan> plans;
  std::map<std::string, Counts> counts;
};

State& state() {
  static State s;
  return s;
}

bool known(const std::string& method) {
  for (const char* n : kMailStoreMethodNames)
    if (method == n) return true;
  return false;
}

// Counts the call whether or not a plan exists, then spends skip before times. With nth 3 and
// times 2 the plan holds skip 2 and times 2: calls 1 and 2 pass, 3 and 4 fail, and later ones pass
// because times has reached 0.
bool should_fail(const char* method) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  Counts& c = s.counts[method];
  ++c.calls;
  auto it = s.plans.find(method);
  if (it == s.plans.end()) return false;
  Plan& p = it->second;
  if (p.skip > 0) {
    --p.skip;
    return false;
  }
  if (p.times == 0) return false;
  // A times of -1 is not counted down, so such a plan keeps failing until it is replaced or reset.
  if (p.times > 0) --p.times;
  ++c.failed;
  return true;
}

}  // namespace

void FailStorageFailCall(const std::string& method, int nth, int times) {
  // The assertion returns at once, so a misspelt name leaves no plan that could never match a
  // call.
  ASSERT_TRUE(known(method)) << "no storage method " << method;
  ASSERT_GE(nth, 1);
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  // Replaces any earlier plan for the method, so nth counts from here and not from the calls
  // already made.
  s.plans[method] = Plan{nth - 1, times == 0 ? -1 : times};
}

void FailStorageFailSlot(int slot, int nth, int times) {
  ASSERT_TRUE(slot >= 1 && slot <= MAILSTOR_METHOD_COUNT) << "no storage slot " << slot;
  FailStorageFailCall(kMailStoreMethodNames[slot - 1], nth, times);
}

int FailStorageCallCount(const std::string& method) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  auto it = s.counts.find(method);
  return it == s.counts.end() ? 0 : it->second.calls;
}

int FailStorageFailedCount(const std::string& method) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  auto it = s.counts.find(method);
  return it == s.counts.end() ? 0 : it->second.failed;
}

void FailStorageReset() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  s.plans.clear();
  s.counts.clear();
}

FailStorageScope::FailStorageScope() {
  Environment ev;
  FailStorageReset();
  SSESSIONClass()->M_SSessionSetMailStoreClass(&ev, FAILSTORClass());
}

FailStorageScope::~FailStorageScope() {
  Environment ev;
  // The class is uninstalled before the plans are forgotten, the reverse of the constructor's
  // order.
  SSESSIONClass()->M_SSessionSetMailStoreClass(&ev, nullptr);
  FailStorageReset();
}

// The stringised name is the key of the plans and counts. The failure expression is evaluated only
// when the call fails, which CloseIndex needs because its expression frees the pipe.
#define FAILSTOR_DEFINE(result, name, params, args, failure) \
  result FAILSTOR::name params {                             \
    if (should_fail(#name)) return failure;                  \
    return MSFILE::name args;                                \
  }
FAILSTOR_METHODS(FAILSTOR_DEFINE)
#undef FAILSTOR_DEFINE
