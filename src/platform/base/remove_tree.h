// The store's one walk over a directory tree, and the remover built on it:
// from directory descriptors down (openat with O_NOFOLLOW, unlinkat), so that
// a symbolic link anywhere in the tree, even one put there while it is
// walked, is met as a link and what it names is never touched.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace remove_tree {

// What the walk does with a directory it meets.
enum class Step {
  kEnter,            // walked into (and removed once empty)
  kOtherFileSystem,  // another file system is mounted there: left alone
  kTooDeep,          // deeper than the walk goes: left alone
};

// The bounds of a walk.
struct Limits {
  // Directories of another file system than the tree's (a mount inside
  // it) are not entered.
  bool oneFileSystem = true;
  // Deeper than any tree the store makes (paths are at most 259 characters).
  int maxDepth = 256;
};

// The walk's one decision on a directory below the root: st is its status
// (not following a link), rootDev the root's device, depth the level of the
// directory that holds it (0 for the root's own entries).
Step Decide(const struct stat& st, dev_t rootDev, int depth, const Limits& limits);

// Told of every entry below a directory: files and links as they are, and
// directories after their own contents (a removal empties a directory
// before it removes it).
class Visitor {
 public:
  virtual ~Visitor() = default;
  // An entry that is not a directory (a link is one: it is never followed).
  // False when it stays.
  virtual bool leaf(int dirFd, const std::string& name, const std::string& path,
                    const struct stat& st) = 0;
  // A directory the walk enters, before its contents.
  virtual void enter(int /*dirFd*/, const std::string& /*name*/, const std::string& /*path*/) {}
  // A directory after its contents, emptied when none of them stayed.
  // False when it stays.
  virtual bool leave(int dirFd, const std::string& name, const std::string& path, bool emptied) = 0;
  // A name that was a directory when looked at and is something else when
  // opened. True when it was dealt with.
  virtual bool replaced(int dirFd, const std::string& name) = 0;
  // A directory the walk does not enter (why: the decision), and an entry
  // that could not be examined (or removed).
  virtual void stopped(const std::string& /*path*/, Step /*why*/) {}
  virtual void failed(const std::string& /*path*/, int /*err*/) {}
};

// Walks the directory open at dirFd (path is its name, for records), whose
// entries lie depth levels below the root of the file system rootDev. False
// when something was left in it.
bool Walk(Visitor* v, int dirFd, const std::string& path, dev_t rootDev, const Limits& limits,
          int depth = 0);

// Removal: every entry goes, a directory once it is empty. What stays is
// told through stopped and failed (a caller overrides them to log it) and
// gives firstError (EXDEV for another file system, ELOOP for a tree too deep).
class Remover : public Visitor {
 public:
  Limits limits;
  int firstError = 0;

  // Removes everything in the directory open at dirFd. True when it was
  // emptied.
  bool contents(int dirFd, const std::string& path);
  // Removes the entry name of the directory parentFd, with everything in it
  // when it is a directory (a file or a link is removed as what it is).
  // True when it is gone.
  bool remove(int parentFd, const std::string& name, const std::string& path);

  bool leaf(int dirFd, const std::string& name, const std::string& path,
            const struct stat& st) override;
  bool leave(int dirFd, const std::string& name, const std::string& path, bool emptied) override;
  bool replaced(int dirFd, const std::string& name) override;
  void stopped(const std::string& path, Step why) override;
  void failed(const std::string& path, int err) override;
};

}  // namespace remove_tree
