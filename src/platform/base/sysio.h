// The one seam between the base libraries and the system calls that touch
// files, so that tests can make the Nth call of a kind fail.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace sysio {

// The kinds of call, each counted on its own for fault injection. The *at
// forms count as their plain kind (openat as Open, renameat2 as Rename,
// unlinkat with AT_REMOVEDIR as Rmdir, fdatasync as Fsync, pwrite as Write).
enum class Op {
  Open,
  Read,
  Write,
  Fsync,
  Close,
  Rename,
  Unlink,
  Mkdir,
  Rmdir,
  Link,
  Stat,  // fstatat
  List,  // opening a directory listing
  kCount
};

// Opens a file of the store. The last component is never followed when it
// is a symbolic link (ELOOP): names of store files come from the tree, from
// envelopes and indexes, and a link planted in a folder must not lead to a
// file elsewhere. A descriptor the process holds (/proc/self/fd/N) is the
// one name that is followed.
int open(const char* path, int flags, mode_t mode = 0600);
// The same for a file whose name is the admin's own (a profile), which may
// be a link.
int openFollow(const char* path, int flags, mode_t mode = 0600);
// Opens rel, a relative name below the directory dir, without following a
// symbolic link in any of its components and without leaving dir (openat2
// with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, else
// component by component with O_NOFOLLOW). -1 with errno (ELOOP for a link,
// EXDEV for a name that leaves dir).
int openBeneath(const char* dir, const char* rel, int flags, mode_t mode = 0600);
// The same with the directory held open: rel stays below dirFd.
int openBeneathAt(int dirFd, const char* rel, int flags, mode_t mode = 0600);
// A descriptor of the directory path to open names beneath with
// openBeneathAt (O_PATH): made without fault injection, like the one
// openBeneath makes for itself, so that the opens counted are the files'.
int openDirBase(const char* path);
// Opens name relative to the directory dirFd (AT_FDCWD for the working
// directory). Like open, the last component is never followed.
int openat(int dirFd, const char* name, int flags, mode_t mode = 0600);
// Opens a directory the admin named (a mail root, an arrival directory),
// following links, as a descriptor for the *at calls (O_RDONLY | O_DIRECTORY).
// Faults are injected as Op::Open.
int openDir(const char* path);
// The same for a directory its user may write in but not list (a hand-over
// directory of mode 1730): a descriptor for the *at calls only (O_PATH),
// which cannot be read, listed or flushed.
int openDirToWriteIn(const char* path);
// Opens a directory for its advisory lock only (a folder lock). No fault is
// injected: tests that make the Nth open fail aim at the store's files, and a
// failed lock open would silently narrow the lock to this process.
int openDirForLock(const char* path);
// Opens (making it, 0600, where it is missing) the lock file name in the
// directory dirFd, without following a link, for its advisory lock only.
// No fault is injected, as for openDirForLock.
int openLockFile(int dirFd, const char* name);
// An open-file-description lock (F_OFD_SETLK/F_OFD_SETLKW) of the whole
// file: exclusive or shared, waiting for it or not (EAGAIN when it is held
// elsewhere). Unlike flock, these hold between the hosts of a cluster file
// system (CephFS) and NFS, and like flock they exclude every other open of
// the file, in this process too. 0, or -1 with errno; EINTR is retried.
int lockWhole(int fd, bool exclusive, bool wait);
int unlockWhole(int fd);
// Creates a new file (O_EXCL, open for writing) in the directory dirFd
// under a fresh name: fresh() gives a candidate name each time it is called,
// and a name that exists already is passed over. The descriptor, or -1 with
// errno; *name receives the name used. The file is held by an advisory lock
// (flock) until it is closed, so that a clean-up can tell a temporary file
// being written from one that a crash left.
int createFresh(int dirFd, std::string (*fresh)(void* context), void* context, std::string* name,
                mode_t mode = 0600);
// 0 when path lies below dir as the disk resolves it: path begins with dir
// and a separator, and no component after dir is a symbolic link. The last
// component may be missing when mayBeMissing (a file about to be made).
// Else -1 with errno.
int checkBeneath(const char* dir, const char* path, bool mayBeMissing);
ssize_t read(int fd, void* buf, size_t n);
// Reads up to n bytes at offset without moving the file offset (retrying
// short reads until the end of the file); faults are injected as Op::Read.
ssize_t pread(int fd, void* buf, size_t n, off_t offset);
// Writes all n bytes (retrying short writes); -1 with errno on failure.
ssize_t write(int fd, const void* buf, size_t n);
// Writes all n bytes at offset without moving the file offset.
ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset);
int fsync(int fd);
// fsync of the data only (and of what is needed to read it back).
int fdatasync(int fd);
// Several flushes that make one step durable together (the files of a
// note and the directory that names them): writeback of all the files is
// started first, then each is flushed (fdatasync for dataOnly, else fsync;
// each counts as a call of Op::Fsync). Within a flush group they are one
// member, which waits once for a batch that flushes them all. 0, or -1 with
// errno.
struct FlushRequest {
  int fd;
  bool dataOnly;
};
int flushAll(const std::vector<FlushRequest>& files);
// Within its scope the calling thread's next flushAll also flushes fd (its
// data) with the files it is given, before it returns: for a record that
// must be on disk before anything that flush makes durable is named (a
// delivery's stamp, before its first copy's index entry), at no flush of
// its own. A flushAll that fails leaves it to the next; the end of the
// scope forgets it, flushed or not.
class ScopedFlushWithNext {
 public:
  explicit ScopedFlushWithNext(int fd);
  ~ScopedFlushWithNext();
  ScopedFlushWithNext(const ScopedFlushWithNext&) = delete;
  ScopedFlushWithNext& operator=(const ScopedFlushWithNext&) = delete;
  // Whether a flushAll has flushed it.
  bool flushed() const;

 private:
  int was_;
};
// Sets the file's access and modification times (on disk with its next
// fsync, not with fdatasync).
int futimens(int fd, const struct timespec times[2]);
int close(int fd);
int rename(const char* from, const char* to);
int renameat(int fromDir, const char* from, int toDir, const char* to);
// renameat with flags (RENAME_NOREPLACE: fails with EEXIST instead of
// replacing; EINVAL where the file system cannot say).
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
// Gives the file or directory from the name to, which must not exist (EEXIST
// when it does): renameat2 with RENAME_NOREPLACE, and where the file system
// refuses the flag (EINVAL, ENOSYS, EOPNOTSUPP: ceph-fuse, some network file
// systems) a link to the new name and the removal of the old, which keeps
// the same meaning. A crash between the two leaves both names on one file
// (nlink 2); whoever reads the new name must expect that. A directory,
// which cannot be linked, is renamed where the new name is not there: a
// directory that appears in between is replaced only when empty.
int renameNoReplace(int fromDir, const char* from, int toDir, const char* to);
int unlink(const char* path);
// flags 0 removes a file (Op::Unlink), AT_REMOVEDIR an empty directory
// (Op::Rmdir).
int unlinkat(int dirFd, const char* name, int flags = 0);
int mkdir(const char* path, mode_t mode = 0700);
int mkdirat(int dirFd, const char* name, mode_t mode = 0700);
int rmdir(const char* path);
int link(const char* from, const char* to);
int linkat(int fromDir, const char* from, int toDir, const char* to, int flags = 0);
// Status of name below dirFd (AT_SYMLINK_NOFOLLOW in flags for a link
// itself); faults are injected as Op::Stat.
int fstatat(int dirFd, const char* name, struct stat* st, int flags);

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  unsigned char type;  // DT_* as the file system reports it (DT_UNKNOWN when it does not)
};
// The entries of the directory dirFd (without "." and ".."), read through a
// descriptor of its own so dirFd keeps its offset. 0, or -1 with errno (a
// listing that fails part way gives what it read and -1). Faults are
// injected as Op::List.
int listDir(int dirFd, std::vector<DirEntry>* entries);
// The same for a directory by name (followed when it is a link: the names
// given here are the admin's).
int listDir(const char* path, std::vector<DirEntry>* entries);
// Repositions a file offset (no fault injection: it changes no file).
off_t lseek(int fd, off_t offset, int whence);
// Cuts a file to length; faults are injected as Op::Write.
int ftruncate(int fd, off_t length);
// fsync of the directory that holds path (so a rename or create is durable).
int fsyncDirOf(const char* path);

// Errors of a file system that mean "try again later", never "this file is
// bad": an I/O error, and what a cluster file system's client answers once
// it has been cut off from its servers or evicted (ESHUTDOWN, ENOTCONN).
bool IsTransient(int err);
// How many calls of the seam this thread made that failed with such an
// error (injected ones too), and the last such error: a caller compares the
// count before and after a piece of work to learn whether anything in it
// failed that way, however far below the failure was reported.
unsigned TransientErrors();
int LastTransientError();
// The running kernel's boot id (36 characters; a new one at every start of
// the machine), or empty where it cannot be read. What a process wrote and
// did not flush is known to be in the page cache while the boot id it saw
// is still the machine's. Read once, without fault injection: it is no file
// of the store.
std::string bootId();
// For tests: the boot id bootId gives (null: the kernel's again).
void SetBootIdForTest(const char* id);

// fsync, fdatasync and fsyncDirOf do nothing while FileSetFlushing (mailstor/base/file.h)
// has turned flushing off; faults are still injected.

// Within its scope the calling thread's fsync, fdatasync and fsyncDirOf do nothing: for
// files a crash may lose without losing mail (a transient burst of a letter
// whose original stays until its copies are on disk; removals that are
// repeated after a crash).
class ScopedNoFlush {
 public:
  ScopedNoFlush();
  ~ScopedNoFlush();
  ScopedNoFlush(const ScopedNoFlush&) = delete;
  ScopedNoFlush& operator=(const ScopedNoFlush&) = delete;

 private:
  bool was_;
};

// Fault injection for tests: the nth call of op from now on (1 = the next)
// fails with err. ResetFaults clears every pending fault.
void FailNth(Op op, int n, int err);
// The same, but the nth call of op runs action first and then goes on (a
// test makes the file system change under a caller, or the process die,
// at that moment). Not thread-safe against a second OnNth of the same op.
void OnNth(Op op, int n, void (*action)(void* context), void* context);
// From the nth call of op on, every call of the seam, of whatever kind, fails
// with err: a host cut off from a shared file system (its client evicted).
void FailAllFrom(Op op, int n, int err);
void ResetFaults();
// While on, every renameat2 with flags fails with EINVAL, as on a file system
// that does not take them (ceph-fuse). For tests; ResetFaults turns it off.
void RefuseRenameFlags(bool on);

// Testing seam for crash tests: the hook runs before every call of the seam
// that changes a file or its durability (write, fsync, close, rename,
// unlink, mkdir, rmdir, link, ftruncate and their *at forms), with the kind of call; a test
// process may end itself there. Null turns it off.
using TestHook = void (*)(Op op);
void SetTestHook(TestHook hook);
// The same, told also the file the call works on (a path, or a name in the
// directory it is given; the source of a rename, the new name of a link;
// null for a call on a descriptor), so that a test can see which steps a
// run makes. Runs before the test hook.
using TraceHook = void (*)(Op op, const char* name);
void SetTraceHook(TraceHook hook);

}  // namespace sysio
