// MAILUTIL: delivery of one arrived mail item into its recipients' inboxes.
//
// MailStoreDeliveryThread is the frame: it reports the arrival, incorporates
// the mail, then deletes the claimed arrival log, or sets it aside when the
// mail stays. MailStoreIncorporate does the work: it builds client-side
// objects for the mail file and its folder, parses the mail twice (a header
// pass for the arrival event, which may refuse it, and a full pass that
// bursts a raw letter into the store's envelope form), fills the note's
// index entry and copies the note into every inbox, raising a delivery event
// after each copy.
//
// A copy counts once its part files, envelope and index record are on disk
// (the note copy flushes files and directories before it answers). Each one
// is then recorded in the claimed log, so that a delivery cut short by a
// crash is resumed without serving anyone twice, and the mail leaves the
// arrival directory only after every copy is on disk.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/guard.h"
#include "internal/base/sysio.h"
#include "internal/mailutil/arrival_seen.h"
#include "internal/mailutil/mailutil_arrival.h"
#include "internal/mailutil/msg_text.h"
#include "internal/mime/header.h"
#include "mailstor/base/datetime.h"
#include "mailstor/base/file.h"
#include "mailstor/base/index.h"
#include "mailstor/base/log.h"
#include "mailstor/base/note.h"
#include "mailstor/base/util.h"
#include "mailstor/event/event.h"
#include "mailstor/mailctrl/client_objects.h"
#include "mailstor/mailctrl/handle.h"
#include "mailstor/mailctrl/objstate.h"
#include "mailstor/mailutil/arrival.h"
#include "mailstor/mailutil/cell.h"
#include "mailstor/mailutil/serve.h"
#include "mailstor/mime/mime.h"
#include "mailstor/module.h"
#include "mailstor/server/sindex.h"
#include "mailstor/server/sobjects.h"
#include "mailstor/server/ssession.h"
#include "mailstor/store/storage.h"

namespace {

constexpr const char* kModule = "MAILUTIL";

constexpr unsigned kTextArrivedMany = 12;
constexpr unsigned kTextArrivedOne = 13;
constexpr unsigned kTextDelivery = 14;
constexpr unsigned kTextUndeliverable = 21;
constexpr std::size_t kSubjectCut = 50;

const char* or_null(const char* s) { return s ? s : "(null)"; }

// The subject as the postmaster's copy quotes it: at most 50 bytes, never a
// character cut in two.
std::string cut_subject(const char* subject) {
  std::string s = subject ? subject : "";
  if (s.size() <= kSubjectCut) return s;
  std::size_t n = kSubjectCut;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Opens the file at path without following a link in its last component;
// -1 when it is not a regular file that can be opened.
int open_mail_file(const std::string& dir, const char* base) {
  int dirFd = sysio::openDir(dir.c_str());
  if (dirFd < 0) return -1;
  int fd = sysio::openat(dirFd, base, O_RDONLY | O_NONBLOCK);
  sysio::close(dirFd);
  struct stat st;
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    sysio::close(fd);
    return -1;
  }
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Whether the open file is in the store's envelope form.
bool is_envelope(int fd) {
  const std::string_view marker = mime::kEnvelopeMarker;
  char buf[64];
  ssize_t n = sysio::pread(fd, buf, marker.size(), 0);
  return n == static_cast<ssize_t>(marker.size()) && std::string_view(buf, marker.size()) == marker;
}

// The path the parser reads a raw letter from: the open file itself, so
// that nothing put in its place after it was checked is read.
std::string parse_path(int fd, const std::string& full) {
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  struct stat a, b;
  if (::stat(proc.c_str(), &a) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino)
    return proc;
  return full;
}

// An envelope is taken where it lies only when the server wrote it: it and
// its body-part directory belong to the server's user.
bool own_envelope(int fd, const std::string& full) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) return false;
  char* partDir = FileGetNameWithoutExt(full.c_str());
  bool ok = true;
  if (partDir && *partDir && full != partDir) {
    struct stat ps;
    if (::lstat(partDir, &ps) == 0) ok = S_ISDIR(ps.st_mode) && ps.st_uid == ::geteuid();
  }
  std::free(partDir);
  return ok;
}

// The server folder, its entry and handle (open, as a client's); the note
// of the mail file, its entry and handle (open); the parser. False when one
// of them could not be made.
bool make_mail_objects(const std::string& dir, const std::string& full, const std::string& base,
                       ClientObjects* o) {
  return o->makeFolder(dir.c_str(), {.entry = true, .entryKind = INDEX_KIND_INBOX, .open = true}) &&
         o->makeNote(full.c_str(), base.c_str(),
                     {.entry = true,
                      .entryKind = INDEX_KIND_NEW,
                      .addressFlags = 2,
                      .open = true,
                      .parser = true});
}

// One mail item's way into its recipients' inboxes, step by step. Each step
// that can end the delivery says why in item->keptReason, and the mail then
// stays in the arrival directory.
class Incorporation {
 public:
  Incorporation(DELIVERY* d, arrival::Item* item)
      : d_(d),
        item_(item),
        store_(SSESSIONClass()->M_SSessionQueryMailStore(&ev_, nullptr)),
        full_(d->pszMailFile ? d->pszMailFile : "") {}
  ~Incorporation() {
    // The objects go first, the mail file they were made from last.
    o_.reset();
    qorFree(store_, &ev_);
    if (ownFd_ && mailFd_ >= 0) sysio::close(mailFd_);
  }
  Incorporation(const Incorporation&) = delete;
  Incorporation& operator=(const Incorporation&) = delete;

  void run() {
    item_->copies.assign(static_cast<std::size_t>(std::max<std::int32_t>(0, d_->cRecipients)),
                         MAILSTOR_COPY_NOT_MADE);
    nameTheMail();
    openMail();
    if (!makeObjects()) return;
    chooseSource();
    if (!raiseArrival()) return;
    parseBody();
    if (parts_ >= 0) {
      fillEntry();
      // The stamp goes to disk with the first copy's files, before its
      // index entry is written.
      std::optional<sysio::ScopedFlushWithNext> stamp;
      if (stampWritten_) stamp.emplace(item_->logFd);
      for (std::int32_t i = 0; i < d_->cRecipients && !item_->fenced; ++i) copyTo(i);
    } else {
      keepUnburst();
    }
    // The cell is another owner's now: the letter and its claimed log stay
    // as they are, and its recovery makes the copies still missing.
    if (item_->fenced) {
      MS_LOG(kModule, 4,
             "MailStoreIncorporate: %s left for the cell's new owner after %d of %d copies",
             full_.c_str(), static_cast<int>(delivered_), static_cast<int>(d_->cRecipients));
      return;
    }
    // The mail leaves the arrival directory only when every copy is on
    // disk, the one for Nowhere included.
    if (parts_ >= 0 && delivered_ >= d_->cRecipients && !item_->nowhereFailed)
      removeMail();
    else
      keepMail();
  }

 private:
  void nameTheMail() {
    char* dirName = FileGetPathName(full_.c_str());
    dir_ = dirName ? dirName : "";
    std::free(dirName);
    base_ = FileQueryBaseName(full_.c_str());
    MS_LOG(kModule, 3, "MailStoreIncorporate: pszServerInbox=%s, pszFullName=%s, pszBaseFile=%s",
           dir_.c_str(), full_.c_str(), base_.c_str());
  }

  // The thread hands over the mail file it checked; a host that calls
  // MailStoreIncorporate itself names it only.
  void openMail() {
    mailFd_ = item_->mailFd;
    if (mailFd_ < 0 && !full_.empty()) {
      mailFd_ = open_mail_file(dir_, base_.c_str());
      ownFd_ = mailFd_ >= 0;
    }
  }

  bool makeObjects() {
    o_ = std::make_unique<ClientObjects>(&ev_);
    if (store_ && make_mail_objects(dir_, full_, base_, o_.get())) return true;
    MS_LOG(kModule, 5, "MailStoreIncorporate: could not create the objects for %s", full_.c_str());
    item_->keptReason = "the objects for its delivery could not be made";
    return false;
  }

  // The parser reads the file that was checked: a raw letter through its
  // open descriptor, an envelope of the server's own where it lies.
  void chooseSource() {
    if (mailFd_ < 0) return;
    if (!is_envelope(mailFd_))
      source_ = parse_path(mailFd_, full_);
    else if (own_envelope(mailFd_, full_))
      source_ = full_;
  }

  // First pass: the header, for the arrival event, whose parties may refuse
  // the mail. False when one did.
  bool raiseArrival() {
    if (MIMECTX* ctx = source_.empty() ? nullptr : MIMEBeginParse(o_->parser(), source_.c_str())) {
      headerRead_ = MIMEParseHeader(o_->parser(), ctx, 0);
      MIMEEndParse(ctx);
    }
    d_->pNoteIndex = o_->noteEntry();
    EVENT* e = EVENTClass()->M_EventCreate(&ev_, EVENT_TYPE_ARRIVAL, 0, d_);
    std::uint32_t rc = e ? e->EventRaise(&ev_) : 0;
    qorFree(e, &ev_);
    if (rc == 0) return true;
    MS_LOG(kModule, 3, "MailStoreIncorporate: Arrival event rc=%d for <%s>.", static_cast<int>(rc),
           full_.c_str());
    item_->keptReason = "an arrival party refused it (rc=" + std::to_string(rc) + ")";
    return false;
  }

  // Second pass: header into the note, then the body (a raw letter is
  // burst). The burst is not flushed: until every copy is on disk the
  // letter stays as it came, and a burst a crash tore is made again from it.
  void parseBody() {
    if (!headerRead_) return;
    sysio::ScopedNoFlush transient;
    if (MIMECTX* ctx = MIMEBeginParse(o_->parser(), source_.c_str())) {
      if (MIMEParseHeader(o_->parser(), ctx, 1)) parts_ = MIMEParseBody(o_->parser(), ctx, 0, 0);
      MIMEEndParse(ctx);
    }
  }

  // The body pass gave no note: the letter is not a valid mail file, or it
  // is one that could not be burst (no space, an I/O error), which the
  // kept log must say, so that nobody deletes a good letter.
  void keepUnburst() {
    int err = 0;
    const char* why = nullptr;
    const MIMEOUTCOME outcome =
        headerRead_ ? MimeQueryOutcome(o_->parser(), &err, &why) : MIME_OUTCOME_INVALID;
    if (outcome == MIME_OUTCOME_IO_ERROR) {
      item_->keptReason =
          err == ENOSPC || err == EDQUOT
              ? std::string("there was no space to burst it (") + std::strerror(err) + ")"
              : std::string("it could not be burst: ") + (err   ? std::strerror(err)
                                                          : why ? why
                                                                : "an I/O error");
      MS_LOG(kModule, 5, "MailStoreIncorporate: can't burst %s: %s", full_.c_str(),
             item_->keptReason.c_str());
      return;
    }
    if (outcome == MIME_OUTCOME_CHANGED) {
      MS_LOG(kModule, 4, "MailStoreIncorporate: %s changed while it was burst", full_.c_str());
      item_->keptReason = "it changed while it was burst";
      return;
    }
    // The parser reads the letter by itself: a read of it through the seam
    // tells a letter that is bad from a file system that failed under it.
    if (!readsWhole()) {
      item_->keptReason = std::string("it could not be read: ") + std::strerror(errno);
      MS_LOG(kModule, 5, "MailStoreIncorporate: can't burst %s: %s", full_.c_str(),
             item_->keptReason.c_str());
      return;
    }
    MS_LOG(kModule, 4, "MailStoreIncorporate: invalid mail file %s", full_.c_str());
    item_->keptReason = "it is not a valid mail file";
  }

  // Whether the letter reads to its end (errno set when not).
  bool readsWhole() {
    int fd = mailFd_;
    if (fd < 0) return true;  // nothing open to read: the parser's word stands
    std::vector<char> buf(64 * 1024);
    for (off_t off = 0;;) {
      ssize_t n = sysio::pread(fd, buf.data(), buf.size(), off);
      if (n < 0) return false;
      if (n == 0) return true;
      off += n;
    }
  }

  // The note's index entry, which every copy takes with it: the envelope's
  // name when the letter was burst (recorded in the log, so a crash's burst
  // is found again), the dates, sender, recipients and subject.
  void fillEntry() {
    char* dateText = MimeQueryDateText(o_->parser());
    DATETIME sent{};
    if (dateText) DateTimeFromRFC822(dateText, &sent);
    std::free(dateText);

    auto* state = static_cast<OBJSTATE*>(o_->noteHandle()->HandleQueryFirstItem(&ev_, HI_OBJSTATE));
    const char* afterName = state ? state->ObjStateQueryPhysName(&ev_) : nullptr;
    after_ = afterName ? afterName : full_;
    if (!FileQueryEqualNames(after_.c_str(), full_.c_str())) {
      burst_ = true;
      burstName_ = FileQueryBaseName(after_.c_str());
      MS_LOG(kModule, 3, "MailStoreIncorporate: burst note; new after parse file=%s",
             after_.c_str());
      o_->noteEntry()->SIndexSetFileName(&ev_, burstName_.c_str());
      if (item_->logFd >= 0)
        arrival::LogAppendLine(item_->logFd, MailStoreArrivalLineBurst(burstName_), false);
    } else {
      MS_LOG(kModule, 3, "MailStoreIncorporate: %s was already burst", full_.c_str());
    }

    o_->noteEntry()->IndexSetChildCount(&ev_, static_cast<std::uint32_t>(parts_));
    DATETIME now{};
    DateTimeQueryCurrentDateTime(&now);
    o_->noteEntry()->IndexSetDate(&ev_, INDEX_DATE_RECEIVED, &now);
    // The stamp of this delivery's copies is on disk before any copy's
    // index entry is (it is flushed with the first copy's files, run()): a
    // copy whose record a crash takes is known again by it.
    if (item_->logFd >= 0 && d_->cRecipients > 0) {
      stampWritten_ = arrival::LogAppendLine(item_->logFd,
                                             MailStoreArrivalLineTry(arrival::StampOf(now)), false);
      if (!stampWritten_)
        MS_LOG(kModule, 4,
               "MailStoreIncorporate: can't record the delivery of %s in its arrival log",
               full_.c_str());
    }
    DateTimeSwapCheck(&now, &sent);
    o_->noteEntry()->IndexSetDate(&ev_, INDEX_DATE_SENT, &sent);
    char* from = MimeQueryFromText(o_->parser());
    o_->noteEntry()->IndexSetText(&ev_, INDEX_TEXT_SENDER, from);
    std::free(from);
    char* to = MimeQueryToText(o_->parser());
    o_->noteEntry()->IndexSetText(&ev_, INDEX_TEXT_RECIPIENTS, to);
    std::free(to);
    const char* subjectNow = MimeQuerySubject(o_->parser());
    hasSubject_ = subjectNow != nullptr;
    subject_ = subjectNow ? subjectNow : "";
    o_->noteEntry()->IndexSetText(&ev_, INDEX_TEXT_SUBJECT, subjectOrNull());
  }

  const char* subjectOrNull() const { return hasSubject_ ? subject_.c_str() : nullptr; }

  // The copy for recipient i. Mail for an addressee the store does not know
  // goes to the postmaster under a subject that says so, which is put back
  // for the next copy.
  void copyTo(std::int32_t i) {
    if (!MailStoreCellEpochHolds()) {
      item_->fenced = true;
      return;
    }
    const char* user = d_->apszUsers[2 * i];
    const char* addressee = d_->apszUsers[2 * i + 1];
    const char* inbox = d_->apszInboxes[i];
    MS_LOG(kModule, 3, "MailStoreIncorporate: pszUserInbox=%s, pszAfterParseName=%s",
           or_null(inbox), after_.c_str());
    // The inbox's folder, entry and handle, as one of its client's.
    ClientObjects in(&ev_);
    bool made =
        inbox && in.makeFolder(inbox, {.entry = true, .entryKind = INDEX_KIND_INBOX, .open = true});
    const bool forPostmaster = user && addressee && strcasecmp(user, addressee) != 0;
    if (forPostmaster) {
      const std::string subject = MailUtilFormatText(256, kTextUndeliverable, addressee,
                                                     cut_subject(subject_.c_str()).c_str());
      o_->note()->NpHeaderSetField(&ev_, NPH_FIELD_SUBJECT, subject.c_str());
      o_->noteEntry()->IndexSetText(&ev_, INDEX_TEXT_SUBJECT, subject.c_str());
    }
    std::uint32_t rc = 1;
    if (made) {
      // Beside other workers' copies into this inbox, in the letter's turn.
      copyturn::ScopedCopyTurns inTurn(item_->turns ? item_->turns->of(i) : nullptr);
      rc = o_->note()->ObjCopyToFolder(&ev_, in.folder(), 1);
    }
    if (item_->turns) item_->turns->over(i);
    item_->copies[static_cast<std::size_t>(i)] =
        rc == 0 ? MAILSTOR_COPY_ON_DISK : MAILSTOR_COPY_FAILED;
    if (rc != 0) {
      MS_LOG(kModule, 5, "MailStoreIncorporate: Delivery failed for note %s to inbox file %s",
             full_.c_str(), or_null(inbox));
      if (item_->keptReason.empty())
        item_->keptReason =
            std::string("the copy for ") + or_null(user) + " into " + or_null(inbox) + " failed";
    } else {
      served(user, addressee, inbox);
    }
    if (forPostmaster) {
      o_->note()->NpHeaderSetField(&ev_, NPH_FIELD_SUBJECT, subjectOrNull());
      o_->noteEntry()->IndexSetText(&ev_, INDEX_TEXT_SUBJECT, subjectOrNull());
    }
  }

  // A copy on disk: recorded in the claimed log (so a restart does not
  // serve the user again) and told to the delivery event's parties.
  void served(const char* user, const char* addressee, const char* inbox) {
    MS_LOG(kModule, 3, "MailStoreIncorporate: Delivered note %s to inbox file %s", full_.c_str(),
           inbox);
    ++delivered_;
    if (item_->seen) item_->seen->add(item_->seenKey, user, addressee, item_->seenStem);
    if (item_->logFd >= 0 &&
        !arrival::LogAppendLine(item_->logFd, MailStoreArrivalLineServed(user, addressee), false))
      MS_LOG(kModule, 4,
             "MailStoreIncorporate: can't record the delivery to %s in the arrival "
             "log of %s",
             user, full_.c_str());
    DELIVERYEVENT de{o_->noteEntry(), const_cast<char*>(user), const_cast<char*>(full_.c_str())};
    EVENT* e = EVENTClass()->M_EventCreate(&ev_, EVENT_TYPE_DELIVERY, 0, &de);
    std::uint32_t erc = e ? e->EventRaise(&ev_) : 0;
    qorFree(e, &ev_);
    if (erc != 0)
      MS_LOG(kModule, 3, "MailStoreIncorporate: Delivery event rc=%d, pNoteIndex=%p",
             static_cast<int>(erc), static_cast<void*>(o_->noteEntry()));
  }

  // Every copy is on disk: the mail goes from the arrival directory with
  // every burst of it, this delivery's and those of deliveries a crash cut
  // short. Removals need no flush: one a crash undoes is made again from
  // the log.
  void removeMail() {
    sysio::ScopedNoFlush removals;
    HANDLE* h = o_->noteHandle();
    o_->releaseNoteHandle();  // the deletion frees it
    errno = 0;
    std::uint32_t rc = h->HandleDelete(&ev_, o_->note());
    int err = errno;
    if (rc == 0)
      MS_LOG(kModule, 3, "MailStoreIncorporate: All deliveries complete; original note %s removed",
             full_.c_str());
    else
      MS_LOG(kModule, 4,
             "MailStoreIncorporate: All deliveries complete; can't remove original note "
             "%s, rc=%d, errno=%d",
             full_.c_str(), static_cast<int>(rc), err);
    for (const std::string& b : item_->earlierBursts)
      if (b != burstName_) arrival::RemoveBurstNote(dir_, b);
    if (burst_) removeUnburst();
  }

  // The raw letter the note was burst from.
  void removeUnburst() {
    std::uint32_t drc;
    if (item_->dirFd >= 0)
      drc = sysio::unlinkat(item_->dirFd, base_.c_str(), 0) == 0 ? 0 : FileErrorFromErrno(errno);
    else
      drc = store_->MailStoreDelete(&ev_, full_.c_str());
    if (drc == 0) {
      MS_LOG(kModule, 3, "MailStoreIncorporate: unburst note %s removed", full_.c_str());
    } else {
      MS_LOG(kModule, 5, "MailStoreIncorporate: can't remove unburst note %s", full_.c_str());
    }
  }

  // Not every copy was made: the mail stays, and says why.
  void keepMail() {
    if (HANDLE* h = o_->noteHandle()) {
      h->HandleClose(&ev_);
      o_->releaseNoteHandle();
    }
    MS_LOG(kModule, 4,
           "MailStoreIncorporate: Some deliveries did not complete; original note %s "
           "was not removed",
           full_.c_str());
    if (item_->keptReason.empty())
      item_->keptReason = item_->nowhereFailed ? "the copy to the Nowhere directory failed"
                                               : "not every copy was made";
  }

  Environment ev_;
  DELIVERY* d_;
  arrival::Item* item_;
  MAILSTOR* store_;
  const std::string full_;
  std::string dir_, base_;
  int mailFd_ = -1;
  bool ownFd_ = false;
  std::unique_ptr<ClientObjects> o_;
  std::string source_;
  int headerRead_ = 0;
  int parts_ = -1;
  std::string after_;  // the note's name after the parse
  bool burst_ = false;
  bool stampWritten_ = false;  // the try line, not yet flushed
  std::string burstName_;      // the envelope's name when the letter was burst
  bool hasSubject_ = false;
  std::string subject_;
  std::int32_t delivered_ = 0;
};

}  // namespace

namespace arrival {

void IncorporateItem(DELIVERY* d, Item* item) { Incorporation(d, item).run(); }

void RemoveBurstNote(const std::string& dir, const std::string& name) {
  // Only a name the burst gives (digits and ".ENV"), of a file of the
  // server's own that is no link.
  if (name.size() < 5 || name.compare(name.size() - 4, 4, ".ENV") != 0) return;
  for (std::size_t i = 0; i + 4 < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return;
  const std::string full = dir + "/" + name;
  sysio::ScopedNoFlush removals;
  struct stat st;
  if (::lstat(full.c_str(), &st) != 0 && errno == ENOENT) {
    // A removal a crash cut short between the envelope and its part
    // directory: the directory goes too.
    const std::string parts = full.substr(0, full.size() - 4);
    if (::lstat(parts.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        FileDeleteDirectoryTree(parts.c_str()) == 0)
      MS_LOG(kModule, 3, "MailStoreIncorporate: part directory %s of an earlier delivery removed",
             parts.c_str());
    return;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  Environment ev;
  ClientObjects o(&ev);
  if (!o.makeFolder(dir.c_str(), {.open = true}) || !o.makeNote(full.c_str(), nullptr, {})) return;
  HANDLE* h = o.noteHandle();
  o.releaseNoteHandle();  // the deletion frees it, or the folder's close
  if (h->HandleDelete(&ev, o.note()) == 0)
    MS_LOG(kModule, 3, "MailStoreIncorporate: burst note %s of an earlier delivery removed",
           full.c_str());
}

void DeliveryRun(DELIVERY* d, Item* item) {
  MS_LOG(kModule, 3, "MailStoreDeliveryThread: pDelivery=%p", static_cast<void*>(d));
  UtilSetPriority(1);
  const char* first = d->cRecipients > 0 && d->apszUsers ? d->apszUsers[0] : nullptr;
  const std::string arrived =
      d->cRecipients > 1
          ? MailUtilFormatText(512, kTextArrivedMany, or_null(d->pszMailFile), or_null(first),
                               static_cast<int>(d->cRecipients - 1))
          : MailUtilFormatText(512, kTextArrivedOne, or_null(d->pszMailFile), or_null(first));
  MS_LOG(kModule, 3, "%s %s", MailUtilText(kTextDelivery), arrived.c_str());

  const unsigned transientBefore = sysio::TransientErrors();
  AttachSeen(d->pszMailFile, item);
  IncorporateItem(d, item);
  if (item->fenced) return;  // the new owner's recovery takes it from here

  // The claimed log: deleted when the mail is gone, else set aside.
  const std::string mail = d->pszMailFile ? d->pszMailFile : "";
  const std::string logPath =
      mail.size() >= 4 ? WithLogExtension(mail, kExtClaimed) : std::string();
  char* dirName = FileGetPathName(logPath.c_str());
  const std::string dir = dirName ? dirName : "";
  std::free(dirName);
  const std::string logName = FileQueryBaseName(logPath.c_str());
  // The record of the hand-overs delivered is on disk before the log that
  // would serve nobody twice goes.
  if (item->seen && !item->seen->flush())
    MS_LOG(kModule, 4, "MailStoreDeliveryThread: can't flush the record of %s's hand-over",
           mail.c_str());
  if (item->keptReason.empty()) {
    errno = 0;
    std::uint32_t rc;
    if (logPath.empty())
      rc = FILE_ERROR_FILE_NOT_FOUND, errno = ENOENT;
    else if (item->dirFd >= 0)
      rc = sysio::unlinkat(item->dirFd, logName.c_str(), 0) == 0 ? 0 : FileErrorFromErrno(errno);
    else
      rc = FileDelete(logPath.c_str());
    if (rc != 0)
      MS_LOG(kModule, 5,
             "MailStoreDeliveryThread: Can't remove arrival log file %s, rc=%d, errno=%d",
             logPath.c_str(), static_cast<int>(rc), errno);
  } else if (sysio::TransientErrors() != transientBefore) {
    // An I/O error, or a file system that has cut this host off: nothing
    // about the letter is known to be wrong. The log keeps what was served.
    item->retry = true;
    MS_LOG(kModule, 4, "MailStoreDeliveryThread: mail file %s is left for a later try (%s): %s",
           mail.c_str(), std::strerror(sysio::LastTransientError()), item->keptReason.c_str());
  } else if (!logPath.empty()) {
    MS_LOG(kModule, 4, "MailStoreDeliveryThread: mail file %s stays in the arrival directory: %s",
           mail.c_str(), item->keptReason.c_str());
    LogSetAside(item->dirFd, dir, logName, item->logFd, kExtKept, item->keptReason);
  }
}

void DeliveryFree(DELIVERY* d) {
  if (!d) return;
  for (std::int32_t i = 0; d->apszUsers && i < 2 * d->cRecipients; ++i) std::free(d->apszUsers[i]);
  for (std::int32_t i = 0; d->apszInboxes && i < d->cRecipients; ++i) std::free(d->apszInboxes[i]);
  std::free(d->apszUsers);
  std::free(d->apszInboxes);
  std::free(d->pszMailFile);
  std::free(d);
}

}  // namespace arrival

void MailStoreIncorporate(DELIVERY* pDelivery) try {
  if (!pDelivery) return;
  arrival::Item item;
  arrival::IncorporateItem(pDelivery, &item);
}
MAILSTOR_CATCH_AT_EDGE("MAILUTIL", "MailStoreIncorporate", return )

void MailStoreDeliveryThread(DELIVERY* pDelivery) try {
  if (!pDelivery) return;
  {
    arrival::Item item;
    // The claimed log, for the record of each copy made.
    if (pDelivery->pszMailFile && std::strlen(pDelivery->pszMailFile) >= 4) {
      const std::string log =
          arrival::WithLogExtension(pDelivery->pszMailFile, arrival::kExtClaimed);
      item.logFd = sysio::open(log.c_str(), O_RDWR | O_NONBLOCK);
      struct stat st;
      if (item.logFd >= 0 && (::fstat(item.logFd, &st) != 0 || !S_ISREG(st.st_mode))) {
        sysio::close(item.logFd);
        item.logFd = -1;
      }
    }
    arrival::DeliveryRun(pDelivery, &item);
  }
  arrival::DeliveryFree(pDelivery);
}
MAILSTOR_CATCH_AT_EDGE("MAILUTIL", "MailStoreDeliveryThread", return )
