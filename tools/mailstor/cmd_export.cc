// mailstor export: writes notes of a store out as the messages they were
// burst from (MIMEWriteMessage): one note, or every note of a folder in
// the order of its index, to an mbox file, a maildir, a directory of .eml
// files, or standard output.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/sysio.h"
#include "internal/mime/gmime_util.h"
#include "internal/mime/mbox.h"
#include "internal/mime/rebuild.h"
#include "internal/mime/sink_stream.h"
#include "mailstor/base/file.h"
#include "mailstor/base/note.h"
#include "mailstor/mailutil/text.h"
#include "mailstor/mime/mime.h"
#include "mailstor/server/sindex.h"
#include "mailstor/store/physname.h"
#include "mailstor/store/storage.h"
#include "tools/mailstor/client.h"
#include "tools/mailstor/commands.h"

namespace {

void usage(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor export NOTE|FOLDER [--mbox FILE | --maildir DIR | --eml DIR]\n"
               "\n"
               "Writes the note NOTE (an envelope such as INBOX/17.ENV), or every note of\n"
               "the folder FOLDER in the order of its index, as the messages they were\n"
               "burst from: the header lines as the letter had them and the MIME\n"
               "structure rebuilt from the part files.\n"
               "\n"
               "  --mbox FILE    append them to the mbox file FILE (made when missing)\n"
               "  --maildir DIR  put them into the maildir DIR (made when missing), in cur/,\n"
               "                 with the note's marks as maildir flags (S read, R answered,\n"
               "                 D draft)\n"
               "  --eml DIR      write each as DIR/N.eml (the note's number; DIR is made when\n"
               "                 missing; a file already there is never overwritten)\n"
               "\n"
               "Without one, the message (for a NOTE) or an mbox of them (for a FOLDER)\n"
               "goes to standard output. In an mbox, marks are Status and X-Status lines.\n"
               "Every file written is flushed to disk.\n"
               "\n"
               "Exit status: 0 every note written; 1 some note could not be written (each\n"
               "is named) or PATH is not a note or folder of a store; 2 wrong usage.\n");
}

enum class Target { Stdout, Mbox, Maildir, Eml };

// A note written under a temporary name, to be put in place once it is
// on disk.
struct Pending {
  std::string envelope;  // the note, for messages
  std::string temp;      // in the maildir's tmp/, or hidden in the eml directory
  std::string name;      // its name in cur/, or the eml file's stem
};

struct Output {
  Target target = Target::Stdout;
  std::string path;
  bool folderSource = false;
  int fd = -1;     // the mbox file or standard output
  int dirFd = -1;  // the eml directory, or the maildir's cur directory
  int tmpFd = -1;  // the maildir's tmp directory
  unsigned counter = 0;
  std::vector<Pending> pending;
  std::size_t written = 0, failed = 0;
  bool progress = false;
  bool flushFailed = false;
};

std::string note_stem(const std::string& envelope) {
  std::string base = ToolBaseName(envelope);
  return base.size() > 4 ? base.substr(0, base.size() - 4) : base;
}

// A name no other maildir writer picks: time, process, counter, host.
std::string maildir_name(Output* out) {
  char host[256] = "localhost";
  ::gethostname(host, sizeof host - 1);
  for (char* p = host; *p; ++p)
    if (*p == '/' || *p == ':') *p = '_';
  return std::to_string(std::time(nullptr)) + ".M" + std::to_string(++out->counter) + "P" +
         std::to_string(::getpid()) + "." + host;
}

std::string maildir_flags(std::uint32_t marks) {
  std::string f;
  if (marks & NOTE_FLAG_DRAFT) f += 'D';
  if (marks & NOTE_FLAG_ANSWERED) f += 'R';
  if (marks & NOTE_FLAG_READ) f += 'S';
  return f;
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
    ::close(fd);
    return -1;
  }
  s.reset();
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

bool has_field(int fd, const char* name) {
  // The header of the rebuilt message: up to its first blank line.
  std::string head;
  char buf[8192];
  ssize_t n;
  for (off_t at = 0;
       head.find("\n\n") == std::string::npos && (n = ::pread(fd, buf, sizeof buf, at)) > 0;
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

void report_failure(Output* out, const std::string& envelope, const std::string& why);

// Puts the pending notes in place: one flush of the file system for all of
// them (instead of one per file), then each is renamed (maildir) or linked
// under a name not taken yet (eml; a file there is never replaced), and the
// directory is flushed.
void flush_pending(Output* out) {
  if (out->pending.empty()) return;
  std::string failedAll;
  if (FileQueryFlushing() && ::syncfs(out->dirFd) != 0)
    failedAll = std::string("can't flush: ") + std::strerror(errno);
  for (const Pending& p : out->pending) {
    int from = out->target == Target::Maildir ? out->tmpFd : out->dirFd;
    std::string why = failedAll;
    if (why.empty() && out->target == Target::Maildir) {
      if (::renameat(from, p.temp.c_str(), out->dirFd, p.name.c_str()) != 0)
        why = "can't move it into " + out->path + "/cur: " + std::strerror(errno);
    } else if (why.empty()) {
      for (int k = 0;; ++k) {
        std::string name = p.name + (k ? "-" + std::to_string(k) : "") + ".eml";
        if (::linkat(out->dirFd, p.temp.c_str(), out->dirFd, name.c_str(), 0) == 0) break;
        if (errno != EEXIST || k > 1000) {
          why = "can't name it in " + out->path + ": " + std::strerror(errno);
          break;
        }
      }
    }
    if (out->target == Target::Eml || !why.empty()) ::unlinkat(from, p.temp.c_str(), 0);
    if (why.empty())
      ++out->written;
    else
      report_failure(out, p.envelope, why);
  }
  out->pending.clear();
  if (sysio::fsync(out->dirFd) != 0) out->flushFailed = true;
}

bool write_note(Output* out, const std::string& envelope, std::string* why) {
  mime::RebuiltNote note;
  if (out->target == Target::Maildir || out->target == Target::Eml) {
    // Rebuilt straight into its file, under a temporary name.
    Pending p{envelope, "", ""};
    int dir = out->target == Target::Maildir ? out->tmpFd : out->dirFd;
    p.temp = out->target == Target::Maildir
                 ? maildir_name(out)
                 : "." + note_stem(envelope) + ".eml.tmp" + std::to_string(::getpid());
    int fd =
        ::openat(dir, p.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      *why = "can't create a file in " + out->path + ": " + std::strerror(errno);
      return false;
    }
    mime::GPtr<GMimeStream> s(mime::SinkStreamNew(fd));
    bool ok = mime::RebuildMessage(envelope, s.get(), &note, why);
    if (mime::SinkStreamFinish(s.get()) != 0 && ok) {
      *why = std::string("can't write: ") + std::strerror(errno);
      ok = false;
    }
    s.reset();
    ::close(fd);
    if (!ok) {
      ::unlinkat(dir, p.temp.c_str(), 0);
      return false;
    }
    p.name = out->target == Target::Maildir ? p.temp + ":2," + maildir_flags(note.marks)
                                            : note_stem(envelope);
    out->pending.push_back(std::move(p));
    if (out->target == Target::Eml)
      flush_pending(out);  // the temporary name is per note
    else if (out->pending.size() >= 256)
      flush_pending(out);
    return true;
  }
  int msg = rebuild_to_temp(envelope, &note, why);
  if (msg < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeMsg{msg};
  if (out->target == Target::Stdout && !out->folderSource) {
    if (!copy_fd(msg, out->fd, why)) return false;
    ++out->written;
    return true;
  }
  // An mbox, in a file or on standard output.
  std::string extra;
  if (note.marks && !has_field(msg, "Status") && !has_field(msg, "X-Status")) {
    extra = std::string("Status: ") + ((note.marks & NOTE_FLAG_READ) ? "RO" : "O") + "\n";
    std::string x;
    if (note.marks & NOTE_FLAG_ANSWERED) x += 'A';
    if (note.marks & NOTE_FLAG_DRAFT) x += 'T';
    if (!x.empty()) extra += "X-Status: " + x + "\n";
  }
  int rc = mime::MboxWriteLetter(out->fd, mime::MboxFromLine(note.sender, note.date), msg, extra);
  if (rc) {
    *why = std::string("can't write: ") + std::strerror(rc);
    return false;
  }
  ++out->written;
  return true;
}

// Opens (making them when missing) what the notes are written to.
bool open_output(Output* out) {
  // Directories are made with what leads to them, private (0700).
  auto dir = [&](const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
      std::string part = path.substr(0, slash);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return -1;
      if (slash == std::string::npos) break;
    }
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  };
  switch (out->target) {
    case Target::Stdout:
      out->fd = 1;
      return true;
    case Target::Mbox:
      out->fd = ::open(out->path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      return out->fd >= 0;
    case Target::Eml:
      out->dirFd = dir(out->path);
      return out->dirFd >= 0;
    case Target::Maildir: {
      int root = dir(out->path);
      if (root < 0) return false;
      ::close(root);
      out->tmpFd = dir(out->path + "/tmp");
      int fresh = dir(out->path + "/new");
      if (fresh >= 0) ::close(fresh);
      out->dirFd = dir(out->path + "/cur");
      return out->tmpFd >= 0 && fresh >= 0 && out->dirFd >= 0;
    }
  }
  return false;
}

void report_failure(Output* out, const std::string& envelope, const std::string& why) {
  ++out->failed;
  std::fprintf(stderr, "%smailstor export: %s: not written: %s\n", out->progress ? "\r\033[K" : "",
               MailStorePrintable(envelope).c_str(), MailStorePrintable(why).c_str());
}

bool close_output(Output* out) {
  flush_pending(out);
  bool ok = !out->flushFailed;
  if (out->target == Target::Mbox || (out->target == Target::Stdout && out->fd >= 0)) {
    struct stat st;
    if (::fstat(out->fd, &st) == 0 && S_ISREG(st.st_mode) && sysio::fsync(out->fd) != 0) ok = false;
  }
  if (out->dirFd >= 0 && sysio::fsync(out->dirFd) != 0) ok = false;
  if (out->target == Target::Mbox && out->fd >= 0) ::close(out->fd);
  if (out->dirFd >= 0) ::close(out->dirFd);
  if (out->tmpFd >= 0) ::close(out->tmpFd);
  return ok;
}

// The envelopes of a folder's notes, in the order of its index. *damaged:
// the reading ended at a damaged record (or one of a later version).
bool folder_notes(const std::string& folder, std::vector<std::string>* notes, bool* damaged) {
  *damaged = false;
  Environment ev;
  std::unique_ptr<MAILSTOR, QorDeleter> store(qorNew<MAILSTOR>(MSFILEClass(), &ev));
  std::string index = folder + "/QLBOX.NDX";
  PIPE* pipe = store ? store->MailStoreOpenIndex(&ev, index.c_str(), 'R') : nullptr;
  if (!pipe) return false;
  for (;;) {
    std::unique_ptr<QorObject, QorDeleter> e(SINDEXClass()->M_IndexCreate(&ev));
    auto* entry = static_cast<SINDEX*>(e.get());
    std::uint32_t rc = store->MailStoreReadIndex(&ev, pipe, entry);
    if (rc != 0 && rc != INDEX_RC_OLDVERSION) {
      *damaged = rc == INDEX_RC_DAMAGED || rc == INDEX_RC_NEWVERSION;
      break;
    }
    const std::uint32_t kind = entry->IndexQueryKind(&ev);
    const char* fn = entry->IndexQueryFileName(&ev);
    std::string file = fn ? fn : "";
    bool note = (kind & 0x00FF0000) == 0 && (kind & 0xFF) != 0;
    if (note && file.size() > 4 && strcasecmp(file.c_str() + file.size() - 4, ".ENV") == 0 &&
        MailStoreIsSafeComponent(file.c_str()))
      notes->push_back(folder + "/" + file);
  }
  store->MailStoreCloseIndex(&ev, pipe);
  return true;
}

int run(int argc, char** argv) {
  const char* arg = nullptr;
  Output out;
  int targets = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (ToolIsHelp(argv[i])) {
      usage(stdout);
      return 0;
    }
    Target t = Target::Stdout;
    if (a == "--mbox") t = Target::Mbox;
    if (a == "--maildir") t = Target::Maildir;
    if (a == "--eml") t = Target::Eml;
    if (t != Target::Stdout) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "mailstor export: %s needs a path\n", a.c_str());
        return 2;
      }
      out.target = t;
      out.path = argv[++i];
      ++targets;
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "mailstor export: unknown option '%s' (try mailstor export --help)\n",
                   a.c_str());
      return 2;
    }
    if (arg) {
      std::fprintf(stderr,
                   "mailstor export: one note or folder at a time (try mailstor export --help)\n");
      return 2;
    }
    arg = argv[i];
  }
  if (!arg) {
    usage(stderr);
    return 2;
  }
  if (targets > 1) {
    std::fprintf(stderr, "mailstor export: one of --mbox, --maildir and --eml at a time\n");
    return 2;
  }

  const std::string path = ToolAbsolutePath(arg);
  std::vector<std::string> notes;
  switch (ToolQueryPathKind(path)) {
    case ToolPathKind::Missing:
      std::fprintf(stderr, "mailstor export: %s: no such note or folder\n", arg);
      return 1;
    case ToolPathKind::PlainDirectory:
      std::fprintf(stderr,
                   "mailstor export: %s is not a folder of a store: it has no folder index "
                   "(QLBOX.NDX; mailstor reindex makes one)\n",
                   arg);
      return 1;
    case ToolPathKind::StoreFolder:
      out.folderSource = true;
      break;
    case ToolPathKind::File:
      if (ToolQueryPathKind(ToolDirectoryOf(path)) != ToolPathKind::StoreFolder ||
          path.size() < 5 || strcasecmp(path.c_str() + path.size() - 4, ".ENV") != 0) {
        std::fprintf(
            stderr,
            "mailstor export: %s is not a note of a store (an envelope n.ENV in a folder)\n", arg);
        return 1;
      }
      notes.push_back(path);
      break;
  }
  if (ToolStartLibraryQuiet() != 0) return 1;
  bool damaged = false;
  if (out.folderSource && !folder_notes(path, &notes, &damaged)) {
    std::fprintf(stderr, "mailstor export: %s: the folder index can't be read\n", arg);
    return 1;
  }
  if (damaged)
    std::fprintf(
        stderr,
        "mailstor export: %s: the folder index is damaged after entry %zu: the notes before it "
        "are written, the rest are not (mailstor reindex rebuilds the index)\n",
        arg, notes.size());
  if (!open_output(&out)) {
    std::fprintf(stderr, "mailstor export: can't open %s: %s\n", out.path.c_str(),
                 std::strerror(errno));
    close_output(&out);
    return 1;
  }
  const bool progress = out.target != Target::Stdout && ::isatty(2) && notes.size() > 1;
  out.progress = progress;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    std::string why;
    if (!write_note(&out, notes[i], &why)) report_failure(&out, notes[i], why);
    if (progress && (i % 16 == 0 || i + 1 == notes.size()))
      std::fprintf(stderr, "\r\033[Kexporting: %zu of %zu", i + 1, notes.size());
  }
  if (progress) std::fprintf(stderr, "\r\033[K");
  bool closed = close_output(&out);
  const std::size_t written = out.written, failed = out.failed;
  if (!closed) {
    std::fprintf(stderr, "mailstor export: can't flush %s: %s\n", out.path.c_str(),
                 std::strerror(errno));
    return 1;
  }
  if (out.target != Target::Stdout || failed)
    std::fprintf(stderr, "mailstor export: %zu %s written%s%s%s", written,
                 written == 1 ? "note" : "notes", out.target == Target::Stdout ? "" : " to ",
                 MailStorePrintable(out.path).c_str(), failed ? "" : "\n");
  if (failed) std::fprintf(stderr, ", %zu not written (named above)\n", failed);
  return failed || damaged ? 1 : 0;
}

const CommandRegistration kRegistration(Command{
    "export", "write notes out as messages (mbox, maildir, .eml files)", &run});

}  // namespace
