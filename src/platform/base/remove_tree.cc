// The tree walk and the remover (remove_tree.h).
#include "internal/base/remove_tree.h"

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include "internal/base/sysio.h"

namespace remove_tree {

Step Decide(const struct stat& st, dev_t rootDev, int depth, const Limits& limits) {
  if (limits.oneFileSystem && st.st_dev != rootDev) return Step::kOtherFileSystem;
  if (depth >= limits.maxDepth) return Step::kTooDeep;
  return Step::kEnter;
}

namespace {

// One entry of a directory: a leaf, or a directory walked and then left.
bool visit(Visitor* v, int dirFd, const std::string& name, const std::string& full, dev_t rootDev,
           const Limits& limits, int depth) {
  struct stat st;
  if (sysio::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A name that went meanwhile is no longer in the way.
    if (errno == ENOENT) return true;
    v->failed(full, errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) return v->leaf(dirFd, name, full, st);
  if (Step step = Decide(st, rootDev, depth, limits); step != Step::kEnter) {
    v->stopped(full, step);
    return false;
  }
  int sub = sysio::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY);
  if (sub < 0) {
    int e = errno;
    if ((e == ELOOP || e == ENOTDIR) && v->replaced(dirFd, name)) return true;
    v->failed(full, e);
    return false;
  }
  v->enter(dirFd, name, full);
  bool subEmptied = Walk(v, sub, full, rootDev, limits, depth + 1);
  sysio::close(sub);
  return v->leave(dirFd, name, full, subEmptied);
}

}  // namespace

// The names are read first and visited after, so that removing does not
// disturb the listing.
bool Walk(Visitor* v, int dirFd, const std::string& path, dev_t rootDev, const Limits& limits,
          int depth) {
  std::vector<sysio::DirEntry> entries;
  if (sysio::listDir(dirFd, &entries) != 0) {
    v->failed(path, errno);
    return false;
  }
  bool emptied = true;
  for (const sysio::DirEntry& e : entries)
    if (!visit(v, dirFd, e.name, path + "/" + e.name, rootDev, limits, depth)) emptied = false;
  return emptied;
}

bool Remover::contents(int dirFd, const std::string& path) {
  struct stat st;
  if (::fstat(dirFd, &st) != 0) {
    failed(path, errno);
    return false;
  }
  return Walk(this, dirFd, path, st.st_dev, limits);
}

bool Remover::remove(int parentFd, const std::string& name, const std::string& path) {
  // The tree's own file system, which may not be its parent's.
  struct stat st;
  if (sysio::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    failed(path, errno);
    return false;
  }
  return visit(this, parentFd, name, path, st.st_dev, limits, 0);
}

bool Remover::leaf(int dirFd, const std::string& name, const std::string& path,
                   const struct stat&) {
  if (sysio::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  failed(path, errno);
  return false;
}

bool Remover::leave(int dirFd, const std::string& name, const std::string& path, bool emptied) {
  // A directory that keeps something (told below it) stays without a word
  // of its own.
  if (!emptied) return false;
  if (sysio::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
  failed(path, errno);
  return false;
}

// Replaced by something that is not a directory since it was looked at:
// removed as what it is now.
bool Remover::replaced(int dirFd, const std::string& name) {
  return sysio::unlinkat(dirFd, name.c_str(), 0) == 0;
}

void Remover::stopped(const std::string&, Step why) {
  if (!firstError) firstError = why == Step::kOtherFileSystem ? EXDEV : ELOOP;
}

void Remover::failed(const std::string&, int err) {
  if (!firstError) firstError = err;
}

}  // namespace remove_tree
