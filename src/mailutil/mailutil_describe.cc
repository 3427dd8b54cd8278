// MAILUTIL: a note as a client session reads it, described for people
// (mailstor/mailutil/describe.h).
#include "mailstor/mailutil/describe.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/base/path.h"
#include "internal/base/remove_tree.h"
#include "internal/base/sysio.h"
#include "internal/mime/envelope.h"
#include "internal/mime/gmime_util.h"
#include "internal/mime/header.h"
#include "mailstor/base/avp.h"
#include "mailstor/base/index.h"
#include "mailstor/base/note.h"
#include "mailstor/mailctrl/handle.h"
#include "mailstor/mailutil/text.h"
#include "mailstor/server/sobjects.h"
#include "mailstor/store/physname.h"

namespace {

template <class T>
using Owned = std::unique_ptr<T, QorDeleter>;

std::string str(const char* s) { return s ? s : ""; }

std::string param(Environment* ev, NPHEADER* h, const char* name) {
  AVPSTR* p = h->NpHeaderQueryParameter(ev, name);
  return str(p ? p->AvpStrQueryValue(ev) : nullptr);
}

// A note opened through its handle under the folder's, closed again when
// it goes; the handle itself stays under the open folder until the
// folder's close frees it with the session.
class OpenNote {
 public:
  OpenNote(Environment* ev, HANDLE* folder, const char* envelope) : ev_(ev) {
    handle_ = folder && envelope ? folder->HandleMakeChild(ev, envelope, HT_NOTE) : nullptr;
    if (!handle_) return;
    note_.reset(qorNew<SNOTE>(SNOTEClass(), ev));
    note_->ObjSetHandle(ev, handle_);
    handle_->HandleOpen(ev, note_.get());
  }
  ~OpenNote() {
    if (handle_) handle_->HandleClose(ev_);
  }
  OpenNote(const OpenNote&) = delete;
  OpenNote& operator=(const OpenNote&) = delete;

  // 0 when the note was read as a note of the store.
  std::uint32_t state() const {
    if (!handle_) return MAILSTOR_NOTE_CANT_OPEN;
    if (note_->ObjQueryParsed(ev_)) return 0;
    // A raw letter reads as a header with the letter's fields.
    return note_->NpHeaderQueryField(ev_, NPH_FIELD_FROM) ||
                   note_->NpHeaderQueryField(ev_, NPH_FIELD_DATE)
               ? MAILSTOR_NOTE_NOT_BURST
               : MAILSTOR_NOTE_NOT_A_NOTE;
  }
  HANDLE* handle() const { return handle_; }
  SNOTE* note() const { return note_.get(); }

 private:
  Environment* ev_;
  HANDLE* handle_ = nullptr;
  Owned<SNOTE> note_;
};

void describe_fields(Environment* ev, SNOTE* note, MAILSTORNOTEDESCRIPTION* d) {
  const struct {
    const char* label;
    int field;
  } lines[] = {{"From", NPH_FIELD_FROM},
               {"To", NPH_FIELD_TO},
               {"Cc", NPH_FIELD_CC},
               {"Date", NPH_FIELD_DATE},
               {"Subject", NPH_FIELD_SUBJECT}};
  for (const auto& l : lines)
    if (const char* v = note->NpHeaderQueryField(ev, l.field)) d->fields.emplace_back(l.label, v);
}

// The burst's record of a letter cut short on its way is a field of the
// envelope that the note's header does not carry.
std::string cut_short_in(const std::string& envelope) {
  mime::Envelope env;
  std::string why;
  if (!mime::EnvelopeRead(envelope, &env, &why)) return {};
  const mime::HeaderField* cut = mime::HeaderFind(env.header, mime::kTruncatedName);
  if (!cut) return {};
  return mime::HeaderUnfold(cut->raw) == "header" ? "header"
                                                  : "multipart, before its closing boundary";
}

// A part file that is not there is said to be missing, not empty; nor is a
// name outside the folder, or a link, taken for the part's file.
MAILSTORNOTEPART describe_part(Environment* ev, NPDATA* part, const std::string& dir) {
  MAILSTORNOTEPART p;
  p.type = str(part->NpDataQueryType(ev)) + "/" + str(part->NpDataQuerySubtype(ev));
  p.file = str(part->ObjQueryName(ev));
  p.filename = param(ev, part, "filename");
  p.name = param(ev, part, "name");
  struct stat st;
  p.present = MailStoreIsPathInside(dir.c_str(), p.file.c_str()) &&
              sysio::fstatat(AT_FDCWD, p.file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISREG(st.st_mode);
  if (p.present) p.size = static_cast<std::uint64_t>(st.st_size);
  return p;
}

// The file's bytes to the sink: 0, or an errno.
int copy_file(const std::string& path, int (*sink)(void*, const char*, std::size_t),
              void* context) {
  int fd = sysio::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno ? errno : EIO;
  char buf[64 * 1024];
  int rc = 0;
  for (;;) {
    ssize_t n = sysio::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      rc = errno ? errno : EIO;
      break;
    }
    if ((rc = sink(context, buf, static_cast<std::size_t>(n))) != 0) break;
  }
  sysio::close(fd);
  return rc;
}

// Reads the part through its own handle under the note's and hands its
// content on.
std::uint32_t write_part(Environment* ev, HANDLE* noteHandle, const std::string& file,
                         int (*sink)(void*, const char*, std::size_t), void* context,
                         MAILSTORNOTEPARTWRITE* r) {
  HANDLE* partHandle = noteHandle->HandleMakeChild(ev, file.c_str(), HT_NOTEPART);
  Owned<SNPDATA> data(qorNew<SNPDATA>(SNPDATAClass(), ev));
  data->ObjSetHandle(ev, partHandle);
  QLOBJ* read = partHandle ? static_cast<QLOBJ*>(partHandle->HandleOpen(ev, data.get())) : nullptr;
  const char* content = data->NpDataQueryData(ev);
  std::uint32_t rc = 0;
  if (!read || !content) {
    rc = MAILSTOR_NOTE_PART_UNREADABLE;
  } else {
    r->err = data->NpDataQueryFormat(ev) == NPDATA_FORMAT_FILE
                 ? copy_file(content, sink, context)
                 : sink(context, content, data->NpDataQueryDataLength(ev));
    if (r->err) rc = MAILSTOR_NOTE_PART_NOT_WRITTEN;
  }
  if (partHandle) partHandle->HandleClose(ev);
  return rc;
}

bool is_folder(std::uint32_t kind) { return (kind & 0x00FF0000) != 0; }
bool is_note(std::uint32_t kind) { return !is_folder(kind) && (kind & 0xFF) != 0; }

const char* kind_text(std::uint32_t kind) {
  if (is_folder(kind)) {
    if (kind & INDEX_KIND_INBOX) return "inbox";
    if (kind & INDEX_KIND_OUTBOX) return "outbox";
    return "folder";
  }
  switch (kind & 0xFF) {
    case 0:
      break;
    case INDEX_KIND_NEW:
      return "new";
    case INDEX_KIND_READ:
      return "read";
    case INDEX_KIND_SENT:
      return "sent";
    case INDEX_KIND_DRAFT:
      return "draft";
    default:
      return "note";
  }
  if (kind & INDEX_KIND_NOTEPART_MASK) return "part";
  if (kind & INDEX_KIND_ADDRBOOK) return "book";
  return "?";
}

// When a note was sent; for the others (and a note without a sent date)
// when the entry was received or made.
const DATETIME* entry_date(Environment* ev, INDEX* e, std::uint32_t kind) {
  const DATETIME* d = e->IndexQueryDate(ev, INDEX_DATE_SENT);
  if (!d || !is_note(kind)) d = e->IndexQueryDate(ev, INDEX_DATE_RECEIVED);
  if (!d) d = e->IndexQueryDate(ev, INDEX_DATE_CREATED);
  if (!d) d = e->IndexQueryDate(ev, INDEX_DATE_SENT);
  return d;
}

// Adds up the sizes of the plain files of a tree; links are never
// followed, and nothing is removed.
class SizeSum : public remove_tree::Visitor {
 public:
  std::uint64_t total = 0;
  bool leaf(int, const std::string&, const std::string&, const struct stat& st) override {
    if (S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
    return false;
  }
  bool leave(int, const std::string&, const std::string&, bool) override { return false; }
  bool replaced(int, const std::string&) override { return false; }
};

// Size of a file, or of a directory with everything in it, without
// following links; 0 when missing.
std::uint64_t disk_size(const std::string& path) {
  struct stat st;
  if (sysio::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  int fd = sysio::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  SizeSum sum;
  remove_tree::Limits limits;
  limits.oneFileSystem = false;
  remove_tree::Walk(&sum, fd, path, st.st_dev, limits);
  sysio::close(fd);
  return sum.total;
}

// The size an entry of an older index, which did not record it, has on
// disk: a note is its envelope and the directory of its parts beside it.
std::uint64_t size_on_disk(const std::string& folder, const std::string& file, std::uint32_t kind) {
  std::uint64_t bytes = disk_size(folder + "/" + file);
  const std::size_t n = file.size();
  if (is_note(kind) && n > 4 && strcasecmp(file.c_str() + n - 4, ".ENV") == 0)
    bytes += disk_size(folder + "/" + file.substr(0, n - 4));
  return bytes;
}

}  // namespace

void MailStoreDescribeEntry(Environment* ev, INDEX* e, const char* pszFolder,
                            MAILSTORENTRYDESCRIPTION* d) {
  *d = MAILSTORENTRYDESCRIPTION{};
  const std::uint32_t kind = e->IndexQueryKind(ev);
  d->kind = kind_text(kind);
  d->date = entry_date(ev, e, kind);
  d->file = str(e->IndexQueryFileName(ev));
  d->sender = str(e->IndexQueryText(ev, INDEX_TEXT_SENDER));
  d->subject = str(e->IndexQueryText(ev, INDEX_TEXT_SUBJECT));
  const char* name = e->ObjQueryName(ev);
  if (is_folder(kind)) {
    const std::uint32_t children = e->IndexQueryChildCount(ev);
    d->size = std::to_string(children) + (children == 1 ? " entry" : " entries");
    d->entries = children;
    if (d->subject.empty()) d->subject = name && *name ? name : d->file;
  } else if (MailStoreIsSafeComponent(d->file.c_str())) {
    std::int64_t bytes = e->IndexQuerySize(ev);
    const std::uint64_t size = bytes < 0 ? size_on_disk(pszFolder ? pszFolder : "", d->file, kind)
                                         : static_cast<std::uint64_t>(bytes);
    d->size = MailStoreFormatSize(size);
    d->bytes = static_cast<std::int64_t>(size);
    if (d->subject.empty() && !is_note(kind) && name) d->subject = name;
  }
}

std::uint32_t MailStoreDescribeNote(Environment* ev, HANDLE* folder, const char* pszEnvelope,
                                    MAILSTORNOTEDESCRIPTION* d) {
  *d = MAILSTORNOTEDESCRIPTION{};
  OpenNote open(ev, folder, pszEnvelope);
  if (std::uint32_t rc = open.state()) return rc;
  SNOTE* note = open.note();
  const std::string dir = pathname::ContainingDirectory(pszEnvelope);
  describe_fields(ev, note, d);
  d->cutShortIn = cut_short_in(pszEnvelope);
  d->partCount = note->NoteQueryPartCount(ev);
  for (QLOBJ* o = note->ObjQueryFirstItem(ev); o; o = note->ObjQueryNextItem(ev, o)) {
    d->parts.push_back(describe_part(ev, static_cast<NPDATA*>(o), dir));
    if (!d->parts.back().present) ++d->missing;
  }
  return 0;
}

std::uint32_t MailStoreWriteNotePart(Environment* ev, HANDLE* folder, const char* pszEnvelope,
                                     std::uint64_t nPart,
                                     int (*sink)(void* context, const char* data, std::size_t n),
                                     void* context, MAILSTORNOTEPARTWRITE* result) {
  MAILSTORNOTEPARTWRITE none;
  MAILSTORNOTEPARTWRITE* r = result ? result : &none;
  *r = MAILSTORNOTEPARTWRITE{};
  OpenNote open(ev, folder, pszEnvelope);
  if (std::uint32_t rc = open.state()) return rc;
  SNOTE* note = open.note();
  QLOBJ* o = note->ObjQueryFirstItem(ev);
  for (std::uint64_t k = 1; o && k < nPart; ++k) o = note->ObjQueryNextItem(ev, o);
  r->partCount = note->NoteQueryPartCount(ev);
  if (!o || nPart == 0) return MAILSTOR_NOTE_NO_SUCH_PART;
  r->file = str(o->ObjQueryName(ev));
  if (!MailStoreIsPathInside(pathname::ContainingDirectory(pszEnvelope).c_str(), r->file.c_str()))
    return MAILSTOR_NOTE_PART_OUTSIDE;
  struct stat st;
  if (sysio::fstatat(AT_FDCWD, r->file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return MAILSTOR_NOTE_PART_MISSING;
  } else if (S_ISLNK(st.st_mode) || st.st_nlink != 1 ||
             sysio::checkBeneath(pathname::ContainingDirectory(pszEnvelope).c_str(),
                                 r->file.c_str(), false) != 0) {
    return MAILSTOR_NOTE_PART_LINKED;
  }
  return write_part(ev, open.handle(), r->file, sink, context, r);
}
