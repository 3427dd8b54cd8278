// MAILUTIL: the rebuild of the folder indexes of a directory tree.
//
// TraverseDir walks one directory under its folder lock and writes its index
// anew through a "W" pipe, whose records go to a temporary file that replaces
// QLBOX.NDX only at a successful close: a session that lists the folder
// while the rebuild runs reads the old index whole. Sub-folders are rebuilt
// by recursion while the parent's lock and index stay open, so locks are
// always taken from the root down. Each thing in a directory gets its entry
// from ProcessDir, ProcessAddressBook or ProcessFile (mailutil_process_file.cc).
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/guard.h"
#include "internal/base/remove_tree.h"
#include "internal/base/sysio.h"
#include "internal/mailutil/mailutil_index.h"
#include "internal/mailutil/msg_text.h"
#include "internal/mailutil/rebuild_state.h"
#include "internal/mime/envelope.h"
#include "internal/store/new_folder.h"
#include "mailstor/base/datetime.h"
#include "mailstor/base/file.h"
#include "mailstor/base/index.h"
#include "mailstor/base/log.h"
#include "mailstor/mailctrl/client_objects.h"
#include "mailstor/mailctrl/handle.h"
#include "mailstor/mailutil/mailutil.h"
#include "mailstor/mailutil/subscriptions.h"
#include "mailstor/module.h"
#include "mailstor/server/folder_files.h"
#include "mailstor/server/folder_uid.h"
#include "mailstor/server/sindex.h"
#include "mailstor/server/sobjects.h"
#include "mailstor/server/ssession.h"
#include "mailstor/store/storage.h"

namespace {

constexpr const char* kModule = "MAILUTIL";
constexpr std::uint32_t kNameBuffer = 260;

// Message texts of the rebuild.
constexpr unsigned kTextWarning = 0;
constexpr unsigned kTextOverwrite = 1;
constexpr unsigned kTextBurst = 2;
constexpr unsigned kTextProcessingDir = 3;
constexpr unsigned kTextProcessed = 4;
constexpr unsigned kTextNotAFolder = 5;
constexpr unsigned kTextProcessedBook = 6;
constexpr unsigned kTextUnrecognizedBook = 7;
constexpr unsigned kTextProcessedLetter = 8;
constexpr unsigned kTextUnrecognized = 9;
constexpr unsigned kTextCantOpenIndex = 10;

void print_text(std::FILE* f, unsigned k, ...) {
  const char* fmt = MailUtilText(k);
  va_list ap;
  va_start(ap, k);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vfprintf(f, fmt, ap);
#pragma GCC diagnostic pop
  va_end(ap);
  std::fflush(f);
}

void console(std::FILE* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void console(std::FILE* f, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(f, fmt, ap);
  va_end(ap);
  std::fflush(f);
}

void count(std::uint32_t MAILSTORINDEXSTATS::*field) {
  if (MAILSTORINDEXSTATS* s = MailUtilQueryIndexStats()) ++(s->*field);
}

void report_progress(const char* directory) {
  MAILSTORINDEXSTATS* s = MailUtilQueryIndexStats();
  if (s && s->progress) s->progress(s->progressContext, s, directory);
}

// A date-time record from a packed FAT date and time pair.
DATETIME datetime_from_fat(std::uint16_t date, std::uint16_t time) {
  DATETIME dt{};
  dt.day = static_cast<std::uint8_t>(date & 0x1F);
  dt.month = static_cast<std::uint8_t>((date >> 5) & 0x0F);
  dt.year = static_cast<std::uint16_t>(1980 + (date >> 9));
  dt.seconds = static_cast<std::uint8_t>((time & 0x1F) * 2);
  dt.minutes = static_cast<std::uint8_t>((time >> 5) & 0x3F);
  dt.hours = static_cast<std::uint8_t>(time >> 11);
  return dt;
}

// Date fields 2 (creation) and 8 (last access) of an entry from the file's
// standard information. When it cannot be read the fields stay unset, so no
// made-up date is stored.
void set_path_dates(Environment* ev, INDEX* entry, const std::string& path) {
  FILESTATUS info{};
  std::uint32_t rc = FileQueryPathInfo(path.c_str(), FIL_STANDARD, &info, sizeof info);
  if (rc != 0) {
    MS_LOG(kModule, 4, "ProcessDir: DosQueryPathInfo=%u", rc);
    return;
  }
  DATETIME created = datetime_from_fat(info.fdateCreation, info.ftimeCreation);
  DATETIME accessed = datetime_from_fat(info.fdateLastAccess, info.ftimeLastAccess);
  entry->IndexSetDate(ev, INDEX_DATE_CREATED, &created);
  entry->IndexSetDate(ev, INDEX_DATE_ACCESSED, &accessed);
}

bool equal_no_case(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

// Writes an entry into the index being rebuilt. False (logged) when it was
// not written, so that the counts say what the index holds.
bool write_entry(Environment* ev, MAILSTOR* store, PIPE* pipe, INDEX* entry, const char* op,
                 const char* name) {
  std::uint32_t rc = store->MailStoreWriteIndex(ev, pipe, entry);
  if (rc == 0) return true;
  MS_LOG(kModule, 5, "%s: can't write the index entry of %s, rc=%u", op, name, rc);
  count(&MAILSTORINDEXSTATS::entryErrors);
  return false;
}

// Marks the folder of the directory as not sorted: "$SORTED " = 0 in its
// extended information. A folder whose extended information cannot be read
// is not marked. Either failure is an error of the rebuild (the file lies
// beside the directory, in its parent: for the tree's own root, outside the
// tree, where the caller may not be able to write).
void mark_not_sorted(Environment* ev, const char* directory) {
  // The folder stands for the existing directory, so that the handle made
  // for it needs no name of its own.
  ClientObjects o(ev);
  if (!o.makeFolder(directory, {.named = true})) return;
  bool marked = false;
  if (std::uint32_t rc = o.folder()->ObjReadExtInfo(ev); rc != 0) {
    MS_LOG(kModule, 5,
           "MailStoreMakeIndex: can't read %s.XTR, rc=%u; the folder is not marked as "
           "not sorted",
           directory, rc);
  } else {
    const char zero = 0;
    o.folder()->ObjSetExtInfoItem(ev, "$SORTED ", &zero, 1);
    marked = o.folder()->ObjWriteExtInfo(ev) == 0;  // which logs why not
  }
  if (MAILSTORINDEXSTATS* s = MailUtilQueryIndexStats(); !marked && s) ++s->otherErrors;
}

// An index that did not replace the old one holds none of the entries
// written into it: the count says so, and the old index stays.
void forget_entries(std::uint32_t* entries) {
  if (MAILSTORINDEXSTATS* s = MailUtilQueryIndexStats()) {
    ++s->indexErrors;
    s->entries -= *entries;
  }
  *entries = 0;
}

// The code shown when the index cannot be opened: the pipe reports none, so
// the errno the failed open left, else a general failure.
std::uint32_t open_failure_code(int err) {
  return err != 0 ? FileErrorFromErrno(err) : FILE_ERROR_GEN_FAILURE;
}

// ------------------------------------------------ what a crash leaves

bool lexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Seconds since the file last changed.
double age_of(const struct stat& st) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec - st.st_mtim.tv_sec) +
         static_cast<double>(now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
}

// True when nobody holds the lock of the file or directory (a writer of the
// store holds it while the file is in use; a crash lets it go). The fd is
// kept in *fd, locked, for the caller to close.
bool unlocked(int dirFd, const char* name, bool directory, int* fd) {
  *fd = sysio::openat(dirFd, name, O_RDONLY | O_NONBLOCK | (directory ? O_DIRECTORY : 0));
  if (*fd < 0) return false;
  if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    sysio::close(*fd);
    *fd = -1;
    return false;
  }
  return true;
}

bool all_of(const char* b, const char* e, bool (*is)(char)) {
  if (b == e) return false;
  for (; b != e; ++b)
    if (!is(*b)) return false;
  return true;
}
bool digit(char c) { return c >= '0' && c <= '9'; }
bool base32(char c) { return digit(c) || (c >= 'A' && c <= 'V'); }
bool lower_alnum(char c) { return digit(c) || (c >= 'a' && c <= 'z'); }
bool alnum(char c) { return lower_alnum(c) || (c >= 'A' && c <= 'Z'); }

// The names the store gives its temporary files: ".NAME.xxxxxx.tmp" (a file
// being replaced: an index, extended information, an envelope, a saved
// part), ".XXXXXXXX" (an envelope being rewritten), ".tmp-XXXXXXXX" (a file
// being copied), ".import-xxxxxx" (a letter of an mbox being imported) and
// ".N.parts" (the part files of a note being made, a directory).
bool temporary_name(const char* n, bool directory) {
  std::size_t len = std::strlen(n);
  if (len < 2 || n[0] != '.') return false;
  if (directory)
    return (len > 7 && std::strcmp(n + len - 6, ".parts") == 0 &&
            all_of(n + 1, n + len - 6, digit)) ||
           (len == 17 && std::strncmp(n, ".deleted-", 9) == 0 && all_of(n + 9, n + len, base32));
  if (len > 13 && std::strcmp(n + len - 4, ".tmp") == 0 && n[len - 11] == '.' &&
      all_of(n + len - 10, n + len - 4, lower_alnum))
    return true;
  if (len == 13 && std::strncmp(n, ".tmp-", 5) == 0 && all_of(n + 5, n + len, base32)) return true;
  if (len == 14 && std::strncmp(n, ".import-", 8) == 0 && all_of(n + 8, n + len, alnum))
    return true;
  return len == 9 && all_of(n + 1, n + len, base32);
}

// Removes a directory's entries and the directory, without following links
// (a link inside is removed, never what it names).
bool remove_tree_at(int parentFd, const char* name) {
  remove_tree::Remover r;
  return r.remove(parentFd, name, name);
}

// Removes the store's temporary files in the directory that a crash left:
// those nobody holds and that are older than the settle time. The count of
// those removed.
std::uint32_t remove_stale_temporaries(const std::string& dir, int lvl, double minAge = -1) {
  int dirFd = sysio::openDir(dir.c_str());
  if (dirFd < 0) return 0;
  std::vector<sysio::DirEntry> entries;
  if (sysio::listDir(dirFd, &entries) != 0) {
    sysio::close(dirFd);
    return 0;
  }
  std::vector<std::pair<std::string, bool>> found;
  for (const sysio::DirEntry& e : entries) {
    if (e.name[0] != '.' || e.type == DT_LNK) continue;
    bool isDir = e.type == DT_DIR;
    if (e.type == DT_UNKNOWN) {
      struct stat st;
      if (sysio::fstatat(dirFd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          S_ISLNK(st.st_mode))
        continue;
      isDir = S_ISDIR(st.st_mode);
    }
    if (temporary_name(e.name.c_str(), isDir)) found.emplace_back(e.name, isDir);
  }
  const double settle = minAge >= 0 ? minAge : MailStoreQueryIndexSettleTime();
  std::uint32_t removed = 0;
  for (const auto& [name, isDir] : found) {
    int fd = -1;
    if (!unlocked(dirFd, name.c_str(), isDir, &fd)) continue;
    struct stat st {};
    bool stale = ::fstat(fd, &st) == 0 && age_of(st) >= settle;
    bool ok = stale && (isDir ? remove_tree_at(dirFd, name.c_str())
                              : sysio::unlinkat(dirFd, name.c_str(), 0) == 0);
    sysio::close(fd);
    if (!ok) continue;
    MS_LOG(kModule, 4, "TraverseDir[%d]: removed stale temporary %s %s/%s", lvl,
           isDir ? "directory" : "file", dir.c_str(), name.c_str());
    ++removed;
  }
  sysio::close(dirFd);
  return removed;
}

// What a directory beside no envelope is: a folder, or the part directory of
// a note whose envelope is missing (it holds the parts marker).
enum class Orphan { None, InUse, Removed, SetAside, Kept };

// Mends a part directory left without its envelope by a crash between the
// two steps of making a note. Its parts are never the only copy of a
// letter: the raw letter is deleted, or the note copied from, only once the
// envelope is in place. When the letter it was burst from is still there,
// the directory goes (the letter is burst again); otherwise it is set aside
// as .N.set-aside, hidden from listings, for a person to look at.
Orphan mend_orphan_parts(const std::string& dir, const char* name, int lvl) {
  const std::string full = dir + "/" + name;
  int dirFd = sysio::openDir(dir.c_str());
  if (dirFd < 0) return Orphan::None;
  struct Closer {
    int fd;
    ~Closer() { sysio::close(fd); }
  } closeDir{dirFd};
  int fd = sysio::openat(dirFd, name, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Orphan::None;
  Closer closePart{fd};
  int markerFd = sysio::openat(fd, std::string(mime::kPartsMarker).c_str(), O_RDONLY);
  if (markerFd < 0) return Orphan::None;
  char buf[2048];
  ssize_t n = sysio::read(markerFd, buf, sizeof buf);
  sysio::close(markerFd);
  std::string source, letter;
  if (n < 0 ||
      !mime::PartsMarkerParse(std::string_view(buf, static_cast<size_t>(n)), &source, &letter))
    return Orphan::None;
  // A note being made right now holds the lock of its part directory until
  // its envelope is written.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return Orphan::InUse;
  if (lexists(full + ".ENV")) return Orphan::InUse;  // completed meanwhile

  struct stat st {};
  bool letterThere = !letter.empty() && letter.find('/') == std::string::npos &&
                     sysio::fstatat(dirFd, letter.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISREG(st.st_mode) && mime::SourceIdentity(st, letter) == source;
  if (letterThere && remove_tree_at(dirFd, name)) {
    MS_LOG(kModule, 4,
           "TraverseDir[%d]: part directory %s had no envelope; removed (its letter %s is still "
           "there)",
           lvl, full.c_str(), letter.c_str());
    return Orphan::Removed;
  }
  for (int k = 0; k < 100; ++k) {
    std::string aside = std::string(".") + name + ".set-aside" + (k ? "." + std::to_string(k) : "");
    if (sysio::renameat2(dirFd, name, dirFd, aside.c_str(), RENAME_NOREPLACE) == 0) {
      MS_LOG(kModule, 4, "TraverseDir[%d]: part directory %s had no envelope; set aside as %s/%s",
             lvl, full.c_str(), dir.c_str(), aside.c_str());
      return Orphan::SetAside;
    }
    if (errno != EEXIST) break;
  }
  MS_LOG(kModule, 5,
         "TraverseDir[%d]: part directory %s has no envelope and can't be set aside: %s", lvl,
         full.c_str(), std::strerror(errno));
  return Orphan::Kept;
}

bool ends_with_env(const char* name) {
  std::size_t n = std::strlen(name);
  return n >= 5 && strcasecmp(name + n - 4, ".ENV") == 0;
}

struct IndexEntryDeleter {
  void operator()(INDEX* p) const {
    Environment ev;
    qorFree(p, &ev);
  }
};
using EntryPtr = std::unique_ptr<INDEX, IndexEntryDeleter>;

}  // namespace

std::uint32_t MailUtilRemoveStaleTemporaries(const std::string& dir, double minAge) {
  return remove_stale_temporaries(dir, 0, minAge);
}

std::uint32_t ProcessDir(const char* pszDirectory, const char* pszName, std::uint32_t childCount,
                         PIPE* pipe, MAILSTOR* store) {
  Environment ev;
  std::string full = std::string(pszDirectory) + "/" + pszName;
  MS_LOG(kModule, 3, "ProcessDir: pszFullName=%s", full.c_str());
  EntryPtr entry(SINDEXClass()->M_IndexCreate(&ev));
  if (!entry) {
    MS_LOG(kModule, 4, "ProcessDir: could not create index object");
    count(&MAILSTORINDEXSTATS::otherErrors);
    return 0;
  }
  std::uint32_t kind = INDEX_KIND_FOLDER;
  if (equal_no_case(pszName, "InBox"))
    kind = INDEX_KIND_INBOX;
  else if (equal_no_case(pszName, "OutBox"))
    kind = INDEX_KIND_OUTBOX;
  entry->IndexSetKind(&ev, kind);
  entry->IndexSetChildCount(&ev, childCount);
  set_path_dates(&ev, entry.get(), full);
  static_cast<SINDEX*>(entry.get())->SIndexSetFileName(&ev, pszName);
  entry->ObjSetName(&ev, pszName);
  std::unique_ptr<SNOTE, QorDeleter> note(qorNew<SNOTE>(SNOTEClass(), &ev));
  QLOBJ* objects[1] = {note.get()};
  entry->ObjSetObjects(&ev, objects, note ? 1 : 0);
  if (!write_entry(&ev, store, pipe, entry.get(), "ProcessDir", pszName)) return 0;
  MS_LOG(kModule, 6, "ProcessDir: processed directory %s", pszName);
  count(&MAILSTORINDEXSTATS::folders);
  return 1;
}

std::uint32_t ProcessAddressBook(const char* pszDirectory, const char* pszName, PIPE* pipe,
                                 MAILSTOR* store) {
  Environment ev;
  std::string full = std::string(pszDirectory) + "/" + pszName;
  MS_LOG(kModule, 3, "ProcessAddressBook: pszFullName=%s", full.c_str());
  EntryPtr entry(SINDEXClass()->M_IndexCreate(&ev));
  if (!entry) {
    count(&MAILSTORINDEXSTATS::otherErrors);
    return 0;
  }
  entry->IndexSetKind(&ev, INDEX_KIND_ADDRBOOK);
  static_cast<SINDEX*>(entry.get())->SIndexSetFileName(&ev, pszName);
  char* bare = FileGetNameWithoutExt(pszName);
  entry->ObjSetName(&ev, bare);
  std::free(bare);
  set_path_dates(&ev, entry.get(), full);
  struct stat sb;
  if (::lstat(full.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) entry->IndexSetSize(&ev, sb.st_size);
  if (!write_entry(&ev, store, pipe, entry.get(), "ProcessAddressBook", pszName)) return 0;
  MS_LOG(kModule, 6, "ProcessAddressBook: processed address book %s", pszName);
  count(&MAILSTORINDEXSTATS::books);
  return 1;
}

namespace {

// The index file name of a folder directory, in a buffer of the store's
// path width; empty, with the reason, when the directory has none (a
// directory too long for the buffer is refused rather than cut: a shortened
// path names another folder).
std::uint32_t make_index_path(const std::string& dir, char (&indexPath)[SFOLDER_PATH_BUFFER]) {
  std::strncpy(indexPath, dir.c_str(), sizeof indexPath - 1);
  std::uint32_t nameRc = dir.size() < sizeof indexPath
                             ? SFolderMakeIndexFileName(indexPath, sizeof indexPath)
                             : FILE_ERROR_FILENAME_EXCED_RANGE;
  if (nameRc != 0) indexPath[0] = '\0';
  return nameRc;
}

// The folder keeps the index it had (or none); the rebuild says why.
void report_index_open_failure(const std::string& dir, const char* indexPath, std::uint32_t code) {
  std::string shown = indexPath[0] ? std::string(indexPath) : dir + "/" + SFOLDER_INDEX_FILE_NAME;
  // A name over the limit is the user's to mend: say what the limit is.
  char why[96] = "";
  if (code == FILE_ERROR_FILENAME_EXCED_RANGE)
    std::snprintf(why, sizeof why, " (longer than %u characters, the longest path in a store)",
                  SFOLDER_PATH_BUFFER - 1);
  MS_LOG(kModule, 5, "TraverseDir: can't open index file %s, rc=%d%s", shown.c_str(),
         static_cast<int>(code), why);
  console(MailUtilQueryConsoleErr(), "%s %s, rc=%d%s\n", MailUtilText(kTextCantOpenIndex),
          shown.c_str(), static_cast<int>(code), why);
  count(&MAILSTORINDEXSTATS::indexErrors);
}

// The number of a note's envelope name "n.ENV" (any case), or 0.
std::uint32_t note_number(const char* name) {
  std::uint64_t n = 0;
  const char* p = name;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + static_cast<std::uint64_t>(*p - '0');
    if (n > 0xFFFFFFFFu) return 0;
  }
  if (p == name || strcasecmp(p, ".ENV") != 0) return 0;
  return static_cast<std::uint32_t>(n);
}

// How far the folder's old index could be read before the rebuild replaces it.
enum class OldIndex { Missing, Whole, Unreadable };

// Reads the old index of the folder into the pass: what the rebuild keeps
// of each entry, by file name (the first record of a name counts).
OldIndex read_old_index(Environment* ev, MAILSTOR* store, const char* indexPath,
                        MailUtilFolderPass* pass) {
  if (!indexPath[0]) return OldIndex::Unreadable;
  struct stat st;
  if (sysio::fstatat(AT_FDCWD, indexPath, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? OldIndex::Missing : OldIndex::Unreadable;
  PIPE* pipe = store->MailStoreOpenIndex(ev, indexPath, 'R');
  if (!pipe) return OldIndex::Unreadable;
  EntryPtr entry(INDEXClass()->M_IndexCreate(ev));
  std::uint32_t rc = entry ? 0 : FILE_ERROR_NOT_ENOUGH_MEMORY;
  std::size_t position = 0;
  while (entry && ((rc = store->MailStoreReadIndex(ev, pipe, entry.get())) == 0 ||
                   rc == INDEX_RC_OLDVERSION)) {
    const char* file = entry->IndexQueryFileName(ev);
    if (!file) continue;
    MailUtilOldEntry old;
    old.position = position++;
    old.kind = entry->IndexQueryKind(ev);
    old.addressFlags = entry->IndexQueryAddressFlags(ev);
    if (const char* k = entry->IndexQueryText(ev, kMailUtilKeywordsText)) old.keywords = k;
    if (const DATETIME* d = entry->IndexQueryDate(ev, INDEX_DATE_RECEIVED)) old.received = *d;
    pass->old.emplace(file, std::move(old));
  }
  store->MailStoreCloseIndex(ev, pipe);
  return rc == INDEX_RC_END ? OldIndex::Whole : OldIndex::Unreadable;
}

// The rebuild of one folder's index, open for writing: an entry for each
// thing the listing of the folder shows that is a folder (rebuilt first, so
// that its entry counts its children), an address book or a letter; then
// the new index put in place, or given up when the listing broke off.
struct FolderRebuild {
  FolderRebuild(Environment* ev, std::uint32_t level, const std::string& dir, const char* userID,
                std::uint32_t verbose, std::uint32_t deleteUnburst, const DATETIME* startTime,
                MAILSTOR* store, PIPE* pipe, const char* indexPath)
      : ev(ev),
        level(level),
        dir(dir),
        userID(userID),
        verbose(verbose),
        deleteUnburst(deleteUnburst),
        startTime(startTime),
        store(store),
        pipe(pipe),
        indexPath(indexPath) {}

  Environment* ev;
  std::uint32_t level;
  const std::string& dir;
  const char* userID;
  std::uint32_t verbose;
  std::uint32_t deleteUnburst;
  const DATETIME* startTime;
  MAILSTOR* store;
  PIPE* pipe;
  const char* indexPath;
  std::FILE* out = MailUtilQueryConsoleOut();
  std::FILE* err = MailUtilQueryConsoleErr();
  std::uint32_t entries = 0;  // written to the new index
  bool replaced = false;      // the new index is in place
  // Raw letters, when burst letters are deleted, come after the rest of
  // the folder: by then every envelope has been read, and a letter whose
  // note is there already (a crash came between the two) is known.
  std::vector<std::string> deferred;

  int lvl() const { return static_cast<int>(level); }

  void run() {
    HDIR hdir = 0;
    bool listingFailed = false;
    const bool listing = index_listing(&hdir, &listingFailed);
    for (const std::string& letter : deferred) tally(index_letter(letter.c_str()));
    // A listing that never started left no handle to close.
    if (listing) {
      if (std::uint32_t closeRc = store->MailStoreFindClose(ev, hdir); closeRc != 0)
        listing_error("FindClose", hdir, closeRc);
    }
    put_index_in_place(listingFailed);
  }

  // Indexes what the listing shows: first what the old index named, in its
  // order, then the rest, notes by number. True when the listing started
  // (*hdir is then to be closed); *failed when it did not start or broke off.
  bool index_listing(HDIR* hdir, bool* failed) {
    char name[kNameBuffer] = {};
    std::uint32_t nameSize = kNameBuffer;
    std::uint32_t attr = 0;
    std::string pattern = dir + "/*.*";
    std::uint32_t rc = store->MailStoreFindFirst(ev, pattern.c_str(), hdir, FILE_ATTR_DIRECTORY,
                                                 &nameSize, name, &attr);
    if (rc != 0) {
      listing_error("FindFirst", *hdir, rc);
      *failed = true;
      return false;
    }
    MS_LOG(kModule, 3, "TraverseDir[%d]: first file=%s, attr=%#x", lvl(), name, attr);
    std::vector<std::pair<std::string, std::uint32_t>> listed;
    while (rc == 0) {
      listed.emplace_back(name, attr);
      nameSize = kNameBuffer;
      rc = store->MailStoreFindNext(ev, *hdir, &nameSize, name, &attr);
      if (rc == 0) {
        MS_LOG(kModule, 3, "TraverseDir[%d]: next file=%s, attr=%#x", lvl(), name, attr);
      } else if (rc == FILE_ERROR_NO_MORE_FILES) {
        MS_LOG(kModule, 3, "TraverseDir[%d]: no more files for pattern %s", lvl(), dir.c_str());
      } else {
        listing_error("FindNext", *hdir, rc);
        *failed = true;
      }
    }
    if (*failed) return true;  // the new index is given up: nothing to enter
    sort_listing(&listed);
    for (const auto& [n, a] : listed) tally(index_item(n.c_str(), a));
    return true;
  }

  // The order of the new index: what the old one named keeps its place; the
  // rest follows, notes (n.ENV) by number, then by name.
  void sort_listing(std::vector<std::pair<std::string, std::uint32_t>>* listed) const {
    MailUtilFolderPass* pass = MailUtilQueryFolderPass();
    struct Key {
      std::size_t position;
      std::uint64_t number;
    };
    auto key = [&](const std::string& n) {
      Key k{SIZE_MAX, UINT64_MAX};
      if (pass)
        if (auto it = pass->old.find(n); it != pass->old.end()) k.position = it->second.position;
      if (std::uint32_t number = note_number(n.c_str())) k.number = number;
      return k;
    };
    std::stable_sort(listed->begin(), listed->end(), [&](const auto& x, const auto& y) {
      Key a = key(x.first), b = key(y.first);
      if (a.position != b.position) return a.position < b.position;
      if (a.number != b.number) return a.number < b.number;
      return x.first < y.first;
    });
  }

  void listing_error(const char* call, HDIR hdir, std::uint32_t rc) {
    MS_LOG(kModule, 5, "TraverseDir[%d]: %s error; handle=%#x, rc=%d", lvl(), call, hdir,
           static_cast<int>(rc));
    console(err, "TraverseDir[%d]: %s error; handle=%#x, rc=%d\n", lvl(), call, hdir,
            static_cast<int>(rc));
    count(&MAILSTORINDEXSTATS::listingErrors);
  }

  // One entry of the listing; 1 when it was written to the index.
  std::uint32_t index_item(const char* name, std::uint32_t attr) {
    if (attr & FILE_ATTR_DIRECTORY_BIT) return index_directory(name);
    if (equal_no_case(FileQueryExtension(name), "HNM")) {
      std::uint32_t written = ProcessAddressBook(dir.c_str(), name, pipe, store);
      if (verbose)
        console(out, "%60s: %s\n", name,
                MailUtilText(written ? kTextProcessedBook : kTextUnrecognizedBook));
      return written;
    }
    if (equal_no_case(name, SFOLDER_INDEX_FILE_NAME) ||
        equal_no_case(name, SFOLDER_SEQUENCE_FILE_NAME) ||
        equal_no_case(name, SFOLDER_UID_FILE_NAME) ||
        equal_no_case(name, MAILSTOR_SUBSCRIPTIONS_FILE_NAME))
      return 0;  // the folder's own files, and a user's subscriptions in their root
    if (std::strcmp(FileQueryExtension(name), "XTR") == 0 &&
        store->MailStoreTestTree(
            ev, (dir + "/" + std::string(name, std::strlen(name) - 4)).c_str()) == 0) {
      // The extended information of the sub-folder beside it, not mail.
      MS_LOG(kModule, 3, "TraverseDir[%d]: skipping folder information file=%s", lvl(), name);
      return 0;
    }
    if (deleteUnburst == 1 && !ends_with_env(name)) {
      deferred.emplace_back(name);
      return 0;
    }
    return index_letter(name);
  }

  // A sub-directory is a sub-folder, rebuilt before its entry is written,
  // unless it belongs to a note: the part directory of an envelope beside it,
  // or the parts of a note that a crash left without one.
  std::uint32_t index_directory(const char* name) {
    std::string full = dir + "/" + name;
    MS_LOG(kModule, 3, "TraverseDir[%d]: pszFullPath=%s", lvl(), full.c_str());
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
      MS_LOG(kModule, 3, "TraverseDir[%d]: skipping directory=%s", lvl(), name);
      return 0;
    }
    if (lexists(full + ".ENV")) {
      // A note's part directory. A crash just after its envelope was
      // written may have left its marker, which has no use any more.
      sysio::unlink((full + "/" + std::string(mime::kPartsMarker)).c_str());
      MS_LOG(kModule, 3, "TraverseDir[%d]: skipping directory=%s", lvl(), name);
      return 0;
    }
    if (Orphan orphan = mend_orphan_parts(dir, name, lvl()); orphan != Orphan::None) {
      // A note's part directory, never a folder.
      if (orphan == Orphan::Removed) count(&MAILSTORINDEXSTATS::orphansRemoved);
      if (orphan == Orphan::SetAside) count(&MAILSTORINDEXSTATS::orphansSetAside);
      if (orphan == Orphan::Kept) count(&MAILSTORINDEXSTATS::otherErrors);
      return 0;
    }
    MS_LOG(kModule, 3, "TraverseDir[%d]: directory!", lvl());
    if (verbose) console(out, "%s %s\n", MailUtilText(kTextProcessingDir), full.c_str());
    std::uint32_t children =
        TraverseDir(level + 1, full.c_str(), userID, verbose, deleteUnburst, startTime, store);
    std::uint32_t written = ProcessDir(dir.c_str(), name, children, pipe, store);
    if (verbose)
      console(out, "%60s: %s\n", name, MailUtilText(written ? kTextProcessed : kTextNotAFolder));
    return written;
  }

  std::uint32_t index_letter(const char* name) {
    std::uint32_t written =
        ProcessFile(dir.c_str(), name, userID, pipe, deleteUnburst, startTime, store);
    if (verbose)
      console(out, "%60s: %s\n", name,
              MailUtilText(written ? kTextProcessedLetter : kTextUnrecognized));
    return written;
  }

  void tally(std::uint32_t written) {
    if (written) {
      ++entries;
      count(&MAILSTORINDEXSTATS::entries);
    }
    report_progress(dir.c_str());
  }

  // The new index replaces the old one only when the listing was whole.
  void put_index_in_place(bool listingFailed) {
    if (listingFailed) {
      // An index made from part of a listing would hide the rest of the
      // folder: the new index is given up and the old one stays in place.
      qorFree(pipe, ev);
      MS_LOG(kModule, 5, "TraverseDir: listing of %s failed; index file %s left as it was",
             dir.c_str(), indexPath);
      console(err, "TraverseDir: listing of %s failed; index file %s left as it was\n", dir.c_str(),
              indexPath);
      forget_entries(&entries);
    } else if (std::uint32_t closeRc = store->MailStoreCloseIndex(ev, pipe); closeRc != 0) {
      // The new index did not replace the old one, which stays as it was.
      MS_LOG(kModule, 5, "TraverseDir: can't put the new index file %s in place, rc=%d", indexPath,
             static_cast<int>(closeRc));
      console(err, "TraverseDir: can't put the new index file %s in place, rc=%d\n", indexPath,
              static_cast<int>(closeRc));
      forget_entries(&entries);
    } else {
      replaced = true;
    }
  }
};

}  // namespace

std::uint32_t TraverseDir(std::uint32_t level, const char* pszDirectory, const char* pszUserID,
                          std::uint32_t fVerbose, std::uint32_t fDeleteUnburst,
                          const DATETIME* startTime, MAILSTOR* store) {
  Environment ev;
  const int lvl = static_cast<int>(level);
  const std::string dir = pszDirectory ? pszDirectory : "";
  MS_LOG(kModule, 3, "TraverseDir[%d]: directory=%s", lvl, dir.c_str());
  count(&MAILSTORINDEXSTATS::directories);
  char indexPath[SFOLDER_PATH_BUFFER] = {};
  const std::uint32_t nameRc = make_index_path(dir, indexPath);

  // The folder's lock is held for the whole rebuild, its sub-folders' taken
  // inside it (parent first, as the lock order asks).
  SFolderLock* lock = SFolderLockFileName(nullptr, indexPath);
  if (std::uint32_t removed = remove_stale_temporaries(dir, lvl))
    if (MAILSTORINDEXSTATS* s = MailUtilQueryIndexStats()) s->temporariesRemoved += removed;
  MailUtilFolderPass pass;
  MailUtilFolderPass* outerPass = MailUtilSetFolderPass(&pass);
  std::uint32_t entries = 0;
  const OldIndex old = read_old_index(&ev, store, indexPath, &pass);
  errno = 0;
  PIPE* pipe = indexPath[0] ? store->MailStoreOpenIndex(&ev, indexPath, 'W') : nullptr;
  if (pipe) {
    FolderRebuild rebuild(&ev, level, dir, pszUserID, fVerbose, fDeleteUnburst, startTime, store,
                          pipe, indexPath);
    rebuild.run();
    entries = rebuild.entries;
    // Marks and order that only the old index knew are gone with it: a
    // client must learn that the folder is not what it saw.
    // A folder that never had a UIDVALIDITY has told no client any number.
    if (rebuild.replaced && old != OldIndex::Whole && lexists(dir + "/" + SFOLDER_UID_FILE_NAME)) {
      std::uint32_t uv = SFolderRenewUidValidity(dir.c_str());
      MS_LOG(kModule, 4, "TraverseDir[%d]: the old index of %s was %s; new UIDVALIDITY %u", lvl,
             dir.c_str(), old == OldIndex::Missing ? "missing" : "not readable whole", uv);
    }
  } else {
    report_index_open_failure(dir, indexPath, nameRc != 0 ? nameRc : open_failure_code(errno));
  }
  MailUtilSetFolderPass(outerPass);
  SFolderLockFileName(lock, nullptr);

  mark_not_sorted(&ev, dir.c_str());
  return entries;
}

std::uint32_t MailStoreMakeIndexWithStats(const char* pszDirectory, const char* pszUserID,
                                          std::uint32_t fVerbose, std::uint32_t fDeleteUnburst,
                                          MAILSTORINDEXSTATS* stats) try {
  Environment ev;
  std::string dir = pszDirectory ? pszDirectory : "";
  MAILSTORINDEXSTATS* outer = MailUtilSetIndexStats(stats);

  std::unique_ptr<MAILSTOR, QorDeleter> store(
      SSESSIONClass()->M_SSessionQueryMailStore(&ev, pszUserID));
  std::FILE* err = MailUtilQueryConsoleErr();
  if (fVerbose) {
    print_text(err, kTextWarning);
    print_text(err, kTextOverwrite, dir.c_str());
  }
  if (fDeleteUnburst) print_text(err, kTextBurst, dir.c_str());
  if (!dir.empty() && dir.back() == '/') {
    dir.pop_back();
    MS_LOG(kModule, 4, "%s: trimmed trailing '%s' in directory name", dir.c_str(), "/");
  }

  DATETIME start{};
  DateTimeQueryCurrentDateTime(&start);
  start.seconds = 0;
  start.hundredths = 0;
  MS_LOG(kModule, 3, "main: rounded down start time=%02d:%02d:%02d %02d/%02d/%4d", start.hours,
         start.minutes, start.seconds, start.month, start.day, start.year);

  std::uint32_t result = 0;
  if (store) {
    result = TraverseDir(0, dir.c_str(), pszUserID, fVerbose, fDeleteUnburst, &start, store.get());
  } else {
    MS_LOG(kModule, 5, "MailStoreMakeIndex: no storage object for %s", dir.c_str());
    if (stats) ++stats->indexErrors;
  }
  MailUtilSetIndexStats(outer);
  return result;
}
MAILSTOR_CATCH_AT_EDGE("MAILUTIL", "MailStoreMakeIndex", return 1)

std::uint32_t MailStoreMakeIndex(const char* pszDirectory, const char* pszUserID,
                                 std::uint32_t fVerbose, std::uint32_t fDeleteUnburst) {
  return MailStoreMakeIndexWithStats(pszDirectory, pszUserID, fVerbose, fDeleteUnburst, nullptr);
}

namespace {
// A folder made through a handle gets its empty index and its not-sorted
// mark from the rebuild of its new directory.
const bool kNewFolderIndexRegistered = [] {
  MailStoreRegisterNewFolderIndex(
      [](const char* directory) { return MailStoreMakeIndex(directory, nullptr, 0, 1); });
  return true;
}();
}  // namespace
