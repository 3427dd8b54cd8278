// MAILUTIL: folders of a user's tree by name (mailstor/mailutil/folders.h).
//
// A name from a client is outside input: it is checked level by level, and
// every level is looked at on disk without following a link, so that a name
// only ever reaches a directory of the tree below the root. The changes run
// under the folder locks of the parents (and of the folder itself), taken in
// the byte order of their paths as the lock order asks; the child counts of
// the parents' entries are changed after the locks are let go, since that
// writes the index above them.
#include "mailstor/mailutil/folders.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/guard.h"
#include "internal/base/named_handle.h"
#include "internal/base/remove_tree.h"
#include "internal/base/sysio.h"
#include "internal/mailutil/folder_sessions.h"
#include "internal/mime/envelope.h"
#include "mailstor/base/datetime.h"
#include "mailstor/base/file.h"
#include "mailstor/base/index.h"
#include "mailstor/base/log.h"
#include "mailstor/base/session.h"
#include "mailstor/mailutil/mailutil.h"
#include "mailstor/mailutil/subscriptions.h"
#include "mailstor/server/folder_files.h"
#include "mailstor/server/folder_uid.h"
#include "mailstor/server/sindex.h"

namespace {

constexpr const char* kModule = "MAILUTIL";
// A folder's own path leaves room for "/QLBOX.NDX" in the store's paths.
constexpr std::size_t kMaxFolderPath = SFOLDER_PATH_BUFFER - 1 - 10;

struct QorFree {
  void operator()(QorObject* p) const {
    Environment ev;
    qorFree(p, &ev);
  }
};
using EntryPtr = std::unique_ptr<SINDEX, QorFree>;

bool ends_with_no_case(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() &&
         strncasecmp(s.data() + s.size() - tail.size(), tail.data(), tail.size()) == 0;
}

bool equal_no_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (n < 0 || (n == 1 && c < 0xC2) || (n == 3 && c > 0xF4) || i + n >= s.size() + (n ? 0 : 1))
      return false;
    std::uint32_t cp = n == 0 ? c : c & (0x3F >> n);
    for (int k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF)
      return false;
    i += static_cast<std::size_t>(n) + 1;
  }
  return true;
}

// One level of a folder name.
bool valid_component(std::string_view c) {
  if (c.empty() || c.size() > 255 || c[0] == '.') return false;
  for (char ch : c) {
    unsigned char u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7F || ch == '/') return false;
  }
  if (equal_no_case(c, SFOLDER_INDEX_FILE_NAME) || equal_no_case(c, SFOLDER_SEQUENCE_FILE_NAME) ||
      equal_no_case(c, SFOLDER_UID_FILE_NAME))
    return false;
  if (ends_with_no_case(c, ".ENV") || ends_with_no_case(c, ".XTR") || ends_with_no_case(c, ".HNM"))
    return false;
  return valid_utf8(c);
}

// The levels of a name; false when one is refused.
bool split_name(std::string_view name, std::vector<std::string>* levels) {
  levels->clear();
  if (name.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = name.find('/', start);
    std::string_view c =
        name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (!valid_component(c)) return false;
    levels->emplace_back(c);
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string trimmed_root(const char* root) {
  std::string r = root ? root : "";
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

enum class Kind { Missing, Folder, Other };

// What the name dir/c is on disk: a folder of the tree (a real directory,
// not a note's part directory), missing, or anything else.
Kind kind_of(const std::string& dir, const std::string& c) {
  int dirFd = sysio::openDir(dir.c_str());
  if (dirFd < 0) return Kind::Other;
  struct stat st {};
  Kind k = Kind::Other;
  if (sysio::fstatat(dirFd, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    k = errno == ENOENT ? Kind::Missing : Kind::Other;
  } else if (S_ISDIR(st.st_mode)) {
    struct stat env {
    }, marker{};
    const std::string markerName = c + "/" + std::string(mime::kPartsMarker);
    bool partDir = sysio::fstatat(dirFd, (c + ".ENV").c_str(), &env, AT_SYMLINK_NOFOLLOW) == 0 ||
                   sysio::fstatat(dirFd, markerName.c_str(), &marker, AT_SYMLINK_NOFOLLOW) == 0;
    k = partDir ? Kind::Other : Kind::Folder;
  }
  sysio::close(dirFd);
  return k;
}

// True when nothing of the name c is in dir: no file or directory, no note
// or extended information of it, no InBox in another case at the top.
bool name_free(const std::string& dir, const std::string& c, bool top) {
  int dirFd = sysio::openDir(dir.c_str());
  if (dirFd < 0) return false;
  struct stat st {};
  bool taken = sysio::fstatat(dirFd, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
               sysio::fstatat(dirFd, (c + ".ENV").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!taken && top && equal_no_case(c, "InBox")) {
    std::vector<sysio::DirEntry> entries;
    sysio::listDir(dirFd, &entries);
    for (const sysio::DirEntry& e : entries)
      if (equal_no_case(e.name, "InBox")) taken = true;
  }
  sysio::close(dirFd);
  return !taken;
}

// Resolves the levels below root: *dir is the deepest existing folder,
// *depth how many levels it took; *blocked when the next level is there but
// is no folder.
void walk(const std::string& root, const std::vector<std::string>& levels, std::string* dir,
          std::size_t* depth, bool* blocked) {
  *dir = root;
  *depth = 0;
  *blocked = false;
  for (const std::string& c : levels) {
    Kind k = kind_of(*dir, c);
    if (k != Kind::Folder) {
      *blocked = k == Kind::Other;
      return;
    }
    *dir += "/" + c;
    ++*depth;
  }
}

std::uint32_t check_root(const std::string& root) {
  struct stat st {};
  if (root.empty() || root[0] != '/' || sysio::fstatat(AT_FDCWD, root.c_str(), &st, 0) != 0 ||
      !S_ISDIR(st.st_mode))
    return MAILSTOR_FOLDER_NO_ROOT;
  return 0;
}

std::string index_of(const std::string& dir) { return dir + "/" + SFOLDER_INDEX_FILE_NAME; }

// The folder locks of several directories, taken in the byte order of their
// paths and let go in the reverse order.
class FolderLocks {
 public:
  explicit FolderLocks(std::vector<std::string> dirs) {
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    for (const std::string& d : dirs) {
      SFolderLock* l = SFolderLockFileName(nullptr, index_of(d).c_str());
      if (!l) {
        MS_LOG(kModule, 4, "folders: can't have the folder lock of %s", d.c_str());
        ok_ = false;
        return;
      }
      held_.push_back(l);
    }
  }
  ~FolderLocks() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) SFolderLockFileName(*it, nullptr);
  }
  FolderLocks(const FolderLocks&) = delete;
  FolderLocks& operator=(const FolderLocks&) = delete;
  bool ok() const { return ok_; }

 private:
  std::vector<SFolderLock*> held_;
  bool ok_ = true;
};

SINDEX* new_entry(Environment* ev) {
  return static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(ev));
}

std::uint32_t folder_kind(const std::string& c) {
  if (equal_no_case(c, "InBox")) return INDEX_KIND_INBOX;
  if (equal_no_case(c, "OutBox")) return INDEX_KIND_OUTBOX;
  return INDEX_KIND_FOLDER;
}

// The entry of the folder dir/c in dir's index, as it stands, or a new one.
EntryPtr entry_of(Environment* ev, const std::string& dir, const std::string& c) {
  EntryPtr e(new_entry(ev));
  if (!e) return e;
  NamedHandle named(dir + "/" + c);
  e->ObjSetHandle(ev, &named);
  if (e->SIndexReadEntry(ev) != 0) {
    e->IndexClear(ev);
    e->IndexSetKind(ev, folder_kind(c));
    DATETIME now{};
    DateTimeQueryCurrentDateTime(&now);
    e->IndexSetDate(ev, INDEX_DATE_CREATED, &now);
    e->IndexSetDate(ev, INDEX_DATE_ACCESSED, &now);
  }
  e->ObjSetHandle(ev, nullptr);
  return e;
}

std::uint32_t add_entry(Environment* ev, SINDEX* e, const std::string& dir, const std::string& c) {
  NamedHandle parent(dir);
  e->ObjSetParentHandle(ev, &parent);
  e->SIndexSetFileName(ev, c.c_str());
  e->ObjSetName(ev, c.c_str());
  std::uint32_t rc = e->SIndexAddEntry(ev);
  e->ObjSetParentHandle(ev, nullptr);
  return rc;
}

std::uint32_t remove_entry(Environment* ev, const std::string& dir, const std::string& c) {
  EntryPtr e(new_entry(ev));
  if (!e) return MAILSTOR_FOLDER_FAILED;
  NamedHandle named(dir + "/" + c);
  e->ObjSetHandle(ev, &named);
  e->SIndexSetFileName(ev, c.c_str());
  std::uint32_t rc = e->SIndexDeleteEntry(ev);
  e->ObjSetHandle(ev, nullptr);
  return rc == SINDEX_RC_NOT_FOUND ? 0 : rc;
}

void adjust_count(const std::string& folder, std::int32_t delta) {
  Environment ev;
  EntryPtr e(new_entry(&ev));
  if (!e) return;
  NamedHandle named(folder);
  e->ObjSetHandle(&ev, &named);
  if (std::uint32_t rc = e->SIndexAdjustChildCount(&ev, delta))
    MS_LOG(kModule, 3, "folders: child count of '%s' not changed, rc=%u", folder.c_str(), rc);
  e->ObjSetHandle(&ev, nullptr);
}

// Makes the folder dir/c, whose name is free, under dir's lock: the
// directory, its empty index and .XTR (the rebuild of an empty directory
// makes both), its UIDVALIDITY, then its entry in dir's index.
std::uint32_t make_one(const std::string& dir, const std::string& c) {
  Environment ev;
  const std::string full = dir + "/" + c;
  int dirFd = sysio::openDir(dir.c_str());
  if (dirFd < 0) return MAILSTOR_FOLDER_FAILED;
  int rc = sysio::mkdirat(dirFd, c.c_str(), 0700);
  int err = errno;
  sysio::close(dirFd);
  if (rc != 0) {
    MS_LOG(kModule, 5, "MailStoreCreateFolder: can't make %s: %s", full.c_str(),
           std::strerror(err));
    return err == EEXIST ? MAILSTOR_FOLDER_EXISTS : MAILSTOR_FOLDER_FAILED;
  }
  MAILSTORINDEXSTATS stats{};
  MailStoreMakeIndexWithStats(full.c_str(), nullptr, 0, 0, &stats);
  if (stats.indexErrors || stats.otherErrors || stats.listingErrors) {
    MS_LOG(kModule, 5, "MailStoreCreateFolder: can't make the index of %s", full.c_str());
    sysio::unlinkat(AT_FDCWD, index_of(full).c_str(), 0);
    sysio::rmdir(full.c_str());
    return MAILSTOR_FOLDER_FAILED;
  }
  SFolderQueryUidValidity(full.c_str());  // made now, so that it is there from the start
  sysio::fsyncDirOf(full.c_str());
  EntryPtr e = entry_of(&ev, dir, c);
  if (!e) return MAILSTOR_FOLDER_FAILED;
  if (std::uint32_t arc = add_entry(&ev, e.get(), dir, c))
    MS_LOG(kModule, 4,
           "MailStoreCreateFolder: %s is made but not entered in the index of %s, rc=%u",
           full.c_str(), dir.c_str(), arc);
  MS_LOG(kModule, 3, "MailStoreCreateFolder: made %s", full.c_str());
  return 0;
}

// Makes the missing levels from depth on below dir (the deepest existing
// folder); *made says which parents gained a child.
std::uint32_t make_levels(const std::string& root, std::string dir,
                          const std::vector<std::string>& levels, std::size_t depth,
                          std::vector<std::string>* grown) {
  for (std::size_t i = depth; i < levels.size(); ++i) {
    if (dir.size() + 1 + levels[i].size() > kMaxFolderPath) return MAILSTOR_FOLDER_BAD_NAME;
    FolderLocks locks({dir});
    if (!locks.ok()) return MAILSTOR_FOLDER_BUSY;
    // Looked at again under the lock: another caller may have made it.
    Kind k = kind_of(dir, levels[i]);
    if (k == Kind::Other)
      return i + 1 == levels.size() ? MAILSTOR_FOLDER_EXISTS : MAILSTOR_FOLDER_NOT_FOUND;
    if (k == Kind::Missing) {
      if (!name_free(dir, levels[i], dir == root)) return MAILSTOR_FOLDER_EXISTS;
      if (std::uint32_t rc = make_one(dir, levels[i])) return rc;
      grown->push_back(dir);
    } else if (i + 1 == levels.size()) {
      return MAILSTOR_FOLDER_EXISTS;
    }
    dir += "/" + levels[i];
  }
  return 0;
}

struct Resolved {
  std::string root;
  std::vector<std::string> levels;
  std::string dir;  // the deepest existing folder on the way
  std::size_t depth = 0;
  bool blocked = false;  // the level after it is something else than a folder
  bool whole() const { return depth == levels.size(); }
  std::string parent() const {
    std::string p = root;
    for (std::size_t i = 0; i + 1 < levels.size(); ++i) p += "/" + levels[i];
    return p;
  }
};

std::uint32_t resolve(const char* root, const char* name, Resolved* r) {
  r->root = trimmed_root(root);
  if (std::uint32_t rc = check_root(r->root)) return rc;
  if (!name || !split_name(name, &r->levels)) return MAILSTOR_FOLDER_BAD_NAME;
  walk(r->root, r->levels, &r->dir, &r->depth, &r->blocked);
  return 0;
}

bool is_top_inbox(const Resolved& r) {
  return r.levels.size() == 1 && equal_no_case(r.levels[0], "InBox");
}

// A hidden name in the parent for a tree being removed; the rebuild of the
// parent removes one that a crash left.
std::string deleted_name() {
  static const char kBase32[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  std::random_device rd;
  std::string n = ".deleted-";
  for (int i = 0; i < 8; ++i) n += kBase32[rd() % 32];
  return n;
}

bool has_sub_folders(const std::string& dir) {
  std::vector<sysio::DirEntry> entries;
  if (sysio::listDir(dir.c_str(), &entries) != 0) return true;
  for (const sysio::DirEntry& e : entries)
    if (e.name[0] != '.' && kind_of(dir, e.name) == Kind::Folder) return true;
  return false;
}

void list_below(const std::string& dir, const std::string& prefix, int depth,
                std::vector<std::string>* names) {
  if (depth > 64) return;
  std::vector<sysio::DirEntry> entries;
  sysio::listDir(dir.c_str(), &entries);
  std::vector<std::string> found;
  for (const sysio::DirEntry& e : entries)
    if (e.type == DT_DIR || e.type == DT_UNKNOWN)
      if (valid_component(e.name) && kind_of(dir, e.name) == Kind::Folder) found.push_back(e.name);
  std::sort(found.begin(), found.end());
  for (const std::string& c : found) {
    names->push_back(prefix + c);
    list_below(dir + "/" + c, prefix + c + "/", depth + 1, names);
  }
}

}  // namespace

const char* MailStoreFolderResultText(std::uint32_t rc) {
  switch (rc) {
    case 0:
      return "done";
    case MAILSTOR_FOLDER_NOT_FOUND:
      return "no such folder";
    case MAILSTOR_FOLDER_BAD_NAME:
      return "not a folder name the store accepts";
    case MAILSTOR_FOLDER_EXISTS:
      return "the name is taken already";
    case MAILSTOR_FOLDER_PROTECTED:
      return "the root and the InBox can't be removed or renamed";
    case MAILSTOR_FOLDER_HAS_CHILDREN:
      return "the folder holds other folders";
    case MAILSTOR_FOLDER_INTO_ITSELF:
      return "a folder can't go below itself";
    case MAILSTOR_FOLDER_BUSY:
      return "the folder is busy";
    case MAILSTOR_FOLDER_NO_ROOT:
      return "the root is not a directory";
    default:
      return "the store could not do it (see the log)";
  }
}

std::uint32_t MailStoreCheckFolderName(const char* name) {
  std::vector<std::string> levels;
  return name && split_name(name, &levels) ? 0 : MAILSTOR_FOLDER_BAD_NAME;
}

std::uint32_t MailStoreFolderPath(const char* root, const char* name, std::string* path) try {
  Resolved r;
  if (std::uint32_t rc = resolve(root, name, &r)) return rc;
  if (!r.whole()) return MAILSTOR_FOLDER_NOT_FOUND;
  *path = r.dir;
  return 0;
}
MAILSTOR_CATCH_AT_EDGE("MAILUTIL", "MailStoreFolderPath", return MAILSTOR_FOLDER_FAILED)

std::uint32_t MailStoreCreateFolder(const char* root, const char* name) try {
  Resolved r;
  if (std::uint32_t rc = resolve(root, name, &r)) return rc;
  if (r.levels.empty() || r.whole()) return MAILSTOR_FOLDER_EXISTS;
  if (r.blocked)
    return r.depth + 1 == r.levels.size() ? MAILSTOR_FOLDER_EXISTS : MAILSTOR_FOLDER_NOT_FOUND;
  std::vector<std::string> grown;
  std::uint32_t rc = make_levels(r.root, r.dir, r.levels, r.depth, &grown);
  for (const std::string& g : grown) adjust_count(g, 1);
  // The sessions of each folder that got a new folder in it are told.
  if (rc == 0) {
    Environment ev;
    std::string parent = r.root;
    for (std::size_t i = 0; i < r.levels.size(); ++i) {
      if (i >= r.depth)
        MailUtilTellFolderSessions(&ev, parent, nullptr, SESSION_NOTIFY_CHANGED, {r.levels[i]});
      parent += "/" + r.levels[i];
    }
  }
  return rc;
}
MAILSTOR_CATCH_AT_EDGE("MAILUTIL", "MailStoreCreateFolder", return MAILSTOR_FOLDER_FAILED)

std::uint32_t MailStoreDeleteFolder(const char* root, const char* name, std::uint32_t flags) try {
  Resolved r;
  if (std::uint32_t rc = resolve(root, name, &r)) return rc;
  if (r.levels.empty() || is_top_inbox(r)) return MAILSTOR_FOLDER_PROTECTED;
  if (!r.whole()) return MAILSTOR_FOLDER_NOT_FOUND;
  const std::string parent = r.parent(), c = r.levels.back(), full = r.dir;
  {
    FolderLocks locks({parent, full});
    if (!locks.ok()) return MAILSTOR_FOLDER_BUSY;
    if (kind_of(parent, c) != Kind::Folder) return MAILSTOR_FOLDER_NOT_FOUND;
    if (!(flags & MAILSTOR_FOLDER_DELETE_TREE) && has_sub_folders(full))
      return MAILSTOR_FOLDER_HAS_CHILDREN;
    int dirFd = sysio::openDir(parent.c_str());
    if (dirFd < 0) return MAILSTOR_FOLDER_FAILED;
    // Its extended information first: a delete cut short after it leaves a
    // folder that the rebuild marks again, never a stray .XTR of no folder.
    if (sysio::unlinkat(dirFd, (c + ".XTR").c_str(), 0) != 0 && errno != ENOENT)
      MS_LOG(kModule, 4, "MailStoreDeleteFolder: can't remove %s.XTR: %s", full.c_str(),
             std::strerror(errno));
    std::string hidden;
    int rc = -1;
    for (int tries = 0; tries < 16 && rc != 0; ++tries) {
      hidden = deleted_name();
      rc = sysio::renameat2(dirFd, c.c_str(), dirFd, hidden.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && errno == EINVAL) {
        struct stat st {};
        if (sysio::fstatat(dirFd, hidden.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
          rc = sysio::renameat(dirFd, c.c_str(), dirFd, hidden.c_str());
      } else if (rc != 0 && errno != EEXIST) {
        break;
      }
    }
    if (rc != 0) {
      MS_LOG(kModule, 5, "MailStoreDeleteFolder: can't take %s away: %s", full.c_str(),
             std::strerror(errno));
      sysio::close(dirFd);
      return MAILSTOR_FOLDER_FAILED;
    }
    sysio::fsyncDirOf(full.c_str());
    Environment ev;
    if (std::uint32_t erc = remove_entry(&ev, parent, c))
      MS_LOG(kModule, 4, "MailStoreDeleteFolder: the entry of %s stays in the index of %s, rc=%u",
             full.c_str(), parent.c_str(), erc);
    remove_tree::Remover remover;
    if (!remover.remove(dirFd, hidden, parent + "/" + hidden))
      MS_LOG(kModule, 4, "MailStoreDeleteFolder: %s/%s is left (a rebuild removes it)",
             parent.c_str(), hidden.c_str());
    sysio::close(dirFd);
    MS_LOG(kModule, 3, "MailStoreDeleteFolder: removed %s", full.c_str());
  }
  adjust_count(parent, -1);
  {
    // The folder's own sessions and those of its parent learn it went.
    Environment ev;
    MailUtilTellFolderSessions(&ev, full, nullptr, SESSION_NOTIFY_DELETED, {});
    MailUtilTellFolderSessions(&ev, parent, nullptr, SESSION_NOTIFY_DELETED, {c});
  }
  return 0;
}
MAILSTOR_CATCH_AT_EDGE("MAILUTIL", "MailStoreDeleteFolder", return MAILSTOR_FOLDER_FAILED)

std::uint32_t MailStoreRenameFolder(const char* root, const char* from, const char* to) try {
  Resolved src, dst;
  if (std::uint32_t rc = resolve(root, from, &src)) return rc;
  if (std::uint32_t rc = resolve(root, to, &dst)) return rc;
  if (src.levels.empty() || dst.levels.empty() || is_top_inbox(src))
    return src.levels.empty() || is_top_inbox(src) ? MAILSTOR_FOLDER_PROTECTED
                                                   : MAILSTOR_FOLDER_EXISTS;
  if (!src.whole()) return MAILSTOR_FOLDER_NOT_FOUND;
  if (dst.whole() || (dst.blocked && dst.depth + 1 == dst.levels.size()))
    return MAILSTOR_FOLDER_EXISTS;
  if (dst.blocked) return MAILSTOR_FOLDER_NOT_FOUND;
  if (dst.levels.size() > src.levels.size() &&
      std::equal(src.levels.begin(), src.levels.end(), dst.levels.begin()))
    return MAILSTOR_FOLDER_INTO_ITSELF;
  std::size_t newLength = src.root.size();
  for (const std::string& c : dst.levels) newLength += 1 + c.size();
  if (newLength > kMaxFolderPath) return MAILSTOR_FOLDER_BAD_NAME;

  // The levels above the new name first, each made as a folder of its own.
  std::vector<std::string> grown;
  std::vector<std::string> above(dst.levels.begin(), dst.levels.end() - 1);
  if (dst.depth < above.size())
    if (std::uint32_t rc = make_levels(dst.root, dst.dir, above, dst.depth, &grown)) {
      for (const std::string& g : grown) adjust_count(g, 1);
      return rc;
    }
  const std::string oldParent = src.parent(), oldName = src.levels.back(), full = src.dir;
  const std::string newParent = dst.parent(), newName = dst.levels.back();
  const std::string target = newParent + "/" + newName;
  std::uint32_t result = 0;
  {
    FolderLocks locks({oldParent, newParent, full});
    if (!locks.ok()) {
      result = MAILSTOR_FOLDER_BUSY;
    } else if (kind_of(oldParent, oldName) != Kind::Folder) {
      result = MAILSTOR_FOLDER_NOT_FOUND;
    } else if (!name_free(newParent, newName, newParent == dst.root)) {
      result = MAILSTOR_FOLDER_EXISTS;
    } else {
      Environment ev;
      EntryPtr e = entry_of(&ev, oldParent, oldName);
      if (!e) return MAILSTOR_FOLDER_FAILED;
      if (!(e->IndexQueryKind(&ev) & (INDEX_KIND_INBOX | INDEX_KIND_OUTBOX)) ||
          folder_kind(newName) != INDEX_KIND_FOLDER)
        e->IndexSetKind(&ev, folder_kind(newName));
      // 1. Entered where it goes, so that an entry names it wherever it lies.
      if (std::uint32_t arc = add_entry(&ev, e.get(), newParent, newName)) {
        MS_LOG(kModule, 5, "MailStoreRenameFolder: can't enter %s in the index of %s, rc=%u",
               target.c_str(), newParent.c_str(), arc);
        remove_entry(&ev, newParent, newName);
        return arc == SINDEX_RC_LOCK ? MAILSTOR_FOLDER_BUSY : MAILSTOR_FOLDER_FAILED;
      }
      // 2. The tree in one rename, never over a name that came meanwhile.
      int rc = sysio::renameat2(AT_FDCWD, full.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && errno == EINVAL && name_free(newParent, newName, false))
        rc = sysio::renameat(AT_FDCWD, full.c_str(), AT_FDCWD, target.c_str());
      if (rc != 0) {
        int err = errno;
        MS_LOG(kModule, 5, "MailStoreRenameFolder: can't rename %s to %s: %s", full.c_str(),
               target.c_str(), std::strerror(err));
        remove_entry(&ev, newParent, newName);
        return err == EEXIST ? MAILSTOR_FOLDER_EXISTS : MAILSTOR_FOLDER_FAILED;
      }
      struct stat st {};
      if (sysio::fstatat(AT_FDCWD, (full + ".XTR").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode) &&
          sysio::renameat(AT_FDCWD, (full + ".XTR").c_str(), AT_FDCWD, (target + ".XTR").c_str()) !=
              0)
        MS_LOG(kModule, 4, "MailStoreRenameFolder: the extended information %s.XTR stays",
               full.c_str());
      sysio::fsyncDirOf(full.c_str());
      if (newParent != oldParent) sysio::fsyncDirOf(target.c_str());
      // 3. Out of the old parent's index.
      if (std::uint32_t erc = remove_entry(&ev, oldParent, oldName))
        MS_LOG(kModule, 4, "MailStoreRenameFolder: the entry of %s stays in the index of %s, rc=%u",
               full.c_str(), oldParent.c_str(), erc);
      MS_LOG(kModule, 3, "MailStoreRenameFolder: renamed %s to %s", full.c_str(), target.c_str());
    }
  }
  for (const std::string& g : grown) adjust_count(g, 1);
  if (result == 0 && newParent != oldParent) {
    adjust_count(oldParent, -1);
    adjust_count(newParent, 1);
  }
  if (result == 0) {
    // The folder's own sessions learn where it went, its old parent's that
    // it left, its new parent's that it came.
    Environment ev;
    MailUtilTellFolderSessions(&ev, full, nullptr, SESSION_NOTIFY_MOVED_SELF, {}, 1);
    MailUtilTellFolderSessions(&ev, oldParent, nullptr, SESSION_NOTIFY_DELETED, {oldName});
    MailUtilTellFolderSessions(&ev, newParent, nullptr, SESSION_NOTIFY_CHANGED, {newName});
  }
  if (result == 0) {
    // The subscriptions follow the folder; a failure here loses no mail
    // and leaves the old names subscribed, which the log says.
    auto joined = [](const std::vector<std::string>& levels) {
      std::string n;
      for (const std::string& l : levels) n += (n.empty() ? "" : "/") + l;
      return n;
    };
    if (std::uint32_t src_rc = MailStoreRenameSubscriptions(root, joined(src.levels).c_str(),
                                                            joined(dst.levels).c_str()))
      MS_LOG(kModule, 4, "MailStoreRenameFolder: the subscriptions of %s stay as they were, rc=%u",
             full.c_str(), src_rc);
  }
  return result;
}
MAILSTOR_CATCH_AT_EDGE("MAILUTIL", "MailStoreRenameFolder", return MAILSTOR_FOLDER_FAILED)

std::uint32_t MailStoreListFolders(const char* root, std::vector<std::string>* names) try {
  names->clear();
  const std::string r = trimmed_root(root);
  if (std::uint32_t rc = check_root(r)) return rc;
  list_below(r, "", 0, names);
  return 0;
}
MAILSTOR_CATCH_AT_EDGE("MAILUTIL", "MailStoreListFolders", return MAILSTOR_FOLDER_FAILED)
