// MAILUTIL: the arrival protocol's format and its writer
// (mailstor/mailutil/arrival_protocol.h).
//
// A letter and its log become visible to the server in one step, the rename
// of the complete log to .QLL; everything before it is flushed, so the
// server never takes a torn letter or log, and a drop that fails takes back
// what it wrote, so that the sender's next try is the only copy.
#include "mailstor/mailutil/arrival_protocol.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <set>

#include "internal/base/path.h"
#include "internal/base/sysio.h"
#include "mailstor/base/file.h"
#include "mailstor/base/log.h"
#include "mailstor/base/sem.h"
#include "mailstor/mailutil/arrival.h"

const char* MailStoreArrivalRecipientFault(const std::string& id) {
  if (id.empty()) return "is empty";
  if (id.size() > MAILSTOR_ARRIVAL_MAX_USER_ID) return "is longer than 67 characters";
  for (unsigned char c : id)
    if (c <= 0x20 || c == 0x7F) return "holds a blank or a control character";
  return nullptr;
}

std::string MailStoreArrivalFirstLine(const std::string& letterPath,
                                      const std::vector<std::string>& recipients) {
  std::string line = letterPath;
  for (const std::string& id : recipients) line += " " + id;
  line += "\n";
  return line;
}

const char* MailStoreArrivalQueueIdFault(const std::string& id) {
  if (id.size() > MAILSTOR_ARRIVAL_MAX_QUEUE_ID) return "is longer than 128 characters";
  for (unsigned char c : id)
    if (c <= 0x20 || c == 0x7F) return "holds a blank or a control character";
  return nullptr;
}

namespace {

constexpr const char* kModule = "MAILUTIL";
// What is read of a log after its first line, and of each line there.
constexpr std::size_t kMaxLaterBytes = 1 << 20;
constexpr std::size_t kMaxLaterLine = 512;

// A value as one field of a later line: nothing in it may end the line or
// the field.
std::string as_field(const std::string& v) {
  std::string out = v;
  for (char& c : out)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) c = '?';
  return out;
}

// A value as the rest of a later line: blanks stay, line ends do not.
std::string as_rest(const std::string& v) {
  std::string out = v;
  for (char& c : out)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) c = '?';
  return out;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Reads a log byte by byte, as the protocol defines it, from whatever
// pieces it is given.
class LogReader {
 public:
  explicit LogReader(MailStoreArrivalLogContent* c) : c_(c) {}

  // False once nothing more is read.
  bool feed(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (done_) return false;
      take(static_cast<unsigned char>(p[i]));
    }
    return !done_;
  }
  void finish() {
    if (state_ == State::Path) {
      c_->end = offset_;
    } else if (state_ == State::Fields) {
      endField();
      c_->end = offset_;
    } else if (state_ == State::Later && !line_.empty()) {
      // A later line cut short by the end is no record of anything.
    }
  }

 private:
  enum class State { Path, Fields, Later };

  void take(unsigned char ch) {
    ++offset_;
    switch (state_) {
      case State::Path:
        if (ch == ' ') {
          c_->hasRecipientPart = true;
          state_ = State::Fields;
        } else if (c_->path.size() < MAILSTOR_ARRIVAL_MAX_PATH + 1) {
          c_->path.push_back(static_cast<char>(ch));
          if (c_->path.size() > MAILSTOR_ARRIVAL_MAX_PATH) c_->pathTooLong = true;
        } else {
          c_->pathTooLong = true;
        }
        return;
      case State::Fields:
        if (ch == ' ' || ch == '\r' || ch == '\n') {
          endField();
          if (ch == '\n') {
            c_->end = offset_;
            state_ = State::Later;
          }
        } else if (field_.id.size() < MAILSTOR_ARRIVAL_MAX_USER_ID) {
          field_.id.push_back(static_cast<char>(ch));
        } else {
          field_.tooLong = true;
        }
        return;
      case State::Later:
        if (++later_ > kMaxLaterBytes) {
          done_ = true;
          return;
        }
        if (ch != '\n') {
          if (line_.size() < kMaxLaterLine) line_.push_back(static_cast<char>(ch));
          return;
        }
        laterLine();
        line_.clear();
        return;
    }
  }

  void endField() {
    if (field_.id.empty()) return;
    ++c_->fieldCount;
    if (c_->fields.size() <= MAILSTOR_ARRIVAL_MAX_RECIPIENTS) c_->fields.push_back(field_);
    field_ = MailStoreArrivalField();
  }

  void laterLine() {
    const std::string& l = line_;
    if (starts_with(l, MAILSTOR_ARRIVAL_LINE_SERVED)) {
      std::string rest = l.substr(std::strlen(MAILSTOR_ARRIVAL_LINE_SERVED));
      std::size_t sp = rest.find(' ');
      if (sp != std::string::npos && sp > 0 && sp + 1 < rest.size())
        c_->served.push_back({rest.substr(0, sp), rest.substr(sp + 1)});
    } else if (l == MAILSTOR_ARRIVAL_LINE_NOWHERE) {
      c_->nowhereDone = true;
    } else if (starts_with(l, MAILSTOR_ARRIVAL_LINE_BURST) &&
               l.size() > std::strlen(MAILSTOR_ARRIVAL_LINE_BURST)) {
      c_->bursts.push_back(l.substr(std::strlen(MAILSTOR_ARRIVAL_LINE_BURST)));
    } else if (starts_with(l, MAILSTOR_ARRIVAL_LINE_TRY) &&
               l.size() > std::strlen(MAILSTOR_ARRIVAL_LINE_TRY)) {
      c_->tries.push_back(l.substr(std::strlen(MAILSTOR_ARRIVAL_LINE_TRY)));
    } else if (starts_with(l, MAILSTOR_ARRIVAL_LINE_KEPT)) {
      c_->kept = l.substr(std::strlen(MAILSTOR_ARRIVAL_LINE_KEPT));
    } else if (starts_with(l, MAILSTOR_ARRIVAL_LINE_QUEUE_ID) && c_->queueId.empty()) {
      std::string id = l.substr(std::strlen(MAILSTOR_ARRIVAL_LINE_QUEUE_ID));
      if (!id.empty() && !MailStoreArrivalQueueIdFault(id)) c_->queueId = id;
    } else if (starts_with(l, MAILSTOR_ARRIVAL_LINE_PEER) && c_->peer.empty()) {
      std::string who = l.substr(std::strlen(MAILSTOR_ARRIVAL_LINE_PEER));
      if (!who.empty() && !MailStoreArrivalQueueIdFault(who)) c_->peer = who;
    }
  }

  MailStoreArrivalLogContent* c_;
  State state_ = State::Path;
  MailStoreArrivalField field_;
  std::string line_;
  std::size_t offset_ = 0, later_ = 0;
  bool done_ = false;
};

}  // namespace

std::string MailStoreArrivalStamp(const DATETIME& dt) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u%02u%02u%02u%02u%02u%02u%+d", static_cast<unsigned>(dt.year),
                static_cast<unsigned>(dt.month), static_cast<unsigned>(dt.day),
                static_cast<unsigned>(dt.hours), static_cast<unsigned>(dt.minutes),
                static_cast<unsigned>(dt.seconds), static_cast<unsigned>(dt.hundredths),
                static_cast<int>(dt.timezone));
  return buf;
}

std::string MailStoreArrivalLineTry(const std::string& stamp) {
  return MAILSTOR_ARRIVAL_LINE_TRY + as_field(stamp);
}
std::string MailStoreArrivalLineServed(const std::string& user, const std::string& addressee) {
  return MAILSTOR_ARRIVAL_LINE_SERVED + as_field(user) + " " + as_field(addressee);
}
std::string MailStoreArrivalLineBurst(const std::string& envelope) {
  return MAILSTOR_ARRIVAL_LINE_BURST + as_field(envelope);
}
std::string MailStoreArrivalLineKept(const std::string& reason) {
  return MAILSTOR_ARRIVAL_LINE_KEPT + as_rest(reason);
}
std::string MailStoreArrivalLineQueueId(const std::string& queueId) {
  return MAILSTOR_ARRIVAL_LINE_QUEUE_ID + as_field(queueId);
}
std::string MailStoreArrivalLinePeer(const std::string& peer) {
  return MAILSTOR_ARRIVAL_LINE_PEER + as_field(peer);
}

MailStoreArrivalLogContent MailStoreArrivalReadLog(const std::string& text) {
  MailStoreArrivalLogContent c;
  LogReader r(&c);
  r.feed(text.data(), text.size());
  r.finish();
  return c;
}

bool MailStoreArrivalReadLogFile(int fd, MailStoreArrivalLogContent* content) {
  *content = MailStoreArrivalLogContent();
  LogReader r(content);
  std::vector<char> buf(1 << 16);
  for (off_t off = 0;;) {
    ssize_t n = sysio::pread(fd, buf.data(), buf.size(), off);
    if (n < 0) return false;
    if (n == 0 || !r.feed(buf.data(), static_cast<std::size_t>(n))) break;
    off += n;
  }
  r.finish();
  return true;
}

MailStoreArrivalFirstLineParts MailStoreArrivalParseFirstLine(const std::string& text) {
  MailStoreArrivalFirstLineParts parts;
  std::size_t blank = text.find(' ');
  parts.path = text.substr(0, blank);
  if (blank == std::string::npos) {
    parts.end = text.size();
    return parts;
  }
  parts.hasRecipientPart = true;
  std::string field;
  std::size_t i = blank + 1;
  for (; i <= text.size(); ++i) {
    char ch = i < text.size() ? text[i] : '\n';
    if (ch != ' ' && ch != '\r' && ch != '\n') {
      field.push_back(ch);
      continue;
    }
    if (!field.empty()) parts.recipients.push_back(field);
    field.clear();
    if (ch == '\n') break;
  }
  parts.end = i < text.size() ? i + 1 : text.size();
  return parts;
}

std::string MailStoreArrivalWithExtension(const std::string& name, const char* ext) {
  if (name.size() < 4) return std::string();
  return name.substr(0, name.size() - 4) + "." + ext;
}

bool MailStoreArrivalAppendLine(int logFd, const std::string& line, bool flush) {
  if (logFd < 0) return false;
  std::string out;
  struct stat st;
  if (::fstat(logFd, &st) != 0) return false;
  if (st.st_size > 0) {
    char last = 0;
    if (sysio::pread(logFd, &last, 1, st.st_size - 1) != 1) return false;
    if (last != '\n') out.push_back('\n');
  } else {
    out.push_back('\n');  // an empty first line keeps the log's meaning
  }
  out += line;
  out.push_back('\n');
  if (sysio::lseek(logFd, 0, SEEK_END) < 0) return false;
  if (sysio::write(logFd, out.data(), out.size()) < 0) return false;
  return !flush || sysio::fsync(logFd) == 0;
}

std::string MailStoreArrivalSetAside(int dirFd, const std::string& dir, const std::string& name,
                                     int logFd, const char* ext, const std::string& reason) {
  if (logFd >= 0) MailStoreArrivalAppendLine(logFd, MailStoreArrivalLineKept(reason));
  std::string target = MailStoreArrivalWithExtension(name, ext);
  const std::string stem = target.empty() ? name : target.substr(0, target.size() - 4);
  for (int n = 1; !target.empty() && n < 1000; ++n) {
    // A name that is taken is never replaced.
    int rc = dirFd >= 0
                 ? sysio::renameat2(dirFd, name.c_str(), dirFd, target.c_str(), RENAME_NOREPLACE)
                 : sysio::renameat2(AT_FDCWD, pathname::Join(dir, name.c_str()).c_str(), AT_FDCWD,
                                    pathname::Join(dir, target.c_str()).c_str(), RENAME_NOREPLACE);
    if (rc == 0) {
      sysio::fsyncDirOf(pathname::Join(dir, target.c_str()).c_str());
      MS_LOG(kModule, 4, "MailStoreNewMailThread: arrival log %s set aside as %s: %s",
             pathname::Join(dir, name.c_str()).c_str(), pathname::Join(dir, target.c_str()).c_str(),
             reason.c_str());
      return pathname::Join(dir, target.c_str());
    }
    if (errno != EEXIST) break;
    target = stem + "-" + std::to_string(n) + "." + ext;
  }
  MS_LOG(kModule, 5, "MailStoreNewMailThread: can't set the arrival log %s aside (%s): %s",
         pathname::Join(dir, name.c_str()).c_str(), std::strerror(errno), reason.c_str());
  return std::string();
}

MailStoreArrivalClaimResult MailStoreArrivalClaim(int dirFd, const std::string& name, int* error) {
  const std::string claimed = MailStoreArrivalWithExtension(name, MAILSTOR_ARRIVAL_EXT_CLAIMED);
  if (error) *error = 0;
  if (claimed.empty()) {
    if (error) *error = EINVAL;
    return MailStoreArrivalClaimResult::kFailed;
  }
  // Never over another file: a claimed log of that name is a delivery in
  // progress (or one to recover), not something to replace.
  if (sysio::renameat2(dirFd, name.c_str(), dirFd, claimed.c_str(), RENAME_NOREPLACE) == 0)
    return MailStoreArrivalClaimResult::kClaimed;
  int err = errno;
  if (error) *error = err;
  return err == ENOENT ? MailStoreArrivalClaimResult::kGone : MailStoreArrivalClaimResult::kFailed;
}

std::vector<std::string> MailStoreArrivalRecover(int dirFd, const std::string& dir) {
  std::vector<std::string> recovered;
  std::vector<sysio::DirEntry> entries;
  if (dirFd < 0 || sysio::listDir(dirFd, &entries) != 0) return recovered;
  std::sort(entries.begin(), entries.end(),
            [](const sysio::DirEntry& a, const sysio::DirEntry& b) { return a.name < b.name; });
  for (const sysio::DirEntry& e : entries) {
    const std::string& name = e.name;
    if (name.size() < 5 || name[name.size() - 4] != '.' ||
        strcasecmp(name.c_str() + name.size() - 3, MAILSTOR_ARRIVAL_EXT_CLAIMED) != 0)
      continue;
    struct stat st;
    if (sysio::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    const std::string to = MailStoreArrivalWithExtension(name, MAILSTOR_ARRIVAL_EXT_WAITING);
    const std::string fromPath = pathname::Join(dir, name), toPath = pathname::Join(dir, to);
    if (sysio::renameat(dirFd, name.c_str(), dirFd, to.c_str()) == 0) {
      MS_LOG(kModule, 3, "MailStoreNewMailThread: Recovered arrival log %s", toPath.c_str());
      recovered.push_back(to);
    } else {
      MS_LOG(kModule, 4, "MailStoreNewMailThread: Return code %d trying to rename %s to %s",
             static_cast<int>(FileErrorFromErrno(errno)), fromPath.c_str(), toPath.c_str());
    }
  }
  return recovered;
}

namespace {

std::string event_name_of(const struct stat& st) {
  char id[64];
  std::snprintf(id, sizeof id, "\\%llx_%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return std::string(MAILSTOR_ARRIVAL_EVENT) + id;
}

// One letter in the arrival directory: STEM.EML and its log, first
// STEM.QLT (being written), then STEM.QLL (waiting for delivery).
struct Item {
  std::string stem;
  std::vector<std::string> to;
  bool mailWritten = false;
  bool tempLog = false;
  bool published = false;
  int mailFd = -1;  // open until flushed
  int logFd = -1;
  std::string named(const char* ext) const { return stem + "." + ext; }
  std::string mail() const { return named(MAILSTOR_ARRIVAL_EXT_LETTER); }
  std::string tempLogName() const { return named(MAILSTOR_ARRIVAL_EXT_WRITING); }
};

class Writer {
 public:
  Writer(const volatile std::sig_atomic_t* interrupted, MailStoreArrivalDropOptions* options,
         std::string* error)
      : interrupted_(interrupted), options_(options), error_(error) {}
  ~Writer() {
    if (dir_ >= 0) sysio::close(dir_);
    if (syncFd_ >= 0) sysio::close(syncFd_);
  }
  bool run(const MailStoreArrivalLetter& letter, const std::vector<std::string>& recipients);

 private:
  bool interrupted() const { return interrupted_ && *interrupted_; }
  bool claimed() const { return options_ && options_->claimed; }
  // The name a complete log is published under.
  std::string published(const Item& item) const {
    return item.named(claimed() ? MAILSTOR_ARRIVAL_EXT_CLAIMED : MAILSTOR_ARRIVAL_EXT_WAITING);
  }
  bool openArrivalDirectory();
  std::vector<Item> itemsFor(const std::vector<std::string>& recipients) const;
  bool writeItems(const MailStoreArrivalLetter& letter, std::vector<Item>& items);
  bool createMailFile(Item* item, int* fd);
  bool copyLetter(int in, int out, const char* what, bool fromSender = false);
  bool writeLetter(const MailStoreArrivalLetter& letter, int out);
  bool writeTempLog(Item& item);
  bool giveToGroup(int fd, const std::string& name, mode_t mode);
  bool flush(std::vector<Item>& items, bool sync);
  bool publish(Item* item);
  bool flushPublished(std::vector<Item>& items);
  void closeLogs(std::vector<Item>& items);
  void announce(std::size_t letters);
  std::size_t withdraw(std::vector<Item>& items);
  bool fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  const volatile std::sig_atomic_t* interrupted_;
  MailStoreArrivalDropOptions* options_;
  std::string* error_;
  std::string arrival_;  // the arrival directory, as the server names it
  std::string event_;    // its arrival event
  int dir_ = -1;         // for the *at calls only: its writers may not list it
  int syncFd_ = -1;      // to flush it with, where this writer may read it; else -1
  // Where a group shares the directory with the server, the files get its
  // group; the letter the group may read, the log (which the server adds
  // its progress to) read and write. Else they are private.
  bool shared_ = false;
  gid_t group_ = 0;
  std::mt19937_64 random_{std::random_device{}()};
};

bool Writer::fail(const char* fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  char text[1024];
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (error_) *error_ = text;
  return false;
}

bool Writer::openArrivalDirectory() {
  char *root = nullptr, *inbox = nullptr, *nowhere = nullptr;
  MailStoreGetServerBoxes(&root, &inbox, &nowhere);
  bool configured = root != nullptr;
  arrival_ = inbox ? inbox : "";
  std::free(root);
  std::free(inbox);
  std::free(nowhere);
  if (!configured)
    return fail(
        "the profile names no mail root (a MAIL line with :directory.); see docs/profile.md");
  while (arrival_.size() > 1 && arrival_.back() == '/') arrival_.pop_back();
  if (arrival_.empty() || arrival_[0] != '/')
    return fail(
        "the arrival directory '%s' is not an absolute path: give the MAIL line an absolute "
        ":directory.",
        arrival_.c_str());
  // The log names the letter by its full path up to the first blank.
  for (unsigned char c : arrival_)
    if (c <= 0x20 || c == 0x7F)
      return fail(
          "the arrival directory '%s' holds a blank or a control character, which an arrival log "
          "cannot name",
          arrival_.c_str());
  // The profile's directory may be reached through a link the administrator
  // made. A hand-over directory (1730) lets its writers create files but not
  // list or read it, so it is opened for the *at calls only.
  dir_ = sysio::openDirToWriteIn(arrival_.c_str());
  if (dir_ < 0) return fail("the arrival directory %s: %s", arrival_.c_str(), std::strerror(errno));
  struct stat st {};
  if (::fstat(dir_, &st) != 0)
    return fail("the arrival directory %s: %s", arrival_.c_str(), std::strerror(errno));
  if (!S_ISDIR(st.st_mode))
    return fail("the arrival directory %s: %s", arrival_.c_str(), std::strerror(ENOTDIR));
  event_ = event_name_of(st);
  // Another user's directory (the store's, written by senders through its
  // group), or a set-group-ID one, is shared with the server through its
  // group.
  if (st.st_uid != ::geteuid() || (st.st_mode & S_ISGID)) {
    shared_ = true;
    group_ = st.st_gid;
    SemSetEventGroup(static_cast<long>(st.st_gid));
  }
  syncFd_ = sysio::openat(dir_, ".", O_RDONLY | O_DIRECTORY);
  return true;
}

// One item for every 200 recipients, in their order.
std::vector<Item> Writer::itemsFor(const std::vector<std::string>& recipients) const {
  const std::size_t per = MAILSTOR_ARRIVAL_MAX_RECIPIENTS;
  std::vector<Item> items((recipients.size() + per - 1) / per);
  for (std::size_t i = 0; i < recipients.size(); ++i) items[i / per].to.push_back(recipients[i]);
  return items;
}

// A new letter file: a name nobody has used (time, process, a random number)
// that ends in a three-character extension, as the log's name replaces the
// last four characters.
bool Writer::createMailFile(Item* item, int* fd) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char stem[64];
    std::snprintf(stem, sizeof stem, "%llx.%lx.%x.%08llx",
                  static_cast<unsigned long long>(now.tv_sec),
                  static_cast<long>(now.tv_nsec / 1000), static_cast<unsigned>(::getpid()),
                  static_cast<unsigned long long>(random_() & 0xFFFFFFFFu));
    item->stem = stem;
    if (arrival_.size() + 1 + item->mail().size() > MAILSTOR_ARRIVAL_MAX_PATH)
      return fail(
          "the arrival directory's path %s is too long: an arrival log names the letter in at most "
          "%zu "
          "characters",
          arrival_.c_str(), MAILSTOR_ARRIVAL_MAX_PATH);
    *fd = sysio::openat(dir_, item->mail().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (*fd >= 0) {
      item->mailWritten = true;
      return giveToGroup(*fd, item->mail(), 0640);
    }
    if (errno != EEXIST)
      return fail("can't create a letter in the arrival directory %s: %s", arrival_.c_str(),
                  std::strerror(errno));
  }
  return fail("can't find a free name in the arrival directory %s", arrival_.c_str());
}

// What a sender hands over may begin with the envelope line that mbox
// tools and local delivery agents put before a letter ("From sender date",
// as Postfix's local(8) does for a mailbox_command): it is no part of the
// letter (no header line has a blank before its colon) and is not kept, so
// the stored letter is the one that was sent. Answers how many bytes of the
// start of the input it takes, or -1 while it cannot tell yet.
static std::ptrdiff_t envelopeLineLength(const char* data, std::size_t size) {
  static constexpr char kFrom[] = "From ";
  const std::size_t prefix = sizeof kFrom - 1;
  if (std::memcmp(data, kFrom, std::min(size, prefix)) != 0) return 0;
  if (size < prefix) return -1;
  const void* lf = std::memchr(data, '\n', size);
  if (!lf) return -1;
  return static_cast<const char*>(lf) - data + 1;
}

bool Writer::copyLetter(int in, int out, const char* what, bool fromSender) {
  std::vector<char> buffer(1 << 17);
  // With fromSender, the start of the input is held back until it shows
  // whether it is an envelope line (a line longer than the buffer is kept).
  std::size_t held = 0;
  bool atStart = fromSender;
  for (;;) {
    if (interrupted()) return fail("interrupted while reading the letter");
    // Not the seam's read, which goes on after a signal: the sender's
    // signal must end a read that blocks.
    ssize_t n = ::read(in, buffer.data() + held, buffer.size() - held);
    if (n < 0) {
      // A signal that sets the interruption ends the read (the handler is
      // installed without restart), and the loop ends the copy.
      if (errno == EINTR) continue;
      return fail("can't read %s: %s", what, std::strerror(errno));
    }
    std::size_t from = 0, end = held + static_cast<std::size_t>(n);
    if (atStart) {
      std::ptrdiff_t skip = envelopeLineLength(buffer.data(), end);
      if (skip < 0 && n > 0 && end < buffer.size()) {
        held = end;
        continue;
      }
      from = skip > 0 ? static_cast<std::size_t>(skip) : 0;
      atStart = false;
      held = 0;
    }
    if (end == from && n == 0) break;
    for (std::size_t done = from; done < end;) {
      ssize_t w = sysio::write(out, buffer.data() + done, end - done);
      if (w < 0) {
        return fail("can't write the letter into the arrival directory %s: %s", arrival_.c_str(),
                    interrupted() ? "interrupted" : std::strerror(errno));
      }
      done += static_cast<std::size_t>(w);
    }
    if (n == 0) break;
  }
  ::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);  // flushed with the log (flush())
  return true;
}

// The first copy of the letter, from the caller's descriptor or bytes.
bool Writer::writeLetter(const MailStoreArrivalLetter& letter, int out) {
  if (letter.fd >= 0) return copyLetter(letter.fd, out, letter.name, true);
  if (interrupted()) return fail("interrupted while reading the letter");
  if (letter.size && sysio::write(out, letter.data, letter.size) < 0)
    return fail("can't write the letter into the arrival directory %s: %s", arrival_.c_str(),
                std::strerror(errno));
  ::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
  return true;
}

// In a shared directory, a new file gets the directory's group (which a
// set-group-ID directory gave it already, and a set-group-ID drop can give
// it) and the group's rights; the caller's other users and groups get none.
bool Writer::giveToGroup(int fd, const std::string& name, mode_t mode) {
  if (!shared_) return true;
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return fail("%s/%s: %s", arrival_.c_str(), name.c_str(), std::strerror(errno));
  if (st.st_gid != group_ && ::fchown(fd, static_cast<uid_t>(-1), group_) != 0)
    return fail(
        "can't give %s/%s to the arrival directory's group %ld (%s): run the drop as a member "
        "of it, or install mailstor-drop set-group-ID to it (docs/arrival.md)",
        arrival_.c_str(), name.c_str(), static_cast<long>(group_), std::strerror(errno));
  if (::fchmod(fd, mode) != 0)
    return fail("%s/%s: %s", arrival_.c_str(), name.c_str(), std::strerror(errno));
  return true;
}

// The log's one line: the letter's full path, then each recipient.
bool Writer::writeTempLog(Item& item) {
  std::string line = MailStoreArrivalFirstLine(arrival_ + "/" + item.mail(), item.to);
  if (options_ && !options_->queueId.empty())
    line += MailStoreArrivalLineQueueId(options_->queueId) + "\n";
  if (options_ && !options_->peer.empty()) line += MailStoreArrivalLinePeer(options_->peer) + "\n";
  int fd = sysio::openat(dir_, item.tempLogName().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0)
    return fail("can't create the arrival log %s/%s: %s", arrival_.c_str(),
                item.tempLogName().c_str(), std::strerror(errno));
  if (!giveToGroup(fd, item.tempLogName(), 0660)) {
    sysio::close(fd);
    sysio::unlinkat(dir_, item.tempLogName().c_str());
    return false;
  }
  if (sysio::write(fd, line.data(), line.size()) < 0) {
    int e = errno;
    sysio::close(fd);
    sysio::unlinkat(dir_, item.tempLogName().c_str());
    return fail("can't write the arrival log %s/%s: %s", arrival_.c_str(),
                item.tempLogName().c_str(), std::strerror(e));
  }
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  item.logFd = fd;
  item.tempLog = true;
  return true;
}

// Every letter and its log, written under names the server does not take
// yet. The first copy comes from the caller, further ones from the first.
bool Writer::writeItems(const MailStoreArrivalLetter& letter, std::vector<Item>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    int out = -1;
    bool ok = createMailFile(&items[i], &out);
    if (ok && i == 0) {
      ok = writeLetter(letter, out);
    } else if (ok) {
      int from = sysio::openat(dir_, items[0].mail().c_str(), O_RDONLY);
      ok = from >= 0 && copyLetter(from, out, letter.name);
      if (from >= 0) sysio::close(from);
    }
    items[i].mailFd = out;
    if (!ok || !writeTempLog(items[i])) return false;
  }
  return true;
}

// Every letter and log on disk before any log takes its name. Their write-out
// was started as each was written, so the flushes wait on it together and
// the file system commits its journal for all of them at once. Without sync
// (after a failure) the letters are only closed. Whether all are on disk.
// The logs stay open: where the directory cannot be flushed, they are.
bool Writer::flush(std::vector<Item>& items, bool sync) {
  bool ok = sync;
  for (Item& item : items)
    for (int* fd : {&item.mailFd, &item.logFd}) {
      if (*fd < 0) continue;
      if (ok && sysio::fdatasync(*fd) != 0)
        ok = fail("can't flush %s in the arrival directory %s: %s",
                  fd == &item.mailFd ? "the letter" : "the arrival log", arrival_.c_str(),
                  std::strerror(errno));
      if (fd == &item.mailFd) {
        sysio::close(*fd);
        *fd = -1;
      }
    }
  return ok;
}

// The renames on disk. A directory its writer may read is flushed. One it
// may not (a hand-over directory, 1730) cannot be: there each published log
// is flushed whole instead, which on a journalling file system (ext4, XFS,
// btrfs) commits the rename with it, as a rename changes the log's inode.
bool Writer::flushPublished(std::vector<Item>& items) {
  if (syncFd_ >= 0) {
    if (sysio::fsync(syncFd_) == 0) return true;
    return fail("can't flush the arrival directory %s: %s", arrival_.c_str(), std::strerror(errno));
  }
  for (Item& item : items)
    if (item.published && item.logFd >= 0 && sysio::fsync(item.logFd) != 0)
      return fail("can't flush the arrival log %s/%s: %s", arrival_.c_str(),
                  published(item).c_str(), std::strerror(errno));
  return true;
}

void Writer::closeLogs(std::vector<Item>& items) {
  for (Item& item : items)
    if (item.logFd >= 0) {
      sysio::close(item.logFd);
      item.logFd = -1;
    }
}

// The log takes its .QLL name (.QLX for a caller that delivers it) only
// when complete, and never over another.
bool Writer::publish(Item* item) {
  const std::string name = published(*item);
  if (sysio::renameat2(dir_, item->tempLogName().c_str(), dir_, name.c_str(), RENAME_NOREPLACE) !=
      0)
    return fail("can't rename the arrival log %s/%s to %s: %s", arrival_.c_str(),
                item->tempLogName().c_str(), name.c_str(), std::strerror(errno));
  item->tempLog = false;
  item->published = true;
  if (options_) options_->logs.push_back(arrival_ + "/" + name);
  return true;
}

// Wakes the server for each letter. Only a wake-up: the published log is
// what counts, and the server finds it without the post (it scans at start
// and looks again by itself), so a post that cannot be made (no server has
// made the event; a stale event of another user) never fails the drop, and
// the drop creates no event that would outlive it.
void Writer::announce(std::size_t letters) {
  for (std::size_t i = 0; i < letters; ++i) {
    std::uint32_t rc = SemPostExistingEventSem(event_.c_str());
    if (rc == SEM_ERROR_SEM_NOT_FOUND) return;
    if (rc != 0) {
      MS_LOG("MAILUTIL", 3, "MailStoreArrivalDrop: the arrival event %s was not posted (code %u)",
             event_.c_str(), rc);
      return;
    }
  }
}

// Takes back what a failed drop left, so the sender's next try is the only
// copy. A published log is first renamed away from its .QLL name: when that
// fails (the server has already claimed it), the letter is the server's now
// and stays. How many letters stay published.
std::size_t Writer::withdraw(std::vector<Item>& items) {
  std::size_t staying = 0;
  for (Item& item : items) {
    if (item.published) {
      if (sysio::renameat2(dir_, published(item).c_str(), dir_, item.tempLogName().c_str(),
                           RENAME_NOREPLACE) != 0) {
        ++staying;
        continue;
      }
      item.published = false;
      item.tempLog = true;
    }
    if (item.tempLog) sysio::unlinkat(dir_, item.tempLogName().c_str());
    if (item.mailWritten) sysio::unlinkat(dir_, item.mail().c_str());
  }
  if (syncFd_ >= 0) sysio::fsync(syncFd_);
  if (options_) {
    options_->logs.clear();
    for (const Item& item : items)
      if (item.published) options_->logs.push_back(arrival_ + "/" + published(item));
  }
  return staying;
}

bool Writer::run(const MailStoreArrivalLetter& letter, const std::vector<std::string>& recipients) {
  if (recipients.empty()) return fail("no recipient");
  if (options_) {
    options_->logs.clear();
    if (const char* fault = MailStoreArrivalQueueIdFault(options_->queueId))
      return fail("the queue ID '%s' %s", options_->queueId.c_str(), fault);
    if (const char* fault = MailStoreArrivalQueueIdFault(options_->peer))
      return fail("the peer '%s' %s", options_->peer.c_str(), fault);
  }
  for (const std::string& id : recipients)
    if (const char* fault = MailStoreArrivalRecipientFault(id))
      return fail("the recipient '%s' %s", id.c_str(), fault);
  if (!openArrivalDirectory()) return false;
  std::vector<Item> items = itemsFor(recipients);
  // Written and flushed, then published: a crash before the renames leaves
  // only files the server does not take.
  bool ok = writeItems(letter, items);
  ok = flush(items, ok);
  if (ok && interrupted()) ok = fail("interrupted");
  for (std::size_t i = 0; ok && i < items.size(); ++i) ok = publish(&items[i]);
  ok = ok && flushPublished(items);
  closeLogs(items);
  // From here the letters are on disk under names the server takes: an
  // interruption no longer takes them back, and a sender told of a failure
  // now would hand the letter over a second time. The post is a wake-up only.
  if (ok && !claimed()) announce(items.size());
  // A letter whose log the server has claimed is the server's: the drop
  // succeeded for it whatever failed after.
  if (!ok && withdraw(items) == items.size()) {
    if (error_) error_->clear();
    return true;
  }
  return ok;
}

}  // namespace

std::string MailStoreArrivalEventName(const char* arrivalDir) {
  struct stat st {};
  if (!arrivalDir || sysio::fstatat(AT_FDCWD, arrivalDir, &st, 0) != 0 || !S_ISDIR(st.st_mode))
    return "";
  return event_name_of(st);
}

int MailStoreArrivalOpenLetter(const char* path) {
  return sysio::openFollow(path, O_RDONLY | O_CLOEXEC);
}

bool MailStoreArrivalDrop(const MailStoreArrivalLetter& letter,
                          const std::vector<std::string>& recipients, std::string* error,
                          const volatile std::sig_atomic_t* interrupted) {
  Writer writer(interrupted, nullptr, error);
  return writer.run(letter, recipients);
}

bool MailStoreArrivalDrop(const MailStoreArrivalLetter& letter,
                          const std::vector<std::string>& recipients,
                          MailStoreArrivalDropOptions* options, std::string* error,
                          const volatile std::sig_atomic_t* interrupted) {
  Writer writer(interrupted, options, error);
  return writer.run(letter, recipients);
}

namespace {

// The writer's process ID and start (seconds) from a stem of the drop's
// shape, SECONDS.MICROSECONDS.PID.RANDOM in hexadecimal; false for another.
bool writer_of(const std::string& stem, long* pid, long long* started) {
  unsigned long long fields[4];
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t end = i < 3 ? stem.find('.', pos) : stem.size();
    if (end == std::string::npos || end == pos || end - pos > 16) return false;
    fields[i] = 0;
    for (std::size_t j = pos; j < end; ++j) {
      const char c = stem[j];
      int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (v < 0) return false;
      fields[i] = fields[i] * 16 + static_cast<unsigned>(v);
    }
    pos = end + 1;
  }
  *started = static_cast<long long>(fields[0]);
  *pid = static_cast<long>(fields[2]);
  return *pid > 0;
}

bool runs(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

}  // namespace

std::size_t MailStoreArrivalSweepLeftovers(int dirFd, const std::string& dir) {
  std::vector<sysio::DirEntry> entries;
  if (dirFd < 0 || sysio::listDir(dirFd, &entries) != 0) return 0;
  std::set<std::string> logged;  // stems with a log the server reads
  std::vector<std::string> candidates;
  for (const sysio::DirEntry& e : entries) {
    const std::string& n = e.name;
    if (n.size() < 5 || n[n.size() - 4] != '.') continue;
    const char* ext = n.c_str() + n.size() - 3;
    const std::string stem = n.substr(0, n.size() - 4);
    if (std::strcmp(ext, MAILSTOR_ARRIVAL_EXT_LETTER) == 0 ||
        std::strcmp(ext, MAILSTOR_ARRIVAL_EXT_WRITING) == 0)
      candidates.push_back(n);
    else
      for (const char* l : {MAILSTOR_ARRIVAL_EXT_WAITING, MAILSTOR_ARRIVAL_EXT_CLAIMED,
                            MAILSTOR_ARRIVAL_EXT_KEPT, MAILSTOR_ARRIVAL_EXT_REFUSED})
        if (strcasecmp(ext, l) == 0) logged.insert(stem);
  }
  const long long now = static_cast<long long>(std::time(nullptr));
  std::size_t removed = 0;
  for (const std::string& n : candidates) {
    const std::string stem = n.substr(0, n.size() - 4);
    long pid = 0;
    long long started = 0;
    if (logged.count(stem) || !writer_of(stem, &pid, &started)) continue;
    // A process of that ID that runs may be the writer at work, unless it
    // began too long ago for any hand-over.
    if (runs(pid) && now - started < 24 * 3600) continue;
    struct stat st;
    if (sysio::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    // Published between the listing and now: the log is the server's.
    bool published = false;
    for (const char* l : {MAILSTOR_ARRIVAL_EXT_WAITING, MAILSTOR_ARRIVAL_EXT_CLAIMED}) {
      struct stat ls;
      published = published ||
                  sysio::fstatat(dirFd, (stem + "." + l).c_str(), &ls, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (published) continue;
    if (sysio::unlinkat(dirFd, n.c_str(), 0) != 0) continue;
    ++removed;
    MS_LOG(kModule, 4,
           "MailStoreNewMailThread: removed %s, left by a receiving program that is gone "
           "(process %ld)",
           pathname::Join(dir, n).c_str(), pid);
  }
  return removed;
}
