// Mutex semaphores: re-entrant, timed, in-process.
//
// Each is a plain pthread mutex, taken once for the owner's outermost
// request, with the owner and its count of requests beside it: thread
// checkers (ThreadSanitizer) understand every call made on it, which they
// don't for std::recursive_timed_mutex::try_lock_for. The time-out is a
// deadline on the real-time clock (pthread_mutex_timedlock), the clock those
// checkers follow.
#include <pthread.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "internal/base/test_hooks.h"
#include "mailstor/base/sem.h"

namespace {

struct Mutex {
  Mutex() { pthread_mutex_init(&mutex, nullptr); }
  ~Mutex() { pthread_mutex_destroy(&mutex); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Only the owner sets the owner to itself, so a thread that finds itself
  // there holds the lock; depth changes only in the owner's hands.
  void taken() {
    owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    depth = 1;
  }
  bool ownedHere() const {
    return owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

  pthread_mutex_t mutex;
  std::atomic<std::thread::id> owner{};
  int depth = 0;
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
    pthread_mutex_lock(&m->mutex);
    m->taken();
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
  if (m->ownedHere()) {
    ++m->depth;
    return SEM_NO_ERROR;
  }
  // A free mutex is taken without reading the clock.
  int rc = pthread_mutex_trylock(&m->mutex);
  if (rc == EBUSY) {
    if (timeoutMs < 0) {
      rc = pthread_mutex_lock(&m->mutex);
    } else {
      timespec deadline;
      clock_gettime(CLOCK_REALTIME, &deadline);
      deadline.tv_sec += timeoutMs / 1000;
      deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
      if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
      }
      do rc = pthread_mutex_timedlock(&m->mutex, &deadline);
      while (rc == EINTR);
    }
  }
  if (rc != 0) return SEM_ERROR_TIMEOUT;
  m->taken();
  return SEM_NO_ERROR;
}

std::uint32_t SemReleaseMutexSem(HMTX hmtx) {
  Mutex* m = lookup(hmtx);
  if (!m) return SEM_ERROR_INVALID_HANDLE;
  if (!m->ownedHere() || m->depth == 0) return SEM_ERROR_NOT_OWNER;
  // The lock itself is held once, for the outermost request.
  if (--m->depth > 0) return SEM_NO_ERROR;
  m->owner.store(std::thread::id(), std::memory_order_relaxed);
  pthread_mutex_unlock(&m->mutex);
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
