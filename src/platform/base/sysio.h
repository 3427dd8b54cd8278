// The one seam between the base libraries and the system calls that touch
// files, so that tests can make the Nth call of a kind fail.
#pragma once

#include <sys/types.h>

namespace sysio {

enum class Op { Open, Read, Write, Fsync, Close, Rename, Unlink, Mkdir, Rmdir, Link, kCount };

int open(const char* path, int flags, mode_t mode = 0600);
ssize_t read(int fd, void* buf, size_t n);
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

// Fault injection for tests: the nth call of op from now on (1 = the next)
// fails with err. ResetFaults clears every pending fault.
void FailNth(Op op, int n, int err);
void ResetFaults();

}  // namespace sysio
