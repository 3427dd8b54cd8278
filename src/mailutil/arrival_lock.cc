// MAILUTIL: the one-server lock of an arrival directory (arrival_lock.h).
#include "mailstor/mailutil/arrival_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/base/sysio.h"
#include "mailstor/base/log.h"
#include "mailstor/base/sem.h"

namespace {

constexpr const char* kModule = "SERVE";

// The PID written in a lock file held by another server, or 0.
long holder_of(int fd) {
  char text[32] = {};
  ssize_t n = sysio::pread(fd, text, sizeof text - 1, 0);
  return n > 0 ? std::strtol(text, nullptr, 10) : 0;
}

// The lock file below the open arrival directory, never through a link; a
// lock file the server may only read is still good for flock.
int open_lock_file(int dirFd) {
  int fd = sysio::openat(dirFd, MAILSTOR_ARRIVAL_LOCK_NAME, O_RDWR | O_CREAT, 0644);
  if (fd < 0 && errno == EACCES) fd = sysio::openat(dirFd, MAILSTOR_ARRIVAL_LOCK_NAME, O_RDONLY);
  return fd;
}

// What the holder leaves for the next one to read: its process ID.
void write_holder(int fd, const char* arrival) {
  std::string pid = std::to_string(::getpid()) + "\n";
  if (sysio::ftruncate(fd, 0) != 0 ||
      sysio::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    MS_LOG(kModule, 4, "mailstor serve: can't write the process ID into %s/%s: %s", arrival,
           MAILSTOR_ARRIVAL_LOCK_NAME, std::strerror(errno));
}

// Receiving programs of other users share the directory, its files and the
// arrival event through the directory's group: one its group may write in
// (a hand-over directory, 1730) or a set-group-ID one.
void adopt_directory_group(const struct stat& st, const char* arrival) {
  if (st.st_mode & (S_ISGID | S_IWGRP)) SemSetEventGroup(static_cast<long>(st.st_gid));
  if (st.st_mode & S_IWOTH)
    MS_LOG(kModule, 4,
           "mailstor serve: the arrival directory %s is writable by every user: anyone can drop "
           "mail for anyone; share it through a group instead (docs/arrival.md)",
           arrival);
}

}  // namespace

MailStoreArrivalLock::~MailStoreArrivalLock() { release(); }

void MailStoreArrivalLock::release() {
  if (fd_ >= 0) sysio::close(fd_);
  fd_ = -1;
}

MailStoreArrivalLock::Result MailStoreArrivalLock::take(const char* pszArrival) {
  release();
  error_ = 0;
  holder_ = 0;
  // The directory is the one the profile names, which may be reached
  // through a link the administrator made.
  int dir = sysio::openDir(pszArrival);
  if (dir < 0) {
    error_ = errno;
    return Result::kNoDirectory;
  }
  int fd = open_lock_file(dir);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = fd < 0 || errno ? errno : 0;
    if (fd >= 0) sysio::close(fd);
    sysio::close(dir);
    return Result::kCannotOpen;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error_ = errno;
    Result r = Result::kCannotLock;
    if (error_ == EWOULDBLOCK) {
      r = Result::kHeldByAnother;
      holder_ = holder_of(fd);
    }
    sysio::close(fd);
    sysio::close(dir);
    return r;
  }
  fd_ = fd;
  write_holder(fd, pszArrival);
  if (::fstat(dir, &st) == 0) adopt_directory_group(st, pszArrival);
  sysio::close(dir);
  return Result::kHeld;
}
