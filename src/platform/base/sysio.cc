// The system-call seam with its fault injection.
#include "platform/base/sysio.h"

#include "mailstor/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sysio {
namespace {

struct Fault {
  std::atomic<int> countdown{0};
  std::atomic<int> err{0};
};
std::array<Fault, static_cast<size_t>(Op::kCount)> g_faults;
std::atomic<bool> g_anyFault{false};

// Flushing is on from the start and only FileSetFlushing turns it off: no
// setting a process inherits can make the store lose mail on a crash.
std::atomic<bool> g_durable{true};

// True when this call of op is to fail; errno is then set.
bool inject(Op op) {
  if (!g_anyFault.load(std::memory_order_relaxed)) return false;
  Fault& f = g_faults[static_cast<size_t>(op)];
  int c = f.countdown.load();
  while (c > 0) {
    if (f.countdown.compare_exchange_weak(c, c - 1)) {
      if (c == 1) {
        errno = f.err.load();
        return true;
      }
      return false;
    }
  }
  return false;
}

}  // namespace

int open(const char* path, int flags, mode_t mode) {
  if (inject(Op::Open)) return -1;
  return ::open(path, flags | O_CLOEXEC, mode);
}

ssize_t read(int fd, void* buf, size_t n) {
  if (inject(Op::Read)) return -1;
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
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

int fsync(int fd) {
  if (inject(Op::Fsync)) return -1;
  if (!g_durable.load(std::memory_order_relaxed)) return 0;
  return ::fsync(fd);
}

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
  if (inject(Op::Rename)) return -1;
  return ::rename(from, to);
}

int unlink(const char* path) {
  if (inject(Op::Unlink)) return -1;
  return ::unlink(path);
}

int mkdir(const char* path, mode_t mode) {
  if (inject(Op::Mkdir)) return -1;
  return ::mkdir(path, mode);
}

int rmdir(const char* path) {
  if (inject(Op::Rmdir)) return -1;
  return ::rmdir(path);
}

int link(const char* from, const char* to) {
  if (inject(Op::Link)) return -1;
  return ::link(from, to);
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
  if (!g_durable.load(std::memory_order_relaxed)) return 0;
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

void FailNth(Op op, int n, int err) {
  Fault& f = g_faults[static_cast<size_t>(op)];
  f.err.store(err);
  f.countdown.store(n);
  g_anyFault.store(true);
}

void ResetFaults() {
  for (Fault& f : g_faults) f.countdown.store(0);
  g_anyFault.store(false);
}

}  // namespace sysio

void FileSetFlushing(bool on) { sysio::g_durable.store(on); }
bool FileQueryFlushing() { return sysio::g_durable.load(); }
