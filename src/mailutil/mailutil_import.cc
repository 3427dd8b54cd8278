// MAILUTIL: a letter from outside the store (an mbox, a maildir, a file)
// put into a folder as a note, as delivery puts mail into an inbox: burst
// straight into the folder, then entered in its index.
//
// The burst writes the note in the order that keeps a crash from leaving
// half of it (part files, their directory, the envelope; each flushed), and
// the entry is appended last: a crash leaves either no note, or a complete
// note without an entry that the index rebuild finds. A note whose entry
// can't be written is removed again, so a failed import leaves nothing.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "internal/base/named_handle.h"
#include "internal/base/path.h"
#include "internal/base/remove_tree.h"
#include "internal/base/sysio.h"
#include "internal/mailutil/folder_hold.h"
#include "internal/mailutil/mailutil_import.h"
#include "internal/mime/burst.h"
#include "internal/mime/envelope.h"
#include "internal/mime/header.h"
#include "mailstor/base/datetime.h"
#include "mailstor/base/index.h"
#include "mailstor/base/log.h"
#include "mailstor/base/note.h"
#include "mailstor/mailutil/mailutil.h"
#include "mailstor/server/folder_files.h"
#include "mailstor/server/sindex.h"

namespace {

constexpr const char* kModule = "MAILUTIL";

char* heap(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

std::uint32_t kind_for(std::uint32_t marks) {
  if (marks & NOTE_FLAG_DRAFT) return INDEX_KIND_DRAFT;
  if (marks & (NOTE_FLAG_READ | NOTE_FLAG_ANSWERED)) return INDEX_KIND_READ;
  return INDEX_KIND_NEW;
}

}  // namespace

int MailStoreRemoveUnindexedNote(const char* pszEnvelope) {
  if (!pszEnvelope) return EINVAL;
  const std::string env = pszEnvelope;
  const std::string dir = pathname::ContainingDirectory(env);
  const std::string base = pathname::BaseName(env);
  if (base.size() < 5 || strcasecmp(base.c_str() + base.size() - 4, ".ENV") != 0) return EINVAL;
  const std::string stem = base.substr(0, base.size() - 4);
  int d = sysio::openDir(dir.c_str());
  if (d < 0) return errno;
  int rc = 0;
  // The envelope first: a note is never left naming parts that are gone.
  if (sysio::unlinkat(d, base.c_str(), 0) != 0 && errno != ENOENT) rc = errno;
  if (rc == 0) {
    // Then its part directory, without following a link in it.
    remove_tree::Remover r;
    r.remove(d, stem, dir + "/" + stem);
    rc = r.firstError;
    sysio::fsync(d);
  }
  sysio::close(d);
  return rc;
}

namespace {

// The letter burst into a new note of the folder, with the marks given.
mime::BurstResult burst_letter(const std::string& folder, const char* letter, std::uint32_t marks) {
  mime::NoteNumberFn next = [&](std::uint32_t* n) {
    *n = SFolderAdjustSequenceNumberOfDirectory(folder.c_str(), 1);
    return *n != 0;
  };
  mime::BurstExtra extra;
  extra.marks = marks;
  return mime::BurstFile(letter, folder, next, false, extra);
}

// The entry's fields, as delivery makes them for an inbox: its names and
// folder, the kind and marks, the part count, the dates, the sender, the recipients, the subject.
void describe_entry(Environment* ev, SINDEX* entry, StoreHandle* place, const mime::Envelope& env,
                    const mime::HeaderSummary& s, const std::string& base, std::uint32_t marks,
                    int parts, const DATETIME* received) {
  entry->SIndexSetFileName(ev, base.c_str());
  entry->ObjSetName(ev, base.c_str());
  entry->ObjSetParentHandle(ev, place);
  entry->IndexSetKind(ev, kind_for(marks));
  entry->IndexSetAddressFlags(ev, marks);
  entry->IndexSetChildCount(ev, static_cast<std::uint32_t>(parts));
  DATETIME now{};
  if (received)
    now = *received;
  else
    DateTimeQueryCurrentDateTime(&now);
  entry->IndexSetDate(ev, INDEX_DATE_RECEIVED, &now);
  DATETIME sent{};
  if (!s.date.empty() && DateTimeFromRFC822(s.date.c_str(), &sent))
    entry->IndexSetDate(ev, INDEX_DATE_SENT, &sent);
  if (!s.fromText.empty()) entry->IndexSetText(ev, INDEX_TEXT_SENDER, s.fromText.c_str());
  if (!s.toText.empty()) entry->IndexSetText(ev, INDEX_TEXT_RECIPIENTS, s.toText.c_str());
  if (mime::HeaderFind(env.header, "Subject"))
    entry->IndexSetText(ev, INDEX_TEXT_SUBJECT, s.subject.c_str());
}

// The new note's entry in the folder's index; a note that can't be entered
// goes again. 0, or the code with *why.
std::uint32_t enter_note(const std::string& folder, const mime::BurstResult& r,
                         const mime::Envelope& env, std::uint32_t marks, const DATETIME* received,
                         std::string* why) {
  Environment ev;
  mime::HeaderSummary s = mime::HeaderSummarize(env.header, true);
  NamedHandle place(folder);  // outlives the entry that names it
  std::unique_ptr<QorObject, QorDeleter> owned(SINDEXClass()->M_IndexCreate(&ev));
  SINDEX* entry = static_cast<SINDEX*>(owned.get());
  if (!entry) {
    MailStoreRemoveUnindexedNote(r.envelope.c_str());
    *why = "can't create an index entry";
    return MAILSTOR_IMPORT_NOT_WRITTEN;
  }
  const std::string base = r.envelope.substr(r.envelope.rfind('/') + 1);
  describe_entry(&ev, entry, &place, env, s, base, marks, r.count, received);
  std::uint32_t rc = entry->SIndexAddEntry(&ev);
  if (rc != 0) {
    MailStoreRemoveUnindexedNote(r.envelope.c_str());
    MS_LOG(kModule, 5, "MailStoreImportLetter: can't add the entry of %s to the index of %s, rc=%u",
           base.c_str(), folder.c_str(), rc);
    *why = std::string("can't add the note to the folder index: ") + FileErrorText(rc);
    return MAILSTOR_IMPORT_NOT_WRITTEN;
  }
  return 0;
}

}  // namespace

std::uint32_t MailStoreImportLetter(const char* pszFolder, const char* pszLetter,
                                    std::uint32_t ulMarks,
                                    int (*pfnAccept)(void* context, const char* pszEnvelope),
                                    void* context, char** ppszEnvelope, char** ppszWhy) {
  return MailStoreImportLetterReceived(pszFolder, pszLetter, ulMarks, nullptr, pfnAccept, context,
                                       ppszEnvelope, ppszWhy);
}

std::uint32_t MailStoreImportLetterReceived(const char* pszFolder, const char* pszLetter,
                                            std::uint32_t ulMarks, const DATETIME* received,
                                            int (*pfnAccept)(void* context,
                                                             const char* pszEnvelope),
                                            void* context, char** ppszEnvelope, char** ppszWhy) {
  if (ppszEnvelope) *ppszEnvelope = nullptr;
  if (ppszWhy) *ppszWhy = nullptr;
  auto fail = [&](std::uint32_t rc, const std::string& why) {
    if (ppszWhy && !why.empty()) *ppszWhy = heap(why);
    return rc;
  };
  if (!pszFolder || !*pszFolder || !pszLetter || !*pszLetter)
    return fail(MAILSTOR_IMPORT_NOT_WRITTEN, "no folder or no letter");
  std::string folder = pszFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();

  const std::uint32_t marks = ulMarks & (NOTE_FLAG_READ | NOTE_FLAG_ANSWERED | NOTE_FLAG_DRAFT);
  // The folder is held from the burst until the note is entered or gone
  // again: a rebuild of the folder never sees a note the duplicate check is
  // about to take back (it would enter it, or take its part directory for a
  // sub-folder), and a note filed into the folder meanwhile is entered
  // before the check reads the index.
  FolderHold hold(folder);
  mime::BurstResult r = burst_letter(folder, pszLetter, marks);
  if (r.count < 0)
    return fail(r.ioError ? MAILSTOR_IMPORT_NOT_WRITTEN : MAILSTOR_IMPORT_NOT_MAIL, r.why);
  if (!r.burst) {
    // A file that is an envelope already belongs to a store: it is not a
    // letter to import (and its part files are not where it names them).
    return fail(MAILSTOR_IMPORT_NOT_MAIL, "it is an envelope of a store, not a letter");
  }
  mime::Envelope env;
  std::string why;
  if (!mime::EnvelopeParse(r.envelope, r.envelopeText, &env, &why)) {
    MailStoreRemoveUnindexedNote(r.envelope.c_str());
    return fail(MAILSTOR_IMPORT_NOT_WRITTEN, "can't read back " + r.envelope + ": " + why);
  }
  if (pfnAccept && !pfnAccept(context, r.envelope.c_str())) {
    int rc = MailStoreRemoveUnindexedNote(r.envelope.c_str());
    if (rc != 0)
      return fail(MAILSTOR_IMPORT_NOT_WRITTEN,
                  "can't remove the note " + r.envelope + " again: " + std::strerror(rc));
    return MAILSTOR_IMPORT_REFUSED;
  }
  if (std::uint32_t rc = enter_note(folder, r, env, marks, received, &why)) return fail(rc, why);
  MS_LOG(kModule, 3, "MailStoreImportLetter: %s imported as %s", pszLetter, r.envelope.c_str());
  if (ppszEnvelope) *ppszEnvelope = heap(r.envelope);
  return MAILSTOR_IMPORT_DONE;
}
