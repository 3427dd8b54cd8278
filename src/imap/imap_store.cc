// The store as an IMAP session sees it (imap_store.h).
#include "internal/imap/imap_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "mailstor/base/index.h"
#include "mailstor/base/index_entries.h"
#include "mailstor/base/log.h"
#include "mailstor/base/mengine.h"
#include "mailstor/base/note.h"
#include "mailstor/base/pipe.h"
#include "mailstor/mailctrl/client_objects.h"
#include "mailstor/mailctrl/handle.h"
#include "mailstor/mailutil/filing.h"
#include "mailstor/mailutil/folder_notes.h"
#include "mailstor/mailutil/folders.h"
#include "mailstor/mailutil/letter.h"
#include "mailstor/mailutil/subscriptions.h"
#include "mailstor/qor.h"
#include "mailstor/server/folder_files.h"
#include "mailstor/server/folder_uid.h"
#include "mailstor/server/sindex.h"
#include "mailstor/server/sobjects.h"

namespace imap {
namespace {

namespace fs = std::filesystem;

// Counts levels below the user's root, so a name of 16 levels passes and one of 17 is refused.
// StoreMailboxDir and list_below share it, so a folder the listing shows is never too deep to be
// selected by name.
constexpr int kMaxDepth = 16;
// A letter larger than this is not read into memory to be served.
constexpr std::uint64_t kMaxMessage = 1ull << 30;

// Uses lstat, so a symbolic link to a directory does not count. Only the last component is judged
// this way; links higher up in the path are still followed.
bool is_dir_not_link(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An empty string gives false, since all_of alone would answer true for it. The lambda takes
// unsigned char because isdigit is undefined for negative values.
bool all_digits(const std::string& s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Judges one level without its slashes: callers split the name at '/' or take it from a directory
// entry, so '/' is not looked for here. On refusal *why is set; on success it is left alone.
bool level_ok(const std::string& level, std::string* why) {
  if (level.empty()) {
    *why = "empty level in the name";
    return false;
  }
  if (level == "." || level == "..") {
    *why = "no such name";
    return false;
  }
  if (level[0] == '.' || level[0] == '~' || level[0] == '#') {
    *why = "a level may not start with '.', '~' or '#'";
    return false;
  }
  // Read as unsigned char, bytes from 0x80 up pass, so UTF-8 names are accepted; as a signed char
  // they would be negative and fail the c < 0x20 test. '*' and '%' are the wildcards of IMAP's
  // LIST, so a folder bearing them could not be named plainly there.
  for (unsigned char c : level)
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '*' || c == '%') {
      *why = "the name holds a character a folder may not have";
      return false;
    }
  return true;
}

// Finds ":tag." in the entry and takes what follows up to the next " :", so a value may hold
// single spaces. From ":root./srv/m :user.ab" the tag "root" gives "/srv/m" and "user" gives "ab".
// A missing tag and an empty value both give "".
std::string entry_value(const std::string& entry, const char* tag) {
  std::string t = std::string(":") + tag + ".";
  std::size_t at = entry.find(t);
  if (at == std::string::npos) return {};
  at += t.size();
  std::size_t end = entry.find(" :", at);
  std::string v = entry.substr(at, end == std::string::npos ? std::string::npos : end - at);
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

// Reads the UID out of a note's file name without its directory: "12.ENV" gives 12. Zero means the
// name is no note's, so callers can't tell "0.ENV" from a bad name.
std::uint32_t uid_of(const char* file) {
  if (!file) return 0;
  std::size_t n = std::strlen(file);
  // Five characters is the least that leaves one digit before the suffix. The suffix matches in
  // any case.
  if (n < 5 || strcasecmp(file + n - 4, ".ENV") != 0) return 0;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i + 4 < n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(file[i]))) return 0;
    v = v * 10 + static_cast<unsigned>(file[i] - '0');
    // Tested after each digit, so the 64-bit value can't wrap however long the name is.
    // "4294967296.ENV" gives 0, "4294967295.ENV" the largest UID.
    if (v > 0xFFFFFFFFu) return 0;
  }
  return static_cast<std::uint32_t>(v);
}

// The zone of a DATETIME is minutes to add to its local time to reach UTC, the opposite sign of
// the usual offset. With timezone 300, 09:00 becomes 14:00 UTC and *zoneMinutes is -300.
std::time_t to_time(const DATETIME& d, int* zoneMinutes) {
  struct tm tm {};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_hour = d.hours;
  tm.tm_min = d.minutes;
  tm.tm_sec = d.seconds;
  *zoneMinutes = -d.timezone;
  // timegm reads the fields as UTC whatever the zone of the process; mktime would shift them by
  // the server's own zone as well.
  return timegm(&tm) + static_cast<std::time_t>(d.timezone) * 60;
}

// A client session whose root is the user's root, with folder handles made
// down to the folders an operation needs.
class Client {
 public:
  explicit Client(const std::string& root) : root_(root), objects_(&ev_) {
    // Marked open, so that its close at the end frees the handles made under it.
    if (objects_.makeSession(root.c_str()) && objects_.makeFolder(root.c_str(), {.open = true}))
      made_.emplace_back(root, objects_.folderHandle());
  }
  // Every handle made goes, children first: a handle freed before its
  // children would leave them behind without a parent. Each is closed
  // with its children discarded, under an open parent (which a child's
  // close would otherwise close as well); the root goes last, with the
  // session.
  ~Client() {
    for (auto& [d, h] : made_) h->HandleSetFlag(&ev_, HF_OPEN | HF_OPENED, 1);
    // folder() records a parent before its child, so walking made_ backwards meets each child
    // before its parent.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      it->second->HandleSetFlag(&ev_, HF_DISCARDCHILDREN, 1);
      if (it->second != objects_.folderHandle()) it->second->HandleClose(&ev_);
    }
  }
  // A copy would hold the same handles and close them a second time.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Environment* ev() { return &ev_; }
  // Gives the handle of a folder, making those of the levels above it first. With root "/r",
  // asking for "/r/A/B" makes "/r/A", then "/r/A/B"; asking again finds it in made_. The handle
  // belongs to this Client and is not to be used after it. nullptr when the session did not open,
  // a handle can't be made, or dir is not beneath the root.
  HANDLE* folder(const std::string& dir) {
    for (auto& [d, h] : made_)
      if (d == dir) return h;
    // Ends the recursion: the root itself was found in made_ above, so a path no longer than the
    // root lies outside it. With made_ empty there is no root handle to start from.
    if (made_.empty() || dir.size() <= root_.size()) return nullptr;
    std::string up = dir.substr(0, dir.find_last_of('/'));
    HANDLE* parent = folder(up);
    HANDLE* h = parent ? parent->HandleMakeChild(&ev_, dir.c_str(), HT_FOLDER) : nullptr;
    if (h) made_.emplace_back(dir, h);
    return h;
  }

 private:
  std::string root_;
  // Declared before objects_, which is built with its address, so it is also destroyed after it.
  Environment ev_;
  ClientObjects objects_;
  std::vector<std::pair<std::string, HANDLE*>> made_;
};

}  // namespace

// Looks the user up and gives the root and the user value of the entry. False when there is no
// engine, no such user, or a root that is not an absolute path; in that last case the outputs have
// already been written, so they mean something only on true.
bool StoreUserRoot(const std::string& user, std::string* root, std::string* userId) {
  if (!pServerMailEngine || user.empty()) return false;
  Environment ev;
  char* entry = pServerMailEngine->MEngineQueryUserEntry(&ev, user.c_str());
  if (!entry) return false;
  // The entry is a malloc'd string that the caller owns; it is copied so that it can be freed
  // before the parsing.
  std::string e = entry;
  std::free(entry);
  *root = entry_value(e, "root");
  *userId = entry_value(e, "user");
  while (root->size() > 1 && root->back() == '/') root->pop_back();
  return !root->empty() && (*root)[0] == '/';
}

// Turns a mailbox name into a directory path by its text alone: whether the folder exists is for
// StoreIsFolder to say. *dir is written only on success, *why only on failure. The root must come
// without a trailing slash, as StoreUserRoot leaves it.
bool StoreMailboxDir(const std::string& root, const std::string& name, std::string* dir,
                     std::string* why) {
  if (name.empty()) {
    *why = "empty mailbox name";
    return false;
  }
  if (name[0] == '/') {
    *why = "mailbox names are relative to the user's folders";
    return false;
  }
  std::vector<std::string> levels;
  std::size_t at = 0;
  for (;;) {
    std::size_t slash = name.find('/', at);
    // Empty pieces are kept so that level_ok refuses them: "a//b" gives "a", "", "b", and "a/"
    // gives "a", "".
    levels.push_back(name.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  if (levels.size() > kMaxDepth) {
    *why = "the name has too many levels";
    return false;
  }
  std::string out = root;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    std::string level = levels[i];
    // Only the first level is special, in any case: "inbox/Bills" becomes InBox/Bills, while
    // "Work/inbox" stays as written.
    if (i == 0 && strcasecmp(level.c_str(), "INBOX") == 0) level = "InBox";
    if (!level_ok(level, why)) return false;
    // The user's own folder files are not mailboxes.
    if (strcasecmp(level.c_str(), "QLBOX.NDX") == 0 ||
        strcasecmp(level.c_str(), "QLBOX.SEQ") == 0) {
      *why = "no such name";
      return false;
    }
    out += "/" + level;
  }
  // Leaves room for a slash, the index file's name and the closing NUL, so the path of the
  // folder's index still fits a buffer of SFOLDER_PATH_BUFFER bytes.
  if (out.size() + 1 + std::strlen(SFOLDER_INDEX_FILE_NAME) >= SFOLDER_PATH_BUFFER) {
    *why = "the name is too long";
    return false;
  }
  *dir = out;
  return true;
}

// A folder is a real directory holding an index that is a regular file; a link in place of either
// makes it no folder.
bool StoreIsFolder(const std::string& dir) {
  struct stat st;
  return is_dir_not_link(dir) && ::lstat((dir + "/" + SFOLDER_INDEX_FILE_NAME).c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

namespace {

// Appends the folders under dir depth first, each parent just before its children, and sets *any
// when there is at least one. depth is 0 at the root, so the deepest level listed is the deepest
// one StoreMailboxDir accepts.
void list_below(const std::string& dir, const std::string& prefix, int depth,
                std::vector<MailboxEntry>* out, bool* any) {
  if (depth >= kMaxDepth) return;
  std::error_code ec;
  std::vector<std::string> names;
  // Stepped with the error_code form, so a directory that can't be read ends the loop quietly
  // instead of throwing, and the names gathered so far are still listed.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    std::string why;
    if (!level_ok(n, &why)) continue;
    std::string full = dir + "/" + n;
    // A note's body-part directory (N beside N.ENV) is no folder.
    struct stat st;
    // A folder with a numeric name, such as "2024", is still listed as long as no "2024.ENV" lies
    // beside it.
    if (all_digits(n) && ::lstat((full + ".ENV").c_str(), &st) == 0) continue;
    if (!StoreIsFolder(full)) continue;
    names.push_back(n);
  }
  // Directory order is arbitrary; sorting gives the client the same list each time.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    *any = true;
    std::string full = dir + "/" + n;
    MailboxEntry e;
    // Only the top-level InBox is renamed, but its children build on e.name and so come out as
    // "INBOX/...", the form StoreMailboxDir maps back.
    e.name = prefix.empty() && n == "InBox" ? "INBOX" : prefix + n;
    e.dir = full;
    if (prefix.empty() && n == "SentMail") e.specialUse = "\\Sent";
    out->push_back(e);
    // The place is kept as an index: the recursion appends to the same vector, which may move its
    // elements and would leave a reference dangling.
    std::size_t at = out->size() - 1;
    bool children = false;
    list_below(full, e.name + "/", depth + 1, out, &children);
    (*out)[at].hasChildren = children;
  }
}

}  // namespace

std::vector<MailboxEntry> StoreListMailboxes(const std::string& root) {
  std::vector<MailboxEntry> out;
  bool any = false;
  list_below(root, "", 0, &out, &any);
  // Puts INBOX and what is below it first and keeps the order within both groups: Archive, INBOX,
  // INBOX/a, Work becomes INBOX, INBOX/a, Archive, Work.
  std::stable_partition(out.begin(), out.end(), [](const MailboxEntry& e) {
    return e.name == "INBOX" || e.name.rfind("INBOX/", 0) == 0;
  });
  return out;
}

// Gives the number of a keyword set, adding it when it is new. Sets are compared sorted and
// without duplicates, so {b, a, b} finds {a, b}. Numbers stay valid because sets are only
// appended, never moved or removed here.
std::uint32_t FolderState::keywordSet(const Keywords& set) {
  if (set.empty()) return 0;
  Keywords sorted = set;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // Starts at 1 because slot 0 is the empty set, which StoreReadFolder puts there and the early
  // return above answers for.
  for (std::size_t i = 1; i < keywordSets.size(); ++i)
    if (keywordSets[i] == sorted) return static_cast<std::uint32_t>(i);
  keywordSets.push_back(std::move(sorted));
  return static_cast<std::uint32_t>(keywordSets.size() - 1);
}

// The union of the sets, sorted and without duplicates. A set that no note uses any more still
// counts, as sets are not dropped when flags change.
Keywords FolderState::allKeywords() const {
  Keywords all;
  for (const Keywords& set : keywordSets) all.insert(all.end(), set.begin(), set.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

// Fills the state from the folder's index. On false the state has already been changed and must
// not be used. uidNext is the one value carried over from an earlier read into the same state.
bool StoreReadFolder(const std::string& dir, FolderState* state) {
  state->notes.clear();
  // Slot 0 is the empty set, so a note without keywords needs no lookup.
  state->keywordSets.assign(1, Keywords{});
  // Sets already met, by their text: a large folder has few distinct sets.
  std::unordered_map<std::string, std::uint32_t> sets;
  Environment ev;
  MailStoreFolderNotes notes(dir.c_str());
  while (notes.next()) {
    NoteInfo n;
    n.uid = notes.uid();
    n.flags = notes.flags() & MAILSTOR_FLAGS_ALL;
    if (notes.flags() & MAILSTOR_FLAG_HAS_KEYWORDS) {
      Keywords k = notes.keywords();
      std::string key;
      for (const std::string& w : k) key += w + ' ';
      // One lookup both finds and reserves the entry; the 0 is a placeholder, replaced below when
      // the set is new. Notes then carry a number instead of their own list.
      auto [it, fresh] = sets.emplace(key, 0);
      if (fresh) {
        state->keywordSets.push_back(std::move(k));
        it->second = static_cast<std::uint32_t>(state->keywordSets.size() - 1);
      }
      n.keywords = it->second;
    }
    // The date received is preferred, then the date created; a note with neither keeps the
    // defaults of NoteInfo.
    const DATETIME* d = notes.entry()->IndexQueryDate(&ev, INDEX_DATE_RECEIVED);
    if (!d) d = notes.entry()->IndexQueryDate(&ev, INDEX_DATE_CREATED);
    if (d) n.received = to_time(*d, &n.zoneMinutes);
    state->notes.push_back(n);
  }
  // Asked after the loop because next() ends it both when the notes run out and when there is no
  // folder to read.
  if (notes.lastRc() == MAILSTOR_NOTES_NO_FOLDER) return false;
  // Ascending order with each UID once: a note's place in this vector can then serve as its
  // sequence number, and the last note has the highest UID.
  std::sort(state->notes.begin(), state->notes.end(),
            [](const NoteInfo& a, const NoteInfo& b) { return a.uid < b.uid; });
  state->notes.erase(
      std::unique(state->notes.begin(), state->notes.end(),
                  [](const NoteInfo& a, const NoteInfo& b) { return a.uid == b.uid; }),
      state->notes.end());
  state->uidValidity = SFolderQueryUidValidity(dir.c_str());
  if (state->uidValidity == 0) return false;
  const std::uint32_t last = state->notes.empty() ? 0 : state->notes.back().uid;
  // The highest of three values, so uidNext never falls when a state is read again: with 45 from
  // before, a last UID of 41 and 40 from the folder, it stays 45. IMAP clients rely on it not
  // going back.
  state->uidNext = std::max({state->uidNext, last + 1, SFolderQueryUidNext(dir.c_str())});
  return true;
}

// A mark for noticing that the index changed, fit only for comparing as equal or not. The inode
// catches an index replaced by a new file, the nanoseconds two writes within one second. -2 stands
// for no index, distinct from the -1 a session holds before its first read.
std::int64_t StoreIndexStamp(const std::string& dir) {
  struct stat st;
  if (::lstat((dir + "/" + SFOLDER_INDEX_FILE_NAME).c_str(), &st) != 0) return -2;
  return static_cast<std::int64_t>(st.st_size) ^
         (static_cast<std::int64_t>(st.st_mtim.tv_sec) << 20) ^ st.st_mtim.tv_nsec ^
         (static_cast<std::int64_t>(st.st_ino) << 40);
}

// Shares one parsed copy of a folder among its sessions. The caller takes the stamp before
// calling: if the index changes in between, newer notes are kept under an older stamp and the next
// stamp simply causes another read. A stamp taken after the read could hide that change. nullptr
// when the folder can't be read.
std::shared_ptr<const FolderState> StoreFolderSnapshot(const std::string& dir, std::int64_t stamp) {
  struct Cached {
    std::int64_t stamp;
    // Weak, so the table keeps no folder in memory: the state goes when the last session lets go
    // of it, and the next caller reads it afresh.
    std::weak_ptr<const FolderState> state;
  };
  static std::mutex mutex;
  static std::unordered_map<std::string, Cached> cache;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cache.find(dir);
    if (it != cache.end() && it->second.stamp == stamp)
      if (auto held = it->second.state.lock()) return held;
  }
  // Read without the lock, so a large folder holds up no other. Two threads may both read the same
  // one; each gets a whole state, and the later one stays in the table.
  auto fresh = std::make_shared<FolderState>();
  if (!StoreReadFolder(dir, fresh.get())) return nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  // Entries of folders nobody holds any more go as the table grows.
  if (cache.size() > 4096)
    for (auto it = cache.begin(); it != cache.end();)
      it = it->second.state.expired() ? cache.erase(it) : std::next(it);
  cache[dir] = Cached{stamp, fresh};
  return fresh;
}

std::string StoreNotePath(const std::string& dir, std::uint32_t uid) {
  return dir + "/" + std::to_string(uid) + ".ENV";
}

int StoreOpenFolderFd(const std::string& dir) { return MailStoreLetterFolderOpen(dir.c_str()); }

void StoreCloseFolderFd(int fd) { MailStoreLetterFolderClose(fd); }

// Reads the whole letter into *message, which is empty on every failure. The folder's descriptor
// is passed on to the open; -1 there means by path.
bool StoreReadMessage(const std::string& dir, std::uint32_t uid, std::string* message,
                      std::string* why, int folderFd) {
  message->clear();
  MAILSTORLETTER* letter = nullptr;
  const std::string envelope = StoreNotePath(dir, uid);
  if (int err = MailStoreLetterOpenIn(folderFd, envelope.c_str(), &letter)) {
    *why = std::string("the note's letter can't be read: ") + std::strerror(err);
    return false;
  }
  const std::uint64_t size = MailStoreLetterSize(letter);
  if (size > kMaxMessage) {
    MailStoreLetterClose(letter);
    *why = "the letter is larger than this server serves";
    return false;
  }
  message->resize(static_cast<std::size_t>(size));
  std::uint64_t at = 0;
  // A read may give fewer bytes than asked, so it goes on until the size is reached. Zero bytes
  // before that means the letter is shorter than its stated size, which is a failure, not a short
  // message.
  while (at < size) {
    std::int64_t n =
        MailStoreLetterRead(letter, at, message->data() + at, static_cast<std::size_t>(size - at));
    if (n <= 0) {
      *why = n < 0 ? std::string("the letter can't be read: ") + std::strerror(errno)
                   : std::string("the letter ended early");
      // Closed only after *why is built, since closing may change errno.
      MailStoreLetterClose(letter);
      message->clear();
      return false;
    }
    at += static_cast<std::uint64_t>(n);
  }
  MailStoreLetterClose(letter);
  return true;
}

// Reads up to and including the blank line that ends the header, without loading the body. A
// letter with no blank line gives all of its text, or the first 1 MiB.
bool StoreReadHeader(const std::string& dir, std::uint32_t uid, std::string* header,
                     std::string* why) {
  header->clear();
  MAILSTORLETTER* letter = nullptr;
  const std::string envelope = StoreNotePath(dir, uid);
  if (int err = MailStoreLetterOpen(envelope.c_str(), &letter)) {
    *why = std::string("the note's letter can't be read: ") + std::strerror(err);
    return false;
  }
  constexpr std::size_t kChunk = 8192;
  constexpr std::size_t kMaxHeader = 1u << 20;
  std::uint64_t at = 0;
  for (;;) {
    const std::size_t had = header->size();
    header->resize(had + kChunk);
    std::int64_t n = MailStoreLetterRead(letter, at, header->data() + had, kChunk);
    if (n < 0) {
      *why = std::string("the letter can't be read: ") + std::strerror(errno);
      MailStoreLetterClose(letter);
      return false;
    }
    // Cuts off the part of the chunk the read did not fill, so the search below sees only bytes of
    // the letter.
    header->resize(had + static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
    // The search starts a little before the new bytes: the blank line may
    // straddle two reads.
    const std::size_t from = had > 3 ? had - 3 : 0;
    const std::size_t lf = header->find("\n\n", from);
    const std::size_t crlf = header->find("\n\r\n", from);
    std::size_t stop = std::string::npos;
    if (lf != std::string::npos) stop = lf + 2;
    // The earlier of the two endings wins, as a body may hold the other kind. For "A:
    // b\r\n\r\nbody" the match is at 5, so 8 bytes are kept, blank line included.
    if (crlf != std::string::npos && crlf + 3 < stop) stop = crlf + 3;
    if (stop != std::string::npos) {
      header->resize(stop);
      break;
    }
    if (n == 0 || header->size() >= kMaxHeader) break;
  }
  MailStoreLetterClose(letter);
  return true;
}

namespace {

// The cache of letter facts: most recently used first, at most kFactsBudget
// bytes of them.
constexpr std::size_t kFactsBudget = 64u << 20;

// The list holds the entries in order of use and the index finds them by key. Both change together
// under the mutex, and bytes is the sum of cost() over the list.
struct FactsCache {
  std::mutex mutex;
  std::list<std::pair<std::string, LetterFacts>> order;
  std::unordered_map<std::string, std::list<std::pair<std::string, LetterFacts>>::iterator> index;
  std::size_t bytes = 0;
  // Must give the same result when an entry goes as when it came, or bytes drifts; entries are
  // therefore replaced, not edited in place.
  static std::size_t cost(const std::string& key, const LetterFacts& f) {
    return key.size() + f.envelope.size() + f.body.size() + f.bodyStructure.size() + 96;
  }
};

FactsCache& facts_cache() {
  static FactsCache c;
  return c;
}

// The NULs keep the parts apart, as a path can't contain one. With uidValidity in the key, a
// folder whose UIDs start over does not find facts of its former letters.
std::string facts_key(const std::string& dir, std::uint32_t uidValidity, std::uint32_t uid) {
  return dir + '\0' + std::to_string(uidValidity) + '\0' + std::to_string(uid);
}

}  // namespace

bool StoreCachedFacts(const std::string& dir, std::uint32_t uidValidity, std::uint32_t uid,
                      LetterFacts* facts) {
  FactsCache& c = facts_cache();
  const std::string key = facts_key(dir, uidValidity, uid);
  std::lock_guard<std::mutex> lock(c.mutex);
  auto it = c.index.find(key);
  if (it == c.index.end()) return false;
  // Moves the entry to the front without copying it; list iterators survive a splice, so the index
  // needs no change.
  c.order.splice(c.order.begin(), c.order, it->second);
  *facts = it->second->second;
  return true;
}

void StoreCacheFacts(const std::string& dir, std::uint32_t uidValidity, std::uint32_t uid,
                     const LetterFacts& facts) {
  FactsCache& c = facts_cache();
  std::string key = facts_key(dir, uidValidity, uid);
  std::lock_guard<std::mutex> lock(c.mutex);
  auto it = c.index.find(key);
  // An entry already there is taken out with its cost first, so the same letter is not counted
  // twice.
  if (it != c.index.end()) {
    c.bytes -= FactsCache::cost(key, it->second->second);
    c.order.erase(it->second);
    c.index.erase(it);
  }
  c.bytes += FactsCache::cost(key, facts);
  // The list takes a copy of the key, because the next line moves it into the index. It also has
  // to come first, as begin() must be the new entry.
  c.order.emplace_front(key, facts);
  c.index.emplace(std::move(key), c.order.begin());
  // Drops the least recently used until the budget holds. An entry larger than the whole budget
  // pushes out everything, itself included, so it is not kept.
  while (c.bytes > kFactsBudget && !c.order.empty()) {
    auto& last = c.order.back();
    c.bytes -= FactsCache::cost(last.first, last.second);
    // The index goes first: last refers into the list node that pop_back destroys.
    c.index.erase(last.first);
    c.order.pop_back();
  }
}

std::uint32_t StoreAppendLetter(const std::string& dir, const std::string& letter,
                                std::uint32_t flags, std::time_t received, std::uint32_t* newUid,
                                std::string* why) {
  MAILSTORAPPEND append;
  if (flags & kFlagSeen) append.marks |= NOTE_FLAG_READ;
  if (flags & kFlagAnswered) append.marks |= NOTE_FLAG_ANSWERED;
  if (flags & kFlagDraft) append.marks |= NOTE_FLAG_DRAFT;
  // Outside the block below because append keeps a pointer to it that must hold until the library
  // call. Its zone stays zero, which matches the UTC fields from gmtime_r.
  DATETIME when{};
  // A time of 0 means none was given; append.received is then left as it was.
  if (received) {
    struct tm tm {};
    gmtime_r(&received, &tm);
    when.year = static_cast<std::uint16_t>(tm.tm_year + 1900);
    when.month = static_cast<std::uint8_t>(tm.tm_mon + 1);
    when.day = static_cast<std::uint8_t>(tm.tm_mday);
    when.hours = static_cast<std::uint8_t>(tm.tm_hour);
    when.minutes = static_cast<std::uint8_t>(tm.tm_min);
    when.seconds = static_cast<std::uint8_t>(tm.tm_sec);
    when.weekday = static_cast<std::uint8_t>(tm.tm_wday);
    append.received = &when;
  }
  char* whyNot = nullptr;
  std::uint32_t rc = MailStoreAppendLetter(dir.c_str(), letter.data(), letter.size(), -1, &append,
                                           newUid, &whyNot);
  if (whyNot) *why = whyNot;
  std::free(whyNot);
  return rc;
}

// Applies one flag change to many notes in one library call. mode 0 replaces the flags, a positive
// one adds, a negative one removes. The changes reported are appended to *changed whatever the
// result code is.
std::uint32_t StoreChangeFlags(const std::string& dir, const std::vector<std::uint32_t>& uids,
                               int mode, std::uint32_t flags, const Keywords& keywords,
                               std::vector<FlagChange>* changed) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (std::uint32_t uid : uids) {
    // Joins neighbours in ascending UIDs: 3, 4, 5, 9 becomes (3,5), (9,9). Unordered UIDs are
    // still covered, just in more ranges.
    if (!ranges.empty() && ranges.back().second + 1 == uid)
      ranges.back().second = uid;
    else
      ranges.emplace_back(uid, uid);
  }
  // No notes means nothing to do, and the library is not called.
  if (ranges.empty()) return 0;
  const std::uint32_t how = mode == 0  ? MAILSTOR_FLAGS_REPLACE
                            : mode > 0 ? MAILSTOR_FLAGS_ADD
                                       : MAILSTOR_FLAGS_REMOVE;
  std::vector<MAILSTORFLAGCHANGE> done;
  std::uint32_t rc = MailStoreChangeNoteFlags(dir.c_str(), ranges, how, flags & MAILSTOR_FLAGS_ALL,
                                              keywords, nullptr, &done);
  if (changed)
    for (MAILSTORFLAGCHANGE& c : done)
      changed->push_back({c.uid, c.flags & MAILSTOR_FLAGS_ALL, std::move(c.keywords)});
  return rc;
}

namespace {

// The folder name the library's calls take for a mailbox name: its levels
// as they are, but INBOX (in any case) at the top is InBox. Checked as
// StoreMailboxDir checks it.
bool folder_name(const std::string& root, const std::string& name, std::string* out,
                 std::string* why) {
  std::string dir;
  if (!StoreMailboxDir(root, name, &dir, why)) return false;
  *out = dir.substr(root.size() + 1);
  return true;
}

// Passes the code through and puts its text in *why only when it is an error.
std::uint32_t folder_result(std::uint32_t rc, std::string* why) {
  if (rc) *why = MailStoreFolderResultText(rc);
  return rc;
}

}  // namespace

std::uint32_t StoreCreateFolder(const std::string& root, const std::string& name,
                                std::string* why) {
  std::string f;
  if (!folder_name(root, name, &f, why)) return MAILSTOR_FOLDER_BAD_NAME;
  return folder_result(MailStoreCreateFolder(root.c_str(), f.c_str()), why);
}

std::uint32_t StoreDeleteFolder(const std::string& root, const std::string& name,
                                std::string* why) {
  std::string f;
  if (!folder_name(root, name, &f, why)) return MAILSTOR_FOLDER_BAD_NAME;
  return folder_result(MailStoreDeleteFolder(root.c_str(), f.c_str(), 0), why);
}

std::uint32_t StoreRenameFolder(const std::string& root, const std::string& from,
                                const std::string& to, std::string* why) {
  std::string f, t;
  // Both names are checked before anything is renamed, and *why tells of the first one refused.
  if (!folder_name(root, from, &f, why) || !folder_name(root, to, &t, why))
    return MAILSTOR_FOLDER_BAD_NAME;
  return folder_result(MailStoreRenameFolder(root.c_str(), f.c_str(), t.c_str()), why);
}

std::vector<std::string> StoreSubscriptions(const std::string& root) {
  std::vector<std::string> names;
  if (MailStoreReadSubscriptions(root.c_str(), &names) != 0)
    MS_LOG("IMAP", 5, "the subscriptions under %s can't be read: %s", root.c_str(),
           std::strerror(errno));
  // The library spells the top folder InBox; clients see INBOX. Five is the length of "InBox", so
  // "InBox/a" becomes "INBOX/a", while "InBoxes" is left alone.
  for (std::string& n : names)
    if (n == "InBox" || n.rfind("InBox/", 0) == 0) n = "INBOX" + n.substr(5);
  // Sorted after the renaming, since that changes the order: "INBOX" comes before "Ideas", "InBox"
  // after it.
  std::sort(names.begin(), names.end());
  return names;
}

std::uint32_t StoreSubscribe(const std::string& root, const std::string& name, bool on,
                             std::string* why) {
  std::string f;
  if (!folder_name(root, name, &f, why)) return MAILSTOR_FOLDER_BAD_NAME;
  const std::uint32_t rc = MailStoreSubscribe(root.c_str(), f.c_str(), on ? 1 : 0);
  if (rc == MAILSTOR_SUBSCRIPTIONS_FULL)
    *why = "too many subscriptions";
  else if (rc)
    *why = MailStoreFolderResultText(rc);
  return rc;
}

namespace {

// One library session of the process with the folder open, whose
// notifications go to every listener of the folder.
struct FolderWatcher {
  std::string dir;
  // The objects are made with its address, so it must outlive them; members are destroyed in
  // reverse order.
  Environment ev;
  std::mutex mutex;  // the listeners; held while they run
  std::map<std::uint64_t, std::function<void()>> listeners;
  std::uint64_t nextId = 1;
  // Last, so that it goes first: no notification comes after it.
  std::unique_ptr<ClientObjects> objects;

  // The library's callback; context is the watcher given to makeSession. Listeners run with the
  // watcher's mutex held, so one that adds or drops a listener of the same folder from inside
  // would lock it twice. They should only pass on a cue and return.
  static std::uint32_t heard(void* context, SESSION*, std::uint32_t, QLOBJ**, std::uint32_t,
                             std::uint32_t) {
    auto* w = static_cast<FolderWatcher*>(context);
    std::lock_guard<std::mutex> lock(w->mutex);
    for (auto& [id, fn] : w->listeners) fn();
    return 0;
  }
};

// One watcher per folder directory. Where both mutexes are needed this one is taken first, then
// the watcher's; the reverse order could deadlock.
struct Watchers {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<FolderWatcher>> byDir;
};

Watchers& watchers() {
  static Watchers* w = new Watchers;  // lives as long as the process: listeners may outlast main
  return *w;
}

// A listener's token: its removal, and the watcher's when it was the last.
struct ListenToken {
  std::shared_ptr<FolderWatcher> watcher;
  std::uint64_t id = 0;
  ~ListenToken() {
    std::shared_ptr<FolderWatcher> last;
    {
      Watchers& all = watchers();
      std::lock_guard<std::mutex> lock(all.mutex);
      std::lock_guard<std::mutex> wl(watcher->mutex);
      watcher->listeners.erase(id);
      if (watcher->listeners.empty()) {
        auto it = all.byDir.find(watcher->dir);
        // The table may by now hold a newer watcher for the same folder, which must stay.
        if (it != all.byDir.end() && it->second == watcher) all.byDir.erase(it);
        last = watcher;
      }
    }
    // The session and its handles go outside the locks (their close takes
    // the library's global mutex, under which the listeners run).
    watcher.reset();
    last.reset();
  }
};

}  // namespace

// Calls changed for each notification of the folder until the returned token is released. The
// first listener of a folder makes its watcher, later ones join it. nullptr when the session or
// the folder can't be opened.
std::shared_ptr<void> StoreListenFolder(const std::string& root, const std::string& dir,
                                        std::function<void()> changed) {
  Watchers& all = watchers();
  // One made here that another thread's beat goes at the end, outside the locks.
  std::shared_ptr<FolderWatcher> spare;
  // The first round finds a watcher or makes one; the second registers with the one in the table,
  // whichever thread made it.
  for (int round = 0; round < 2; ++round) {
    {
      std::lock_guard<std::mutex> lock(all.mutex);
      auto it = all.byDir.find(dir);
      if (it != all.byDir.end()) {
        std::shared_ptr<FolderWatcher> w = it->second;
        std::lock_guard<std::mutex> wl(w->mutex);
        auto token = std::make_shared<ListenToken>();
        token->watcher = w;
        token->id = w->nextId++;
        w->listeners.emplace(token->id, std::move(changed));
        // Given out as shared_ptr<void>, it still remembers how to destroy a ListenToken, so
        // dropping it removes the listener.
        return token;
      }
    }
    if (round == 1) break;
    // Made outside the locks: making the handle takes the global mutex.
    auto fresh = std::make_shared<FolderWatcher>();
    fresh->dir = dir;
    fresh->objects = std::make_unique<ClientObjects>(&fresh->ev);
    if (!fresh->objects->makeSession(root.c_str(), &FolderWatcher::heard, fresh.get()) ||
        !fresh->objects->makeFolder(dir.c_str(), {.open = true}))
      return nullptr;
    std::lock_guard<std::mutex> lock(all.mutex);
    // Another thread may have made one meanwhile: that one is used.
    if (!all.byDir.count(dir)) all.byDir.emplace(dir, fresh);
    // Whether or not ours went into the table, this reference outlasts the lock. A watcher that
    // lost the race is thus destroyed on return, where closing its session may take the global
    // mutex.
    spare = std::move(fresh);
  }
  return nullptr;
}

void StoreTellNotesGone(const std::string& dir, const std::vector<std::uint32_t>& uids) {
  MailStoreTellNotesGone(dir.c_str(), uids, nullptr);
}

// Copies or moves one note through handles made just for this call; the Client frees them on every
// return. *newUid is written only when the library names the new note, and is 0 if that name is
// not of the form N.ENV.
std::uint32_t StoreFileNote(const std::string& root, const std::string& dir, std::uint32_t uid,
                            const std::string& targetDir, bool move, std::uint32_t* newUid,
                            std::string* why) {
  Client c(root);
  Environment* ev = c.ev();
  HANDLE* from = c.folder(dir);
  HANDLE* to = c.folder(targetDir);
  if (!from || !to) {
    *why = "can't open the folders";
    return MAILSTOR_MOVE_NOT_FOUND;
  }
  HANDLE* note = from->HandleMakeChild(ev, StoreNotePath(dir, uid).c_str(), HT_NOTE);
  if (!note) {
    *why = "can't open the note";
    return MAILSTOR_MOVE_NOT_FOUND;
  }
  to->HandleSetFlag(ev, HF_OPEN | HF_OPENED, 1);
  char* newName = nullptr;
  std::uint32_t rc = move ? MailStoreMoveObject(ev, note, to, &newName, nullptr)
                          : MailStoreCopyObject(ev, note, to, &newName, nullptr);
  if (newName) {
    // The new name may come with its directory, and uid_of takes only the file name.
    const char* base = std::strrchr(newName, '/');
    *newUid = uid_of(base ? base + 1 : newName);
    std::free(newName);
  }
  if (rc) *why = MailStoreMoveResultText(rc);
  return rc;
}

std::uint32_t StoreDeleteNote(const std::string& root, const std::string& dir, std::uint32_t uid) {
  Client c(root);
  Environment* ev = c.ev();
  HANDLE* folder = c.folder(dir);
  if (!folder) return 2;
  HANDLE* note = folder->HandleMakeChild(ev, StoreNotePath(dir, uid).c_str(), HT_NOTE);
  if (!note) return 2;
  // Declared after the Client, so the object is destroyed before the folder handle set as its
  // parent.
  std::unique_ptr<SNOTE, QorDeleter> obj(static_cast<SNOTE*>(SNOTEClass()->qorNewInstance(ev)));
  if (!obj) return 8;
  obj->ObjSetParentHandle(ev, folder);
  return note->HandleDelete(ev, obj.get());
}

}  // namespace imap
