// Directory listings by pattern, with small-integer handles into a table.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/file_internal.h"
#include "internal/base/path.h"
#include "internal/base/sysio.h"
#include "mailstor/base/file.h"
#include "mailstor/base/log.h"

namespace {

struct Entry {
  std::string name;
  bool isDir;
};

// A listing is read whole when it starts: callers create and rename files in
// the directory while they walk it, and must not meet their own new files.
struct Search {
  std::string pattern;
  std::vector<Entry> entries;
  size_t next = 0;
};

std::mutex g_mutex;
std::map<HDIR, std::unique_ptr<Search>>& searches() {
  static auto* m = new std::map<HDIR, std::unique_ptr<Search>>();
  return *m;
}
// Handles are never reused (until 2^32 searches), so a stale one finds nothing.
HDIR g_nextHandle = 1;

bool isAll(const std::string& mask) { return mask == "*" || mask == "*.*"; }

// Names that begin with a dot are never listed, except "." and ".." by the
// masks that list everything: they are not mail, and the store's own
// temporary files (".tmp-...") must not be taken for letters while they are
// being written.
bool matches(const std::string& mask, const char* name) {
  bool dots = !std::strcmp(name, ".") || !std::strcmp(name, "..");
  if (dots) return isAll(mask);
  if (name[0] == '.') return false;
  return isAll(mask) || ::fnmatch(mask.c_str(), name, FNM_CASEFOLD) == 0;
}

// Gives the next entry that fits the caller's buffer; false when none is left.
std::uint32_t deliver(Search& s, std::uint32_t* nameSize, char* name, std::uint32_t* attr) {
  std::uint32_t cap = nameSize && *nameSize ? *nameSize : 260;
  while (s.next < s.entries.size()) {
    const Entry& e = s.entries[s.next++];
    if (e.name.size() + 1 > cap) {
      MS_LOG("FILE", 4, "FileFindNext: %s: name %s does not fit %u bytes, passed over",
             s.pattern.c_str(), e.name.c_str(), cap);
      continue;
    }
    if (name) std::memcpy(name, e.name.c_str(), e.name.size() + 1);
    if (nameSize) *nameSize = static_cast<std::uint32_t>(e.name.size());
    if (attr) *attr = e.isDir ? FILE_ATTR_DIRECTORY_BIT : 0;
    return FILE_NO_ERROR;
  }
  return FILE_ERROR_NO_MORE_FILES;
}

}  // namespace

std::uint32_t FileFindFirst(const char* pattern, HDIR* hdir, std::uint32_t attrMask,
                            std::uint32_t* nameSize, char* name, std::uint32_t* attr) {
  if (hdir) *hdir = 0;
  if (!pattern || !*pattern || !hdir || !name) return FILE_ERROR_INVALID_PARAMETER;
  std::string pat(pattern);
  std::string dir = pathname::ContainingDirectory(pat);
  std::string mask = pathname::BaseName(pat);
  if (mask.empty()) mask.push_back('*');
  bool withDirs = (attrMask & FILE_ATTR_DIRECTORY) != 0;

  std::vector<sysio::DirEntry> listing;
  if (sysio::listDir(dir.c_str(), &listing) != 0 && listing.empty()) {
    int e = errno;
    std::uint32_t rc = fileimpl::fail("FileFindFirst", pattern, e);
    return e == ENOENT ? FILE_ERROR_PATH_NOT_FOUND : rc;
  }
  // The listing leaves out "." and "..", which the masks that list
  // everything give first.
  listing.insert(listing.begin(), {sysio::DirEntry{".", DT_DIR}, sysio::DirEntry{"..", DT_DIR}});
  auto search = std::make_unique<Search>();
  search->pattern = pat;
  for (const sysio::DirEntry& de : listing) {
    const char* n = de.name.c_str();
    if (!matches(mask, n)) continue;
    unsigned char type = de.type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      std::string full(dir);
      full.push_back('/');
      full.append(n);
      if (::lstat(full.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      if (!withDirs) continue;
    } else if (type != DT_REG) {
      continue;
    }
    search->entries.push_back({n, type == DT_DIR});
  }

  std::uint32_t rc = deliver(*search, nameSize, name, attr);
  if (rc != FILE_NO_ERROR) return rc;
  std::lock_guard<std::mutex> lock(g_mutex);
  HDIR h = g_nextHandle++;
  if (g_nextHandle == 0) g_nextHandle = 1;
  searches()[h] = std::move(search);
  *hdir = h;
  return FILE_NO_ERROR;
}

std::uint32_t FileFindNext(HDIR hdir, std::uint32_t* nameSize, char* name, std::uint32_t* attr) {
  if (!name) return FILE_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = searches().find(hdir);
  if (it == searches().end()) return FILE_ERROR_INVALID_HANDLE;
  return deliver(*it->second, nameSize, name, attr);
}

std::uint32_t FileFindClose(HDIR hdir) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return searches().erase(hdir) ? FILE_NO_ERROR : FILE_ERROR_INVALID_HANDLE;
}
