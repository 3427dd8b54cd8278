// MAILUTIL: notes written out as messages (mailstor/mailutil/export_notes.h).
#include "mailstor/mailutil/export_notes.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "internal/base/sysio.h"
#include "internal/mime/gmime_util.h"
#include "internal/mime/mbox.h"
#include "internal/mime/rebuild.h"
#include "internal/mime/sink_stream.h"
#include "mailstor/base/file.h"
#include "mailstor/base/note.h"
#include "mailstor/server/sindex.h"
#include "mailstor/store/index_entries.h"
#include "mailstor/store/physname.h"
#include "mailstor/store/storage.h"

namespace {

// Notes written to files of a directory are flushed together (one syncfs)
// once this many wait.
constexpr std::size_t kPendingBatch = 256;

bool is_envelope_name(const std::string& file) {
  return file.size() > 4 && strcasecmp(file.c_str() + file.size() - 4, ".ENV") == 0;
}

std::string note_stem(const std::string& envelope) {
  std::string::size_type slash = envelope.find_last_of('/');
  std::string base = slash == std::string::npos ? envelope : envelope.substr(slash + 1);
  return base.size() > 4 ? base.substr(0, base.size() - 4) : base;
}

std::string maildir_flags(std::uint32_t marks) {
  std::string f;
  if (marks & NOTE_FLAG_DRAFT) f += 'D';
  if (marks & NOTE_FLAG_ANSWERED) f += 'R';
  if (marks & NOTE_FLAG_READ) f += 'S';
  return f;
}

// The Status and X-Status lines that carry a note's marks in an mbox.
std::string mbox_mark_lines(std::uint32_t marks) {
  std::string extra = std::string("Status: ") + ((marks & NOTE_FLAG_READ) ? "RO" : "O") + "\n";
  std::string x;
  if (marks & NOTE_FLAG_ANSWERED) x += 'A';
  if (marks & NOTE_FLAG_DRAFT) x += 'T';
  if (!x.empty()) extra += "X-Status: " + x + "\n";
  return extra;
}

// The message of a note in a new unnamed temporary file, read from its
// start; -1 with *why set.
int rebuild_to_temp(const std::string& envelope, mime::RebuiltNote* note, std::string* why) {
  std::FILE* tmp = std::tmpfile();
  int fd = tmp ? ::dup(::fileno(tmp)) : -1;
  if (tmp) std::fclose(tmp);
  if (fd < 0) {
    *why = std::string("can't make a temporary file: ") + std::strerror(errno);
    return -1;
  }
  mime::GPtr<GMimeStream> s(g_mime_stream_fs_new(::dup(fd)));
  if (!mime::RebuildMessage(envelope, s.get(), note, why) || g_mime_stream_flush(s.get()) != 0) {
    if (why->empty()) *why = std::string("can't write: ") + std::strerror(errno);
    sysio::close(fd);
    return -1;
  }
  s.reset();
  sysio::lseek(fd, 0, SEEK_SET);
  return fd;
}

bool has_field(int fd, const char* name) {
  // The header of the rebuilt message: up to its first blank line.
  std::string head;
  char buf[8192];
  ssize_t n;
  for (off_t at = 0;
       head.find("\n\n") == std::string::npos && (n = sysio::pread(fd, buf, sizeof buf, at)) > 0;
       at += n)
    head.append(buf, static_cast<size_t>(n));
  head = "\n" + head.substr(0, head.find("\n\n") + 1);
  std::string key = std::string("\n") + name + ":";
  for (size_t i = 0; i + key.size() <= head.size(); ++i)
    if (strncasecmp(head.c_str() + i, key.c_str(), key.size()) == 0) return true;
  return false;
}

bool copy_fd(int in, int out, std::string* why) {
  char buf[65536];
  for (;;) {
    ssize_t n = sysio::read(in, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0 || sysio::write(out, buf, static_cast<size_t>(n)) < 0) {
      *why = std::string("can't write: ") + std::strerror(errno);
      return false;
    }
  }
}

// The directory path (made with what leads to it, private) opened; -1
// with errno.
int open_made_dir(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (sysio::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    if (slash == std::string::npos) break;
  }
  return sysio::openFollow(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

struct Closer {
  int fd;
  ~Closer() { sysio::close(fd); }
};

}  // namespace

bool MailStoreListFolderNotes(const char* pszFolder, std::vector<std::string>* notes,
                              bool* damaged) {
  *damaged = false;
  const std::string folder = pszFolder ? pszFolder : "";
  Environment ev;
  std::unique_ptr<MAILSTOR, QorDeleter> store(qorNew<MAILSTOR>(MSFILEClass(), &ev));
  std::string index = folder + "/QLBOX.NDX";
  MailStoreIndexEntries entries(&ev, store.get(), index.c_str());
  if (!entries.opened()) return false;
  for (INDEX* entry : entries) {
    const std::uint32_t kind = entry->IndexQueryKind(&ev);
    const char* fn = entry->IndexQueryFileName(&ev);
    std::string file = fn ? fn : "";
    bool note = (kind & 0x00FF0000) == 0 && (kind & 0xFF) != 0;
    if (note && is_envelope_name(file) && MailStoreIsSafeComponent(file.c_str()))
      notes->push_back(folder + "/" + file);
  }
  // A tail cut short reads as the end, but the notes behind the cut are not
  // in the list: the export is not the whole folder.
  *damaged = entries.endedDamaged() || entries.endedTorn();
  return true;
}

// A note written under a temporary name, to be put in place once it is
// on disk.
struct Pending {
  std::string envelope;  // the note, for messages
  std::string temp;      // in the maildir's tmp/, or hidden in the eml directory
  std::string name;      // its name in cur/, or the eml file's stem
};

// Hidden: the exported class's private half is not part of the interface.
struct __attribute__((visibility("hidden"))) MailStoreExporter::Output {
  std::uint32_t target = MAILSTOR_EXPORT_STDOUT;
  std::string path;
  bool folderSource = false;
  MAILSTOREXPORTSTATS* stats = nullptr;
  MAILSTOREXPORTSTATS ownStats;
  int fd = -1;     // the mbox file or standard output
  int dirFd = -1;  // the eml directory, or the maildir's cur directory
  int tmpFd = -1;  // the maildir's tmp directory
  unsigned counter = 0;
  std::vector<Pending> pending;
  bool flushFailed = false;
  bool closed = false;

  bool toDirectory() const {
    return target == MAILSTOR_EXPORT_MAILDIR || target == MAILSTOR_EXPORT_EML;
  }
  void fail(const std::string& envelope, const std::string& why) {
    ++stats->failed;
    if (stats->notWritten) stats->notWritten(stats->context, envelope.c_str(), why.c_str());
  }
  std::string maildirName();
  bool open();
  bool writeNote(const std::string& envelope, std::string* why);
  bool writeToDirectory(const std::string& envelope, std::string* why);
  bool writeMessage(const std::string& envelope, std::string* why);
  std::string putInPlace(const Pending& p);
  void flushPending();
  bool close();
};

// A name no other maildir writer picks: time, process, counter, host.
std::string MailStoreExporter::Output::maildirName() {
  char host[256] = "localhost";
  ::gethostname(host, sizeof host - 1);
  for (char* p = host; *p; ++p)
    if (*p == '/' || *p == ':') *p = '_';
  return std::to_string(std::time(nullptr)) + ".M" + std::to_string(++counter) + "P" +
         std::to_string(::getpid()) + "." + host;
}

bool MailStoreExporter::Output::open() {
  switch (target) {
    case MAILSTOR_EXPORT_STDOUT:
      fd = 1;
      return true;
    case MAILSTOR_EXPORT_MBOX:
      fd = sysio::openFollow(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      return fd >= 0;
    case MAILSTOR_EXPORT_EML:
      dirFd = open_made_dir(path);
      return dirFd >= 0;
    case MAILSTOR_EXPORT_MAILDIR: {
      int root = open_made_dir(path);
      if (root < 0) return false;
      sysio::close(root);
      tmpFd = open_made_dir(path + "/tmp");
      int fresh = open_made_dir(path + "/new");
      if (fresh >= 0) sysio::close(fresh);
      dirFd = open_made_dir(path + "/cur");
      return tmpFd >= 0 && fresh >= 0 && dirFd >= 0;
    }
  }
  errno = EINVAL;
  return false;
}

// A maildir's note is renamed from tmp/ into cur/; an eml file is linked
// under a name not taken yet (a file there is never replaced). "" when it
// is in place, else why not.
std::string MailStoreExporter::Output::putInPlace(const Pending& p) {
  if (target == MAILSTOR_EXPORT_MAILDIR) {
    if (sysio::renameat(tmpFd, p.temp.c_str(), dirFd, p.name.c_str()) != 0)
      return "can't move it into " + path + "/cur: " + std::strerror(errno);
    return {};
  }
  for (int k = 0;; ++k) {
    std::string name = p.name + (k ? "-" + std::to_string(k) : "") + ".eml";
    if (sysio::linkat(dirFd, p.temp.c_str(), dirFd, name.c_str(), 0) == 0) return {};
    if (errno != EEXIST || k > 1000)
      return "can't name it in " + path + ": " + std::strerror(errno);
  }
}

// Puts the pending notes in place: one flush of the file system for all of
// them (instead of one per file), then each is put in place, and the
// directory is flushed.
void MailStoreExporter::Output::flushPending() {
  if (pending.empty()) return;
  std::string failedAll;
  if (FileQueryFlushing() && ::syncfs(dirFd) != 0)
    failedAll = std::string("can't flush: ") + std::strerror(errno);
  for (const Pending& p : pending) {
    int from = target == MAILSTOR_EXPORT_MAILDIR ? tmpFd : dirFd;
    std::string why = failedAll.empty() ? putInPlace(p) : failedAll;
    if (target == MAILSTOR_EXPORT_EML || !why.empty()) sysio::unlinkat(from, p.temp.c_str(), 0);
    if (why.empty())
      ++stats->written;
    else
      fail(p.envelope, why);
  }
  pending.clear();
  if (sysio::fsync(dirFd) != 0) flushFailed = true;
}

// Rebuilt straight into its file, under a temporary name, and put in place
// with others later (a maildir) or at once (an eml file: the temporary
// name is per note).
bool MailStoreExporter::Output::writeToDirectory(const std::string& envelope, std::string* why) {
  const bool maildir = target == MAILSTOR_EXPORT_MAILDIR;
  Pending p{envelope, "", ""};
  int dir = maildir ? tmpFd : dirFd;
  p.temp =
      maildir ? maildirName() : "." + note_stem(envelope) + ".eml.tmp" + std::to_string(::getpid());
  int fd = sysio::openat(dir, p.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    *why = "can't create a file in " + path + ": " + std::strerror(errno);
    return false;
  }
  mime::RebuiltNote note;
  mime::GPtr<GMimeStream> s(mime::SinkStreamNew(fd));
  bool ok = mime::RebuildMessage(envelope, s.get(), &note, why);
  if (mime::SinkStreamFinish(s.get()) != 0 && ok) {
    *why = std::string("can't write: ") + std::strerror(errno);
    ok = false;
  }
  s.reset();
  sysio::close(fd);
  if (!ok) {
    sysio::unlinkat(dir, p.temp.c_str(), 0);
    return false;
  }
  p.name = maildir ? p.temp + ":2," + maildir_flags(note.marks) : note_stem(envelope);
  pending.push_back(std::move(p));
  if (!maildir || pending.size() >= kPendingBatch) flushPending();
  return true;
}

// The message, alone on standard output, or as a letter of an mbox (a file
// or standard output).
bool MailStoreExporter::Output::writeMessage(const std::string& envelope, std::string* why) {
  mime::RebuiltNote note;
  int msg = rebuild_to_temp(envelope, &note, why);
  if (msg < 0) return false;
  Closer closeMsg{msg};
  if (target == MAILSTOR_EXPORT_STDOUT && !folderSource) {
    if (!copy_fd(msg, fd, why)) return false;
    ++stats->written;
    return true;
  }
  std::string extra;
  if (note.marks && !has_field(msg, "Status") && !has_field(msg, "X-Status"))
    extra = mbox_mark_lines(note.marks);
  int rc = mime::MboxWriteLetter(fd, mime::MboxFromLine(note.sender, note.date), msg, extra);
  if (rc) {
    *why = std::string("can't write: ") + std::strerror(rc);
    return false;
  }
  ++stats->written;
  return true;
}

bool MailStoreExporter::Output::writeNote(const std::string& envelope, std::string* why) {
  return toDirectory() ? writeToDirectory(envelope, why) : writeMessage(envelope, why);
}

bool MailStoreExporter::Output::close() {
  if (closed) return true;
  closed = true;
  flushPending();
  bool ok = !flushFailed;
  if (target == MAILSTOR_EXPORT_MBOX || (target == MAILSTOR_EXPORT_STDOUT && fd >= 0)) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && sysio::fsync(fd) != 0) ok = false;
  }
  if (dirFd >= 0 && sysio::fsync(dirFd) != 0) ok = false;
  if (target == MAILSTOR_EXPORT_MBOX && fd >= 0) sysio::close(fd);
  if (dirFd >= 0) sysio::close(dirFd);
  if (tmpFd >= 0) sysio::close(tmpFd);
  return ok;
}

MailStoreExporter::MailStoreExporter(std::uint32_t target, const std::string& path,
                                     bool folderSource, MAILSTOREXPORTSTATS* stats)
    : out_(std::make_unique<Output>()) {
  out_->target = target;
  out_->path = path;
  out_->folderSource = folderSource;
  out_->stats = stats ? stats : &out_->ownStats;
  mime::MimeEnsureInitialized();
}

MailStoreExporter::~MailStoreExporter() { out_->close(); }

bool MailStoreExporter::Open() { return out_->open(); }

void MailStoreExporter::Write(const char* pszEnvelope) {
  const std::string envelope = pszEnvelope ? pszEnvelope : "";
  std::string why;
  if (!out_->writeNote(envelope, &why)) out_->fail(envelope, why);
}

bool MailStoreExporter::Close() { return out_->close(); }
