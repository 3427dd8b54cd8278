// Files as stdio streams whose reads and writes go through the system-call
// seam, so that a failing write shows up as the stream's error like any other.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "internal/base/file_internal.h"
#include "internal/base/sysio.h"
#include "mailstor/base/file.h"
#include "mailstor/base/log.h"

HFILE const FILE_INVALID = reinterpret_cast<HFILE>(-1);

namespace {

struct Cookie {
  int fd;
};

// The descriptor of each open stream, for FileSync (a cookie stream has none
// of its own that fileno could give).
std::mutex g_mutex;
std::unordered_map<std::FILE*, Cookie*>& streams() {
  static auto* m = new std::unordered_map<std::FILE*, Cookie*>();
  return *m;
}

ssize_t cookie_read(void* c, char* buf, size_t n) {
  return sysio::read(static_cast<Cookie*>(c)->fd, buf, n);
}

// stdio wants the count written, or 0 on an error (never a negative count).
ssize_t cookie_write(void* c, const char* buf, size_t n) {
  ssize_t w = sysio::write(static_cast<Cookie*>(c)->fd, buf, n);
  return w < 0 ? 0 : w;
}

int cookie_seek(void* c, off64_t* offset, int whence) {
  off_t r = ::lseek(static_cast<Cookie*>(c)->fd, static_cast<off_t>(*offset), whence);
  if (r < 0) return -1;
  *offset = r;
  return 0;
}

int cookie_close(void* c) {
  auto* cookie = static_cast<Cookie*>(c);
  int rc = sysio::close(cookie->fd);
  delete cookie;
  return rc;
}

bool valid(HFILE f) { return f && f != FILE_INVALID; }

int fdOf(HFILE f) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = streams().find(f);
  return it == streams().end() ? -1 : it->second->fd;
}

}  // namespace

HFILE FileOpen(const char* path, const char* mode) {
  if (!path || !mode || !*path) {
    fileimpl::fail("FileOpen", path ? path : "(null)", EINVAL);
    return FILE_INVALID;
  }
  int flags = 0;
  bool plus = std::strchr(mode, '+') != nullptr;
  bool excl = std::strchr(mode, 'x') != nullptr;
  switch (mode[0]) {
    case 'r':
      flags = plus ? O_RDWR : O_RDONLY;
      break;
    case 'w':
      flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:
      fileimpl::fail("FileOpen", path, EINVAL);
      return FILE_INVALID;
  }
  if (excl && (flags & O_CREAT)) flags |= O_EXCL;
  int fd = sysio::open(path, flags, 0600);
  if (fd < 0) {
    fileimpl::fail("FileOpen", path, errno);
    return FILE_INVALID;
  }
  // A file made new ("x") is the store's temporary file for as long as it
  // is open: the lock tells an index rebuild it is in use.
  if (flags & O_EXCL) ::flock(fd, LOCK_EX | LOCK_NB);
  auto* cookie = new Cookie{fd};
  cookie_io_functions_t io{cookie_read, cookie_write, cookie_seek, cookie_close};
  // stdio's own mode letters: "x" and "t" mean nothing to fopencookie.
  char smode[4] = {mode[0], plus ? '+' : '\0', '\0', '\0'};
  std::FILE* f = ::fopencookie(cookie, smode, io);
  if (!f) {
    int e = errno;
    sysio::close(fd);
    delete cookie;
    fileimpl::fail("FileOpen", path, e);
    return FILE_INVALID;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  streams()[f] = cookie;
  return f;
}

std::uint32_t FileClose(HFILE file) {
  if (!valid(file)) return FILE_ERROR_INVALID_HANDLE;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    streams().erase(file);
  }
  // A write that stdio still held fails here at the latest.
  bool hadError = std::ferror(file) != 0;
  errno = 0;
  int rc = std::fclose(file);
  if (rc != 0) return fileimpl::fail("FileClose", "(stream)", errno ? errno : EIO);
  if (hadError) return FILE_ERROR_WRITE_FAULT;
  return FILE_NO_ERROR;
}

std::uint32_t FileRead(HFILE file, void* buffer, std::uint32_t size, std::uint32_t count) {
  if (!valid(file) || !buffer || size == 0) return 0;
  if (count == 1) {
    if (size < 2) {
      static_cast<char*>(buffer)[0] = '\0';
      return 0;
    }
    char* line = std::fgets(static_cast<char*>(buffer), static_cast<int>(size), file);
    if (!line) static_cast<char*>(buffer)[0] = '\0';
    return line ? 1 : 0;
  }
  return static_cast<std::uint32_t>(std::fread(buffer, 1, size, file));
}

std::uint32_t FileWrite(HFILE file, const void* data, std::uint32_t length) {
  if (!valid(file) || (!data && length)) return FILE_ERROR_INVALID_PARAMETER;
  if (length == 0) return FILE_NO_ERROR;
  errno = 0;
  if (std::fwrite(data, 1, length, file) != length)
    return fileimpl::fail("FileWrite", "(stream)", errno ? errno : EIO);
  return FILE_NO_ERROR;
}

std::uint32_t FileError(HFILE file) {
  if (!valid(file)) return 1;
  return std::ferror(file) ? 1 : 0;
}

std::uint32_t FilePosition(HFILE file, std::int32_t offset, std::int32_t origin) {
  if (!valid(file)) return FILE_ERROR_INVALID_HANDLE;
  if (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END)
    return FILE_ERROR_INVALID_PARAMETER;
  if (::fseeko(file, offset, origin) != 0) return fileimpl::fail("FilePosition", "(stream)", errno);
  return FILE_NO_ERROR;
}

std::uint32_t FileSync(HFILE file) {
  if (!valid(file)) return FILE_ERROR_INVALID_HANDLE;
  errno = 0;
  if (std::fflush(file) != 0) return fileimpl::fail("FileSync", "(stream)", errno ? errno : EIO);
  int fd = fdOf(file);
  if (fd < 0) fd = ::fileno(file);
  if (fd < 0) return FILE_ERROR_INVALID_HANDLE;
  if (sysio::fsync(fd) != 0) return fileimpl::fail("FileSync", "(stream)", errno);
  return FILE_NO_ERROR;
}
