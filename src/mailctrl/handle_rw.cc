// Reading and writing note parts through their handles, and the rewrite of
// a note's envelope that keeps its part sections in step with the parts.
//
// A note is its envelope (the note's header lines, then one section per
// part: a boundary line, the part's header lines, a blank line) and one file
// per part. Reading a part hands the client the part file's name and the
// part's header data; writing stores new content into the part file and
// regenerates the part's section of the envelope.
//
// The envelope is never written in place: the rewrite goes to a temporary
// file beside it (its name starts with a dot, so listings pass it over),
// which is flushed and renamed over the envelope, so a crash leaves the old
// envelope or the new one. Rewrites of one envelope by several threads are
// serialised by a lock per envelope name, so that none of them loses what
// another one wrote.
#include "internal/mailctrl/handle_rw.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/base/guard.h"
#include "internal/base/path.h"
#include "internal/base/sysio.h"
#include "mailstor/base/avp.h"
#include "mailstor/base/file.h"
#include "mailstor/base/log.h"
#include "mailstor/base/note.h"
#include "mailstor/mime/mime.h"
#include "mailstor/server/sobjects.h"
#include "mailstor/server/ssession.h"
#include "mailstor/store/physname.h"
#include "mailstor/store/storage.h"

namespace {

const char* nz(const char* s) { return s ? s : "(null)"; }

// -1 as the open calls report it, in the records' %#x.
constexpr unsigned kOpenFailed = 0xFFFFFFFFu;

NPDATA* as_part(QLOBJ* obj) {
  return obj && qorObjIsA(obj, NPDATAClass()) ? static_cast<NPDATA*>(obj) : nullptr;
}

bool ends_with_ci(const char* s, const char* suffix) {
  std::size_t n = std::strlen(s), m = std::strlen(suffix);
  return n >= m && strcasecmp(s + n - m, suffix) == 0;
}

// The note handle of a part handle: the first handle of type NOTE above it.
HANDLE* note_above(Environment* ev, HANDLE* part) {
  for (auto* h = static_cast<HANDLE*>(part->HandleQueryFirstItem(ev, HI_PARENT)); h;
       h = static_cast<HANDLE*>(h->HandleQueryFirstItem(ev, HI_PARENT)))
    if (h->HandleQueryType(ev) == HT_NOTE) return h;
  return nullptr;
}

// The parameter "filename" of a data object's content type (names compared
// without regard to case), or null.
AVPSTR* filename_parameter(Environment* ev, NPHEADER* header) {
  for (QLANY* item = header->NpHeaderQueryFirstListItem(ev, NPH_LIST_PARAMETERS); item;
       item = header->NpHeaderQueryNextListItem(ev, NPH_LIST_PARAMETERS, item)) {
    if (!qorObjIsA(item, AVPSTRClass())) continue;
    auto* pair = static_cast<AVPSTR*>(item);
    const char* name = pair->AvpQueryName(ev);
    if (name && strcasecmp(name, "filename") == 0) return pair;
  }
  return nullptr;
}

// One lock per envelope name, for as long as a rewrite of it runs.
class EnvelopeLock {
 public:
  explicit EnvelopeLock(const char* name) : name_(name ? name : "") {
    {
      std::lock_guard<std::mutex> lock(tableMutex());
      Slot*& slot = table()[name_];
      if (!slot) slot = new Slot;
      ++slot->users;
      slot_ = slot;
    }
    slot_->mutex.lock();
  }
  ~EnvelopeLock() {
    slot_->mutex.unlock();
    std::lock_guard<std::mutex> lock(tableMutex());
    if (--slot_->users == 0) {
      table().erase(name_);
      delete slot_;
    }
  }
  EnvelopeLock(const EnvelopeLock&) = delete;
  EnvelopeLock& operator=(const EnvelopeLock&) = delete;

 private:
  struct Slot {
    std::mutex mutex;
    unsigned users = 0;  // holders and waiters, under the table's mutex
  };
  static std::mutex& tableMutex() {
    static std::mutex m;
    return m;
  }
  static std::unordered_map<std::string, Slot*>& table() {
    static auto* t = new std::unordered_map<std::string, Slot*>;
    return *t;
  }
  std::string name_;
  Slot* slot_ = nullptr;
};

// The steps of HandleRead and HandleWrite.

// A new part object for a handle of a part: plain text in 7 bits until the
// envelope says otherwise; null when it can't be made.
SNPDATA* new_part_object(Environment* ev, HANDLE* handle, SESSION* session) {
  SNPDATA* part = qorNew<SNPDATA>(SNPDATAClass(), ev);
  if (!part) return nullptr;
  part->NpDataSetType(ev, "text");
  part->NpDataSetSubtype(ev, "plain");
  part->NpHeaderSetField(ev, NPH_FIELD_ENCODING, "7bit");
  part->ObjSetSession(ev, session);
  part->ObjSetHandle(ev, handle);
  part->ObjSetParentHandle(ev, static_cast<HANDLE*>(handle->HandleQueryFirstItem(ev, HI_PARENT)));
  return part;
}

// The part file's name goes to the part as its data, with its read-only
// state. The name comes from the note's envelope: it is handed on only when
// it names a file of that note in envDir. Otherwise, or when there is no
// such file, the part is left empty in memory and the result is 1.
std::uint32_t hand_on_part_file(Environment* ev, MAILSTOR* store, NPDATA* part,
                                const char* physName, const std::string& envDir) {
  const bool exists = store && physName && store->MailStoreQueryExist(ev, physName);
  if (exists && !HandleIsPartFile(envDir.c_str(), physName)) {
    MS_LOG("HANDLE", 5,
           "HandleRead: part file '%s' is not inside the note's directory '%s'; refused", physName,
           envDir.c_str());
  } else if (exists) {
    if (store->MailStoreQueryReadonly(ev, physName)) {
      MS_LOG("HANDLE", 4, "HandleRead: object %s is read-only", physName);
      part->AnySetReadonly(ev, 1);
    } else {
      part->AnySetReadonly(ev, 0);
    }
    part->NpDataSetData(ev, physName, static_cast<std::uint32_t>(std::strlen(physName) + 1));
    part->NpDataSetFormat(ev, NPDATA_FORMAT_FILE);
    return 0;
  } else {
    MS_LOG("HANDLE", 4, "HandleRead: object '%s' does not exist, assuming 0 size", nz(physName));
  }
  part->NpDataSetFormat(ev, NPDATA_FORMAT_MEMORY);
  part->NpDataSetData(ev, nullptr, 0);
  return 1;
}

// Only note parts are written; for any other handle type the write is
// logged and does nothing (false).
bool writes_type(std::uint32_t type, const char* physName, void* self) {
  switch (type) {
    case HT_FOLDER:
    case HT_NOTE:
      MS_LOG("HANDLE", 4,
             "HandleWrite: modification of that kind of object '%s' not implemented; handle=%p",
             nz(physName), self);
      return false;
    case HT_ADDRBOOK:
      MS_LOG("HANDLE", 4,
             "HandleWrite: modification of address book '%s' not implemented; handle=%p",
             nz(physName), self);
      return false;
    case HT_NOTEPART:
      return true;
    default:
      MS_LOG("HANDLE", 5, "HandleWrite: unknown handle type=%d for object '%s'; handle=%p",
             static_cast<int>(type), nz(physName), self);
      return false;
  }
}

// The part's content (a file to copy or data in memory) replaces the part
// file. Only a file of the note the part belongs to is ever replaced.
std::uint32_t store_part_content(Environment* ev, MAILSTOR* store, QLOBJ* obj, HANDLE* note,
                                 const char* physName) {
  NPDATA* part = as_part(obj);
  const std::string envDir =
      note ? pathname::DirectoryOf(note->HandleQueryName(ev)) : std::string();
  if (!part) {
    MS_LOG("HANDLE", 5, "HandleWrite: object %p is not a note part", static_cast<void*>(obj));
    return 1;
  }
  if (!note || !HandleIsPartFile(envDir.c_str(), physName)) {
    MS_LOG("HANDLE", 5,
           "HandleWrite: part file '%s' is not inside the note's directory '%s'; not written",
           nz(physName), note ? envDir.c_str() : "(no note)");
    return 1;
  }
  switch (std::uint32_t format = part->NpDataQueryFormat(ev)) {
    case NPDATA_FORMAT_FILE:
      return store->MailStoreCopy(ev, part->NpDataQueryData(ev), physName);
    case NPDATA_FORMAT_MEMORY:
      return part->NpDataSaveToFile(ev, physName, NPDATA_SAVE_REPLACE);
    default:
      MS_LOG("HANDLE", 4, "HandleWrite: unknown npdata format=%#x", format);
      return 1;
  }
}
}  // namespace

HANDLE* HandleFromStoreHandle(StoreHandle* handle) {
  if (!handle) return nullptr;
  auto* h = static_cast<HANDLE*>(handle);
  return qorObjIsA(h, HANDLEClass()) ? h : nullptr;
}

int HandleIsPartFile(const char* envelopeDir, const char* path) {
  if (!path || !*path) return 0;
  const bool inside = envelopeDir && *envelopeDir ? MailStoreIsPathInside(envelopeDir, path)
                                                  : MailStoreIsSafeRelativePath(path);
  if (!inside) return 0;
  const char* base = FileQueryBaseName(path);
  if (strcasecmp(base, "QLBOX.NDX") == 0 || strcasecmp(base, "QLBOX.SEQ") == 0 ||
      strcasecmp(base, "QLBOX.UID") == 0)
    return 0;
  for (const char* ext : {".ENV", ".XTR", ".HNM"})
    if (ends_with_ci(base, ext)) return 0;
  // The text of the name is not enough: a link in the folder (a part
  // directory, or the part file itself) would lead to another note's file.
  // Every component below the envelope's directory must be what it says.
  if (sysio::checkBeneath(envelopeDir ? envelopeDir : "", path, true) != 0) {
    MS_LOG("HANDLE", 5,
           "HandleIsPartFile: part file '%s' leads through a symbolic link (%s); refused", path,
           std::strerror(errno));
    return 0;
  }
  // Nor is a file with a second hard link this note's alone: the other name
  // may be another user's part.
  struct stat st;
  if (sysio::fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
      st.st_nlink != 1) {
    MS_LOG("HANDLE", 5, "HandleIsPartFile: part file '%s' has a second hard link; refused", path);
    return 0;
  }
  return 1;
}

bool HandleReadEnvelope(Environment* ev, MAILSTOR* store, const char* envName, std::string* text,
                        mime::Envelope* env, mime::EnvelopeLayout* layout, std::string* why) {
  text->clear();
  HFILE in = envName && store ? store->MailStoreOpen(ev, envName, "r") : FILE_INVALID;
  if (in == FILE_INVALID) {
    *why = kHandleEnvelopeNotOpened;
    return false;
  }
  char buf[16384];
  for (;;) {
    std::uint32_t n = store->MailStoreRead(ev, in, buf, sizeof buf, 0);
    if (n == 0) break;
    text->append(buf, n);
  }
  const bool failed = store->MailStoreError(ev, in) != 0;
  store->MailStoreClose(ev, in);
  if (failed) {
    *why = "can't read it";
    return false;
  }
  return mime::EnvelopeParse(envName, *text, env, why, layout);
}

std::uint32_t HANDLE::HandleRead(Environment* ev, QLOBJ** pObj) try {
  if (!pObj) {
    MS_LOG("HANDLE", 5, "HandleRead: no object pointer; handle=%p", static_cast<void*>(this));
    return 1;
  }
  SessionStorage storage(ev, session_);
  MAILSTOR* store = storage.get();
  const char* physName = HandleQueryName(ev);

  if (!*pObj) {
    if (type_ != HT_NOTEPART) {
      MS_LOG("HANDLE", 5, "HandleRead: don't know how to create & set up object; handle type=%d",
             static_cast<int>(type_));
      return 1;
    }
    if (!(*pObj = new_part_object(ev, this, session_))) return 1;
  }

  if (type_ != HT_NOTEPART) {
    MS_LOG("HANDLE", 5, "HandleRead: don't know how to read object; handle type=%d",
           static_cast<int>(type_));
    return 1;
  }
  NPDATA* part = as_part(*pObj);
  if (!part) {
    MS_LOG("HANDLE", 5, "HandleRead: object %p is not a note part; handle=%p",
           static_cast<void*>(*pObj), static_cast<void*>(this));
    return 1;
  }
  HANDLE* note = note_above(ev, this);
  if (!note) {
    MS_LOG("HANDLE", 5, "HandleRead: can't find note handle for note part");
    return 0;
  }
  MIMEParseNotePart(note, part);
  return hand_on_part_file(ev, store, part, physName,
                           pathname::DirectoryOf(note->HandleQueryName(ev)));
}
MAILSTOR_CATCH_AT_EDGE("HANDLE", "HandleRead", return 1)

std::uint32_t HANDLE::HandleWrite(Environment* ev, QLOBJ* obj) try {
  void* self = static_cast<void*>(this);
  if (!obj) {
    MS_LOG("HANDLE", 5, "HandleWrite: no object to write; handle=%p", self);
    return 1;
  }
  HANDLE* note = HandleFromStoreHandle(obj->ObjQueryParentHandle(ev));
  SessionStorage storage(ev, session_);
  MAILSTOR* store = storage.get();
  const char* physName = HandleQueryName(ev);
  if (!writes_type(type_, physName, self)) return 0;

  if (!store) {
    MS_LOG("HANDLE", 5, "HandleWrite: no storage object; handle=%p", self);
    return 1;
  }
  MS_LOG("HANDLE", 3, "HandleWrite: object=%p", static_cast<void*>(obj));
  std::uint32_t rc = 0;
  if (obj->AnyQueryReadonly(ev)) {
    rc = HANDLE_RC_READONLY;
    MS_LOG("HANDLE", 4, "HandleWrite: object=%p, rc=%#x", static_cast<void*>(obj), rc);
  } else {
    MS_LOG("HANDLE", 3, "HandleWrite: physical name=%s", nz(physName));
    rc = store_part_content(ev, store, obj, note, physName);
  }
  if (HandleRewriteEnvelope(ev, HandleRewriteMode::Update, this, obj, store) != 0) rc = 1;
  return rc;
}
MAILSTOR_CATCH_AT_EDGE("HANDLE", "HandleWrite", return 1)

namespace {

// A new temporary file beside the envelope, so that it can be renamed over
// it; the leading dot keeps it out of listings and the index rebuild.
HFILE open_temp_beside(Environment* ev, MAILSTOR* store, const std::string& envDir, const char* op,
                       std::string* tempName) {
  if (char* temp = store->MailStoreMakeTempName(ev, nullptr, nullptr)) {
    *tempName = pathname::Join(envDir, (std::string(".") + FileQueryBaseName(temp)).c_str());
    std::free(temp);
  }
  HFILE out = tempName->empty() ? FILE_INVALID : store->MailStoreOpen(ev, tempName->c_str(), "wx");
  if (out == FILE_INVALID)
    MS_LOG("HANDLE", 5, "%s: can't open temp file %s, rc=%#x", op,
           tempName->empty() ? "(null)" : tempName->c_str(), kOpenFailed);
  return out;
}

// Writes the envelope anew into out: the text around the part sections as it
// stands, each section's header lines regenerated and bound to the part
// handle at its position (see HandleRewriteEnvelope). False when a write
// failed.
bool write_sections(Environment* ev, MAILSTOR* store, HFILE out, const std::string& text,
                    const mime::Envelope& env, const mime::EnvelopeLayout& layout,
                    HandleRewriteMode mode, QLOBJ* obj, HANDLE* note, const char* target,
                    const std::string& envDir, NPDATA* scratch, MIME* parser) {
  auto* current =
      note ? static_cast<HANDLE*>(note->HandleQueryFirstItem(ev, HI_CHILDREN)) : nullptr;
  const bool update = mode == HandleRewriteMode::Update;
  const char* op = update ? "HandleWrite" : "HandleDelete";
  bool writeFailed = false;
  auto put = [&](std::string_view t) {
    if (!writeFailed && !t.empty() &&
        store->MailStoreWrite(ev, out, t.data(), static_cast<std::uint32_t>(t.size())) != 0)
      writeFailed = true;
  };
  const std::string_view all(text);
  std::size_t pos = 0;
  for (const mime::EnvelopeSection& section : layout.sections) {
    put(all.substr(pos, section.begin - pos));  // the text before it, as it stands
    pos = section.end;
    scratch->NpHeaderClear(ev);
    const bool isPart = section.part >= 0;
    bool isTarget = false;
    if (!section.contentType.empty())
      MimeParseContentType(parser, scratch, section.contentType.c_str(), 0, 0);
    if (isPart) {
      const std::string path = pathname::Join(
          envDir, env.parts[static_cast<std::size_t>(section.part)].filename.c_str());
      isTarget = target && FileQueryEqualNames(path.c_str(), target);
      if (AVPSTR* file = filename_parameter(ev, scratch))
        if (!update && !isTarget && current) file->AvpStrSetValue(ev, current->HandleQueryName(ev));
    } else if (!section.contentType.empty()) {
      MS_LOG("HANDLE", 4, "%s: no filename in content-type field", op);
    }
    if (!section.contentId.empty()) MimeParseContentId(parser, scratch, section.contentId.c_str());
    if (!section.description.empty())
      MimeParseContentDescription(parser, scratch, section.description.c_str());
    if (!section.encoding.empty())
      MimeParseContentTransferEncoding(parser, scratch, section.encoding.c_str());

    if (!update && isTarget) continue;  // the deleted part's section goes
    put(all.substr(section.begin,
                   all.find('\n', section.begin) + 1 - section.begin));  // its boundary line
    NPDATA* source = scratch;
    if (update && isTarget && as_part(obj)) {
      source = as_part(obj);  // it stays bound to the part handle written
    } else {
      scratch->ObjSetHandle(ev, isPart ? current : nullptr);
      scratch->ObjSetParentHandle(ev, note);
    }
    std::uint32_t rc = SNOTEClass()->M_SNoteWritePartHeaders(ev, source, out);
    if (rc != 0 && rc != 1) writeFailed = true;  // 1: written without a file name
    put(all.substr(section.blank, section.end - section.blank));
    if (isPart && current) current = note->HandleQueryNextItem(ev, HI_CHILDREN, current);
  }
  put(all.substr(pos));  // the closing boundary
  return !writeFailed;
}

void remove_temp(Environment* ev, MAILSTOR* store, const std::string& tempName, const char* op) {
  std::uint32_t rc = store->MailStoreDelete(ev, tempName.c_str());
  if (rc != 0)
    MS_LOG("HANDLE", 5, "%s: can't remove temporary envelope file %s; ulRC=%d", op,
           tempName.c_str(), static_cast<int>(rc));
}

// Puts the written temporary file in the envelope's place; false when the
// envelope could not be replaced.
bool replace_envelope(Environment* ev, MAILSTOR* store, const std::string& tempName,
                      const char* envName, const char* op) {
  // Replace the envelope in one step, so that there is always one.
  const std::uint32_t replaceRc = FileReplace(tempName.c_str(), envName);
  bool replaced = replaceRc == 0;
  if (!replaced) {
    // Where the rename cannot be done, delete and copy instead; the
    // temporary file is only removed once the envelope is in place.
    MS_LOG("HANDLE", 5, "%s: can't rename %s to %s, rc=%u", op, tempName.c_str(), envName,
           replaceRc);
    std::uint32_t rc = store->MailStoreDelete(ev, envName);
    if (rc != 0)
      MS_LOG("HANDLE", 5, "%s: can't remove old envelope file %s; ulRC=%d", op, envName,
             static_cast<int>(rc));
    rc = store->MailStoreCopy(ev, tempName.c_str(), envName);
    if (rc != 0)
      MS_LOG("HANDLE", 5, "%s: can't copy %s to %s; ulRC=%d", op, tempName.c_str(), envName,
             static_cast<int>(rc));
    replaced = rc == 0;
    if (!replaced && !store->MailStoreQueryExist(ev, envName)) {
      // The temporary file holds the only copy of the envelope now.
      replaced = store->MailStoreRename(ev, tempName.c_str(), envName) == 0;
      if (!replaced)
        MS_LOG("HANDLE", 5, "%s: note file %s is kept as %s", op, envName, tempName.c_str());
    } else {
      remove_temp(ev, store, tempName, op);
    }
  }
  return replaced;
}

}  // namespace

// The rewrite reads the envelope with the store's one envelope reader (the
// one that shows the note and reads its parts) and writes it anew into a
// temporary file: the text outside the part sections as it stands, and each
// section's header lines regenerated: from the data object for the target
// section (the one whose "filename" names the part written or deleted),
// else from the section's own Content- lines, bound to the note's part
// handle at that position. In remove mode the target section is left out.
// Other header lines of a section are dropped.
//
// Sections pair up with the note's part handles in order. A section without
// a "filename" parameter is no part of the note: it takes no part handle's
// place. A section is the target only when its file is the target's; a
// section past the last part handle keeps its own file name. An envelope
// the reader refuses is left as it is.
std::uint32_t HandleRewriteEnvelope(Environment* ev, HandleRewriteMode mode, HANDLE* handle,
                                    QLOBJ* obj, MAILSTOR* store) {
  const bool update = mode == HandleRewriteMode::Update;
  const char* op = update ? "HandleWrite" : "HandleDelete";

  if (!obj || !obj->ObjQueryHandle(ev)) {
    MS_LOG("HANDLE", 5, "%s: no note part handle", op);
    return 1;
  }
  HANDLE* note = HandleFromStoreHandle(obj->ObjQueryParentHandle(ev));
  const char* envName = note ? note->HandleQueryName(ev) : nullptr;
  const std::string envDir = pathname::DirectoryOf(envName);
  const char* target = handle ? handle->HandleQueryName(ev) : nullptr;

  std::unique_ptr<NPDATA, QorDeleter> scratch(qorNew<NPDATA>(NPDATAClass(), ev));
  std::unique_ptr<MIME, QorDeleter> parser(MIMEClass()->M_MimeCreate(ev, nullptr));
  if (!scratch || !store) {
    MS_LOG("HANDLE", 5, "%s: can't create the objects to rewrite note file %s", op, nz(envName));
    return 1;
  }

  EnvelopeLock lock(envName);
  std::string text, why;
  mime::Envelope env;
  mime::EnvelopeLayout layout;
  if (!HandleReadEnvelope(ev, store, envName, &text, &env, &layout, &why)) {
    MS_LOG("HANDLE", 5, "%s: can't open note file %s, rc=%#x (%s)", op, nz(envName), kOpenFailed,
           why.c_str());
    return 1;
  }

  std::string tempName;
  HFILE out = open_temp_beside(ev, store, envDir, op, &tempName);
  if (out == FILE_INVALID) return 1;

  const bool writeFailed = !write_sections(ev, store, out, text, env, layout, mode, obj, note,
                                           target, envDir, scratch.get(), parser.get());

  const bool syncFailed = !writeFailed && FileSync(out) != 0;
  const bool closeFailed = store->MailStoreClose(ev, out) != 0;
  if (writeFailed || syncFailed || closeFailed) {
    MS_LOG("HANDLE", 5, "%s: can't write temp file %s; note file %s left as it was", op,
           tempName.c_str(), envName);
    remove_temp(ev, store, tempName, op);
    return 1;
  }

  if (!replace_envelope(ev, store, tempName, envName, op)) return 1;

  if (update)
    MS_LOG("HANDLE", 3, "HandleWrite: saved note part '%s'; handle=%p", nz(target),
           static_cast<void*>(handle));
  else
    MS_LOG("HANDLE", 3, "HandleDelete: deleted note part '%s'; handle=%p", nz(target),
           static_cast<void*>(handle));
  return 0;
}
