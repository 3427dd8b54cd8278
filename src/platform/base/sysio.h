// The one seam between the base libraries and the system calls that touch
// files, so that tests can make the Nth call of a kind fail.
#pragma once

#include <sys/types.h>

namespace sysio {

enum class Op { Open, Read, Write, Fsync, Close, Rename, Unlink, Mkdir, Rmdir, Link, kCount };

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
int fsync(int fd);
int close(int fd);
int rename(const char* from, const char* to);
int unlink(const char* path);
int mkdir(const char* path, mode_t mode = 0700);
int rmdir(const char* path);
int link(const char* from, const char* to);
// Repositions a file offset (no fault injection: it changes no file).
off_t lseek(int fd, off_t offset, int whence);
// Cuts a file to length; faults are injected as Op::Write.
int ftruncate(int fd, off_t length);
// fsync of the directory that holds path (so a rename or create is durable).
int fsyncDirOf(const char* path);

// fsync and fsyncDirOf do nothing while FileSetFlushing (mailstor/base/file.h)
// has turned flushing off; faults are still injected.

// Within its scope the calling thread's fsync and fsyncDirOf do nothing: for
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
void ResetFaults();

// Testing seam for crash tests: the hook runs before every call of the seam
// that changes a file or its durability (write, fsync, close, rename,
// unlink, mkdir, rmdir, link, ftruncate), with the kind of call; a test
// process may end itself there. Null turns it off.
using TestHook = void (*)(Op op);
void SetTestHook(TestHook hook);

}  // namespace sysio
