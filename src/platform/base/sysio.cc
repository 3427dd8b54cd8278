// The system-call seam with its fault injection.
#include "internal/base/sysio.h"

#include "internal/base/flush_group.h"

#include "mailstor/base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sysio {
namespace {

struct Fault {
  std::atomic<int> countdown{0};
  std::atomic<int> err{0};
  void (*action)(void*) = nullptr;
  void* context = nullptr;
};
std::array<Fault, static_cast<size_t>(Op::kCount)> g_faults;
std::atomic<bool> g_anyFault{false};

// Flushing is on from the start and only FileSetFlushing turns it off: no
// setting a process inherits can make the store lose mail on a crash.
std::atomic<bool> g_durable{true};
thread_local bool t_noFlush = false;

bool flushing() { return g_durable.load(std::memory_order_relaxed) && !t_noFlush; }

std::atomic<TestHook> g_hook{nullptr};
std::atomic<TraceHook> g_trace{nullptr};

// True when this call of op (on the file name, when it names one) is to
// fail; errno is then set.
bool inject(Op op, const char* name = nullptr) {
  if (op != Op::Open && op != Op::Read && op != Op::Stat && op != Op::List) {
    if (TraceHook trace = g_trace.load(std::memory_order_relaxed)) trace(op, name);
    if (TestHook hook = g_hook.load(std::memory_order_relaxed)) hook(op);
  }
  if (!g_anyFault.load(std::memory_order_relaxed)) return false;
  Fault& f = g_faults[static_cast<size_t>(op)];
  int c = f.countdown.load();
  while (c > 0) {
    if (f.countdown.compare_exchange_weak(c, c - 1)) {
      if (c == 1) {
        if (f.action) {
          void (*action)(void*) = f.action;
          f.action = nullptr;
          action(f.context);
          return false;
        }
        errno = f.err.load();
        return true;
      }
      return false;
    }
  }
  return false;
}

}  // namespace

namespace {

bool held_descriptor(const char* path) {
  return path && std::strncmp(path, "/proc/self/fd/", 14) == 0;
}

// openat2 with the resolve flags, or -1 with ENOSYS where the kernel lacks it.
int openat2_beneath(int dirFd, const char* rel, int flags, mode_t mode) {
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dirFd, rel, &how, sizeof how);
  } while (fd < 0 && errno == EAGAIN);
  return static_cast<int>(fd);
#else
  (void)dirFd, (void)rel, (void)flags, (void)mode;
  errno = ENOSYS;
  return -1;
#endif
}

std::atomic<bool> g_noOpenat2{false};

// Component by component: no "..", no link.
int walk_beneath(int dirFd, const char* rel, int flags, mode_t mode) {
  std::string r(rel);
  int cur = ::dup(dirFd);
  if (cur < 0) return -1;
  size_t start = 0;
  for (;;) {
    size_t slash = r.find('/', start);
    std::string comp =
        r.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (comp == "..") {
      ::close(cur);
      errno = EXDEV;
      return -1;
    }
    if (slash == std::string::npos) {
      int fd =
          ::openat(cur, comp.empty() ? "." : comp.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      int e = errno;
      ::close(cur);
      errno = e;
      return fd;
    }
    if (!comp.empty() && comp != ".") {
      int next = ::openat(cur, comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int e = errno;
      ::close(cur);
      if (next < 0) {
        errno = e == ENOTDIR ? ELOOP : e;  // a link to a directory reads as "not a directory"
        return -1;
      }
      cur = next;
    }
    start = slash + 1;
  }
}

int open_beneath_fd(int dirFd, const char* rel, int flags, mode_t mode) {
  if (!g_noOpenat2.load(std::memory_order_relaxed)) {
    int fd = openat2_beneath(dirFd, rel, flags, mode);
    if (fd >= 0 || errno != ENOSYS) return fd;
    g_noOpenat2.store(true);
  }
  return walk_beneath(dirFd, rel, flags, mode);
}

}  // namespace

int open(const char* path, int flags, mode_t mode) {
  if (inject(Op::Open)) return -1;
  return ::open(path, flags | O_CLOEXEC | (held_descriptor(path) ? 0 : O_NOFOLLOW), mode);
}

int openFollow(const char* path, int flags, mode_t mode) {
  if (inject(Op::Open)) return -1;
  return ::open(path, flags | O_CLOEXEC, mode);
}

int openBeneath(const char* dir, const char* rel, int flags, mode_t mode) {
  if (inject(Op::Open)) return -1;
  if (!dir || !rel || !*rel || *rel == '/') {
    errno = EXDEV;
    return -1;
  }
  int dirFd = ::open(*dir ? dir : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return -1;
  int fd = open_beneath_fd(dirFd, rel, flags, mode);
  int e = errno;
  ::close(dirFd);
  errno = e;
  return fd;
}

int openBeneathAt(int dirFd, const char* rel, int flags, mode_t mode) {
  if (inject(Op::Open)) return -1;
  if (!rel || !*rel || *rel == '/') {
    errno = EXDEV;
    return -1;
  }
  return open_beneath_fd(dirFd, rel, flags, mode);
}

int openDirBase(const char* path) {
  return ::open(path && *path ? path : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int openat(int dirFd, const char* name, int flags, mode_t mode) {
  if (inject(Op::Open)) return -1;
  return ::openat(dirFd, name, flags | O_CLOEXEC | (held_descriptor(name) ? 0 : O_NOFOLLOW), mode);
}

int openDir(const char* path) {
  if (inject(Op::Open)) return -1;
  return openDirForLock(path);
}

int openDirToWriteIn(const char* path) {
  if (inject(Op::Open)) return -1;
  return ::open(path && *path ? path : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int openDirForLock(const char* path) {
  return ::open(path && *path ? path : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int createFresh(int dirFd, std::string (*fresh)(void* context), void* context, std::string* name,
                mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = fresh(context);
    int fd = openat(dirFd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      ::flock(fd, LOCK_EX | LOCK_NB);
      *name = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

int checkBeneath(const char* dir, const char* path, bool mayBeMissing) {
  std::string d(dir ? dir : "");
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  std::string p(path ? path : "");
  std::string rel;
  if (d.empty()) {
    rel = p;
  } else if (p.size() > d.size() + 1 && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/') {
    rel = p.substr(d.size() + 1);
  } else {
    errno = EXDEV;
    return -1;
  }
  if (rel.empty() || rel[0] == '/') {
    errno = EXDEV;
    return -1;
  }
  size_t slash = rel.rfind('/');
  std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash);
  std::string base = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    errno = EXDEV;
    return -1;
  }
  int dirFd = ::open(d.empty() ? "." : d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return -1;
  int parentFd = open_beneath_fd(dirFd, parent.c_str(), O_PATH | O_DIRECTORY, 0);
  int e = errno;
  ::close(dirFd);
  if (parentFd < 0) {
    errno = e == ENOTDIR ? ELOOP : e;
    return -1;
  }
  struct stat st;
  int rc = ::fstatat(parentFd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  e = errno;
  ::close(parentFd);
  if (rc != 0) {
    if (e == ENOENT && mayBeMissing) return 0;
    errno = e;
    return -1;
  }
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  return 0;
}

ssize_t read(int fd, void* buf, size_t n) {
  if (inject(Op::Read)) return -1;
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
  if (inject(Op::Read)) return -1;
  char* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, p + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

ssize_t write(int fd, const void* buf, size_t n) {
  if (inject(Op::Write)) return -1;
  const char* p = static_cast<const char*>(buf);
  size_t left = n;
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  if (inject(Op::Write)) return -1;
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd, p + done, n - done, offset + static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(n);
}

int fsync(int fd) {
  if (inject(Op::Fsync)) return -1;
  if (!flushing()) return 0;
  if (FlushGroup* group = CurrentFlushGroup()) return group->flush(fd, false);
  return ::fsync(fd);
}

int fdatasync(int fd) {
  if (inject(Op::Fsync)) return -1;
  if (!flushing()) return 0;
  if (FlushGroup* group = CurrentFlushGroup()) return group->flush(fd, true);
  return ::fdatasync(fd);
}

int futimens(int fd, const struct timespec times[2]) { return ::futimens(fd, times); }

namespace detail {
int FlushFile(int fd, bool dataOnly) { return dataOnly ? ::fdatasync(fd) : ::fsync(fd); }
int FlushFileSystem(int fd) { return ::syncfs(fd); }
}  // namespace detail

int close(int fd) {
  if (inject(Op::Close)) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return ::close(fd);
}

int rename(const char* from, const char* to) {
  if (inject(Op::Rename, from)) return -1;
  return ::rename(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  if (inject(Op::Rename, from)) return -1;
  return ::renameat(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if (inject(Op::Rename, from)) return -1;
  return ::renameat2(fromDir, from, toDir, to, flags);
}

int unlink(const char* path) {
  if (inject(Op::Unlink, path)) return -1;
  return ::unlink(path);
}

int unlinkat(int dirFd, const char* name, int flags) {
  if (inject((flags & AT_REMOVEDIR) ? Op::Rmdir : Op::Unlink, name)) return -1;
  return ::unlinkat(dirFd, name, flags);
}

int mkdir(const char* path, mode_t mode) {
  if (inject(Op::Mkdir, path)) return -1;
  return ::mkdir(path, mode);
}

int mkdirat(int dirFd, const char* name, mode_t mode) {
  if (inject(Op::Mkdir, name)) return -1;
  return ::mkdirat(dirFd, name, mode);
}

int rmdir(const char* path) {
  if (inject(Op::Rmdir, path)) return -1;
  return ::rmdir(path);
}

int link(const char* from, const char* to) {
  if (inject(Op::Link, to)) return -1;
  return ::link(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  if (inject(Op::Link, to)) return -1;
  return ::linkat(fromDir, from, toDir, to, flags);
}

int fstatat(int dirFd, const char* name, struct stat* st, int flags) {
  if (inject(Op::Stat)) return -1;
  return ::fstatat(dirFd, name, st, flags);
}

namespace {

// Reads the listing of fd, which it takes over (closedir closes it).
int read_listing(int fd, std::vector<DirEntry>* entries) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  int rc = 0;
  for (;;) {
    errno = 0;
    dirent* de = ::readdir(d);
    if (!de) {
      if (errno != 0) rc = -1;
      break;
    }
    if (!std::strcmp(de->d_name, ".") || !std::strcmp(de->d_name, "..")) continue;
    entries->push_back(DirEntry{de->d_name, de->d_type});
  }
  int e = errno;
  ::closedir(d);
  errno = e;
  return rc;
}

}  // namespace

int listDir(int dirFd, std::vector<DirEntry>* entries) {
  if (inject(Op::List)) return -1;
  int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  return read_listing(fd, entries);
}

int listDir(const char* path, std::vector<DirEntry>* entries) {
  if (inject(Op::List)) return -1;
  int fd = ::open(path && *path ? path : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  return read_listing(fd, entries);
}

off_t lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }

int ftruncate(int fd, off_t length) {
  if (inject(Op::Write)) return -1;
  for (;;) {
    int r = ::ftruncate(fd, length);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

int fsyncDirOf(const char* path) {
  if (!flushing()) return 0;
  std::string dir(path ? path : "");
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  int e = errno;
  ::close(fd);
  errno = e;
  return rc;
}

ScopedNoFlush::ScopedNoFlush() : was_(t_noFlush) { t_noFlush = true; }
ScopedNoFlush::~ScopedNoFlush() { t_noFlush = was_; }

void FailNth(Op op, int n, int err) {
  Fault& f = g_faults[static_cast<size_t>(op)];
  f.action = nullptr;
  f.err.store(err);
  f.countdown.store(n);
  g_anyFault.store(true);
}

void OnNth(Op op, int n, void (*action)(void* context), void* context) {
  Fault& f = g_faults[static_cast<size_t>(op)];
  f.action = action;
  f.context = context;
  f.countdown.store(n);
  g_anyFault.store(true);
}

void ResetFaults() {
  for (Fault& f : g_faults) {
    f.countdown.store(0);
    f.action = nullptr;
  }
  g_anyFault.store(false);
}

void SetTestHook(TestHook hook) { g_hook.store(hook); }
void SetTraceHook(TraceHook hook) { g_trace.store(hook); }

}  // namespace sysio

void FileSetFlushing(bool on) { sysio::g_durable.store(on); }
bool FileQueryFlushing() { return sysio::g_durable.load(); }
