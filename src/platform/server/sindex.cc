// SINDEX: index entries that find, change, add and remove their own record
// in the folder index file where they belong (see sindex.h).
#include "mailstor/server/sindex.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/guard.h"
#include "internal/base/path.h"
#include "mailstor/base/file.h"
#include "mailstor/base/index_entries.h"
#include "mailstor/base/log.h"
#include "mailstor/base/pipe.h"
#include "mailstor/server/folder_files.h"

// Each entry works out from its own handles and file name which folder index it belongs to and
// under which record name, then reaches that index through a pipe. Changing, deleting and counting
// share one rewrite, which passes the whole index through the pipe under the folder lock and takes
// effect only when the pipe is closed. Adding takes the same lock but writes just one record,
// while reading takes no lock and stops at the first match. Failures come back as return codes,
// and the pipe, the record object and the lock are released by their owners on every path.
QOR_DEFINE_CLASS(SINDEX, M_INDEX, &INDEXNewClass, &M_INDEXNewClass,
                 qorDescribe<SINDEX>("SINDEX", "INDEX",
                                     {"SIndexReadEntry", "SIndexWriteEntry", "SIndexAddEntry",
                                      "SIndexDeleteEntry", "SIndexAdjustChildCount",
                                      "SIndexSetFileName", "SIndexQueryFileName"},
                                     false, false))

namespace {

struct Place {
  std::string indexFile;
  std::string fileName;
};

std::string index_file_of(const std::string& folder) {
  // The size test keeps the root folder: "/" stays "/" and gets no second slash, while "/a//"
  // becomes "/a" and then "/a/". The folder must not be empty, because back() needs a character;
  // the callers check this first.
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  if (f.back() != '/') f += '/';
  return f + SFOLDER_INDEX_FILE_NAME;
}

// A null handle, a null name and an empty name all come back as nullptr, so callers need a single
// test.
const char* name_of(Environment* ev, StoreHandle* h) {
  const char* n = h ? h->StoreHandleQueryName(ev) : nullptr;
  return n && *n ? n : nullptr;
}

// Where the entry of a bound object lives (read, write, delete, count).
bool locate_own(Environment* ev, const SINDEX* entry, Place* place) {
  const char* own = entry->ObjQueryFileName(ev);
  // The object's own handle decides before the parent. With a handle named "/m/a/12.ENV" and no
  // file name set, the index is the one in "/m/a" and the record is "12.ENV"; a file name that is
  // set replaces only the second part.
  if (const char* n = name_of(ev, entry->ObjQueryHandle(ev))) {
    std::string dir = pathname::DirectoryOf(n);
    if (dir.empty()) return false;
    place->indexFile = index_file_of(dir);
    place->fileName = own && *own ? own : FileQueryBaseName(n);
    return !place->fileName.empty();
  }
  if (const char* p = name_of(ev, entry->ObjQueryParentHandle(ev))) {
    // The parent names just the folder, so without a file name of its own the entry can't tell
    // which record is meant.
    if (!own || !*own) return false;
    place->indexFile = index_file_of(p);
    place->fileName = own;
    return true;
  }
  return false;
}

// Where a new entry goes: the folder of its parent handle.
bool locate_new(Environment* ev, const SINDEX* entry, Place* place) {
  const char* own = entry->ObjQueryFileName(ev);
  const char* n = name_of(ev, entry->ObjQueryHandle(ev));
  // The order is the reverse of locate_own: the parent's folder wins even when the entry has a
  // handle of its own.
  if (const char* p = name_of(ev, entry->ObjQueryParentHandle(ev))) {
    place->indexFile = index_file_of(p);
  } else if (n && !pathname::DirectoryOf(n).empty()) {
    place->indexFile = index_file_of(pathname::DirectoryOf(n));
  } else {
    return false;
  }
  // n can be null here when the parent gave the folder; the name is then empty and the entry is
  // refused.
  place->fileName = own && *own ? own : n ? FileQueryBaseName(n) : "";
  return !place->fileName.empty();
}

using PipePtr = std::unique_ptr<PIPEF, QorDeleter>;
using IndexPtr = std::unique_ptr<INDEX, QorDeleter>;

std::uint32_t open_pipe(Environment* ev, const std::string& path, const char* mode, PipePtr* out) {
  PIPE* p = PIPEFClass()->M_PipeCreate(ev, 0);
  if (!p) return 8;
  PipePtr pipe(static_cast<PIPEF*>(p));
  pipe->PipeFSetFileName(ev, path.c_str());
  pipe->PipeFSetMode(ev, mode);
  std::uint32_t rc = pipe->PipeOpen(ev);
  // out is set only after a successful open; on failure the local owner destroys the pipe.
  if (rc != 0) return rc;
  *out = std::move(pipe);
  return 0;
}

// Holds the folder lock for a scope. Taking it can fail, so held() must be asked before the index
// is touched. Copying is barred because two guards would give the same token back twice.
class FolderLockGuard {
 public:
  explicit FolderLockGuard(const std::string& indexFile)
      : token_(SFolderLockFileName(nullptr, indexFile.c_str())) {}
  ~FolderLockGuard() {
    if (token_) SFolderLockFileName(token_, nullptr);
  }
  FolderLockGuard(const FolderLockGuard&) = delete;
  FolderLockGuard& operator=(const FolderLockGuard&) = delete;
  bool held() const { return token_ != nullptr; }

 private:
  SFolderLock* token_;
};

// Keep and Replace both write the record back; Replace also marks the index as changed, the
// callback having edited the record itself.
enum class Action { Keep, Replace, Drop };

// Rewrites the index: every record passes through decide, which may change
// it (Replace) or leave it out (Drop). Nothing is written unless some record
// matched; a damaged index is left as it is.
std::uint32_t rewrite(Environment* ev, const char* op, const Place& place,
                      const std::function<Action(INDEX*)>& decide) {
  // Declared before the pipe, so it is destroyed after it: the lock is still held while the pipe
  // is closed or dropped.
  FolderLockGuard lock(place.indexFile);
  if (!lock.held()) {
    MS_LOG("SINDEX", 4, "%s: folder lock of %s not obtained", op, place.indexFile.c_str());
    return SINDEX_RC_LOCK;
  }
  PipePtr pipe;
  std::uint32_t rc = open_pipe(ev, place.indexFile, "x", &pipe);
  if (rc != 0) {
    if (rc != SINDEX_RC_NOT_FOUND)
      MS_LOG("SINDEX", 5, "%s: can't open index %s, rc=%u", op, place.indexFile.c_str(), rc);
    return rc;
  }
  IndexPtr rec(qorNew<INDEX>(INDEXClass(), ev));
  if (!rec) return 8;
  bool matched = false;
  IndexEntries records(ev, pipe.get(), rec.get());
  for (INDEX* r : records) {
    Action a = Action::Keep;
    const char* fn = r->ObjQueryFileName(ev);
    // Only records with the wanted name reach decide; the others are written back as they were
    // read.
    if (fn && FileQueryEqualNames(fn, place.fileName.c_str())) a = decide(r);
    if (a != Action::Keep) matched = true;
    if (a == Action::Drop) continue;
    rc = r->IndexWriteToPipe(ev, pipe.get());
    if (rc != 0) {
      MS_LOG("SINDEX", 5, "%s: can't write index %s, rc=%u", op, place.indexFile.c_str(), rc);
      return rc;  // the pipe is destroyed unclosed: the index stays as it was
    }
  }
  // The loop also ends when a record can't be read. Closing the pipe then would replace the index
  // with a copy lacking the remaining records.
  if (records.lastRc() != INDEX_RC_END) {
    MS_LOG("SINDEX", 5, "%s: index %s can't be read to its end (rc=%#x); not changed", op,
           place.indexFile.c_str(), records.lastRc());
    return SINDEX_RC_DAMAGED;
  }
  if (!matched) return SINDEX_RC_NOT_FOUND;
  rc = pipe->PipeClose(ev);
  if (rc != 0)
    MS_LOG("SINDEX", 5, "%s: can't replace index %s, rc=%u", op, place.indexFile.c_str(), rc);
  return rc;
}

}  // namespace

std::uint32_t SINDEX::SIndexSetFileName(Environment* ev, const char* name) try {
  return ObjSetFileName(ev, name ? FileQueryBaseName(name) : nullptr);
}
MAILSTOR_CATCH_AT_EDGE("SINDEX", "SIndexSetFileName", return 1)

std::uint32_t SINDEX::SIndexReadEntry(Environment* ev) try {
  Place place;
  if (!locate_own(ev, this, &place)) return SINDEX_RC_NO_PLACE;
  PipePtr pipe;
  std::uint32_t rc = open_pipe(ev, place.indexFile, "r", &pipe);
  if (rc != 0) return rc;
  IndexPtr rec(qorNew<INDEX>(INDEXClass(), ev));
  if (!rec) return 8;
  for (INDEX* r : IndexEntries(ev, pipe.get(), rec.get())) {
    const char* fn = r->ObjQueryFileName(ev);
    if (fn && FileQueryEqualNames(fn, place.fileName.c_str())) {
      IndexCopyFields(ev, r);
      pipe->PipeClose(ev);
      return 0;
    }
  }
  pipe->PipeClose(ev);
  return SINDEX_RC_NOT_FOUND;
}
MAILSTOR_CATCH_AT_EDGE("SINDEX", "SIndexReadEntry", return 1)

std::uint32_t SINDEX::SIndexWriteEntry(Environment* ev) try {
  Place place;
  if (!locate_own(ev, this, &place)) return SINDEX_RC_NO_PLACE;
  bool done = false;
  return rewrite(ev, "SIndexWriteEntry", place, [&](INDEX* rec) {
    if (done) return Action::Keep;  // a later record of the same name stays
    done = true;
    rec->IndexCopyFields(ev, this);
    // The name may have come from the handle rather than from this object, so it is set after the
    // copy to keep the record findable.
    rec->ObjSetFileName(ev, place.fileName.c_str());
    return Action::Replace;
  });
}
MAILSTOR_CATCH_AT_EDGE("SINDEX", "SIndexWriteEntry", return 1)

std::uint32_t SINDEX::SIndexDeleteEntry(Environment* ev) try {
  Place place;
  if (!locate_own(ev, this, &place)) return SINDEX_RC_NO_PLACE;
  // Every record of the name is dropped, whereas SIndexWriteEntry changes just the first.
  return rewrite(ev, "SIndexDeleteEntry", place, [](INDEX*) { return Action::Drop; });
}
MAILSTOR_CATCH_AT_EDGE("SINDEX", "SIndexDeleteEntry", return 1)

std::uint32_t SINDEX::SIndexAdjustChildCount(Environment* ev, std::int32_t n) try {
  Place place;
  if (!locate_own(ev, this, &place)) return SINDEX_RC_NO_PLACE;
  bool done = false;
  std::uint32_t rc = rewrite(ev, "SIndexAdjustChildCount", place, [&](INDEX* rec) {
    if (done) return Action::Keep;
    done = true;
    // Signed 64-bit arithmetic keeps the sum from wrapping: 0 with n = -1 gives -1 and is stored
    // as 0, and 4294967295 with n = 1 is held at 4294967295.
    std::int64_t count = static_cast<std::int64_t>(rec->IndexQueryChildCount(ev)) + n;
    if (count < 0) count = 0;
    if (count > 0xFFFFFFFFll) count = 0xFFFFFFFFll;
    rec->IndexSetChildCount(ev, static_cast<std::uint32_t>(count));
    // Brings the new count into this object, which the log line below reads it from.
    IndexCopyFields(ev, rec);
    return Action::Replace;
  });
  if (rc == 0)
    MS_LOG("SINDEX", 3, "SIndexAdjustChildCount: %s in %s now counts %u", place.fileName.c_str(),
           place.indexFile.c_str(), IndexQueryChildCount(ev));
  return rc;
}
MAILSTOR_CATCH_AT_EDGE("SINDEX", "SIndexAdjustChildCount", return 1)

std::uint32_t SINDEX::SIndexAddEntry(Environment* ev) try {
  Place place;
  if (!locate_new(ev, this, &place)) {
    MS_LOG("SINDEX", 5, "SIndexAddEntry: entry %p has no folder or no file name", this);
    return SINDEX_RC_NO_PLACE;
  }
  FolderLockGuard lock(place.indexFile);
  if (!lock.held()) {
    MS_LOG("SINDEX", 4, "SIndexAddEntry: folder lock of %s not obtained", place.indexFile.c_str());
    return SINDEX_RC_LOCK;
  }
  PipePtr pipe;
  // No search for the name is made first, so adding the same entry twice leaves two records.
  std::uint32_t rc = open_pipe(ev, place.indexFile, "a", &pipe);
  if (rc != 0) {
    MS_LOG("SINDEX", 5, "SIndexAddEntry: can't open index %s, rc=%u", place.indexFile.c_str(), rc);
    return rc;
  }
  IndexPtr rec(qorNew<INDEX>(INDEXClass(), ev));
  if (!rec) return 8;
  rec->IndexCopyFields(ev, this);
  rec->ObjSetFileName(ev, place.fileName.c_str());
  rc = rec->IndexWriteToPipe(ev, pipe.get());
  // The pipe is closed only after a good write, and a failing close counts as a failed add.
  if (rc == 0) rc = pipe->PipeClose(ev);
  if (rc != 0)
    MS_LOG("SINDEX", 5, "SIndexAddEntry: can't add %s to %s, rc=%u", place.fileName.c_str(),
           place.indexFile.c_str(), rc);
  return rc;
}
MAILSTOR_CATCH_AT_EDGE("SINDEX", "SIndexAddEntry", return 1)
