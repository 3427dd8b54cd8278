// The tree remover (remove_tree.h).
#include "internal/base/remove_tree.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "internal/base/sysio.h"

namespace remove_tree {

void Walk::left(const std::string& path, Left why, int err) {
  if (!firstError) firstError = err;
  if (onLeft) onLeft(path, why, err);
}

bool Walk::contents(int dirFd, const std::string& path) {
  struct stat st;
  if (::fstat(dirFd, &st) != 0) {
    left(path, Left::Failed, errno);
    return false;
  }
  dev_ = st.st_dev;
  return below(dirFd, path, 0);
}

// The entries are read first and removed after, so that removing does not
// disturb the listing.
bool Walk::below(int dirFd, const std::string& path, int depth) {
  std::vector<sysio::DirEntry> entries;
  if (sysio::listDir(dirFd, &entries) != 0) {
    left(path, Left::Failed, errno);
    return false;
  }
  bool emptied = true;
  for (const sysio::DirEntry& e : entries)
    if (!entry(dirFd, e.name, path + "/" + e.name, depth)) emptied = false;
  return emptied;
}

// Removes one entry of the directory dirFd, a whole tree when it is a
// directory. True when it is gone (or would be).
bool Walk::entry(int dirFd, const std::string& name, const std::string& full, int depth) {
  struct stat st;
  if (sysio::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;  // gone meanwhile
    left(full, Left::Failed, errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    ++files;
    if (S_ISREG(st.st_mode)) bytes += static_cast<std::uint64_t>(st.st_size);
    if (countOnly) return true;
    if (sysio::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      left(full, Left::Failed, errno);
      return false;
    }
    return true;
  }
  if (oneFileSystem && st.st_dev != dev_) {
    left(full, Left::OtherFileSystem, EXDEV);
    return false;
  }
  if (depth >= maxDepth) {
    left(full, Left::TooDeep, ELOOP);
    return false;
  }
  int sub = sysio::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY);
  if (sub < 0) {
    // Replaced by something that is not a directory since it was looked
    // at: removed as what it is now.
    int e = errno;
    if ((e == ELOOP || e == ENOTDIR) &&
        (countOnly || sysio::unlinkat(dirFd, name.c_str(), 0) == 0)) {
      ++files;
      return true;
    }
    left(full, Left::Failed, e);
    return false;
  }
  // A directory that keeps something (told below it) stays without a word
  // of its own.
  bool emptied = below(sub, full, depth + 1);
  sysio::close(sub);
  if (!emptied) return false;
  ++dirs;
  if (countOnly) return true;
  if (sysio::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    left(full, Left::Failed, errno);
    return false;
  }
  return true;
}

bool Walk::remove(int parentFd, const std::string& name, const std::string& path) {
  // The tree's own file system, which may not be its parent's.
  struct stat st;
  if (sysio::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    left(path, Left::Failed, errno);
    return false;
  }
  dev_ = st.st_dev;
  return entry(parentFd, name, path, 0);
}

}  // namespace remove_tree
