// mailstor import: letters from where they live today (mbox files,
// maildirs, single .eml files) put into a folder of a store, each as
// delivery puts mail into an inbox (MailStoreImportLetter): burst, entered
// in the folder's index, flushed. The sources are only read.
//
// A letter the folder holds already is passed over, so an import run twice
// adds nothing the second time: the folder's notes are known by their
// Message-ID, Date, From and Subject fields, and a letter with the same
// four is burst and compared part by part (types and decoded bytes) with
// those notes; when one is the same, the new copy is removed before it is
// entered.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/mime/envelope.h"
#include "internal/mime/header.h"
#include "internal/mime/mbox.h"
#include "mailstor/base/note.h"
#include "mailstor/mailutil/mailutil.h"
#include "mailstor/mailutil/text.h"
#include "mailstor/server/sindex.h"
#include "mailstor/store/physname.h"
#include "mailstor/store/storage.h"
#include "tools/mailstor/client.h"
#include "tools/mailstor/commands.h"

namespace {

void usage(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor import --to FOLDER SOURCE...\n"
               "\n"
               "Puts the letters of each SOURCE into the folder FOLDER of a store (a\n"
               "directory with a folder index, QLBOX.NDX), each as a new note: burst into\n"
               "the store's form, entered in the folder's index and flushed to disk, as\n"
               "delivery does. A SOURCE is\n"
               "\n"
               "  an mbox file      every letter in it; Status: R marks it read, X-Status: A\n"
               "                    answered, X-Status: T draft\n"
               "  a maildir         the letters in its cur/ and new/; the flags S, R and D\n"
               "                    mark them read, answered and draft\n"
               "  a letter          a file of one letter (.eml)\n"
               "  a directory       each file in it, as a letter or an mbox file\n"
               "\n"
               "The sources are only read: a letter that can't be taken is named, with\n"
               "the reason, and stays where it is; nothing of it goes into the folder. A\n"
               "letter the folder already holds (same Message-ID, Date, From and Subject,\n"
               "and the same parts) is passed over, so importing a source twice adds\n"
               "nothing the second time. On a terminal a progress line shows the count.\n"
               "\n"
               "Exit status: 0 every letter is in the folder; 1 some letter was not taken\n"
               "(each is named), or FOLDER is not a folder of a store; 2 wrong usage.\n");
}

std::string unfolded(const std::vector<mime::HeaderField>& fields, const char* name) {
  const mime::HeaderField* f = mime::HeaderFind(fields, name);
  return f ? mime::HeaderUnfold(f->raw) : std::string();
}

// What tells a letter from another: "" when it has none of the fields.
std::string identity(const std::vector<mime::HeaderField>& fields) {
  std::string id = unfolded(fields, "Message-ID"), date = unfolded(fields, "Date"),
              from = unfolded(fields, "From"), subject = unfolded(fields, "Subject");
  if (id.empty() && date.empty() && from.empty() && subject.empty()) return {};
  return id + '\x1f' + date + '\x1f' + from + '\x1f' + subject;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat x, y;
  if (::lstat(a.c_str(), &x) != 0 || ::lstat(b.c_str(), &y) != 0 || !S_ISREG(x.st_mode) ||
      !S_ISREG(y.st_mode) || x.st_size != y.st_size)
    return false;
  std::FILE* f = std::fopen(a.c_str(), "rb");
  std::FILE* g = std::fopen(b.c_str(), "rb");
  bool same = f && g;
  char p[65536], q[65536];
  while (same) {
    size_t n = std::fread(p, 1, sizeof p, f), m = std::fread(q, 1, sizeof q, g);
    same = n == m && std::memcmp(p, q, n) == 0;
    if (n == 0) break;
  }
  if (f) std::fclose(f);
  if (g) std::fclose(g);
  return same;
}

// Two notes of one folder with the same parts: types and decoded bytes.
bool same_parts(const std::string& a, const std::string& b) {
  mime::Envelope x, y;
  std::string why;
  if (!mime::EnvelopeRead(a, &x, &why) || !mime::EnvelopeRead(b, &y, &why)) return false;
  if (x.parts.size() != y.parts.size()) return false;
  const std::string dir = ToolDirectoryOf(a);
  for (size_t i = 0; i < x.parts.size(); ++i) {
    const mime::EnvelopePart& p = x.parts[i];
    const mime::EnvelopePart& q = y.parts[i];
    if (p.type != q.type || p.subtype != q.subtype) return false;
    if (!same_file(dir + "/" + p.filename, dir + "/" + q.filename)) return false;
  }
  return true;
}

struct Import {
  std::string folder;
  std::string label;                                      // for messages: the path given, as given
  std::map<std::string, std::vector<std::string>> known;  // identity -> envelopes
  std::vector<std::string>* candidates = nullptr;         // of the letter being imported
  std::size_t read = 0, taken = 0, already = 0, failed = 0;
  bool progress = false;
  int tempFd = -1;
  std::string tempPath;
};

int accept_unless_known(void* context, const char* envelope) {
  auto* im = static_cast<Import*>(context);
  if (!im->candidates) return 1;
  for (const std::string& c : *im->candidates)
    if (same_parts(c, envelope)) return 0;
  return 1;
}

void show_progress(Import* im, bool force = false) {
  if (!im->progress || (!force && im->read != 1 && im->read % 16 != 0)) return;
  std::fprintf(
      stderr, "\r\033[Kimporting: %zu letters read, %zu imported, %zu already there, %zu not taken",
      im->read, im->taken, im->already, im->failed);
}

void not_taken(Import* im, const std::string& what, const std::string& why) {
  ++im->failed;
  std::fprintf(stderr, "%smailstor import: %s: not taken: %s\n", im->progress ? "\r\033[K" : "",
               MailStorePrintable(what).c_str(), MailStorePrintable(why).c_str());
}

// One letter, in the file path, with its marks.
void import_letter(Import* im, const std::string& path, std::uint32_t marks,
                   const std::string& what) {
  ++im->read;
  // Which of the folder's notes this letter could be.
  std::string key;
  if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    mime::HeaderScan scan;
    std::string why;
    if (mime::HeaderScanFile(fd, 256 * 1024, &scan, &why)) key = identity(scan.fields);
    ::close(fd);
  }
  auto it = key.empty() ? im->known.end() : im->known.find(key);
  im->candidates = it == im->known.end() ? nullptr : &it->second;
  char* envelope = nullptr;
  char* why = nullptr;
  std::uint32_t rc = MailStoreImportLetter(im->folder.c_str(), path.c_str(), marks,
                                           &accept_unless_known, im, &envelope, &why);
  im->candidates = nullptr;
  switch (rc) {
    case 0:
      ++im->taken;
      if (!key.empty()) im->known[key].push_back(envelope);
      break;
    case 3:
      ++im->already;
      break;
    default:
      not_taken(im, what, why ? why : "the store could not write it");
      break;
  }
  std::free(envelope);
  std::free(why);
  show_progress(im);
}

std::uint32_t mbox_marks(const std::string& path) {
  std::uint32_t marks = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  mime::HeaderScan scan;
  std::string why;
  if (mime::HeaderScanFile(fd, 256 * 1024, &scan, &why)) {
    if (unfolded(scan.fields, "Status").find('R') != std::string::npos) marks |= NOTE_FLAG_READ;
    std::string x = unfolded(scan.fields, "X-Status");
    if (x.find('A') != std::string::npos) marks |= NOTE_FLAG_ANSWERED;
    if (x.find('T') != std::string::npos) marks |= NOTE_FLAG_DRAFT;
  }
  ::close(fd);
  return marks;
}

void import_mbox(Import* im, const std::string& path, int fd) {
  mime::MboxReader reader(fd);
  for (;;) {
    // Each letter is written out to a hidden file of the folder's (listings
    // and the index rebuild pass over dot names) and burst from there.
    if (::ftruncate(im->tempFd, 0) != 0 || ::lseek(im->tempFd, 0, SEEK_SET) != 0) {
      not_taken(im, path,
                std::string("can't use the temporary file ") + im->tempPath + ": " +
                    std::strerror(errno));
      return;
    }
    mime::MboxLetter letter;
    if (!reader.Next(im->tempFd, &letter)) break;
    std::string what = path + ": letter " + std::to_string(letter.number) + " (at byte " +
                       std::to_string(letter.offset) + ")";
    import_letter(im, im->tempPath, mbox_marks(im->tempPath), what);
  }
  if (reader.error())
    not_taken(im, path, std::string("can't be read to its end: ") + std::strerror(reader.error()));
}

std::uint32_t maildir_marks(const std::string& name) {
  size_t info = name.rfind(":2,");
  if (info == std::string::npos) return 0;
  std::uint32_t marks = 0;
  for (char c : name.substr(info + 3)) {
    if (c == 'S') marks |= NOTE_FLAG_READ;
    if (c == 'R') marks |= NOTE_FLAG_ANSWERED;
    if (c == 'D') marks |= NOTE_FLAG_DRAFT;
  }
  return marks;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void import_source(Import* im, const std::string& path, bool top) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    not_taken(im, path, std::strerror(errno));
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (is_dir(path + "/cur") || is_dir(path + "/new")) {
      // A maildir: letters in new/ are not seen yet; tmp/ holds letters
      // still arriving.
      for (const char* sub : {"cur", "new"})
        for (const std::string& n : names_in(path + "/" + sub)) {
          std::string file = path + "/" + sub + "/" + n;
          if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
          import_letter(im, file, std::strcmp(sub, "cur") == 0 ? maildir_marks(n) : 0, file);
        }
      // The folders of a Maildir++ (.Work, .Work.Old) are maildirs of their
      // own, to be imported into folders of their own.
      std::vector<std::string> subs;
      if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
          std::string n = e->d_name;
          if (n.size() > 1 && n[0] == '.' && n != ".." && is_dir(path + "/" + n + "/cur"))
            subs.push_back(n);
        }
        ::closedir(d);
      }
      if (!subs.empty()) {
        std::sort(subs.begin(), subs.end());
        std::fprintf(
            stderr,
            "%smailstor import: %s has %zu sub-folder%s (%s%s) left out: name each as a SOURCE "
            "to import it into a folder of its own\n",
            im->progress ? "\r\033[K" : "", MailStorePrintable(path).c_str(), subs.size(),
            subs.size() == 1 ? "" : "s", MailStorePrintable(subs[0]).c_str(),
            subs.size() > 1 ? ", ..." : "");
      }
      return;
    }
    if (!top) return;  // one level: a directory of letters, not a tree
    for (const std::string& n : names_in(path)) {
      std::string file = path + "/" + n;
      if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) import_source(im, file, false);
    }
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    not_taken(im, path, "not a file or directory of letters");
    return;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    not_taken(im, path, std::strerror(errno));
    return;
  }
  if (mime::MboxLooksLikeOne(fd))
    import_mbox(im, path, fd);
  else
    import_letter(im, path, 0, path);
  ::close(fd);
}

// The folder's notes by identity, from its index and envelopes.
bool learn_folder(Import* im) {
  Environment ev;
  std::unique_ptr<MAILSTOR, QorDeleter> store(qorNew<MAILSTOR>(MSFILEClass(), &ev));
  std::string index = im->folder + "/QLBOX.NDX";
  PIPE* pipe = store ? store->MailStoreOpenIndex(&ev, index.c_str(), 'R') : nullptr;
  if (!pipe) return false;
  for (;;) {
    std::unique_ptr<QorObject, QorDeleter> e(SINDEXClass()->M_IndexCreate(&ev));
    auto* entry = static_cast<SINDEX*>(e.get());
    std::uint32_t rc = store->MailStoreReadIndex(&ev, pipe, entry);
    if (rc == INDEX_RC_DAMAGED || rc == INDEX_RC_NEWVERSION) {
      // No note could be added behind a damaged record.
      store->MailStoreCloseIndex(&ev, pipe);
      return false;
    }
    if (rc != 0 && rc != INDEX_RC_OLDVERSION) break;
    const char* fn = entry->IndexQueryFileName(&ev);
    std::string file = fn ? fn : "";
    if (file.size() < 5 || strcasecmp(file.c_str() + file.size() - 4, ".ENV") != 0 ||
        !MailStoreIsSafeComponent(file.c_str()))
      continue;
    mime::Envelope env;
    std::string why;
    std::string path = im->folder + "/" + file;
    if (!mime::EnvelopeRead(path, &env, &why)) continue;
    std::string key = identity(env.header);
    if (!key.empty()) im->known[key].push_back(path);
  }
  store->MailStoreCloseIndex(&ev, pipe);
  return true;
}

int run(int argc, char** argv) {
  const char* to = nullptr;
  std::vector<std::string> sources;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (ToolIsHelp(argv[i])) {
      usage(stdout);
      return 0;
    }
    if (a == "--to" || a.rfind("--to=", 0) == 0) {
      const char* v = a.size() > 4 ? argv[i] + 5 : (i + 1 < argc ? argv[++i] : nullptr);
      if (!v || !*v) {
        std::fprintf(stderr, "mailstor import: --to needs a folder\n");
        return 2;
      }
      to = v;
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "mailstor import: unknown option '%s' (try mailstor import --help)\n",
                   a.c_str());
      return 2;
    }
    sources.push_back(a);
  }
  if (!to || sources.empty()) {
    usage(stderr);
    return 2;
  }
  Import im;
  im.folder = ToolAbsolutePath(to);
  switch (ToolQueryPathKind(im.folder)) {
    case ToolPathKind::StoreFolder:
      break;
    case ToolPathKind::Missing:
      std::fprintf(stderr, "mailstor import: %s: no such folder\n", to);
      return 1;
    default:
      std::fprintf(stderr,
                   "mailstor import: %s is not a folder of a store: it has no folder index "
                   "(QLBOX.NDX; mailstor reindex makes one)\n",
                   to);
      return 1;
  }
  if (ToolStartLibraryQuiet() != 0) return 1;
  if (!learn_folder(&im)) {
    std::fprintf(stderr,
                 "mailstor import: %s: the folder index can't be read to its end (mailstor reindex "
                 "rebuilds it); nothing was imported\n",
                 to);
    return 1;
  }
  im.tempPath = im.folder + "/.import-XXXXXX";
  im.tempFd = ::mkstemp(im.tempPath.data());
  if (im.tempFd < 0) {
    std::fprintf(stderr, "mailstor import: can't make a temporary file in %s: %s\n", to,
                 std::strerror(errno));
    return 1;
  }
  im.progress = ::isatty(2);
  for (const std::string& s : sources) import_source(&im, s, true);
  ::close(im.tempFd);
  ::unlink(im.tempPath.c_str());
  if (im.progress) std::fprintf(stderr, "\r\033[K");
  std::fprintf(stderr, "mailstor import: %zu %s read: %zu imported into %s, %zu already there",
               im.read, im.read == 1 ? "letter" : "letters", im.taken, to, im.already);
  if (im.failed)
    std::fprintf(stderr, ", %zu not taken (named above; they stay where they are)", im.failed);
  std::fprintf(stderr, "\n");
  return im.failed ? 1 : 0;
}

const CommandRegistration kRegistration(Command{
    "import", "put letters from mbox files, maildirs or .eml files into a folder", &run});

}  // namespace
