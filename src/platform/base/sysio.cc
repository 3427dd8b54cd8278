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
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace sysio {
namespace {

// Wraps the file system calls so that a test can make a chosen one fail, and adds opens that keep
// off symbolic links, reads and writes that resume after an interruption, and flushes that can be
// grouped or skipped. A typical wrapper first sets up a Noted, which keeps the caller's errno and
// counts transient errors, then asks inject whether to fail, then makes the real call. The fault
// table, the hooks and the flushing switch are shared by the whole process; the transient count,
// the no-flush flag and the descriptor waiting for the next flushAll belong to a thread.
struct Fault {
  // Calls left until the fault strikes: 3 lets two calls through and hits the third, 0 means
  // nothing is armed.
  std::atomic<int> countdown{0};
  std::atomic<int> err{0};
  std::atomic<bool> all{false};  // from then on every call fails
  // When set, the call that uses up the countdown runs this and then goes on instead of failing.
  void (*action)(void*) = nullptr;
  void* context = nullptr;
};
std::array<Fault, static_cast<size_t>(Op::kCount)> g_faults;
// Lets inject leave early in normal running: while it is false no countdown is looked at, so
// arming a fault has to set it too.
std::atomic<bool> g_anyFault{false};
std::atomic<bool> g_refuseRenameFlags{false};
std::atomic<int> g_failAll{0};  // every call fails with this error

// Flushing is on from the start and only FileSetFlushing turns it off: no
// setting a process inherits can make the store lose mail on a crash.
std::atomic<bool> g_durable{true};
// Per thread, so that one thread's ScopedNoFlush doesn't stop the flushes of another.
thread_local bool t_noFlush = false;

bool flushing() { return g_durable.load(std::memory_order_relaxed) && !t_noFlush; }

std::atomic<TestHook> g_hook{nullptr};
std::atomic<TraceHook> g_trace{nullptr};

// True when this call of op (on the file name, when it names one) is to
// fail; errno is then set.
bool inject(Op op, const char* name = nullptr) {
  // Both hooks run before a fault is considered, so they also see a call that is about to fail.
  // The trace goes first: a step is recorded even when the test hook ends the process there.
  if (op != Op::Open && op != Op::Read && op != Op::Stat && op != Op::List) {
    if (TraceHook trace = g_trace.load(std::memory_order_relaxed)) trace(op, name);
    if (TestHook hook = g_hook.load(std::memory_order_relaxed)) hook(op);
  }
  if (!g_anyFault.load(std::memory_order_relaxed)) return false;
  // Once this is set the countdowns no longer matter: the kind of call makes no difference until
  // ResetFaults.
  if (int all = g_failAll.load()) {
    errno = all;
    return true;
  }
  Fault& f = g_faults[static_cast<size_t>(op)];
  int c = f.countdown.load();
  while (c > 0) {
    // The exchange lets each step of the countdown be taken by one thread only. With a countdown
    // of 2, the first call stores 1 and goes on; the second sees 1, stores 0 and is the one that
    // fails. When another thread got in first, c is reloaded and the loop tries again.
    if (f.countdown.compare_exchange_weak(c, c - 1)) {
      if (c == 1) {
        if (f.action) {
          void (*action)(void*) = f.action;
          // Cleared before it runs, not after, so that an action which arms a new one for the same
          // kind doesn't have it wiped.
          f.action = nullptr;
          action(f.context);
          return false;
        }
        errno = f.err.load();
        // Armed by FailAllFrom: this failure turns the fault of one kind into one for all kinds.
        if (f.all.load()) g_failAll.store(errno);
        return true;
      }
      return false;
    }
  }
  return false;
}

thread_local unsigned t_transient = 0;
thread_local int t_lastTransient = 0;

// Counts a call that ends with a transient error in errno; a call that
// sets no error leaves errno as the caller had it.
class Noted {
 public:
  // Zeroed so that the destructor can tell an error set during this call from an old EIO the
  // caller still had in errno.
  Noted() : saved_(errno) { errno = 0; }
  ~Noted() {
    int e = errno;
    // Wrappers nest: when createFresh fails because its openat met EIO, both objects count it.
    // Compare the count for a change, not for an exact number of failures.
    if (IsTransient(e)) {
      ++t_transient;
      t_lastTransient = e;
    }
    if (e == 0) errno = saved_;
  }
  Noted(const Noted&) = delete;
  Noted& operator=(const Noted&) = delete;

 private:
  int saved_;
};

}  // namespace

bool IsTransient(int err) { return err == EIO || err == ESHUTDOWN || err == ENOTCONN; }
unsigned TransientErrors() { return t_transient; }
int LastTransientError() { return t_lastTransient; }

namespace {

bool held_descriptor(const char* path) {
  // The kernel presents a held descriptor as a link under this 14-character prefix, so O_NOFOLLOW
  // would refuse it. A null path gives false.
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
  // The kernel answers EAGAIN when a rename or mount raced with a ".." in the name and it can't be
  // sure the result stayed below dirFd; the call may simply be made again.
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

// Set once the kernel has answered ENOSYS, so that later opens go straight to walk_beneath.
std::atomic<bool> g_noOpenat2{false};

// Component by component: no "..", no link.
int walk_beneath(int dirFd, const char* rel, int flags, mode_t mode) {
  std::string r(rel);
  // The walk closes cur as it moves down, so it starts from a duplicate and the caller's dirFd
  // stays open.
  int cur = ::dup(dirFd);
  if (cur < 0) return -1;
  size_t start = 0;
  for (;;) {
    // For "a//b" the pieces are "a", "" and "b": a is opened as a directory to pass through, the
    // empty piece is skipped, and b, with no slash after it, is opened with the caller's flags.
    size_t slash = r.find('/', start);
    std::string comp =
        r.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Stricter than openat2, which accepts a ".." as long as the name stays below dirFd.
    if (comp == "..") {
      ::close(cur);
      errno = EXDEV;
      return -1;
    }
    if (slash == std::string::npos) {
      // The last piece is empty when the name ends in a slash; "." then opens the directory the
      // walk has reached.
      int fd =
          ::openat(cur, comp.empty() ? "." : comp.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      int e = errno;
      ::close(cur);
      errno = e;
      return fd;
    }
    if (!comp.empty() && comp != ".") {
      // O_PATH needs no read permission, so a directory that may be passed through but not listed
      // doesn't stop the walk.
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
    // Any error but ENOSYS is the real answer. Walking after an ELOOP or EXDEV would try a refused
    // name a second time.
    if (fd >= 0 || errno != ENOSYS) return fd;
    g_noOpenat2.store(true);
  }
  return walk_beneath(dirFd, rel, flags, mode);
}

}  // namespace

int open(const char* path, int flags, mode_t mode) {
  Noted noted;
  if (inject(Op::Open)) return -1;
  return ::open(path, flags | O_CLOEXEC | (held_descriptor(path) ? 0 : O_NOFOLLOW), mode);
}

int openFollow(const char* path, int flags, mode_t mode) {
  Noted noted;
  if (inject(Op::Open)) return -1;
  return ::open(path, flags | O_CLOEXEC, mode);
}

int openBeneath(const char* dir, const char* rel, int flags, mode_t mode) {
  Noted noted;
  if (inject(Op::Open)) return -1;
  // Turned down here so that both ways answer alike: openat2 says EXDEV to "/x", but the walk
  // would skip the empty piece before the slash and open x below dir.
  if (!dir || !rel || !*rel || *rel == '/') {
    errno = EXDEV;
    return -1;
  }
  // The directory itself may be reached through a link; the no-link rule holds for rel alone.
  int dirFd = ::open(*dir ? dir : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return -1;
  int fd = open_beneath_fd(dirFd, rel, flags, mode);
  int e = errno;
  ::close(dirFd);
  errno = e;
  return fd;
}

int openBeneathAt(int dirFd, const char* rel, int flags, mode_t mode) {
  Noted noted;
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
  Noted noted;
  if (inject(Op::Open)) return -1;
  return ::openat(dirFd, name, flags | O_CLOEXEC | (held_descriptor(name) ? 0 : O_NOFOLLOW), mode);
}

int openDir(const char* path) {
  Noted noted;
  if (inject(Op::Open)) return -1;
  // openDirForLock injects nothing, so this open counts once as Op::Open.
  return openDirForLock(path);
}

int openDirToWriteIn(const char* path) {
  Noted noted;
  if (inject(Op::Open)) return -1;
  return ::open(path && *path ? path : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int openDirForLock(const char* path) {
  return ::open(path && *path ? path : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int openLockFile(int dirFd, const char* name) {
  return ::openat(dirFd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

namespace {

int ofd_lock(int fd, short type, bool wait) {
  // The empty braces matter: open-file-description locks require l_pid to be 0, else fcntl fails
  // with EINVAL.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however long the file grows
  int rc;
  do {
    rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EACCES) errno = EAGAIN;  // held elsewhere, said the other way
  return rc;
}

}  // namespace

int lockWhole(int fd, bool exclusive, bool wait) {
  // A shared lock needs fd open for reading and an exclusive one needs it open for writing, else
  // EBADF. The O_RDWR of openLockFile serves both.
  return ofd_lock(fd, exclusive ? F_WRLCK : F_RDLCK, wait);
}

int unlockWhole(int fd) { return ofd_lock(fd, F_UNLCK, false); }

namespace {
std::mutex g_bootMutex;
std::string g_bootOverride;
// A flag of its own, so that an override with an empty id differs from no override.
bool g_bootOverridden = false;
}  // namespace

std::string bootId() {
  {
    std::lock_guard<std::mutex> g(g_bootMutex);
    if (g_bootOverridden) return g_bootOverride;
  }
  // Runs once, on the first call without an override, while other threads that get here wait for
  // it. A failed reading is kept as well: the id then stays empty for the life of the process.
  static const std::string id = [] {
    constexpr std::size_t kSize = 36;
    int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    char buf[kSize + 2];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    // A shorter reading is no whole id. What follows the 36 characters, such as the line end, is
    // cut off below.
    if (n < static_cast<ssize_t>(kSize)) return std::string();
    std::string s(buf, kSize);
    for (char c : s)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return std::string();
    return s;
  }();
  return id;
}

void SetBootIdForTest(const char* id) {
  std::lock_guard<std::mutex> g(g_bootMutex);
  g_bootOverridden = id != nullptr;
  g_bootOverride = id ? id : "";
}

int createFresh(int dirFd, std::string (*fresh)(void* context), void* context, std::string* name,
                mode_t mode) {
  Noted noted;
  // Bounded, so that a fresh() which keeps giving taken names ends in EEXIST instead of looping
  // for ever.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = fresh(context);
    // O_EXCL makes the creation itself the test for a free name, so two processes with the same
    // candidate can't both get it. This is the seam's openat, so each attempt counts as an
    // Op::Open.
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

// Compares the text first, then asks the disk. With dir "/m/" and path "/m/a/b", d becomes "/m",
// rel "a/b", parent "a" and base "b"; the parent is opened without following links, and b is then
// looked at without following it. "/mx/a" fails at once, since no slash follows "/m".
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
  // A path that ends in a slash has no last name, and "." or ".." is no entry whose type could be
  // checked.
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
    // walk_beneath opens the last piece of parent with O_DIRECTORY and O_NOFOLLOW, and a link
    // there comes back as ENOTDIR.
    errno = e == ENOTDIR ? ELOOP : e;
    return -1;
  }
  struct stat st;
  int rc = ::fstatat(parentFd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  e = errno;
  ::close(parentFd);
  if (rc != 0) {
    // Excuses the last component alone: a missing parent has already failed above.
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
  Noted noted;
  if (inject(Op::Read)) return -1;
  // Loops only over interruptions. A short count goes back as it is, unlike in pread below.
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
  Noted noted;
  if (inject(Op::Read)) return -1;
  char* p = static_cast<char*>(buf);
  size_t got = 0;
  // When 10 bytes are wanted at offset 100 and the first read gives 4, the next asks for 6 at 104.
  // The end of the file returns the 4; an error returns -1 and drops the count.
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
  Noted noted;
  if (inject(Op::Write)) return -1;
  const char* p = static_cast<const char*>(buf);
  size_t left = n;
  // A failure part way leaves the earlier bytes in the file and the file offset moved on, yet the
  // caller sees just -1.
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
  Noted noted;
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
  Noted noted;
  if (inject(Op::Fsync)) return -1;
  // Comes after inject, so a test can make a flush fail even while flushing is off.
  if (!flushing()) return 0;
  // Inside a flush group the file is handed to the group, whose result becomes this call's.
  if (FlushGroup* group = CurrentFlushGroup()) return group->flush(fd, false);
  return ::fsync(fd);
}

int fdatasync(int fd) {
  Noted noted;
  if (inject(Op::Fsync)) return -1;
  if (!flushing()) return 0;
  if (FlushGroup* group = CurrentFlushGroup()) return group->flush(fd, true);
  return ::fdatasync(fd);
}

namespace {
// The descriptor the next flushAll takes along, or -1 for none. A successful flushAll sets it back
// to -1, which is how flushed() knows.
thread_local int t_flushWithNext = -1;
}  // namespace

ScopedFlushWithNext::ScopedFlushWithNext(int fd) : was_(t_flushWithNext) { t_flushWithNext = fd; }
// Scopes nest: the outer descriptor comes back here, so a flush inside the inner scope neither
// covers it nor forgets it.
ScopedFlushWithNext::~ScopedFlushWithNext() { t_flushWithNext = was_; }
// Looks at the calling thread's value, so ask on the thread that opened the scope, and before an
// inner scope is left open over it.
bool ScopedFlushWithNext::flushed() const { return t_flushWithNext < 0; }

int flushAll(const std::vector<FlushRequest>& files) {
  Noted noted;
  std::vector<FlushRequest> all;
  const std::vector<FlushRequest>* list = &files;
  // A flushAll that flushes nothing (flushing off) leaves it for one that does.
  const bool with = t_flushWithNext >= 0 && flushing();
  if (with) {
    all = files;
    // Put first: outside a group the files are flushed in list order, so this one is on disk
    // before the others, and a failure on it stops the rest.
    all.insert(all.begin(), {t_flushWithNext, true});
    list = &all;
  }
  // One count for each file, all before any real flush: when the third of three is made to fail,
  // none of them has been flushed.
  for (std::size_t i = 0; i < list->size(); ++i)
    if (inject(Op::Fsync)) return -1;
  if (!flushing()) return 0;
  // Writeback of every file begins before the first flush waits, so that
  // the file system can commit them in one go and the later flushes find
  // their data on its way or written.
  for (const FlushRequest& f : *list)
    if (f.dataOnly) ::sync_file_range(f.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  int rc = 0;
  if (FlushGroup* group = CurrentFlushGroup()) {
    // One member of the group for all of them.
    std::vector<FlushGroup::Request> requests;
    for (const FlushRequest& f : *list) requests.push_back({f.fd, f.dataOnly});
    rc = group->flushAll(requests);
  } else {
    for (const FlushRequest& f : *list)
      if ((f.dataOnly ? ::fdatasync(f.fd) : ::fsync(f.fd)) != 0) {
        // The files after the first failure stay unflushed, and errno is that failure's.
        rc = -1;
        break;
      }
  }
  if (rc == 0 && with) t_flushWithNext = -1;
  return rc;
}

int futimens(int fd, const struct timespec times[2]) {
  Noted noted;
  return ::futimens(fd, times);
}

namespace detail {
// Straight to the kernel, without fault injection, transient count or a look at the flushing
// switch; a caller has to settle those itself. syncfs covers the whole file system that fd lies
// on.
int FlushFile(int fd, bool dataOnly) { return dataOnly ? ::fdatasync(fd) : ::fsync(fd); }
int FlushFileSystem(int fd) { return ::syncfs(fd); }
}  // namespace detail

int close(int fd) {
  Noted noted;
  if (inject(Op::Close)) {
    // An injected failure still closes the descriptor, as Linux does when close reports an error,
    // so the caller must not close it again.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return ::close(fd);
}

int rename(const char* from, const char* to) {
  Noted noted;
  if (inject(Op::Rename, from)) return -1;
  return ::rename(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  Noted noted;
  if (inject(Op::Rename, from)) return -1;
  return ::renameat(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  Noted noted;
  if (inject(Op::Rename, from)) return -1;
  // A rename with flags 0 still goes through, as it does on a file system that merely lacks the
  // flags.
  if (flags != 0 && g_refuseRenameFlags.load(std::memory_order_relaxed)) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(fromDir, from, toDir, to, flags);
}

namespace {

// Answers that mean the flag isn't supported, as opposed to a rename that was tried and failed.
bool flag_refused(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

}  // namespace

int renameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
  Noted noted;
  // The steps go through the seam's own wrappers, so each counts under its own kind and a test can
  // stop between the link and the removal.
  if (sysio::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return 0;
  if (!flag_refused(errno)) return -1;
  struct stat st;
  if (sysio::fstatat(fromDir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    struct stat there;
    if (sysio::fstatat(toDir, to, &there, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
      return -1;
    }
    // Any answer but ENOENT leaves open whether the name is taken, so nothing is renamed.
    if (errno != ENOENT) return -1;
    if (sysio::renameat(fromDir, from, toDir, to) == 0) return 0;
    // What came in between: a directory with entries, or a file.
    if (errno == ENOTEMPTY || errno == ENOTDIR) errno = EEXIST;
    return -1;
  }
  // link fails with EEXIST where the name is taken, as the flag would.
  if (sysio::linkat(fromDir, from, toDir, to, 0) != 0) return -1;
  // Gone already: whoever removed it saw it under the new name too.
  if (sysio::unlinkat(fromDir, from, 0) == 0 || errno == ENOENT) return 0;
  // The old name couldn't be removed, so the new one is taken back. The error reported is the
  // first one, whatever the second removal sets.
  int e = errno;
  sysio::unlinkat(toDir, to, 0);  // one name, as before, where it can be had
  errno = e;
  return -1;
}

int unlink(const char* path) {
  Noted noted;
  if (inject(Op::Unlink, path)) return -1;
  return ::unlink(path);
}

int unlinkat(int dirFd, const char* name, int flags) {
  Noted noted;
  if (inject((flags & AT_REMOVEDIR) ? Op::Rmdir : Op::Unlink, name)) return -1;
  return ::unlinkat(dirFd, name, flags);
}

int mkdir(const char* path, mode_t mode) {
  Noted noted;
  if (inject(Op::Mkdir, path)) return -1;
  return ::mkdir(path, mode);
}

int mkdirat(int dirFd, const char* name, mode_t mode) {
  Noted noted;
  if (inject(Op::Mkdir, name)) return -1;
  return ::mkdirat(dirFd, name, mode);
}

int rmdir(const char* path) {
  Noted noted;
  if (inject(Op::Rmdir, path)) return -1;
  return ::rmdir(path);
}

int link(const char* from, const char* to) {
  Noted noted;
  if (inject(Op::Link, to)) return -1;
  return ::link(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  Noted noted;
  if (inject(Op::Link, to)) return -1;
  return ::linkat(fromDir, from, toDir, to, flags);
}

int fstatat(int dirFd, const char* name, struct stat* st, int flags) {
  Noted noted;
  if (inject(Op::Stat)) return -1;
  return ::fstatat(dirFd, name, st, flags);
}

namespace {

// Reads the listing of fd, which it takes over (closedir closes it).
int read_listing(int fd, std::vector<DirEntry>* entries) {
  DIR* d = ::fdopendir(fd);
  // fdopendir takes fd over only when it succeeds, so a failure has to close it here.
  if (!d) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  int rc = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and errno alone tells them apart, so
    // it is cleared before each call.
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
  Noted noted;
  if (inject(Op::List)) return -1;
  // A dup would share its offset with dirFd. Opening "." also works when dirFd is an O_PATH
  // descriptor, which can't be read itself.
  int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  return read_listing(fd, entries);
}

int listDir(const char* path, std::vector<DirEntry>* entries) {
  Noted noted;
  if (inject(Op::List)) return -1;
  int fd = ::open(path && *path ? path : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  return read_listing(fd, entries);
}

off_t lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }

int ftruncate(int fd, off_t length) {
  Noted noted;
  if (inject(Op::Write)) return -1;
  for (;;) {
    int r = ::ftruncate(fd, length);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

int fsyncDirOf(const char* path) {
  Noted noted;
  if (!flushing()) return 0;
  std::string dir(path ? path : "");
  size_t slash = dir.rfind('/');
  // "a/b" gives "a" and "b" gives "."; "/b" needs its own case, since cutting at position 0 would
  // leave an empty name.
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  // This is the seam's fsync, so fault injection and the flush group apply to the directory as
  // well.
  int rc = fsync(fd);
  int e = errno;
  ::close(fd);
  errno = e;
  return rc;
}

ScopedNoFlush::ScopedNoFlush() : was_(t_noFlush) { t_noFlush = true; }
// Puts the earlier value back instead of false, so leaving an inner scope doesn't turn flushing on
// inside an outer one.
ScopedNoFlush::~ScopedNoFlush() { t_noFlush = was_; }

void FailNth(Op op, int n, int err) {
  Fault& f = g_faults[static_cast<size_t>(op)];
  // Drops what an earlier OnNth or FailAllFrom left on this kind, so that the nth call plainly
  // fails.
  f.action = nullptr;
  f.all.store(false);
  f.err.store(err);
  // Stored after err, so a thread that sees the countdown finds the error in place.
  f.countdown.store(n);
  g_anyFault.store(true);
}

void FailAllFrom(Op op, int n, int err) {
  FailNth(op, n, err);
  // Has to follow FailNth, which clears this mark.
  g_faults[static_cast<size_t>(op)].all.store(true);
}

void OnNth(Op op, int n, void (*action)(void* context), void* context) {
  Fault& f = g_faults[static_cast<size_t>(op)];
  f.action = action;
  f.context = context;
  // Action and context are plain fields; storing the countdown after them makes them visible to
  // the thread that takes the last step.
  f.countdown.store(n);
  g_anyFault.store(true);
}

// Ends the faults and the refusal of rename flags. The hooks and an overridden boot id stay until
// they are reset by their own setters.
void ResetFaults() {
  for (Fault& f : g_faults) {
    f.countdown.store(0);
    f.action = nullptr;
  }
  for (Fault& f : g_faults) f.all.store(false);
  g_failAll.store(0);
  g_anyFault.store(false);
  g_refuseRenameFlags.store(false);
}

void RefuseRenameFlags(bool on) { g_refuseRenameFlags.store(on); }

void SetTestHook(TestHook hook) { g_hook.store(hook); }
void SetTraceHook(TraceHook hook) { g_trace.store(hook); }

}  // namespace sysio

// Holds for all threads; a flush already past its check still runs.
void FileSetFlushing(bool on) { sysio::g_durable.store(on); }
bool FileQueryFlushing() { return sysio::g_durable.load(); }
