// MAILUTIL: a folder's notes by number, their flags and keywords, and the
// watch on a folder's index (mailstor/mailutil/folder_notes.h).
//
// Where the flags live in an entry (docs/store-format.md): the marks \Seen,
// \Answered and \Draft are the note flags 0x10, 0x20 and 0x02000000 of the
// entry's address flags, and the kind word follows them as it always has
// (a received note is new until read or answered; the owner's note is sent
// or a draft), so that a listing shows them; \Flagged and \Deleted are the
// bits 0x04000000 and 0x08000000 beside them, and the keywords text field 3.
// Bit 0x10000000 says that the marks were set here: an entry without it was
// made before flags were kept, and its kind alone tells whether it was read.
#include "mailstor/mailutil/folder_notes.h"

#include <strings.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/guard.h"
#include "internal/base/sysio.h"
#include "internal/mailutil/folder_sessions.h"
#include "internal/mailutil/rebuild_state.h"
#include "mailstor/base/file.h"
#include "mailstor/base/index.h"
#include "mailstor/base/index_entries.h"
#include "mailstor/base/log.h"
#include "mailstor/base/note.h"
#include "mailstor/base/pipe.h"
#include "mailstor/base/session.h"
#include "mailstor/mailctrl/globalst.h"
#include "mailstor/mailctrl/objstate.h"
#include "mailstor/mailctrl/shp.h"
#include "mailstor/server/folder_files.h"
#include "mailstor/server/folder_uid.h"
#include "mailstor/server/sindex.h"

namespace {

// Reads a folder's index entry by entry to give the numbers, flags and keywords of its notes,
// rewrites that index when marks change, and watches the folder's directory for index changes.
// Reading runs through MailStoreFolderNotes, whose next() refills one entry object; the number
// list is built on it, and the status counts on that list. flags_of and set_flags translate
// between an entry's bits and the store's flags for both reading and writing, so they must change
// together. A change holds the folder lock while it passes the whole index through a pipe, closes
// the pipe to put the new index in place, and tells other sessions once the lock is released.
constexpr const char* kModule = "MAILUTIL";

constexpr std::uint32_t kFlagged = kMailUtilFlagged;
constexpr std::uint32_t kDeleted = kMailUtilDeleted;
constexpr std::uint32_t kMarksKept = kMailUtilMarksKept;
constexpr std::uint32_t kMarkBits =
    NOTE_FLAG_READ | NOTE_FLAG_ANSWERED | NOTE_FLAG_DRAFT | kFlagged | kDeleted;
constexpr int kKeywordsText = kMailUtilKeywordsText;
// Most keywords kept on one entry. The list is sorted before it is cut, so the ones past the limit
// in byte order are dropped, whether they were old or new.
constexpr std::size_t kMaxKeywords = 64;

// A deleter gets nothing but the pointer, so it brings its own Environment, and an error raised
// while freeing is dropped with it.
struct QorFree {
  void operator()(QorObject* p) const {
    Environment ev;
    qorFree(p, &ev);
  }
};
using PipePtr = std::unique_ptr<PIPEF, QorFree>;
using IndexPtr = std::unique_ptr<INDEX, QorFree>;

// A null dir becomes an empty string. Trailing slashes go, but a lone "/" stays: "a/b//" gives
// "a/b".
std::string trimmed(const char* dir) {
  std::string d = dir ? dir : "";
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

std::string index_file(const std::string& dir) { return dir + "/" + SFOLDER_INDEX_FILE_NAME; }

// An index pipe on the folder's index in mode, or the code of the failure.
std::uint32_t open_pipe(Environment* ev, const std::string& path, const char* mode, PipePtr* out) {
  PIPE* p = PIPEFClass()->M_PipeCreate(ev, 0);
  if (!p) return FILE_ERROR_NOT_ENOUGH_MEMORY;
  PipePtr pipe(static_cast<PIPEF*>(p));
  pipe->PipeFSetFileName(ev, path.c_str());
  pipe->PipeFSetMode(ev, mode);
  // On failure the local pipe frees the object and *out is left untouched, so callers hold a pipe
  // only when it is open.
  if (std::uint32_t rc = pipe->PipeOpen(ev)) return rc;
  *out = std::move(pipe);
  return 0;
}

// Only a missing file or path means that there is no such folder; every other code is reported as
// damage.
std::uint32_t open_failure(std::uint32_t rc) {
  return rc == FILE_ERROR_FILE_NOT_FOUND || rc == FILE_ERROR_PATH_NOT_FOUND
             ? MAILSTOR_NOTES_NO_FOLDER
             : MAILSTOR_NOTES_DAMAGED;
}

// Splits at spaces and drops empty pieces, so " a  b " gives "a" and "b"; null text gives an empty
// list. This undoes join_keywords, because MailStoreIsKeyword lets no keyword contain a space.
std::vector<std::string> split_keywords(const char* text) {
  std::vector<std::string> out;
  if (!text) return out;
  const char* p = text;
  while (*p) {
    while (*p == ' ') ++p;
    const char* b = p;
    while (*p && *p != ' ') ++p;
    if (p > b) out.emplace_back(b, p);
  }
  return out;
}

std::string join_keywords(const std::vector<std::string>& k) {
  std::string s;
  for (const std::string& w : k) {
    if (!s.empty()) s += ' ';
    s += w;
  }
  return s;
}

// The entry's marks as the store's flags.
std::uint32_t flags_of(Environment* ev, INDEX* e) {
  const std::uint32_t a = e->IndexQueryAddressFlags(ev);
  const std::uint32_t kind = e->IndexQueryKind(ev) & 0xFF;
  std::uint32_t f = 0;
  // Without the marks-kept bit, any kind other than 0 and INDEX_KIND_NEW counts as seen. Once that
  // bit is set the read mark alone decides, so a sent note whose seen flag was taken away stays
  // unseen although its kind is still INDEX_KIND_SENT.
  if ((a & NOTE_FLAG_READ) || (!(a & kMarksKept) && kind != 0 && kind != INDEX_KIND_NEW))
    f |= MAILSTOR_FLAG_SEEN;
  if (a & NOTE_FLAG_ANSWERED) f |= MAILSTOR_FLAG_ANSWERED;
  // The kind counts here even when the marks are kept. Taking the draft flag away therefore works
  // only because set_flags rewrites the kind as well.
  if ((a & NOTE_FLAG_DRAFT) || kind == INDEX_KIND_DRAFT) f |= MAILSTOR_FLAG_DRAFT;
  if (a & kFlagged) f |= MAILSTOR_FLAG_FLAGGED;
  if (a & kDeleted) f |= MAILSTOR_FLAG_DELETED;
  const char* k = e->IndexQueryText(ev, kKeywordsText);
  if (k && *k) f |= MAILSTOR_FLAG_HAS_KEYWORDS;
  return f;
}

// Sets the entry's marks and kind from flags.
void set_flags(Environment* ev, INDEX* e, std::uint32_t f) {
  // Only the five marks are cleared; the other address flags, among them NOTE_FLAG_FROM_OWNER
  // tested below, must survive the rewrite.
  std::uint32_t a = e->IndexQueryAddressFlags(ev) & ~kMarkBits;
  if (f & MAILSTOR_FLAG_SEEN) a |= NOTE_FLAG_READ;
  if (f & MAILSTOR_FLAG_ANSWERED) a |= NOTE_FLAG_ANSWERED;
  if (f & MAILSTOR_FLAG_DRAFT) a |= NOTE_FLAG_DRAFT;
  if (f & MAILSTOR_FLAG_FLAGGED) a |= kFlagged;
  if (f & MAILSTOR_FLAG_DELETED) a |= kDeleted;
  e->IndexSetAddressFlags(ev, a | kMarksKept);
  std::uint32_t kind;
  if (a & NOTE_FLAG_FROM_OWNER)
    kind = (a & NOTE_FLAG_DRAFT) ? INDEX_KIND_DRAFT : INDEX_KIND_SENT;
  else
    kind = (a & (NOTE_FLAG_READ | NOTE_FLAG_ANSWERED)) ? INDEX_KIND_READ : INDEX_KIND_NEW;
  // Only the low byte holds the kind set here. The higher bits are carried over, since next() and
  // the change loop use the top 16 to tell notes from other entries.
  e->IndexSetKind(ev, (e->IndexQueryKind(ev) & ~0xFFu) | kind);
}

// The ends of a range may come in either order and both are included: {9, 5} matches 5 to 9. An
// empty list matches nothing.
bool in_ranges(std::uint32_t uid,
               const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
  for (const auto& [lo, hi] : ranges)
    if (uid >= std::min(lo, hi) && uid <= std::max(lo, hi)) return true;
  return false;
}

// The other sessions that have the folder learn of each changed entry. The
// global mutex is taken there, after the folder's lock was let go.
void tell_sessions(Environment* ev, const std::string& dir, SESSION* changer,
                   const std::vector<IndexPtr>& entries) {
  if (entries.empty()) return;
  // The objects are borrowed from entries, which must stay alive until the call returns.
  std::vector<QLOBJ*> objects;
  for (const IndexPtr& e : entries) objects.push_back(e.get());
  MailUtilTellFolderSessionsOf(ev, dir, changer, SESSION_NOTIFY_CHANGED, objects);
}

}  // namespace

// Gives the number in a file name, or 0 if the name is not a note's: "12.ENV" and "12.env" give
// 12, while "012.ENV", "12.ENV2", ".ENV" and null give 0. Zero can thus stand for "no note"
// everywhere else.
std::uint32_t MailStoreNoteNumber(const char* name) {
  if (!name) return 0;
  std::uint64_t n = 0;
  const char* p = name;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + static_cast<std::uint64_t>(*p - '0');
    // Tested after each digit, so n never exceeds 32 bits before the next multiplication and the
    // 64-bit sum can't wrap. 4294967295 is accepted, 4294967296 is not.
    if (n > 0xFFFFFFFFu) return 0;
  }
  if (p == name || *name == '0' || strcasecmp(p, ".ENV") != 0) return 0;
  return static_cast<std::uint32_t>(n);
}

std::uint32_t MailStoreEntryFlags(Environment* ev, INDEX* entry) {
  return entry ? flags_of(ev, entry) : 0;
}

std::vector<std::string> MailStoreEntryKeywords(Environment* ev, INDEX* entry) {
  return entry ? split_keywords(entry->IndexQueryText(ev, kKeywordsText))
               : std::vector<std::string>{};
}

// A keyword has 1 to 64 printable ASCII characters, no space and none of the listed specials. A
// leading backslash is refused too, so a system flag such as \Seen can't be stored as a keyword.
int MailStoreIsKeyword(const char* k) {
  if (!k || !*k || *k == '\\') return 0;
  std::size_t n = 0;
  for (const char* p = k; *p; ++p, ++n) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c <= 0x20 || c >= 0x7F || std::strchr("(){]%*\"\\", c)) return 0;
  }
  return n <= 64 ? 1 : 0;
}

// ------------------------------------------------------------ the range

struct MailStoreFolderNotes::Impl {
  // Members are destroyed in reverse order, so records goes before the entry and pipe it was
  // given, and ev outlives them all. Keep this order.
  Environment ev;
  PipePtr pipe;
  IndexPtr entry;
  std::unique_ptr<IndexEntries> records;
  std::uint32_t first = 1, last = 0xFFFFFFFFu;
  std::uint32_t uid = 0;
  std::uint32_t rc = 0;
  bool started = false;
};

MailStoreFolderNotes::MailStoreFolderNotes(const char* folderDir, std::uint32_t first,
                                           std::uint32_t last)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.first = first;
  m.last = last;
  // When the open fails, records stays null: next() then returns false at once and lastRc() gives
  // the reason.
  if (std::uint32_t rc = open_pipe(&m.ev, index_file(trimmed(folderDir)), "r", &m.pipe)) {
    m.rc = open_failure(rc);
    return;
  }
  m.entry.reset(qorNew<INDEX>(INDEXClass(), &m.ev));
  m.records = std::make_unique<IndexEntries>(&m.ev, m.pipe.get(), m.entry.get());
}

MailStoreFolderNotes::~MailStoreFolderNotes() {
  if (impl_->pipe) impl_->pipe->PipeClose(&impl_->ev);
}

// Moves to the next note whose number lies in first..last, skipping other entries. The index need
// not be in number order, so a number above last skips the entry and doesn't end the walk.
bool MailStoreFolderNotes::next() {
  Impl& m = *impl_;
  if (!m.records) return false;
  for (;;) {
    bool got =
        m.started ? m.records->next() : (m.started = true, m.records->begin() != m.records->end());
    if (!got) {
      // Clearing uid makes entry(), flags() and keywords() answer empty, so the stale entry isn't
      // taken for a note. An end other than INDEX_RC_END means that reading broke off.
      m.uid = 0;
      if (m.records->lastRc() != INDEX_RC_END) m.rc = MAILSTOR_NOTES_DAMAGED;
      return false;
    }
    const std::uint32_t kind = m.entry->IndexQueryKind(&m.ev);
    if (kind & 0xFFFF0000u) continue;  // folders, address books
    const std::uint32_t n = MailStoreNoteNumber(m.entry->IndexQueryFileName(&m.ev));
    if (n == 0 || n < m.first || n > m.last) continue;
    m.uid = n;
    return true;
  }
}

std::uint32_t MailStoreFolderNotes::uid() const { return impl_->uid; }
// The same object is refilled by each next(), so what a caller needs later must be copied out
// first.
INDEX* MailStoreFolderNotes::entry() const { return impl_->uid ? impl_->entry.get() : nullptr; }
std::uint32_t MailStoreFolderNotes::flags() const {
  return impl_->uid ? flags_of(&impl_->ev, impl_->entry.get()) : 0;
}
std::vector<std::string> MailStoreFolderNotes::keywords() const {
  return impl_->uid ? split_keywords(impl_->entry->IndexQueryText(&impl_->ev, kKeywordsText))
                    : std::vector<std::string>{};
}
std::uint32_t MailStoreFolderNotes::lastRc() const { return impl_->rc; }

// ------------------------------------------------------------ whole folders

std::uint32_t MailStoreQueryFolderNumbers(const char* folderDir,
                                          std::vector<MAILSTORNOTENUMBER>* numbers) try {
  // On a damaged index the notes read before the damage stay in the list, and the return code
  // tells that it is incomplete.
  numbers->clear();
  MailStoreFolderNotes notes(folderDir);
  bool sorted = true;
  while (notes.next()) {
    // Equal neighbours also count as unsorted, because duplicates are removed only in the branch
    // below.
    if (!numbers->empty() && numbers->back().uid >= notes.uid()) sorted = false;
    numbers->push_back({notes.uid(), notes.flags()});
  }
  if (!sorted) {
    // The sort is stable, so of two entries with one number the earlier in the index wins: 7
    // (seen), 3, 7 (unseen) becomes 3, 7 (seen).
    std::stable_sort(
        numbers->begin(), numbers->end(),
        [](const MAILSTORNOTENUMBER& a, const MAILSTORNOTENUMBER& b) { return a.uid < b.uid; });
    // A number twice in one index (an entry a crash left beside its twin)
    // is one note.
    numbers->erase(std::unique(numbers->begin(), numbers->end(),
                               [](const MAILSTORNOTENUMBER& a, const MAILSTORNOTENUMBER& b) {
                                 return a.uid == b.uid;
                               }),
                   numbers->end());
  }
  numbers->shrink_to_fit();  // kept by a session for as long as it has the folder selected
  return notes.lastRc();
}
MAILSTOR_CATCH_AT_EDGE("MAILUTIL", "MailStoreQueryFolderNumbers", return MAILSTOR_NOTES_FAILED)

std::uint32_t MailStoreQueryFolderStatus(const char* folderDir, MAILSTORFOLDERSTATUS* status) try {
  *status = MAILSTORFOLDERSTATUS{};
  const std::string dir = trimmed(folderDir);
  std::vector<MAILSTORNOTENUMBER> numbers;
  std::uint32_t rc = MailStoreQueryFolderNumbers(dir.c_str(), &numbers);
  // A damaged index doesn't stop here: the counts cover what could be read, and its code is
  // returned at the end unless uidValidity is 0.
  if (rc == MAILSTOR_NOTES_NO_FOLDER) return rc;
  status->messages = static_cast<std::uint32_t>(numbers.size());
  for (const MAILSTORNOTENUMBER& n : numbers) {
    if (!(n.flags & MAILSTOR_FLAG_SEEN)) ++status->unseen;
    if (n.flags & MAILSTOR_FLAG_DELETED) ++status->deleted;
  }
  status->uidValidity = SFolderQueryUidValidity(dir.c_str());
  // The list is sorted, so its last element is the highest number. With 40 from the sequence file
  // and a note 41 in the index, the result is 42; after 4294967295 no number is left and it is 0.
  status->uidNext = SFolderQueryUidNext(dir.c_str());
  // The index may name a note above the sequence file's last number (one
  // copied in by hand, a sequence file lost): the next number is above both.
  if (!numbers.empty() && status->uidNext <= numbers.back().uid)
    status->uidNext = numbers.back().uid == 0xFFFFFFFFu ? 0 : numbers.back().uid + 1;
  if (status->uidValidity == 0) return MAILSTOR_NOTES_FAILED;
  return rc;
}
MAILSTOR_CATCH_AT_EDGE("MAILUTIL", "MailStoreQueryFolderStatus", return MAILSTOR_NOTES_FAILED)

// ------------------------------------------------------------ changes

std::uint32_t MailStoreChangeNoteFlags(
    const char* folderDir, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges,
    std::uint32_t how, std::uint32_t flags, const std::vector<std::string>& keywords,
    SESSION* changer, std::vector<MAILSTORFLAGCHANGE>* changed) try {
  if (changed) changed->clear();
  // All arguments are checked before the lock is taken, so a bad keyword refuses the whole request
  // and changes no note.
  for (const std::string& k : keywords)
    if (!MailStoreIsKeyword(k.c_str())) return MAILSTOR_NOTES_BAD_KEYWORD;
  if (how < MAILSTOR_FLAGS_ADD || how > MAILSTOR_FLAGS_REPLACE) return MAILSTOR_NOTES_FAILED;
  flags &= MAILSTOR_FLAGS_ALL;
  std::vector<std::string> wanted = keywords;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

  Environment ev;
  const std::string dir = trimmed(folderDir);
  const std::string path = index_file(dir);
  std::vector<IndexPtr> told;
  {
    SFolderLock* lock = SFolderLockFileName(nullptr, path.c_str());
    if (!lock) return MAILSTOR_NOTES_BUSY;
    // Declared before the pipe, so on every way out of this block the pipe is freed first and the
    // lock released last.
    struct Release {
      SFolderLock* l;
      ~Release() { SFolderLockFileName(l, nullptr); }
    } release{lock};
    PipePtr pipe;
    if (std::uint32_t rc = open_pipe(&ev, path, "x", &pipe)) return open_failure(rc);
    IndexPtr rec(qorNew<INDEX>(INDEXClass(), &ev));
    if (!rec) return MAILSTOR_NOTES_FAILED;
    IndexEntries records(&ev, pipe.get(), rec.get());
    for (INDEX* r : records) {
      const std::uint32_t n = (r->IndexQueryKind(&ev) & 0xFFFF0000u)
                                  ? 0
                                  : MailStoreNoteNumber(r->IndexQueryFileName(&ev));
      if (n != 0 && in_ranges(n, ranges)) {
        // Masked like flags above, so that before and after compare the same set of bits.
        const std::uint32_t before = flags_of(&ev, r) & MAILSTOR_FLAGS_ALL;
        std::vector<std::string> had = split_keywords(r->IndexQueryText(&ev, kKeywordsText));
        std::uint32_t after = before;
        std::vector<std::string> now = had;
        if (how == MAILSTOR_FLAGS_ADD) {
          after |= flags;
          for (const std::string& k : wanted)
            if (std::find(now.begin(), now.end(), k) == now.end()) now.push_back(k);
        } else if (how == MAILSTOR_FLAGS_REMOVE) {
          after &= ~flags;
          for (const std::string& k : wanted)
            now.erase(std::remove(now.begin(), now.end(), k), now.end());
        } else {
          after = flags;
          now = wanted;
        }
        std::sort(now.begin(), now.end());
        now.erase(std::unique(now.begin(), now.end()), now.end());
        if (now.size() > kMaxKeywords) now.resize(kMaxKeywords);
        // now is sorted and free of duplicates but had is as stored, so an entry with keywords "b
        // a" counts as changed even when nothing was added.
        if (after != before || now != had) {
          set_flags(&ev, r, after);
          const std::string text = join_keywords(now);
          r->IndexSetText(&ev, kKeywordsText, text.empty() ? nullptr : text.c_str());
          // Flags are read back from the entry, so the caller gets what a later listing would
          // show, including the keywords flag.
          if (changed) changed->push_back({n, flags_of(&ev, r), now});
          // The loop reuses r for the next entry, so the sessions need a copy of its present
          // state.
          IndexPtr copy(SINDEXClass()->M_IndexCreate(&ev));
          if (copy) {
            copy->IndexCopyFields(&ev, r);
            told.push_back(std::move(copy));
          }
        }
      }
      // Every entry is written, matched or not, folders and address books too: the pipe's content
      // replaces the index, and one left out would be lost.
      if (std::uint32_t wrc = r->IndexWriteToPipe(&ev, pipe.get())) {
        MS_LOG(kModule, 5, "MailStoreChangeNoteFlags: can't write index %s, rc=%u", path.c_str(),
               wrc);
        if (changed) changed->clear();
        return MAILSTOR_NOTES_FAILED;  // the pipe goes unclosed: the index stays as it was
      }
    }
    // The loop also ends when an entry can't be read. Closing the pipe then would replace the
    // index with a shortened one, so this test must come before PipeClose.
    if (records.lastRc() != INDEX_RC_END) {
      MS_LOG(kModule, 5, "MailStoreChangeNoteFlags: index %s can't be read to its end; not changed",
             path.c_str());
      if (changed) changed->clear();
      return MAILSTOR_NOTES_DAMAGED;
    }
    if (told.empty()) return 0;  // nothing changed: the index stays as it is
    if (std::uint32_t crc = pipe->PipeClose(&ev)) {
      MS_LOG(kModule, 5, "MailStoreChangeNoteFlags: can't replace index %s, rc=%u", path.c_str(),
             crc);
      if (changed) changed->clear();
      return MAILSTOR_NOTES_FAILED;
    }
  }
  tell_sessions(&ev, dir, changer, told);
  return 0;
}
MAILSTOR_CATCH_AT_EDGE("MAILUTIL", "MailStoreChangeNoteFlags", return MAILSTOR_NOTES_FAILED)

void MailStoreTellNotesGone(const char* folderDir, const std::vector<std::uint32_t>& uids,
                            SESSION* changer) try {
  if (uids.empty()) return;
  std::vector<std::string> names;
  // Rebuilds the file name that MailStoreNoteNumber takes apart: 7 becomes "7.ENV".
  for (std::uint32_t u : uids) names.push_back(std::to_string(u) + ".ENV");
  Environment ev;
  MailUtilTellFolderSessions(&ev, trimmed(folderDir), changer, SESSION_NOTIFY_DELETED, names);
}
MAILSTOR_CATCH_AT_EDGE("MAILUTIL", "MailStoreTellNotesGone", return )

// ------------------------------------------------------------ the watch

std::string MailStoreFolderWatchPath(const char* folderDir) {
  return index_file(trimmed(folderDir));
}

// Watches the directory, not the index file, because a watch on a file stays with the old inode
// when another file is renamed over it. Returns a descriptor that the caller must close, or -1
// with errno set.
int MailStoreFolderWatchOpen(const char* folderDir) {
  const std::string dir = trimmed(folderDir);
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  if (::inotify_add_watch(fd, dir.c_str(),
                          IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF |
                              IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
    // Closing may overwrite errno, so the reason for the failure is saved across it.
    int err = errno;
    sysio::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Drains all queued events and merges them into one set of bits, 0 if none matters. The descriptor
// must be non-blocking, as MailStoreFolderWatchOpen makes it: the loop ends when read finds
// nothing more, and would otherwise hang there.
std::uint32_t MailStoreFolderWatchRead(int fd) {
  std::uint32_t what = 0;
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      // IN_IGNORED comes when the kernel has dropped the watch, after which no more events follow.
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) what |= MAILSTOR_WATCH_GONE;
      // Events on the directory itself carry no name and have len 0, so the name may be read only
      // after that test.
      if (ev->len && strcasecmp(ev->name, SFOLDER_INDEX_FILE_NAME) == 0)
        what |= MAILSTOR_WATCH_CHANGED;
      p += sizeof(struct inotify_event) + ev->len;
    }
  }
  return what;
}
