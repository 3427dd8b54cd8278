// FAILSTOR: the storage object whose chosen calls fail (failing_storage.h).
#include "support/failing_storage.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "mailstor/base/index.h"
#include "mailstor/server/ssession.h"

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
  if (p.times > 0) --p.times;
  ++c.failed;
  return true;
}

}  // namespace

void FailStorageFailCall(const std::string& method, int nth, int times) {
  ASSERT_TRUE(known(method)) << "no storage method " << method;
  ASSERT_GE(nth, 1);
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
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
  SSESSIONClass()->M_SSessionSetMailStoreClass(&ev, nullptr);
  FailStorageReset();
}

HFILE FAILSTOR::MailStoreOpen(Environment* ev, const char* path, const char* mode) {
  if (should_fail("MailStoreOpen")) return FILE_INVALID;
  return MSFILE::MailStoreOpen(ev, path, mode);
}

std::uint32_t FAILSTOR::MailStoreClose(Environment* ev, HFILE file) {
  if (should_fail("MailStoreClose")) return 5;
  return MSFILE::MailStoreClose(ev, file);
}

std::uint32_t FAILSTOR::MailStoreRead(Environment* ev, HFILE file, void* buffer, std::uint32_t size, std::uint32_t count) {
  if (should_fail("MailStoreRead")) return 0;
  return MSFILE::MailStoreRead(ev, file, buffer, size, count);
}

std::uint32_t FAILSTOR::MailStoreWrite(Environment* ev, HFILE file, const void* data, std::uint32_t length) {
  if (should_fail("MailStoreWrite")) return 29;
  return MSFILE::MailStoreWrite(ev, file, data, length);
}

std::uint32_t FAILSTOR::MailStoreError(Environment* ev, HFILE file) {
  if (should_fail("MailStoreError")) return 1;
  return MSFILE::MailStoreError(ev, file);
}

std::uint32_t FAILSTOR::MailStorePosition(Environment* ev, HFILE file, std::int32_t offset, std::int32_t origin) {
  if (should_fail("MailStorePosition")) return 5;
  return MSFILE::MailStorePosition(ev, file, offset, origin);
}

char* FAILSTOR::MailStoreMakeTempName(Environment* ev, const char* dir, const char* ext) {
  if (should_fail("MailStoreMakeTempName")) return nullptr;
  return MSFILE::MailStoreMakeTempName(ev, dir, ext);
}

char* FAILSTOR::MailStoreMakeUniqueName(Environment* ev, const char* dir, const char* name, const char* ext, std::uint32_t flags) {
  if (should_fail("MailStoreMakeUniqueName")) return nullptr;
  return MSFILE::MailStoreMakeUniqueName(ev, dir, name, ext, flags);
}

std::uint32_t FAILSTOR::MailStoreFindFirst(Environment* ev, const char* pattern, HDIR* hdir, std::uint32_t attrMask, std::uint32_t* nameSize, char* name, std::uint32_t* attr) {
  if (should_fail("MailStoreFindFirst")) return 3;
  return MSFILE::MailStoreFindFirst(ev, pattern, hdir, attrMask, nameSize, name, attr);
}

std::uint32_t FAILSTOR::MailStoreFindNext(Environment* ev, HDIR hdir, std::uint32_t* nameSize, char* name, std::uint32_t* attr) {
  if (should_fail("MailStoreFindNext")) return 30;
  return MSFILE::MailStoreFindNext(ev, hdir, nameSize, name, attr);
}

std::uint32_t FAILSTOR::MailStoreFindClose(Environment* ev, HDIR hdir) {
  if (should_fail("MailStoreFindClose")) return 5;
  return MSFILE::MailStoreFindClose(ev, hdir);
}

std::uint32_t FAILSTOR::MailStoreDeleteTree(Environment* ev, const char* dir) {
  if (should_fail("MailStoreDeleteTree")) return 5;
  return MSFILE::MailStoreDeleteTree(ev, dir);
}

std::uint32_t FAILSTOR::MailStoreMakeTree(Environment* ev, const char* dir) {
  if (should_fail("MailStoreMakeTree")) return EACCES;
  return MSFILE::MailStoreMakeTree(ev, dir);
}

std::uint32_t FAILSTOR::MailStoreTestTree(Environment* ev, const char* dir) {
  if (should_fail("MailStoreTestTree")) return 5;
  return MSFILE::MailStoreTestTree(ev, dir);
}

std::uint32_t FAILSTOR::MailStoreDelete(Environment* ev, const char* path) {
  if (should_fail("MailStoreDelete")) return 5;
  return MSFILE::MailStoreDelete(ev, path);
}

std::uint32_t FAILSTOR::MailStoreRename(Environment* ev, const char* from, const char* to) {
  if (should_fail("MailStoreRename")) return 5;
  return MSFILE::MailStoreRename(ev, from, to);
}

std::uint32_t FAILSTOR::MailStoreMove(Environment* ev, const char* from, const char* to) {
  if (should_fail("MailStoreMove")) return 5;
  return MSFILE::MailStoreMove(ev, from, to);
}

std::uint32_t FAILSTOR::MailStoreCopy(Environment* ev, const char* from, const char* to) {
  if (should_fail("MailStoreCopy")) return 5;
  return MSFILE::MailStoreCopy(ev, from, to);
}

std::uint32_t FAILSTOR::MailStoreLoadIntoMemory(Environment* ev, const char* path, void** data, std::uint32_t* size) {
  if (should_fail("MailStoreLoadIntoMemory")) return 5;
  return MSFILE::MailStoreLoadIntoMemory(ev, path, data, size);
}

std::uint32_t FAILSTOR::MailStoreWriteFromMemory(Environment* ev, const char* path, const void* data, std::uint32_t size, std::uint32_t flags) {
  if (should_fail("MailStoreWriteFromMemory")) return 29;
  return MSFILE::MailStoreWriteFromMemory(ev, path, data, size, flags);
}

int FAILSTOR::MailStoreQueryExist(Environment* ev, const char* path) {
  if (should_fail("MailStoreQueryExist")) return 0;
  return MSFILE::MailStoreQueryExist(ev, path);
}

std::uint32_t FAILSTOR::MailStoreQuerySize(Environment* ev, const char* path, std::uint32_t* size) {
  if (should_fail("MailStoreQuerySize")) return 5;
  return MSFILE::MailStoreQuerySize(ev, path, size);
}

int FAILSTOR::MailStoreQueryReadonly(Environment* ev, const char* path) {
  if (should_fail("MailStoreQueryReadonly")) return 1;
  return MSFILE::MailStoreQueryReadonly(ev, path);
}

std::uint32_t FAILSTOR::MailStoreSetReadonly(Environment* ev, const char* path, int readonly) {
  if (should_fail("MailStoreSetReadonly")) return 5;
  return MSFILE::MailStoreSetReadonly(ev, path, readonly);
}

std::uint32_t FAILSTOR::MailStoreCopyToFile(Environment* ev, const char* from, const char* to) {
  if (should_fail("MailStoreCopyToFile")) return 5;
  return MSFILE::MailStoreCopyToFile(ev, from, to);
}

std::uint32_t FAILSTOR::MailStoreCopyFromFile(Environment* ev, const char* from, const char* to) {
  if (should_fail("MailStoreCopyFromFile")) return 5;
  return MSFILE::MailStoreCopyFromFile(ev, from, to);
}

std::uint32_t FAILSTOR::MailStoreMoveToFile(Environment* ev, const char* from, const char* to) {
  if (should_fail("MailStoreMoveToFile")) return 5;
  return MSFILE::MailStoreMoveToFile(ev, from, to);
}

std::uint32_t FAILSTOR::MailStoreMoveFromFile(Environment* ev, const char* from, const char* to) {
  if (should_fail("MailStoreMoveFromFile")) return 5;
  return MSFILE::MailStoreMoveFromFile(ev, from, to);
}

PIPE* FAILSTOR::MailStoreOpenIndex(Environment* ev, const char* path, char mode) {
  if (should_fail("MailStoreOpenIndex")) return nullptr;
  return MSFILE::MailStoreOpenIndex(ev, path, mode);
}

std::uint32_t FAILSTOR::MailStoreCloseIndex(Environment* ev, PIPE* pipe) {
  if (should_fail("MailStoreCloseIndex")) {
    qorFree(pipe, ev);  // unclosed: what it wrote is discarded
    return 29;
  }
  return MSFILE::MailStoreCloseIndex(ev, pipe);
}

std::uint32_t FAILSTOR::MailStoreReadIndex(Environment* ev, PIPE* pipe, INDEX* entry) {
  if (should_fail("MailStoreReadIndex")) return INDEX_RC_DAMAGED;
  return MSFILE::MailStoreReadIndex(ev, pipe, entry);
}

std::uint32_t FAILSTOR::MailStoreWriteIndex(Environment* ev, PIPE* pipe, INDEX* entry) {
  if (should_fail("MailStoreWriteIndex")) return 29;
  return MSFILE::MailStoreWriteIndex(ev, pipe, entry);
}

std::uint32_t FAILSTOR::MailStoreMoveIndex(Environment* ev, const char* from, const char* to) {
  if (should_fail("MailStoreMoveIndex")) return 5;
  return MSFILE::MailStoreMoveIndex(ev, from, to);
}

std::uint32_t FAILSTOR::MailStoreCopyIndex(Environment* ev, const char* from, const char* to) {
  if (should_fail("MailStoreCopyIndex")) return 5;
  return MSFILE::MailStoreCopyIndex(ev, from, to);
}

std::uint32_t FAILSTOR::MailStoreDeleteIndex(Environment* ev, const char* path) {
  if (should_fail("MailStoreDeleteIndex")) return 5;
  return MSFILE::MailStoreDeleteIndex(ev, path);
}

std::int64_t FAILSTOR::MailStoreQueryIndexPosition(Environment* ev, PIPE* pipe) {
  if (should_fail("MailStoreQueryIndexPosition")) return -1;
  return MSFILE::MailStoreQueryIndexPosition(ev, pipe);
}

std::uint32_t FAILSTOR::MailStoreSetIndexPosition(Environment* ev, PIPE* pipe, std::int64_t offset, std::int32_t origin) {
  if (should_fail("MailStoreSetIndexPosition")) return 5;
  return MSFILE::MailStoreSetIndexPosition(ev, pipe, offset, origin);
}

int FAILSTOR::MailStoreQueryIndexExist(Environment* ev, const char* path) {
  if (should_fail("MailStoreQueryIndexExist")) return 0;
  return MSFILE::MailStoreQueryIndexExist(ev, path);
}
