// The store's one way to remove a directory tree: from directory
// descriptors down (openat with O_NOFOLLOW, unlinkat), so that a symbolic
// link anywhere in the tree, even one put there while it is removed, is
// removed as a link and what it names is never touched.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace remove_tree {

// Why a walk left something in place.
enum class Left {
  Failed,           // a call failed (the errno says which)
  OtherFileSystem,  // a directory of another file system mounted in the tree
  TooDeep,          // a directory deeper than maxDepth
};

struct Walk {
  // Walks and counts what a removal would remove, and removes nothing.
  bool countOnly = false;
  // Leaves directories of other file systems (a mount inside the tree) in
  // place instead of entering them.
  bool oneFileSystem = true;
  int maxDepth = 256;
  // Told of each thing left in place, with its path and an errno (EXDEV for
  // another file system, ELOOP for a tree too deep).
  std::function<void(const std::string& path, Left why, int err)> onLeft;

  // What was removed (or would be): files and links, directories, and the
  // bytes of the files.
  std::uint64_t files = 0, dirs = 0, bytes = 0;
  int firstError = 0;

  // Removes everything in the directory open at dirFd, whose name in
  // records is path. True when it was emptied (or would be).
  bool contents(int dirFd, const std::string& path);
  // Removes the entry name of the directory parentFd, with everything in it
  // when it is a directory (a file or a link is removed as what it is); path
  // names it in records. True when it is gone (or would be).
  bool remove(int parentFd, const std::string& name, const std::string& path);

 private:
  bool entry(int dirFd, const std::string& name, const std::string& path, int depth);
  bool below(int dirFd, const std::string& path, int depth);
  void left(const std::string& path, Left why, int err);
  dev_t dev_ = 0;
};

}  // namespace remove_tree
