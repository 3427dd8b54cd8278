// MAILUTIL: the index entry of one mail file during an index rebuild.
//
// ProcessFile builds the client-side objects of a folder and a note around
// the file, lets the MIME layer parse it (which bursts a raw letter into a
// new envelope and body-part directory), stamps and optionally deletes the
// burst letter, and writes the note's entry into the index that TraverseDir
// has open.
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "internal/mailutil/mailutil_index.h"
#include "internal/mailutil/rebuild_state.h"
#include "internal/mime/envelope.h"
#include "mailstor/base/addr.h"
#include "mailstor/base/datetime.h"
#include "mailstor/base/file.h"
#include "mailstor/base/index.h"
#include "mailstor/base/log.h"
#include "mailstor/base/note.h"
#include "mailstor/mailctrl/client_objects.h"
#include "mailstor/mailctrl/handle.h"
#include "mailstor/mailctrl/objstate.h"
#include "mailstor/mailutil/mailutil.h"
#include "mailstor/mime/mime.h"
#include "mailstor/server/sindex.h"
#include "mailstor/server/sobjects.h"
#include "mailstor/store/storage.h"

namespace {

constexpr const char* kModule = "MAILUTIL";

// Kind words of the entries built here before their final kinds are known.
constexpr std::uint32_t kFolderEntryKind = 0xFF0000;
constexpr std::uint32_t kNoteEntryKind = 0xFF;

void count(std::uint32_t MAILSTORINDEXSTATS::*field) {
  if (MAILSTORINDEXSTATS* s = MailUtilQueryIndexStats()) ++(s->*field);
}

// The stamp of a burst letter's envelope and body-part directory: the
// rebuild's start time with 30 seconds, on the start day. The file functions
// leave a time unchanged when its date word is 0, so the date goes in too.
FILESTATUS stamp_record(const DATETIME* start) {
  FILESTATUS s{};
  if (!start) return s;
  int year = start->year < 1980 ? 0 : start->year - 1980;
  if (year > 127) year = 127;
  s.fdateCreation =
      static_cast<std::uint16_t>((start->day & 0x1F) | ((start->month & 0x0F) << 5) | (year << 9));
  s.ftimeCreation = static_cast<std::uint16_t>(((start->hours & 0x1F) << 11) |
                                               ((start->minutes & 0x3F) << 5) | 15);
  return s;
}

bool ends_with_env(const char* name) {
  std::size_t n = std::strlen(name);
  return n >= 5 && strcasecmp(name + n - 4, ".ENV") == 0;
}

// The identity of the file as an envelope burst from it records it, or ""
// when it is not a plain file.
std::string identity_of(const std::string& full, const char* name, struct stat* st) {
  if (::lstat(full.c_str(), st) != 0 || !S_ISREG(st->st_mode)) return {};
  return mime::SourceIdentity(*st, name);
}

// True when the file changed within the settle time (or claims a time
// ahead of the clock by less than that).
bool recently_changed(const struct stat& st) {
  std::uint32_t settle = MailStoreQueryIndexSettleTime();
  if (settle == 0) return false;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  double age = static_cast<double>(now.tv_sec - st.st_mtim.tv_sec) +
               static_cast<double>(now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
  return age < settle && age > -static_cast<double>(settle);
}

// Removes a note just made of a letter that turned out to be changing.
void remove_new_note(Environment* ev, MAILSTOR* store, const std::string& envelope) {
  store->MailStoreDelete(ev, envelope.c_str());
  if (envelope.size() > 4)
    store->MailStoreDeleteTree(ev, envelope.substr(0, envelope.size() - 4).c_str());
}

QLADDR* first_address(Environment* ev, NOTE* note, int list) {
  QLANY* item = note->NpHeaderQueryFirstListItem(ev, list);
  return item && qorObjIsA(item, QLADDRClass()) ? static_cast<QLADDR*>(item) : nullptr;
}

struct FreeText {
  void operator()(char* p) const { std::free(p); }
};
using HeapText = std::unique_ptr<char, FreeText>;

// A raw letter whose note a crash left complete before the letter was
// deleted: the deletion is finished, and it is not burst a second time. One
// still being written is left for a later rebuild. True when the letter was
// dealt with here (counted, nothing more to do).
bool done_or_unsettled(Environment* ev, MAILSTOR* store, const std::string& full, const char* name,
                       MailUtilFolderPass* pass) {
  struct stat st {};
  const std::string identity = identity_of(full, name, &st);
  if (!identity.empty() && pass && pass->sources.count(identity)) {
    std::uint32_t rc = store->MailStoreDelete(ev, full.c_str());
    if (rc == 0) {
      MS_LOG(kModule, 4, "ProcessFile: %s was burst already (its note is there); deleted",
             full.c_str());
      count(&MAILSTORINDEXSTATS::alreadyBurst);
      count(&MAILSTORINDEXSTATS::unburstDeleted);
    } else {
      MS_LOG(kModule, 5, "ProcessFile: burst note; can't remove unburst note %s, rc=%d",
             full.c_str(), static_cast<int>(rc));
      count(&MAILSTORINDEXSTATS::otherErrors);
    }
    return true;
  }
  if (!identity.empty() && recently_changed(st)) {
    MS_LOG(kModule, 4, "ProcessFile: %s changed in the last %u seconds; left for a later rebuild",
           full.c_str(), MailStoreQueryIndexSettleTime());
    count(&MAILSTORINDEXSTATS::unsettled);
    return true;
  }
  return false;
}

// Records and counts why a file gave no note.
void count_parse_failure(MIME* parser, const std::string& full) {
  int err = 0;
  const char* why = nullptr;
  switch (MimeQueryOutcome(parser, &err, &why)) {
    case MIME_OUTCOME_CHANGED:
      MS_LOG(kModule, 4, "ProcessFile: %s changed while it was burst; left for a later rebuild",
             full.c_str());
      count(&MAILSTORINDEXSTATS::unsettled);
      break;
    case MIME_OUTCOME_IO_ERROR:
      // The letter is mail; the store could not keep its note (a full disk,
      // a folder it may not write): an error, and the letter stays.
      MS_LOG(kModule, 5, "ProcessFile: can't burst %s: %s", full.c_str(),
             why && *why ? why
             : err       ? std::strerror(err)
                         : "write error");
      count(&MAILSTORINDEXSTATS::burstErrors);
      break;
    default:
      MS_LOG(kModule, 4, "ProcessFile: invalid file %s", full.c_str());
      count(&MAILSTORINDEXSTATS::unrecognized);
      break;
  }
}

// Stamps the new envelope and its body-part directory with the rebuild's
// start time.
void stamp_burst(const std::string& after, const DATETIME* startTime) {
  FILESTATUS stamp = stamp_record(startTime);
  std::uint32_t rc = FileSetPathInfo(after.c_str(), FIL_STANDARD, &stamp, sizeof stamp, 0x10);
  if (rc != 0)
    MS_LOG(kModule, 4, "ProcessFile: can't set after parse info for file=%s; ulRC=%d",
           after.c_str(), static_cast<int>(rc));
  else
    MS_LOG(kModule, 3, "ProcessFile: time stamped new file=%s", after.c_str());

  if (after.size() > 4) {
    const std::string partDir = after.substr(0, after.size() - 4);
    rc = FileSetPathInfo(partDir.c_str(), FIL_STANDARD, &stamp, sizeof stamp, 0x10);
    if (rc != 0)
      MS_LOG(kModule, 4, "ProcessFile: can't set after parse info for body part dir=%s; ulRC=%d",
             partDir.c_str(), static_cast<int>(rc));
    else
      MS_LOG(kModule, 3, "ProcessFile: time stamped new dir=%s", partDir.c_str());
  }
}

// A letter burst into the new envelope after: the letter is deleted when the
// rebuild deletes burst letters, the entry takes the envelope's file name,
// and the new files are stamped. False when the letter changed during the
// burst; the new note is then removed and the letter left.
bool finish_burst(Environment* ev, MAILSTOR* store, ClientObjects& o, const std::string& full,
                  const char* name, const std::string& after, std::uint32_t fDeleteUnburst,
                  const DATETIME* startTime) {
  if (fDeleteUnburst == 1) {
    // Changed after the burst checked it: the note may be cut short, and the
    // letter must not go. The note goes instead; a later rebuild bursts the
    // letter whole.
    struct stat st {};
    const char* source = MimeQuerySourceIdentity(o.parser());
    if (!source || identity_of(full, name, &st) != source) {
      MS_LOG(kModule, 4, "ProcessFile: %s changed while it was burst; left for a later rebuild",
             full.c_str());
      remove_new_note(ev, store, after);
      count(&MAILSTORINDEXSTATS::unsettled);
      return false;
    }
  }
  count(&MAILSTORINDEXSTATS::burst);
  if (fDeleteUnburst == 1) {
    errno = 0;
    std::uint32_t rc = store->MailStoreDelete(ev, full.c_str());
    int deleteErrno = errno;
    if (rc == 0) {
      MS_LOG(kModule, 4, "ProcessFile: burst note; unburst note %s deleted", full.c_str());
      count(&MAILSTORINDEXSTATS::unburstDeleted);
    } else {
      MS_LOG(kModule, 5, "ProcessFile: burst note; can't remove unburst note %s, rc=%d, errno=%d",
             full.c_str(), static_cast<int>(rc), deleteErrno);
      count(&MAILSTORINDEXSTATS::otherErrors);
    }
  }
  MS_LOG(kModule, 3, "ProcessFile: burst note; new after parse name=%s", after.c_str());
  o.noteEntry()->SIndexSetFileName(ev, FileQueryBaseName(after.c_str()));
  stamp_burst(after, startTime);
  return true;
}

// Sender, recipients, the owner's part in the letter, kind and subject of
// the note's entry.
void describe_entry(Environment* ev, ClientObjects& o, const char* userId) {
  std::uint32_t flags = o.note()->NoteQueryFlags(ev);
  if (QLADDR* sender = first_address(ev, o.note(), NPH_LIST_SENDERS)) {
    char* t = sender->AddrQueryText(ev);
    o.noteEntry()->IndexSetText(ev, INDEX_TEXT_SENDER, t);
    std::free(t);
    if (userId && AddressListHasUser(o.note(), NPH_LIST_SENDERS, userId))
      flags |= NOTE_FLAG_FROM_OWNER;
  }
  if (QLADDR* to = first_address(ev, o.note(), NPH_LIST_TO)) {
    char* t = to->AddrQueryText(ev);
    o.noteEntry()->IndexSetText(ev, INDEX_TEXT_RECIPIENTS, t);
    std::free(t);
    if (userId && AddressListHasUser(o.note(), NPH_LIST_TO, userId)) flags |= NOTE_FLAG_TO_OWNER;
  }
  if (userId && AddressListHasUser(o.note(), NPH_LIST_CC, userId)) flags |= NOTE_FLAG_CC_OWNER;

  o.noteEntry()->IndexSetAddressFlags(ev, flags);
  std::uint32_t kind = INDEX_KIND_READ;
  if (flags & NOTE_FLAG_FROM_OWNER)
    kind = (flags & NOTE_FLAG_DRAFT) ? INDEX_KIND_DRAFT : INDEX_KIND_SENT;
  o.noteEntry()->IndexSetKind(ev, kind);
  o.noteEntry()->IndexSetText(ev, INDEX_TEXT_SUBJECT, MimeQuerySubject(o.parser()));
}

// Parses the file; a raw letter is burst into a new envelope here. The
// entry counts the note's parts; the folder's pass learns the letter the
// note came from. False (counted) when the file is no note.
bool parse_note(Environment* ev, ClientObjects& o, const std::string& full,
                MailUtilFolderPass* pass) {
  std::int16_t parts = MIMEParse(o.parser(), full.c_str(), 0);
  o.noteEntry()->IndexSetChildCount(ev, static_cast<std::uint32_t>(parts < 0 ? 0 : parts));
  o.note()->ObjUpdateIndexEntry(ev, o.noteEntry());
  if (parts < 0) {
    count_parse_failure(o.parser(), full);
    return false;
  }
  if (const char* source = MimeQuerySourceIdentity(o.parser()); source && pass)
    pass->sources.insert(source);
  return true;
}

}  // namespace

int AddressListHasUser(NPHEADER* note, int list, const char* pszUserID) {
  if (!note || !pszUserID) return 0;
  Environment ev;
  for (QLANY* item = note->NpHeaderQueryFirstListItem(&ev, list); item;
       item = note->NpHeaderQueryNextListItem(&ev, list, item)) {
    if (!qorObjIsA(item, QLADDRClass())) continue;
    const char* user = static_cast<QLADDR*>(item)->AddrQueryUserId(&ev);
    if (user && strcasecmp(user, pszUserID) == 0) return 1;
  }
  return 0;
}

std::uint32_t ProcessFile(const char* pszDirectory, const char* pszName, const char* pszUserID,
                          PIPE* pipe, std::uint32_t fDeleteUnburst, const DATETIME* startTime,
                          MAILSTOR* store) {
  Environment ev;
  const std::string full = std::string(pszDirectory) + "/" + pszName;
  MS_LOG(kModule, 3, "ProcessFile: pszFullName=%s", full.c_str());

  MailUtilFolderPass* pass = MailUtilQueryFolderPass();
  if (fDeleteUnburst == 1 && !ends_with_env(pszName) &&
      done_or_unsettled(&ev, store, full, pszName, pass))
    return 0;

  // The folder and note objects around the file, their index entries and
  // handles, bound to each other as the parser and the index expect them.
  ClientObjects o(&ev);
  if (!o.makeFolder(pszDirectory, {.entry = true, .entryKind = kFolderEntryKind}) ||
      !o.makeNote(full.c_str(), pszName,
                  {.entry = true, .entryKind = kNoteEntryKind, .parser = true})) {
    MS_LOG(kModule, 5, "ProcessFile: could not create the objects for %s", full.c_str());
    count(&MAILSTORINDEXSTATS::otherErrors);
    return 0;
  }

  if (!parse_note(&ev, o, full, pass)) return 0;

  HeapText dateText(MimeQueryDateText(o.parser()));
  DATETIME sent{};
  int bRC = dateText ? DateTimeFromRFC822(dateText.get(), &sent) : 0;

  // The note's physical name after the parse: another name than the file's
  // means the letter was burst into a new envelope.
  auto* state = static_cast<OBJSTATE*>(o.noteHandle()->HandleQueryFirstItem(&ev, HI_OBJSTATE));
  const char* afterName = state ? state->ObjStateQueryPhysName(&ev) : nullptr;
  const std::string after = afterName ? afterName : full;
  if (!FileQueryEqualNames(after.c_str(), full.c_str())) {
    if (!finish_burst(&ev, store, o, full, pszName, after, fDeleteUnburst, startTime)) return 0;
  } else {
    MS_LOG(kModule, 3, "ProcessFile: burst note; pszFullName=%s", full.c_str());
  }

  o.noteEntry()->IndexSetDate(&ev, INDEX_DATE_SENT, &sent);
  MS_LOG(kModule, 3, "ProcessFile: Saved date         = %s, bRC=%#x",
         dateText ? dateText.get() : "(null)", static_cast<unsigned>(bRC));
  DATETIME now{};
  DateTimeQueryCurrentDateTime(&now);
  o.noteEntry()->IndexSetDate(&ev, INDEX_DATE_RECEIVED, &now);
  dateText.reset();

  describe_entry(&ev, o, pszUserID);
  // What a client saw of the note stays: its marks, keywords and arrival.
  MailUtilKeepOldEntry(&ev, o.noteEntry());

  std::uint32_t rc = store->MailStoreWriteIndex(&ev, pipe, o.noteEntry());
  if (rc != 0) {
    MS_LOG(kModule, 5, "ProcessFile: can't write the index entry of %s, rc=%u", pszName, rc);
    count(&MAILSTORINDEXSTATS::entryErrors);
    return 0;
  }
  MS_LOG(kModule, 6, "ProcessFile: processed file %s", pszName);
  count(&MAILSTORINDEXSTATS::letters);
  return 1;
}
