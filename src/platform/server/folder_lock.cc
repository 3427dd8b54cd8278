// The folder lock: one lock per folder directory, excluding other threads
// (the lock table below) and other processes, on this host or another one
// of a cluster file system (an open-file-description lock on the folder's
// lock file, QLBOX.LCK, and a flock on the directory).
//
// A table entry exists while a thread holds or waits for the folder. It is
// keyed by the directory's device and inode, so that two spellings of one
// directory share the entry (a thread that holds the folder under one name
// takes it again under the other instead of blocking on its own lock). A
// directory that does not exist is keyed by its normalised path and locked
// in this process only: there is nothing on disk to protect yet.
//
// The file locks are taken by the thread that owns the entry, after it
// became the owner, so at most one descriptor per folder and process holds
// them. Lock
// descriptors are opened through the seam's call without fault injection:
// tests that make the Nth open of a file fail aim at the files, not at the
// lock.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "internal/base/sysio.h"
#include "mailstor/base/log.h"
#include "mailstor/server/folder_files.h"

namespace sfolder_lock {

struct Entry {
  std::string key;
  std::string path;  // normalised directory, for the lock order
  std::thread::id owner;
  int depth = 0;
  int waiters = 0;
  int fd = -1;      // the directory, for its flock
  int lockFd = -1;  // its lock file, for the open-file-description lock
  std::condition_variable freed;
};

}  // namespace sfolder_lock

struct SFolderLock {
  sfolder_lock::Entry* entry;
};

namespace {

using sfolder_lock::Entry;

struct Table {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Entry>> entries;
  std::unordered_set<SFolderLock*> grants;
};

Table& table() {
  static Table* t = new Table();  // lives until the process ends
  return *t;
}

std::atomic<std::uint32_t> g_waitLimitMs{3000};

// A fork leaves the child with copies of the parent's lock descriptors, which
// share the parent's locks: the child forgets them (closing its copy does
// not release the parent's lock) and starts with an empty table.
void atfork_prepare() { table().mutex.lock(); }
void atfork_parent() { table().mutex.unlock(); }
void atfork_child() {
  Table& t = table();
  for (auto& [key, e] : t.entries) {
    if (e->fd >= 0) sysio::close(e->fd);
    if (e->lockFd >= 0) sysio::close(e->lockFd);
  }
  // Entries may still be named by condition variables of threads that no
  // longer exist in the child; they are dropped without being destroyed.
  for (auto& [key, e] : t.entries) e.release();
  t.entries.clear();
  t.grants.clear();
  t.mutex.unlock();
}
std::once_flag g_atforkOnce;

// The directory of the file name, with runs of '/' collapsed and no trailing
// '/' (except for the root).
std::string folder_directory(const char* name) {
  std::string n(name);
  std::string::size_type slash = n.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string(".") : n.substr(0, slash);
  std::string out;
  out.reserve(dir.size());
  for (char c : dir) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty()) out = "/";
  return out;
}

std::string lock_key(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return "i:" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
  return "p:" + dir;
}

void erase_if_unused(Table& t, Entry* e) {
  if (e->depth == 0 && e->waiters == 0) t.entries.erase(e->key);
}

// Gives up ownership of an entry taken by this thread (table mutex held).
void disown(Table& t, Entry* e) {
  e->owner = std::thread::id();
  e->depth = 0;
  e->freed.notify_all();
  erase_if_unused(t, e);
}

namespace lock_step {

// One attempt at a lock: taken, held elsewhere (try again), or failed.
enum Result { kTaken, kBusy, kFailed };

Result ofd(int fd, bool wait) {
  if (sysio::lockWhole(fd, true, wait) == 0) return kTaken;
  return errno == EAGAIN ? kBusy : kFailed;
}

Result flock(int fd, bool wait) {
  for (;;) {
    if (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) == 0) return kTaken;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? kBusy : kFailed;
  }
}

}  // namespace lock_step

// Takes the folder's locks for the owning thread: the open-file-description
// lock of its lock file (QLBOX.LCK), which also holds between the hosts of a
// cluster file system where a flock of a directory does not, then the flock
// of the directory, which is what processes of earlier versions take. A
// folder whose lock file cannot be made (a store this user may only read)
// has the flock alone. 0 when held (or when there is no directory to lock),
// 640 when an out-of-order request reached its deadline.
std::uint32_t take_flock(Entry* e, bool ordered, std::chrono::steady_clock::time_point deadline,
                         int* fdOut, int* lockFdOut) {
  *fdOut = *lockFdOut = -1;
  if (e->key.compare(0, 2, "p:") == 0) return 0;
  int fd = sysio::openDirForLock(e->path.c_str());
  if (fd < 0) {
    // Without a descriptor the folder is still locked within this process.
    MS_LOG("SFOLDER", 4, "SFolderLockFileName: can't open folder %s for locking, errno=%d",
           e->path.c_str(), errno);
    return 0;
  }
  int lockFd = sysio::openLockFile(fd, SFOLDER_LOCK_FILE_NAME);
  if (lockFd < 0 && errno != EACCES && errno != EROFS && errno != EPERM)
    MS_LOG("SFOLDER", 4, "SFolderLockFileName: can't open the lock file of %s, errno=%d",
           e->path.c_str(), errno);
  auto give_up = [&] {
    if (lockFd >= 0) sysio::close(lockFd);
    sysio::close(fd);
  };
  // Each lock in turn; out of order, each is polled, so that a cycle with
  // another process breaks here.
  auto pause = std::chrono::milliseconds(1);
  bool haveOfd = lockFd < 0;
  for (;;) {
    lock_step::Result r = haveOfd ? lock_step::flock(fd, ordered) : lock_step::ofd(lockFd, ordered);
    if (r == lock_step::kFailed && !haveOfd) {
      // A file system without these locks: the flock is what there is.
      MS_LOG("SFOLDER", 4, "SFolderLockFileName: the lock file of %s can't be locked, errno=%d",
             e->path.c_str(), errno);
      sysio::close(lockFd);
      lockFd = -1;
      haveOfd = true;
      continue;
    }
    if (r == lock_step::kFailed) {
      MS_LOG("SFOLDER", 4, "SFolderLockFileName: flock of %s failed, errno=%d", e->path.c_str(),
             errno);
      give_up();
      return 0;
    }
    if (r == lock_step::kTaken) {
      if (haveOfd) break;
      haveOfd = true;
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      give_up();  // closing the lock file lets its lock go
      return 640;
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(32)) pause *= 2;
  }
  *fdOut = fd;
  *lockFdOut = lockFd;
  return 0;
}

// The table's entry for the folder, made when no thread holds or waits for
// it (table mutex held).
Entry* entry_for(Table& t, const std::string& key, const std::string& dir) {
  auto it = t.entries.find(key);
  if (it == t.entries.end()) {
    auto e = std::make_unique<Entry>();
    e->key = key;
    e->path = dir;
    it = t.entries.emplace(key, std::move(e)).first;
  }
  return it->second.get();
}

// A grant of the entry, known to the table so that a release can tell it
// from a stale one (table mutex held).
SFolderLock* grant_of(Table& t, Entry* e) {
  auto* grant = new SFolderLock{e};
  t.grants.insert(grant);
  return grant;
}

// The path of a folder this thread holds that sorts after dir, or null: a
// request is in order when there is none (table mutex held).
const std::string* later_folder_held(Table& t, Entry* e, std::thread::id me,
                                     const std::string& dir) {
  for (auto& [k, other] : t.entries)
    if (other.get() != e && other->owner == me && other->path > dir) return &other->path;
  return nullptr;
}

// Waits, with the table mutex in g, until no thread owns the entry; then
// this thread does. An out-of-order request waits only until its deadline,
// so that two threads that each hold what the other wants break free: false
// when it gave up.
bool wait_to_own(Table& t, Entry* e, std::unique_lock<std::mutex>& g, bool ordered,
                 std::chrono::steady_clock::time_point deadline, const std::string& dir) {
  ++e->waiters;
  while (e->owner != std::thread::id()) {
    if (ordered) {
      e->freed.wait(g);
    } else if (e->freed.wait_until(g, deadline) == std::cv_status::timeout &&
               e->owner != std::thread::id()) {
      --e->waiters;
      erase_if_unused(t, e);
      MS_LOG("SFOLDER", 4, "SFolderLockFileName: gave up waiting for the lock of %s", dir.c_str());
      return false;
    }
  }
  --e->waiters;
  e->owner = std::this_thread::get_id();
  e->depth = 1;
  return true;
}

SFolderLock* acquire(const char* name) {
  std::call_once(g_atforkOnce,
                 [] { pthread_atfork(&atfork_prepare, &atfork_parent, &atfork_child); });
  const std::string dir = folder_directory(name);
  const std::string key = lock_key(dir);
  const auto me = std::this_thread::get_id();
  Table& t = table();
  std::unique_lock<std::mutex> g(t.mutex);

  Entry* e = entry_for(t, key, dir);
  if (e->owner == me) {
    ++e->depth;
    return grant_of(t, e);
  }

  const std::string* later = later_folder_held(t, e, me, dir);
  const bool ordered = later == nullptr;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(g_waitLimitMs.load());
  if (!ordered)
    MS_LOG("SFOLDER", 3,
           "SFolderLockFileName: lock of %s requested while holding %s; waiting at most %u ms",
           dir.c_str(), later->c_str(), g_waitLimitMs.load());
  if (!wait_to_own(t, e, g, ordered, deadline, dir)) return nullptr;
  g.unlock();

  // The other processes are waited for without the table mutex: the threads
  // of this one go on with other folders meanwhile.
  int fd = -1, lockFd = -1;
  std::uint32_t rc = take_flock(e, ordered, deadline, &fd, &lockFd);

  g.lock();
  if (rc != 0) {
    disown(t, e);
    MS_LOG("SFOLDER", 4,
           "SFolderLockFileName: gave up waiting for the lock of %s (held by "
           "another process)",
           dir.c_str());
    return nullptr;
  }
  e->fd = fd;
  e->lockFd = lockFd;
  return grant_of(t, e);
}

void release(SFolderLock* grant) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.mutex);
  if (!t.grants.erase(grant)) return;  // stale or released before
  Entry* e = grant->entry;
  delete grant;
  if (--e->depth > 0) return;
  if (e->fd >= 0) {
    ::flock(e->fd, LOCK_UN);
    sysio::close(e->fd);
    e->fd = -1;
  }
  if (e->lockFd >= 0) {
    sysio::unlockWhole(e->lockFd);
    sysio::close(e->lockFd);
    e->lockFd = -1;
  }
  disown(t, e);
}

}  // namespace

SFolderLock* SFolderLockFileName(SFolderLock* token, const char* name) {
  if (token) {
    release(token);
    return nullptr;
  }
  if (!name || !*name) return nullptr;
  return acquire(name);
}

std::uint32_t SFolderLockSetWaitLimit(std::uint32_t ms) { return g_waitLimitMs.exchange(ms); }

std::uint32_t SFolderLockQueryTableSize() {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.mutex);
  return static_cast<std::uint32_t>(t.entries.size());
}

std::uint32_t SFolderLockQueryWaiting() {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.mutex);
  std::uint32_t n = 0;
  for (auto& [key, e] : t.entries) n += static_cast<std::uint32_t>(e->waiters);
  return n;
}

std::uint32_t SFolderMakeIndexFileName(char* buffer, std::uint32_t size) {
  if (!buffer || size == 0) return 87;
  std::size_t len = strnlen(buffer, size);
  if (len == 0 || len == size) {  // empty, or no terminator within the buffer
    buffer[0] = '\0';
    return 87;
  }
  const bool slash = buffer[len - 1] == '/';
  const std::size_t nameLen = std::strlen(SFOLDER_INDEX_FILE_NAME);
  const std::size_t need = len + (slash ? 0 : 1) + nameLen + 1;
  if (need > size) {
    buffer[0] = '\0';
    return 206;
  }
  if (!slash) buffer[len++] = '/';
  std::memcpy(buffer + len, SFOLDER_INDEX_FILE_NAME, nameLen + 1);
  return 0;
}
