// MAILUTIL: the guard around a user's mailbox tree (mailbox_guard.h).
//
// Directories are compared by identity (device and inode), not by name, so
// that a second name for a directory (a relative path, "..", a symbolic link
// in the profile's path) cannot slip past: "A holds B" means that walking up
// from B through ".." reaches A. Removal works on directory descriptors from
// the root down (openat with O_NOFOLLOW, unlinkat), so a symbolic link put
// anywhere in the tree, even while it is removed, is removed as a link and
// never followed.
#include "internal/mailutil/mailbox_guard.h"
#include "internal/base/path.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/remove_tree.h"
#include "internal/base/sysio.h"
#include "mailstor/base/avp.h"
#include "mailstor/base/gmlstr.h"
#include "mailstor/base/log.h"
#include "mailstor/base/mengine.h"
#include "mailstor/mailutil/mailbox.h"
#include "mailstor/server/folder_files.h"

namespace {

constexpr const char* kModule = "MAILUTIL";
constexpr const char* kDelete = "MailStoreDeleteUserID";
// Deeper than any tree the store makes (paths are at most 259 characters).
constexpr int kMaxDepth = 256;
constexpr int kMaxWalkUp = 4096;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) sysio::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) sysio::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
};

bool id_of(int fd, FileId* id) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  id->dev = st.st_dev;
  id->ino = st.st_ino;
  return true;
}

std::string trimmed(const char* path) {
  std::string p = path ? path : "";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// A directory named by the profile (whose path may pass through symbolic
// links that the administrator made), for lookups only.
Fd open_config_dir(const std::string& path) {
  return Fd(sysio::openFollow(path.c_str(), O_PATH | O_DIRECTORY));
}

// 1 when the directory at fd is the directory `target` or lies below it, 0
// when not, -1 when that cannot be told.
int at_or_below(int fd, const FileId& target) {
  Fd cur(sysio::openat(fd, ".", O_PATH | O_DIRECTORY));
  for (int step = 0; cur.ok() && step < kMaxWalkUp; ++step) {
    FileId id;
    if (!id_of(cur.get(), &id)) return -1;
    if (id == target) return 1;
    Fd up(sysio::openat(cur.get(), "..", O_PATH | O_DIRECTORY));
    FileId upId;
    if (!up.ok() || !id_of(up.get(), &upId)) return -1;
    if (upId == id) return 0;  // the root of the file system
    cur = std::move(up);
  }
  return -1;
}

std::string tag_value(const std::string& entry, const char* tag) {
  std::unique_ptr<char, decltype(&std::free)> v(GmlStrParseValue(entry.c_str(), tag, nullptr, 0),
                                                &std::free);
  return v ? std::string(v.get()) : std::string();
}

// The profile entries of every user the engine knows, and the postmaster's.
std::vector<std::string> profile_entries() {
  std::vector<std::string> out;
  if (!pServerMailEngine) return out;
  Environment ev;
  out = pServerMailEngine->MEngineQueryUserEntries(&ev);
  if (char* pm = pServerMailEngine->MEngineQueryUserEntry(&ev, nullptr)) {
    out.emplace_back(pm);
    std::free(pm);
  }
  return out;
}

// The checks that creation and removal share, on the open root directory.
bool check_open_root(int rootFd, const char* user, std::string* why) {
  FileId rootId;
  if (!id_of(rootFd, &rootId)) {
    *why = std::string("can't examine it: ") + std::strerror(errno);
    return false;
  }
  {
    struct stat up;
    if (sysio::fstatat(rootFd, "..", &up, 0) != 0) {
      *why = std::string("can't examine it: ") + std::strerror(errno);
      return false;
    }
    if (up.st_dev == rootId.dev && up.st_ino == rootId.ino) {
      *why = "it is the root of the file system";
      return false;
    }
  }
  std::string mailRoot = MailboxGuardMailRoot();
  if (!mailRoot.empty()) {
    Fd m = open_config_dir(mailRoot);
    if (m.ok()) {
      int r = at_or_below(m.get(), rootId);
      if (r != 0) {
        *why = r > 0 ? "it holds the server's mail directory " + mailRoot
                     : "can't tell whether it holds the server's mail directory " + mailRoot;
        return false;
      }
    }
  }
  const std::string self = user ? user : "";
  for (const std::string& entry : profile_entries()) {
    std::string other = tag_value(entry, "user");
    if (!self.empty() && strcasecmp(other.c_str(), self.c_str()) == 0) continue;
    std::string otherRoot = tag_value(entry, "root");
    if (otherRoot.empty()) continue;
    Fd o = open_config_dir(otherRoot);
    if (!o.ok()) continue;  // nothing of that user's is there to lose
    int r = at_or_below(o.get(), rootId);
    if (r != 0) {
      std::string who = other.empty() ? std::string("the postmaster") : "user " + other;
      *why = (r > 0 ? "it holds the mailbox of " : "can't tell whether it holds the mailbox of ") +
             who + " (" + otherRoot + ")";
      return false;
    }
  }
  return true;
}

// Creation only: the directory at fd must not be another user's root or lie
// below one.
bool check_not_inside(int fd, const char* user, std::string* why) {
  const std::string self = user ? user : "";
  for (const std::string& entry : profile_entries()) {
    std::string other = tag_value(entry, "user");
    if (!self.empty() && strcasecmp(other.c_str(), self.c_str()) == 0) continue;
    std::string otherRoot = tag_value(entry, "root");
    if (otherRoot.empty()) continue;
    Fd o = open_config_dir(otherRoot);
    FileId otherId;
    if (!o.ok() || !id_of(o.get(), &otherId)) continue;
    int r = at_or_below(fd, otherId);
    if (r != 0) {
      std::string who = other.empty() ? std::string("the postmaster") : "user " + other;
      *why = (r > 0 ? "it lies inside the mailbox of "
                    : "can't tell whether it lies inside the mailbox of ") +
             who + " (" + otherRoot + ")";
      return false;
    }
  }
  return true;
}

// The root split into its parent directory and its last name; false for a
// root whose last name is "." or "..", which names some other directory.
bool split_root(const std::string& root, std::string* parent, std::string* base, std::string* why) {
  *parent = pathname::ContainingDirectory(root);
  *base = pathname::BaseName(root);
  if (base->empty() || *base == "." || *base == "..") {
    *why = "the root ends in '" + (base->empty() ? std::string("/") : *base) +
           "'; name the mailbox's directory itself";
    return false;
  }
  return true;
}

// Opens the parent and, below it, the root, never through a symbolic link
// at the root itself.
bool open_root_for_delete(const std::string& root, Fd* parentFd, Fd* rootFd, std::string* base,
                          std::string* why, int* err) {
  std::string parent;
  *err = EINVAL;
  if (!split_root(root, &parent, base, why)) return false;
  *parentFd = Fd(sysio::openDir(parent.c_str()));
  if (!parentFd->ok()) {
    *err = errno;
    *why = std::string("can't open the directory it is in: ") + std::strerror(errno);
    return false;
  }
  *rootFd = Fd(sysio::openat(parentFd->get(), base->c_str(), O_RDONLY | O_DIRECTORY));
  if (!rootFd->ok()) {
    *err = errno;
    struct stat st;
    if (errno == ENOENT)
      *why = "it does not exist";
    else if (sysio::fstatat(parentFd->get(), base->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
             S_ISLNK(st.st_mode))
      *why = "it is a symbolic link; name the directory it points to";
    else if (errno == ENOTDIR)
      *why = "it is not a directory";
    else
      *why = std::string("can't open it: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool holds_index(int rootFd) {
  struct stat st;
  return sysio::fstatat(rootFd, SFOLDER_INDEX_FILE_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
}

// The walk of removal and of the summary: it stays on the mailbox's file
// system and goes no deeper than any tree the store makes.
const remove_tree::Limits kMailboxLimits{true, kMaxDepth};

// Removal, telling at level 5 what it leaves and why.
class Remover : public remove_tree::Remover {
 public:
  Remover() { limits = kMailboxLimits; }
  void stopped(const std::string& path, remove_tree::Step why) override {
    remove_tree::Remover::stopped(path, why);
    if (why == MailboxWalkStep::kOtherFileSystem)
      MS_LOG(kModule, 5, "%s: %s is another file system mounted in the mailbox; left in place",
             kDelete, path.c_str());
    else
      MS_LOG(kModule, 5, "%s: %s lies more than %d levels deep; left in place", kDelete,
             path.c_str(), kMaxDepth);
  }
  void failed(const std::string& path, int err) override {
    remove_tree::Remover::failed(path, err);
    MS_LOG(kModule, 5, "%s: can't remove %s: %s", kDelete, path.c_str(), std::strerror(err));
  }
};

// The summary: what removal would take, counted.
class Counter : public remove_tree::Visitor {
 public:
  MAILBOXSUMMARY sum{};

  bool leaf(int, const std::string& name, const std::string&, const struct stat& st) override {
    ++sum.files;
    if (S_ISREG(st.st_mode)) sum.bytes += static_cast<std::uint64_t>(st.st_size);
    if (name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".ENV") == 0) ++sum.notes;
    return true;
  }
  // A directory goes only with everything in it, so one that keeps
  // something is not counted. A note's part directory N lies beside its
  // envelope N.ENV: it is part of the note, not a folder.
  bool leave(int dirFd, const std::string& name, const std::string&, bool emptied) override {
    struct stat st;
    if (emptied && sysio::fstatat(dirFd, (name + ".ENV").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      ++sum.folders;
    return emptied;
  }
  bool replaced(int, const std::string&) override { return false; }
};

}  // namespace

MailboxWalkStep MailboxWalkDecide(const struct stat& st, dev_t rootDev, int depth) {
  return remove_tree::Decide(st, rootDev, depth, kMailboxLimits);
}

std::uint32_t MailStoreSummarizeMailbox(const char* pszRoot, MAILBOXSUMMARY* pSummary) {
  if (!pSummary) return EINVAL;
  *pSummary = MAILBOXSUMMARY{};
  std::string root = trimmed(pszRoot);
  if (root.empty()) return EINVAL;
  Fd rootFd(sysio::open(root.c_str(), O_RDONLY | O_DIRECTORY));
  struct stat st;
  if (!rootFd.ok() || ::fstat(rootFd.get(), &st) != 0) return static_cast<std::uint32_t>(errno);
  Counter c;
  remove_tree::Walk(&c, rootFd.get(), root, st.st_dev, kMailboxLimits);
  *pSummary = c.sum;
  return 0;
}

std::string MailboxGuardMailRoot() {
  if (!pServerMailEngine) return std::string();
  Environment ev;
  AVPLIST* list = pServerMailEngine->MEngineQueryProfile(&ev);
  AVP* pair = list ? list->AvpListFind(&ev, "MAIL") : nullptr;
  if (!pair || !qorObjIsA(pair, AVPSTRClass())) return std::string();
  const char* value = static_cast<AVPSTR*>(pair)->AvpStrQueryValue(&ev);
  return value ? tag_value(value, "directory") : std::string();
}

bool MailboxGuardCheck(const char* rootText, const char* user, bool forDelete, std::string* why) {
  std::string root = trimmed(rootText);
  if (root.empty()) {
    *why = "no root directory";
    return false;
  }
  if (root == "/") {
    *why = "it is the root of the file system";
    return false;
  }
  if (forDelete) {
    Fd parentFd, rootFd;
    std::string base;
    int err = 0;
    if (!open_root_for_delete(root, &parentFd, &rootFd, &base, why, &err)) return false;
    if (!holds_index(rootFd.get())) {
      *why = std::string("it is not a mailbox (it holds no ") + SFOLDER_INDEX_FILE_NAME + ")";
      return false;
    }
    return check_open_root(rootFd.get(), user, why);
  }
  Fd rootFd = open_config_dir(root);
  if (rootFd.ok() && !check_open_root(rootFd.get(), user, why)) return false;
  // A mailbox inside another user's would be a folder of that user's, open
  // to that user's sessions. A new root is judged by the nearest directory
  // above it that exists.
  std::string at = root;
  while (!rootFd.ok()) {
    at = pathname::ContainingDirectory(at);
    rootFd = open_config_dir(at);
    if (!rootFd.ok() && (at == "/" || at == ".")) return true;
  }
  return check_not_inside(rootFd.get(), user, why);
}

int MailboxGuardDelete(const char* rootText, const char* user) {
  std::string root = trimmed(rootText);
  std::string why;
  Fd parentFd, rootFd;
  std::string base;
  int err = EINVAL;
  bool ok = root != "/" && !root.empty();
  if (!ok)
    why = root.empty() ? "no root directory" : "it is the root of the file system";
  else
    ok = open_root_for_delete(root, &parentFd, &rootFd, &base, &why, &err);
  if (ok && !holds_index(rootFd.get())) {
    ok = false;
    why = std::string("it is not a mailbox (it holds no ") + SFOLDER_INDEX_FILE_NAME + ")";
  }
  if (ok) ok = check_open_root(rootFd.get(), user, &why);
  if (!ok && err == ENOENT) {
    MS_LOG(kModule, 4, "%s: nothing to remove at %s: %s", kDelete, root.c_str(), why.c_str());
    return err;
  }
  if (!ok) {
    MS_LOG(kModule, 5, "%s: refusing to remove %s: %s", kDelete, root.c_str(), why.c_str());
    return err ? err : EINVAL;
  }

  struct stat st;
  if (::fstat(rootFd.get(), &st) != 0) return errno;
  Remover r;
  bool emptied = remove_tree::Walk(&r, rootFd.get(), root, st.st_dev, r.limits);
  rootFd = Fd();
  if (emptied) {
    if (sysio::unlinkat(parentFd.get(), base.c_str(), AT_REMOVEDIR) != 0) {
      r.failed(root, errno);
    } else {
      // The root folder's extended information lies beside it.
      std::string xtr = base + ".XTR";
      if (sysio::fstatat(parentFd.get(), xtr.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode))
        sysio::unlinkat(parentFd.get(), xtr.c_str(), 0);
      sysio::fsync(parentFd.get());
      MS_LOG(kModule, 3, "%s: removed the mailbox %s", kDelete, root.c_str());
    }
  }
  return r.firstError;
}
