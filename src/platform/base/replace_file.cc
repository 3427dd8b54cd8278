// Whole-file replacement through a temporary file and an atomic rename.
#include "internal/base/replace_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>

#include "internal/base/sysio.h"
#include "mailstor/base/file.h"

namespace replace_file {

std::uint32_t codeFromErrno(int err, std::uint32_t fallback) {
  std::uint32_t code = FileErrorFromErrno(err);
  return code == FILE_ERROR_GEN_FAILURE ? fallback : code;
}

int createTemp(const std::string& path, std::string* tempName) {
  static std::atomic<unsigned> counter{0};
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::minstd_rand rng(
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                            (::getpid() << 16) ^ counter.fetch_add(1)));
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A leading dot keeps the temporary file out of directory listings, so
    // an index rebuild never takes a leftover of a crash for a letter.
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos
                           ? "." + path + "."
                           : path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".";
    for (int i = 0; i < 6; ++i) name += kChars[rng() % (sizeof kChars - 1)];
    name += ".tmp";
    int fd = sysio::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      // Held until the file is closed: an index rebuild takes a temporary
      // file nobody holds (a crash let it go) for a stale one.
      ::flock(fd, LOCK_EX | LOCK_NB);
      *tempName = std::move(name);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

void discard(int fd, const std::string& tempName) {
  int e = errno;
  if (fd >= 0) sysio::close(fd);
  if (!tempName.empty()) sysio::unlink(tempName.c_str());
  errno = e;
}

int commit(int fd, const std::string& tempName, const std::string& path) {
  if (sysio::fsync(fd) != 0) {
    int e = errno;
    discard(fd, tempName);
    return e;
  }
  if (sysio::close(fd) != 0) {
    int e = errno;
    discard(-1, tempName);
    return e;
  }
  if (sysio::rename(tempName.c_str(), path.c_str()) != 0) {
    int e = errno;
    discard(-1, tempName);
    return e;
  }
  // The rename is done; a failed directory flush cannot undo it, and the
  // file is whole under one of its two names either way.
  sysio::fsyncDirOf(path.c_str());
  return 0;
}

int replace(const std::string& path, const void* data, std::size_t size) {
  std::string temp;
  int fd = createTemp(path, &temp);
  if (fd < 0) return errno;
  if (size && sysio::write(fd, data, size) < 0) {
    int e = errno;
    discard(fd, temp);
    return e;
  }
  return commit(fd, temp, path);
}

}  // namespace replace_file
