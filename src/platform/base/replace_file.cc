// The crash-safe file writer.
#include "internal/base/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>

#include "internal/base/file_internal.h"
#include "internal/base/sysio.h"
#include "mailstor/base/file.h"

namespace replace_file {

// FILE_ERROR_GEN_FAILURE counts as "no specific code", so the caller's fallback can still tell a
// read fault from a write fault.
std::uint32_t codeFromErrno(int err, std::uint32_t fallback) {
  std::uint32_t code = FileErrorFromErrno(err);
  return code == FILE_ERROR_GEN_FAILURE ? fallback : code;
}

namespace {

struct Namer {
  std::string dir;   // with its trailing separator, or empty
  std::string base;  // the target's last component
  TempName shape;
  std::minstd_rand rng;
};

// Name source handed to createFresh, with a Namer as its context. Each Beside call advances the
// generator in it, so a further call gives another name: target "/a/BOX" may give
// "/a/.BOX.k3x9qa.tmp".
std::string fresh_name(void* context) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  Namer& n = *static_cast<Namer*>(context);
  if (n.shape == TempName::Anonymous) return n.dir + ".tmp-" + fileimpl::tempBaseName();
  std::string name = n.dir + "." + n.base + ".";
  // The array's size counts its terminating NUL; less one, the index runs from 0 to 35.
  for (int i = 0; i < 6; ++i) name += kChars[n.rng() % (sizeof kChars - 1)];
  return name + ".tmp";
}

// The counter keeps seeds apart when two threads read the same clock value in one process.
unsigned seed() {
  static std::atomic<unsigned> counter{0};
  return static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                               (::getpid() << 16) ^ counter.fetch_add(1));
}

bool no_hard_links(int err) {
  return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK;
}

}  // namespace

Writer::~Writer() { discard(); }

// Records the step, removes the temporary file and gives err.
int Writer::fail(const char* step, int err) {
  // Only the pointer is kept, so step must outlive the writer; callers pass literals.
  failed_ = step;
  discard();
  return err;
}

int Writer::create(const std::string& target, TempName shape) {
  discard();
  size_t slash = target.rfind('/');
  Namer n{slash == std::string::npos ? std::string() : target.substr(0, slash + 1),
          slash == std::string::npos ? target : target.substr(slash + 1), shape,
          std::minstd_rand(seed())};
  if (shape == TempName::Anonymous && n.dir.empty()) n.dir = "./";
  fd_ = sysio::createFresh(AT_FDCWD, &fresh_name, &n, &temp_);
  if (fd_ < 0) return fail("create", errno);
  dirFd_ = AT_FDCWD;
  target_ = target;
  return 0;
}

int Writer::createAt(int dirFd, const std::string& target, TempName shape) {
  discard();
  // The target is not split at a slash here: it is taken whole as the base name, so it must be a
  // plain name in dirFd.
  Namer n{std::string(), target, shape, std::minstd_rand(seed())};
  fd_ = sysio::createFresh(dirFd, &fresh_name, &n, &temp_);
  if (fd_ < 0) return fail("create", errno);
  dirFd_ = dirFd;
  target_ = target;
  return 0;
}

int Writer::write(const void* data, std::size_t size) {
  if (fd_ < 0) return EBADF;
  if (size && sysio::write(fd_, data, size) < 0) {
    failed_ = "write";
    return errno;
  }
  return 0;
}

// Clearing fd_ and temp_ makes a repeated call harmless, which lets the destructor run after any
// commit or failure.
void Writer::discard() {
  int e = errno;
  if (fd_ >= 0) sysio::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) sysio::unlinkat(dirFd_, temp_.c_str(), 0);
  temp_.clear();
  errno = e;
}

// Flushes and closes the temporary file; on failure removes it.
int Writer::finish() {
  if (fd_ < 0) return EBADF;
  const char* step = nullptr;
  int e = 0;
  if (sysio::fsync(fd_) != 0) step = "flush", e = errno;
  // The close is tried even after a failed flush, so the descriptor is not leaked; the first error
  // is the one reported.
  if (sysio::close(fd_) != 0 && !step) step = "close", e = errno;
  fd_ = -1;
  return step ? fail(step, e) : 0;
}

void Writer::syncDir() {
  // The name is given and can't be taken back: a directory that will not
  // flush leaves the file whole under one of its names either way.
  if (dirFd_ == AT_FDCWD)
    sysio::fsyncDirOf(target_.c_str());
  else
    sysio::fsync(dirFd_);
}

int Writer::commit() {
  if (int e = finish()) return e;
  // The rename must follow the flush in finish, or a crash could leave the target's name on
  // incomplete content.
  if (sysio::renameat(dirFd_, temp_.c_str(), dirFd_, target_.c_str()) != 0)
    return fail("rename", errno);
  // The temporary name is gone; forgetting it keeps discard from unlinking it later.
  temp_.clear();
  syncDir();
  return 0;
}

int Writer::commitUnflushed() {
  if (fd_ < 0) return EBADF;
  int rc = sysio::close(fd_);
  fd_ = -1;
  if (rc != 0) return fail("close", errno);
  if (sysio::renameat(dirFd_, temp_.c_str(), dirFd_, target_.c_str()) != 0)
    return fail("rename", errno);
  temp_.clear();
  return 0;
}

int Writer::commitNoReplace() {
  if (int e = finish()) return e;
  int e = 0;
  if (sysio::linkat(dirFd_, temp_.c_str(), dirFd_, target_.c_str()) == 0) {
    // Removes just the temporary name, as the content lives on under the target's. Doing it before
    // syncDir lets one directory flush cover both changes.
    discard();
    syncDir();
    return 0;
  }
  e = errno;
  if (no_hard_links(e)) {
    // No hard links here: check, then rename. Only a writer racing for the
    // same new name could slip between the two.
    struct stat st;
    // Links are not followed, so even a dangling symbolic link counts as a taken name.
    if (sysio::fstatat(dirFd_, target_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e = EEXIST;
    } else if (sysio::renameat(dirFd_, temp_.c_str(), dirFd_, target_.c_str()) == 0) {
      temp_.clear();
      syncDir();
      return 0;
    } else {
      return fail("rename", errno);
    }
  }
  return fail("link", e);
}

int replace(const std::string& path, const void* data, std::size_t size) {
  Writer w;
  if (int e = w.create(path)) return e;
  // On this early return the destructor removes the temporary file.
  if (int e = w.write(data, size)) return e;
  return w.commit();
}

}  // namespace replace_file
