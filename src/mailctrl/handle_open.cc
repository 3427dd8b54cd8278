// HandleOpen: a session starts to use a store object through its handle.
//
// A folder is listed from its index: every entry becomes a child handle and
// goes to the session in batches that grow from 8 to 128. The listing also
// refreshes the kind-1 counts of inboxes, repairs the folder's child count
// in its parent's index and marks a folder whose index still holds records
// of the old version. A note is filled from its envelope, a note part
// through HandleRead, and an address book gets the one nickname database of
// the process for that book, loaded on first use.
//
// Locks. The folder's lock is held while its index is read, and the
// kind-1 counts take the locks of sub-folders inside it (parent first, as
// the lock order asks). The child-count repair writes the folder's entry in
// the parent's index, whose lock comes before the folder's own in that
// order; it therefore runs after the folder's lock is released, and takes
// the parent's lock for the read-modify-write of the entry. So no lock is
// ever requested against the order: an index rebuild, which holds a parent
// while it takes each child, neither deadlocks with a listing nor makes it
// wait out the out-of-order limit.
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal/base/guard.h"
#include "internal/base/path.h"
#include "internal/mailctrl/handle_open.h"
#include "internal/mailctrl/handle_rw.h"
#include "internal/mailctrl/test_hooks.h"
#include "mailstor/base/datetime.h"
#include "mailstor/base/log.h"
#include "mailstor/base/util.h"
#include "mailstor/mailctrl/globalst.h"
#include "mailstor/mailctrl/handle.h"
#include "mailstor/mailctrl/objstate.h"
#include "mailstor/mime/mime.h"
#include "mailstor/nick/ntk.h"
#include "mailstor/server/folder_files.h"
#include "mailstor/server/sindex.h"
#include "mailstor/server/snickdb.h"
#include "mailstor/server/sobjects.h"
#include "mailstor/server/ssession.h"
#include "mailstor/store/index_entries.h"
#include "mailstor/store/physname.h"
#include "mailstor/store/storage.h"

namespace {

constexpr const char* kModule = "HANDLE";
constexpr std::uint32_t kFirstBatch = 8;
constexpr std::uint32_t kMaxBatch = 128;
constexpr std::uint32_t kInboxKind = 0x00100000;
constexpr std::uint32_t kBookLoadStack = 8192;
constexpr int kKeyAttempts = 20;
// The least wait between two key attempts: long enough for the hundredths of
// the clock, and so the key, to move on.
constexpr std::uint32_t kMinKeyWait = 10;

std::atomic<void (*)(DATETIME*)> g_keyClock{nullptr};

void read_key_clock(DATETIME* now) {
  if (auto clock = g_keyClock.load())
    clock(now);
  else
    DateTimeQueryCurrentDateTime(now);
}
constexpr const char* kOldVersionItem = "$OLDVER ";

const char* or_null(const char* s) { return s ? s : "(null)"; }

class FolderLock {
 public:
  explicit FolderLock(const char* indexFile) : token_(SFolderLockFileName(nullptr, indexFile)) {}
  ~FolderLock() { release(); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return token_ != nullptr; }
  void release() {
    if (token_) SFolderLockFileName(token_, nullptr);
    token_ = nullptr;
  }

 private:
  SFolderLock* token_;
};

SINDEX* new_entry(Environment* ev) {
  return static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(ev));
}

// The index file name of a folder directory, made in a buffer of the
// store's path width. 0, or the code of SFolderMakeIndexFileName (206 for a
// directory too long for the buffer, which is refused rather than cut: a
// shortened path names another folder).
std::uint32_t make_index_file_name(const std::string& dir, char (&buffer)[SFOLDER_PATH_BUFFER]) {
  buffer[0] = '\0';
  if (dir.size() >= SFOLDER_PATH_BUFFER) return 206;
  std::memcpy(buffer, dir.c_str(), dir.size() + 1);
  return SFolderMakeIndexFileName(buffer, SFOLDER_PATH_BUFFER);
}

// pathname::Join into a buffer that keeps its room from one entry to the next.
void join_into(std::string& path, const std::string& dir, const char* name) {
  path.assign(dir);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
}

std::uint32_t child_type_of(std::uint32_t kind) {
  if (kind & 0x00FF0000) return HT_FOLDER;
  if (kind & 0x000000FF) return HT_NOTE;
  if (kind & 0x0000FF00) return HT_NOTEPART;
  if (kind & 0x0F000000) return HT_ADDRBOOK;
  return HT_UNKNOWN;
}

// The access rule: a handle under a parent is writable when the parent is
// and its object is not read-only on disk; a handle without parent keeps
// its flag. The object is marked to match. A child without a name has no
// file to write: it is read-only.
void apply_access_rule(Environment* ev, HANDLE* h, HANDLE* parent, const char* name, QLANY* obj,
                       MAILSTOR* store) {
  bool writable;
  if (parent) {
    writable = HandleQueryFlagLocked(ev, parent, HF_WRITABLE) && name && *name && store &&
               !store->MailStoreQueryReadonly(ev, name);
    HandleSetFlagLocked(ev, h, HF_WRITABLE, writable ? 1 : 0);
  } else {
    writable = HandleQueryFlagLocked(ev, h, HF_WRITABLE) != 0;
  }
  if (obj) obj->AnySetReadonly(ev, writable ? 0 : 1);
}

void post(Environment* ev, SESSION* session, QLOBJ** objects, std::uint32_t count) {
  if (session) session->SessionPostNotification(ev, SESSION_NOTIFY_CHANGED, 0, objects, count, 0);
}

// Sets "$OLDVER " on a folder whose index still holds old-version records,
// so that the folder's index is rewritten in the current version later.
void mark_old_version(Environment* ev, HANDLE* folder) {
  SFOLDER* f = qorNew<SFOLDER>(SFOLDERClass(), ev);
  if (!f) return;
  f->ObjSetHandle(ev, folder);
  if (f->ObjReadExtInfo(ev) == 0) {
    const unsigned char one = 1;
    f->ObjSetExtInfoItem(ev, kOldVersionItem, &one, 1);
    f->ObjWriteExtInfo(ev);
  }
  f->ObjSetHandle(ev, nullptr);
  qorFree(f, ev);
}

// The child-count check: the folder's own entry in its parent's index must
// count the child handles the listing made. Read first without a lock (an
// index is always whole); a repair re-reads and writes the entry under the
// parent's lock, so that nothing another writer changed in it meanwhile is
// lost.
void check_child_count(Environment* ev, HANDLE* folder, SESSION* session,
                       const std::string& physName) {
  const std::uint32_t count = folder->HandleQueryItemCount(ev, HI_CHILDREN);
  SINDEX* own = new_entry(ev);
  if (!own) {
    MS_LOG(kModule, 5, "HandleOpen: can't create index object to check parent object child count");
    return;
  }
  std::unique_ptr<SINDEX, QorDeleter> guard(own);
  own->ObjSetHandle(ev, folder);
  if (own->SIndexReadEntry(ev) != 0 || own->IndexQueryChildCount(ev) == count) return;

  char parentIndex[SFOLDER_PATH_BUFFER];
  std::string parentDir = pathname::DirectoryOf(physName);
  std::unique_ptr<FolderLock> lock;
  if (!parentDir.empty() && make_index_file_name(parentDir, parentIndex) == 0)
    lock = std::make_unique<FolderLock>(parentIndex);
  if (own->SIndexReadEntry(ev) != 0 || own->IndexQueryChildCount(ev) == count) return;
  own->IndexSetChildCount(ev, count);
  std::uint32_t rc = own->SIndexWriteEntry(ev);
  if (rc != 0) {
    MS_LOG(kModule, 5, "HandleOpen: can't reset parent object child count to %d, rc=%d",
           static_cast<int>(count), static_cast<int>(rc));
    return;
  }
  lock.reset();
  QLOBJ* one[1] = {own};
  post(ev, session, one, 1);
  MS_LOG(kModule, 4, "HandleOpen: reset parent object child count to %d", static_cast<int>(count));
}

bool is_link(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A listing of a folder's index in progress. Every entry read becomes a child
// handle of the folder and goes to the session in a batch; the batches grow
// from 8 to 128 entries, so that the first entries show soon and a long
// folder costs few notifications.
struct FolderListing {
  FolderListing(Environment* ev, HANDLE* folder, SESSION* session, MAILSTOR* store,
                const std::string& physName, const char* indexFile)
      : ev(ev),
        folder(folder),
        session(session),
        store(store),
        physName(physName),
        indexFile(indexFile) {}

  Environment* ev;
  HANDLE* folder;
  SESSION* session;
  MAILSTOR* store;
  const std::string& physName;
  const char* indexFile;
  std::array<QLOBJ*, kMaxBatch> batch{};
  std::uint32_t batchSize = kFirstBatch;
  std::uint32_t inBatch = 0;
  std::uint32_t record = 0;  // the entries read
  bool oldVersionSeen = false;
  std::uint32_t lastRc = INDEX_RC_END;  // why the reading ended
  bool torn = false;                    // it ended at a record cut short
  std::string childPath;                // the path of the entry in hand

  // Reads the index to its end (or the first failure), or until a close
  // comes for the folder. An entry object lives in its slot from one batch
  // to the next.
  void read_all(PIPE* pipe, std::array<SINDEX*, kMaxBatch>& slots) {
    bool ended = false;
    do {
      UtilDelay(0);
      SINDEX*& entry = slots[inBatch];
      if (!entry && !(entry = slot_entry())) {
        lastRc = FILE_ERROR_NOT_ENOUGH_MEMORY;
        ended = true;
      }
      if (entry) {
        std::uint32_t rc = store->MailStoreReadIndex(ev, pipe, entry);
        if (rc == INDEX_RC_OK || rc == INDEX_RC_OLDVERSION) {
          ++record;
          if (rc == INDEX_RC_OLDVERSION) oldVersionSeen = true;
          add_child(entry);
        } else {
          lastRc = rc;
          ended = true;
        }
      }
      if (HandleQueryFlagLocked(ev, folder, HF_OBSOLETE)) break;
      if (ended || inBatch == batchSize) post_batch();
    } while (!ended);
  }

  // A new entry object for a slot, reading into this listing; null (logged)
  // when it can't be made.
  SINDEX* slot_entry() {
    SINDEX* entry = new_entry(ev);
    if (!entry) {
      MS_LOG(kModule, 5, "HandleOpen: could not create index object");
      return nullptr;
    }
    entry->ObjSetSession(ev, session);
    entry->ObjSetParentHandle(ev, folder);
    return entry;
  }

  // The entry just read joins the batch with a child handle of its own; an
  // inbox's entry gets its count of new notes first.
  void add_child(SINDEX* entry) {
    const std::uint32_t kind = entry->IndexQueryKind(ev);
    const std::uint32_t type = child_type_of(kind);
    const char* fileName = entry->SIndexQueryFileName(ev);
    const bool named = fileName && *fileName;
    if (named && !MailStoreIsSafeComponent(fileName)) {
      // A name from the index is joined to the folder's path: one that
      // is not a single component would reach outside the folder.
      MS_LOG(kModule, 5,
             "HandleOpen: index entry %u from index file %s has an unsafe file name; "
             "left out",
             record, indexFile);
      return;
    }
    batch[inBatch++] = entry;
    if (type == HT_FOLDER && (kind & kInboxKind))
      HandleCountFolderEntries(ev, physName.c_str(), entry);
    if (named)
      join_into(childPath, physName, fileName);
    else
      MS_LOG(kModule, 5, "HandleOpen: index entry from index file %s has no file name", indexFile);
    const char* path = named ? childPath.c_str() : nullptr;
    HANDLE* child = folder->HandleMakeChild(ev, path, type);
    entry->ObjSetHandle(ev, child);
    if (child) apply_access_rule(ev, child, folder, path, entry, store);
  }

  // The batch goes to the session; the next one may be twice as long.
  void post_batch() {
    post(ev, session, batch.data(), inBatch);
    batchSize = batchSize * 2 > kMaxBatch ? kMaxBatch : batchSize * 2;
    inBatch = 0;
    MS_LOG(kModule, 3, "HandleOpen: block count now equals %d", static_cast<int>(batchSize));
  }

  // What a listing learnt is written back only when it saw the whole index:
  // a count taken from a read that stopped at damage would drop the entries
  // behind it from the parent's count. The folder's lock goes before the
  // child count is checked, which takes the parent's (the lock order).
  void write_back(FolderLock& lock) {
    const bool complete = lastRc == INDEX_RC_END && !torn;
    if (torn)
      MS_LOG(kModule, 5,
             "HandleOpen: index file %s ends in a record cut short after entry %u; the entries "
             "read are listed and nothing is repaired (mailstor reindex rebuilds the index)",
             indexFile, record);
    else if (!complete)
      MS_LOG(kModule, 5,
             "HandleOpen: index file %s can't be read past entry %u (rc=%#x); the entries read "
             "are listed and nothing is repaired (mailstor reindex rebuilds the index)",
             indexFile, record, lastRc);
    if (oldVersionSeen && complete) mark_old_version(ev, folder);
    lock.release();

    if (complete && !HandleQueryFlagLocked(ev, folder, HF_OBSOLETE))
      check_child_count(ev, folder, session, physName);
  }
};

// Lists the folder's index. False when the index could not be opened (the
// result of the open is then null).
bool list_folder(Environment* ev, HANDLE* folder, SESSION* session, MAILSTOR* store,
                 const std::string& physName) {
  char indexFile[SFOLDER_PATH_BUFFER];
  std::uint32_t nameRc = make_index_file_name(physName, indexFile);
  MS_LOG(kModule, 3, "HandleOpen: type=FOLDER, self=%p, full index file name=%s",
         static_cast<void*>(folder), indexFile);
  if (nameRc != 0) {
    MS_LOG(kModule, 5, "HandleOpen: can't open file %s, rc=%d", physName.c_str(),
           static_cast<int>(nameRc));
    return false;
  }

  FolderLock lock(indexFile);
  if (!lock.held())
    MS_LOG(kModule, 4, "HandleOpen: folder lock of %s not obtained; listing without it", indexFile);
  PIPE* pipe = store ? store->MailStoreOpenIndex(ev, indexFile, 'R') : nullptr;
  if (!pipe) {
    MS_LOG(kModule, 5, "HandleOpen: can't open file %s, rc=%d", indexFile, 0);
    return false;
  }

  std::array<SINDEX*, kMaxBatch> slots{};
  // The index and the entry objects go back however the listing ends, also
  // when a session's handler throws out of a notification.
  struct Release {
    Environment* ev;
    MAILSTOR* store;
    PIPE*& pipe;
    std::array<SINDEX*, kMaxBatch>& slots;
    ~Release() { now(); }
    void now() {
      if (pipe) store->MailStoreCloseIndex(ev, pipe);
      pipe = nullptr;
      for (SINDEX*& e : slots) {
        qorFree(e, ev);
        e = nullptr;
      }
    }
  } release{ev, store, pipe, slots};

  FolderListing listing(ev, folder, session, store, physName, indexFile);
  listing.read_all(pipe, slots);
  // A torn tail reads as the end, but entries may be lost behind it: the
  // count is not the folder's.
  listing.torn = listing.lastRc == INDEX_RC_END && qorObjIsA(pipe, PIPEFClass()) &&
                 static_cast<PIPEF*>(pipe)->PipeFQueryEndedTorn(ev);
  release.now();
  listing.write_back(lock);
  return true;
}

// The address book's shared database: found in the object state, or made
// and attached by the first open in the process. created tells the caller
// to load it.
SNICKDB* address_book_database(Environment* ev, OBJSTATE* objState, bool* created) {
  *created = false;
  if (!objState) return nullptr;
  // Under the global mutex, so that two sessions opening the book at once
  // make one database, and a close that frees it cannot run in between.
  GlobalStateLock lock(ev);
  if (!lock.owned()) {
    MS_LOG(kModule, 5, "HandleOpen: DosRequestMutex failed, rc=%d", lock.rc());
    return nullptr;
  }
  void* data = objState->ObjStateQueryUserData(ev);
  if (data) return qorObjIsA(data, SNICKDBClass()) ? static_cast<SNICKDB*>(data) : nullptr;
  SNICKDB* db = qorNew<SNICKDB>(SNICKDBClass(), ev);
  if (db) db->SNickDbAttach(ev, objState);
  objState->ObjStateSetUserData(ev, db);
  *created = db != nullptr;
  return db;
}

// The steps of HandleOpen.

// The handle is open and in use. A close that came during an earlier open
// was carried out by it: the mark of that request must not stop this open.
void mark_open_in_use(Environment* ev, HANDLE* handle) {
  std::lock_guard<std::mutex> g(HandleFlagsMutex());
  handle->HandleSetFlag(ev, HF_OPEN, 1);
  handle->HandleSetFlag(ev, HF_OPENED, 1);
  handle->HandleSetFlag(ev, HF_INUSE, 1);
  handle->HandleSetFlag(ev, HF_OBSOLETE, 0);
}

// The open no longer uses the handle; true when a close came meanwhile, which
// the caller then carries out.
bool end_use_was_obsolete(Environment* ev, HANDLE* handle) {
  std::lock_guard<std::mutex> g(HandleFlagsMutex());
  handle->HandleSetFlag(ev, HF_INUSE, 0);
  return handle->HandleQueryFlag(ev, HF_OBSOLETE) != 0;
}

// A sub-folder's name came from its parent's index: a link there (to another
// user's folder) is never listed.
bool may_list_folder(HANDLE* parent, bool hasName, const std::string& physName) {
  if (parent && hasName && is_link(physName)) {
    MS_LOG(kModule, 5, "HandleOpen: folder %s is a symbolic link; not opened", physName.c_str());
    return false;
  }
  return true;
}

// The note is parsed from its envelope unless it was before, and its parts
// join the session.
void fill_note(Environment* ev, QLOBJ* obj, SESSION* session, bool hasName,
               const std::string& physName) {
  if (!obj) return;
  if (!obj->ObjQueryParsed(ev) && hasName) MIMENOTEParse(obj, physName.c_str(), 1);
  for (QLOBJ* part = obj->ObjQueryFirstItem(ev); part; part = obj->ObjQueryNextItem(ev, part))
    part->ObjSetSession(ev, session);
}

// A note part is read into obj, or into a new object when obj is null: the
// open's result either way.
QLOBJ* read_part(Environment* ev, HANDLE* handle, QLOBJ* obj) {
  QLOBJ* part = obj;
  handle->HandleRead(ev, &part);
  return part;
}

// The book's database. The first open in the process loads the names now,
// and a thread loads the rest in the background.
SNICKDB* open_address_book(Environment* ev, OBJSTATE* objState, bool hasName,
                           const std::string& physName) {
  bool created = false;
  SNICKDB* db = address_book_database(ev, objState, &created);
  if (created) {
    if (hasName) {
      db->NickDbBeginLoad(ev, -1);
      NtkLoadNames(db->NickDbQueryNames(ev), physName.c_str(), 0);
      db->NickDbEndLoad(ev);
    }
    ThreadBegin(&HandleAddrBookLoadThread, kBookLoadStack, objState);
  }
  return db;
}

// The handle's key in the database, kept in its user data (0: none), made
// from the clock. The key of an earlier open of this handle goes back first,
// so that reopening a handle does not use up the database's keys.
void claim_book_key(Environment* ev, SNICKDB* db, void*& userData) {
  const auto oldKey = static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(userData));
  if (db && oldKey) db->NickDbReleaseKey(ev, oldKey);
  userData = nullptr;
  for (int i = 0; db && i < kKeyAttempts; ++i) {
    DATETIME now;
    read_key_clock(&now);
    const auto key = static_cast<std::uint16_t>((now.seconds << 8) | now.hundredths);
    if (db->NickDbClaimKey(ev, key) == 0) {
      userData = reinterpret_cast<void*>(static_cast<std::uintptr_t>(key));
      return;
    }
    // The wait is the minutes of the clock, but never less than a tick of
    // its hundredths: in the first minute of an hour a wait of 0 would try
    // the same taken key twenty times and leave the handle without one.
    UtilDelay(now.minutes > kMinKeyWait ? now.minutes : kMinKeyWait);
  }
}

}  // namespace

void HandleCountFolderEntries(Environment* ev, const char* folderPath, SINDEX* entry) {
  if (!entry) return;
  std::uint32_t count = 0;
  const char* fileName = entry->SIndexQueryFileName(ev);
  char indexFile[SFOLDER_PATH_BUFFER];
  if (folderPath && fileName && MailStoreIsSafeComponent(fileName) &&
      make_index_file_name(pathname::Join(folderPath, fileName), indexFile) == 0) {
    SessionStorage store(ev, entry->ObjQuerySession(ev));
    FolderLock lock(indexFile);
    for (INDEX* e : MailStoreIndexEntries(ev, store.get(), indexFile))
      if (e->IndexQueryKind(ev) == 1) ++count;
  }
  entry->IndexSetKindCount(ev, count);
}

void HandleAddrBookLoadThread(void* objState) {
  {
    Environment ev;
    UtilSetPriority(1);
    SNICKDB* db = nullptr;
    std::string name;
    {
      // The thread holds only the object state, which the last close may
      // have destroyed by now: it is looked at under the global mutex, and
      // its database is used only while the database is live.
      GlobalStateLock lock(&ev);
      if (!lock.owned()) {
        MS_LOG(kModule, 5, "HandleAddrBookLoadThread: DosRequestMutex failed, rc=%d", lock.rc());
      } else if (qorObjIsA(objState, OBJSTATEClass())) {
        auto* os = static_cast<OBJSTATE*>(objState);
        void* data = os->ObjStateQueryUserData(&ev);
        if (qorObjIsA(data, SNICKDBClass()) &&
            static_cast<SNICKDB*>(data)->SNickDbQueryObjectState(&ev) == os) {
          db = static_cast<SNICKDB*>(data);
          const char* n = os->ObjStateQueryPhysName(&ev);
          name = n ? n : "";
        }
      }
    }
    if (db) SNICKDB::SNickDbLoadInBackgroundIfLive(db, &ev, name.c_str(), 0);
  }
  ThreadEnd();
}

void* HANDLE::HandleOpen(Environment* ev, QLOBJ* obj) try {
  SessionStorage store(ev, session_);
  mark_open_in_use(ev, this);
  const char* pn = objState_ ? objState_->ObjStateQueryPhysName(ev) : nullptr;
  const bool hasName = pn != nullptr;
  const std::string physName = pn ? pn : "";
  apply_access_rule(ev, this, parent_, hasName ? physName.c_str() : nullptr, obj, store.get());

  void* result = nullptr;
  if (HandleQueryItemCount(ev, HI_CHILDREN) > 0) {
    result = HandleQueryFirstItem(ev, HI_CHILDREN);
  } else {
    switch (type_) {
      case HT_FOLDER:
        if (may_list_folder(parent_, hasName, physName) &&
            list_folder(ev, this, session_, store.get(), physName))
          result = childList(ev);
        break;

      case HT_NOTE:
        MS_LOG(kModule, 3, "HandleOpen: type=NOTE, self=%p, full file name=%s",
               static_cast<void*>(this), or_null(pn));
        fill_note(ev, obj, session_, hasName, physName);
        result = childList(ev);
        break;

      case HT_NOTEPART:
        MS_LOG(kModule, 3, "HandleOpen: type=NOTEPART, self=%p, full file name=%s",
               static_cast<void*>(this), or_null(pn));
        result = read_part(ev, this, obj);
        break;

      case HT_ADDRBOOK:
        MS_LOG(kModule, 3, "HandleOpen: type=ADDRBOOK, self=%p, full file name=%s",
               static_cast<void*>(this), or_null(pn));
        claim_book_key(ev, open_address_book(ev, objState_, hasName, physName), userData_);
        break;

      default:
        MS_LOG(kModule, 5, "HandleOpen: type=UNKNOWN (%#x), self=%p, full file name=%s",
               static_cast<unsigned>(type_), static_cast<void*>(this), or_null(pn));
        break;
    }
  }

  MS_LOG(kModule, 3, "HandleOpen: pszPname=%s, phndlNew=%p, pObjState=%p",
         or_null(hasName ? physName.c_str() : nullptr), result, static_cast<void*>(objState_));
  if (end_use_was_obsolete(ev, this)) {
    MS_LOG(kModule, 3, "HandleClose: Closing obsolete handle %p", static_cast<void*>(this));
    // The close may free this handle and its child list: nothing that
    // leads to them is returned.
    HandleClose(ev);
    return nullptr;
  }
  return result;
}
MAILSTOR_CATCH_AT_EDGE("HANDLE", "HandleOpen", return nullptr)

void HandleTestSetKeyClock(void (*clock)(DATETIME*)) { g_keyClock.store(clock); }
