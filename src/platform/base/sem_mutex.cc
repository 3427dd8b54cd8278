// Mutex semaphores: re-entrant, timed, in-process.
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "mailstor/base/sem.h"

namespace {

struct Mutex {
  std::recursive_timed_mutex mutex;
  std::atomic<std::thread::id> owner{};
  int depth = 0;  // changed only by the owner
};

constexpr std::size_t kMaxMutexes = 1 << 16;
// Handles are indexes into this table; a closed slot is never reused, so a
// stale handle can never reach another mutex.
std::array<std::atomic<Mutex*>, kMaxMutexes>& table() {
  static auto* t = new std::array<std::atomic<Mutex*>, kMaxMutexes>();
  return *t;
}
std::atomic<std::uint32_t> g_next{1};
std::atomic<int> g_failRequests{0};

Mutex* lookup(HMTX h) {
  if (h == 0 || h >= kMaxMutexes) return nullptr;
  return table()[h].load(std::memory_order_acquire);
}

}  // namespace

std::uint32_t SemCreateMutexSem(const char*, HMTX* phmtx, std::uint32_t, int owned) {
  if (!phmtx) return SEM_ERROR_INVALID_PARAMETER;
  std::uint32_t h = g_next.fetch_add(1);
  if (h >= kMaxMutexes) return SEM_ERROR_NOT_ENOUGH_MEMORY;
  auto* m = new Mutex();
  if (owned) {
    m->mutex.lock();
    m->owner.store(std::this_thread::get_id());
    m->depth = 1;
  }
  table()[h].store(m, std::memory_order_release);
  *phmtx = h;
  return SEM_NO_ERROR;
}

std::uint32_t SemRequestMutexSem(HMTX hmtx, std::int32_t timeoutMs) {
  Mutex* m = lookup(hmtx);
  if (!m) return SEM_ERROR_INVALID_HANDLE;
  int pending = g_failRequests.load();
  while (pending > 0) {
    if (g_failRequests.compare_exchange_weak(pending, pending - 1)) return SEM_ERROR_TIMEOUT;
  }
  // A free (or already owned) mutex is taken without reading the clock.
  if (m->mutex.try_lock()) {
  } else if (timeoutMs < 0) {
    m->mutex.lock();
  } else if (!m->mutex.try_lock_for(std::chrono::milliseconds(timeoutMs))) {
    return SEM_ERROR_TIMEOUT;
  }
  m->owner.store(std::this_thread::get_id());
  ++m->depth;
  return SEM_NO_ERROR;
}

std::uint32_t SemReleaseMutexSem(HMTX hmtx) {
  Mutex* m = lookup(hmtx);
  if (!m) return SEM_ERROR_INVALID_HANDLE;
  if (m->owner.load() != std::this_thread::get_id() || m->depth == 0) return SEM_ERROR_NOT_OWNER;
  if (--m->depth == 0) m->owner.store(std::thread::id());
  m->mutex.unlock();
  return SEM_NO_ERROR;
}

std::uint32_t SemCloseMutexSem(HMTX hmtx) {
  if (hmtx == 0 || hmtx >= kMaxMutexes) return SEM_ERROR_INVALID_HANDLE;
  Mutex* m = table()[hmtx].exchange(nullptr);
  if (!m) return SEM_ERROR_INVALID_HANDLE;
  delete m;
  return SEM_NO_ERROR;
}

void SemTestFailMutexRequests(int n) { g_failRequests.store(n); }
