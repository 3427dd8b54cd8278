// MAILUTIL: whole sources of letters imported into a folder
// (mailstor/mailutil/import_sources.h).
#include "mailstor/mailutil/import_sources.h"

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
#include <random>
#include <string>
#include <vector>

#include "internal/base/path.h"
#include "internal/base/sysio.h"
#include "internal/mime/envelope.h"
#include "internal/mime/gmime_util.h"
#include "internal/mime/header.h"
#include "internal/mime/mbox.h"
#include "mailstor/base/index.h"
#include "mailstor/base/index_entries.h"
#include "mailstor/base/note.h"
#include "mailstor/base/pipe.h"
#include "mailstor/mailutil/mailutil.h"
#include "mailstor/server/sindex.h"
#include "mailstor/store/index_entries.h"
#include "mailstor/store/physname.h"
#include "mailstor/store/storage.h"

namespace {

// How far into a letter its identifying fields are looked for.
constexpr std::size_t kHeaderScanLimit = 256 * 1024;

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

// Two part files of the folder's notes with the same bytes. Their names
// come from envelopes: a link is never followed.
bool same_file(const std::string& a, const std::string& b) {
  struct stat x, y;
  if (sysio::fstatat(AT_FDCWD, a.c_str(), &x, AT_SYMLINK_NOFOLLOW) != 0 ||
      sysio::fstatat(AT_FDCWD, b.c_str(), &y, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(x.st_mode) ||
      !S_ISREG(y.st_mode) || x.st_size != y.st_size)
    return false;
  int f = sysio::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  int g = sysio::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = f >= 0 && g >= 0;
  static thread_local char p[65536], q[65536];
  while (same) {
    ssize_t n = sysio::read(f, p, sizeof p), m = sysio::read(g, q, sizeof q);
    same = n >= 0 && n == m && std::memcmp(p, q, static_cast<std::size_t>(n)) == 0;
    if (n <= 0) break;
  }
  if (f >= 0) sysio::close(f);
  if (g >= 0) sysio::close(g);
  return same;
}

// Two notes of one folder with the same parts: types and decoded bytes.
bool same_parts(const std::string& a, const std::string& b) {
  mime::Envelope x, y;
  std::string why;
  if (!mime::EnvelopeRead(a, &x, &why) || !mime::EnvelopeRead(b, &y, &why)) return false;
  if (x.parts.size() != y.parts.size()) return false;
  const std::string dir = pathname::ContainingDirectory(a);
  for (size_t i = 0; i < x.parts.size(); ++i) {
    const mime::EnvelopePart& p = x.parts[i];
    const mime::EnvelopePart& q = y.parts[i];
    if (p.type != q.type || p.subtype != q.subtype) return false;
    if (!same_file(dir + "/" + p.filename, dir + "/" + q.filename)) return false;
  }
  return true;
}

// The header fields of the letter in path (a source's file, which may be
// a link the caller named, or the import's own temporary file).
bool scan_header(const std::string& path, mime::HeaderScan* scan) {
  int fd = sysio::openFollow(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string why;
  bool ok = mime::HeaderScanFile(fd, kHeaderScanLimit, scan, &why);
  sysio::close(fd);
  return ok;
}

std::uint32_t mbox_marks(const std::string& path) {
  std::uint32_t marks = 0;
  mime::HeaderScan scan;
  if (!scan_header(path, &scan)) return 0;
  if (unfolded(scan.fields, "Status").find('R') != std::string::npos) marks |= NOTE_FLAG_READ;
  std::string x = unfolded(scan.fields, "X-Status");
  if (x.find('A') != std::string::npos) marks |= NOTE_FLAG_ANSWERED;
  if (x.find('T') != std::string::npos) marks |= NOTE_FLAG_DRAFT;
  return marks;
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

// The names in dir that pass keep, in name order.
template <class Keep>
std::vector<std::string> names_in(const std::string& dir, Keep keep) {
  std::vector<std::string> names;
  std::vector<sysio::DirEntry> entries;
  sysio::listDir(dir.c_str(), &entries);
  for (const sysio::DirEntry& e : entries)
    if (keep(e.name)) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> visible_names_in(const std::string& dir) {
  return names_in(dir, [](const std::string& n) { return n[0] != '.'; });
}

bool is_dir(const std::string& path) {
  struct stat st;
  return sysio::fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
  struct stat st;
  return sysio::fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

class Import {
 public:
  Import(std::string folder, MAILSTORIMPORTSTATS* stats)
      : folder_(std::move(folder)), stats_(stats) {}
  ~Import() {
    if (tempFd_ >= 0) {
      sysio::close(tempFd_);
      sysio::unlinkat(folderFd_, tempName_.c_str());
    }
    if (folderFd_ >= 0) sysio::close(folderFd_);
  }
  Import(const Import&) = delete;
  Import& operator=(const Import&) = delete;

  bool learnFolder();
  bool makeTemporary();
  void importSource(const std::string& path, bool top);

 private:
  void notTaken(const std::string& what, const std::string& why);
  void importLetter(const std::string& path, std::uint32_t marks, const std::string& what);
  void importMbox(const std::string& path, int fd);
  void importMaildir(const std::string& path);
  void reportMaildirFolders(const std::string& path);
  void importDirectory(const std::string& path);
  void importFile(const std::string& path);
  static int acceptUnlessKnown(void* context, const char* envelope);

  std::string folder_;
  MAILSTORIMPORTSTATS* stats_;
  std::map<std::string, std::vector<std::string>> known_;  // identity -> envelopes
  std::string key_;        // the identity of the letter being imported ("" for none)
  bool checking_ = false;  // a letter is being imported
  bool learned_ = false;
  std::int64_t learnedTo_ = 0;  // the position in the index read up to
  ino_t indexIno_ = 0;
  dev_t indexDev_ = 0;
  int folderFd_ = -1;
  int tempFd_ = -1;
  std::string tempName_, tempPath_;
};

// The folder's notes by identity, from its index and envelopes: the first
// time every entry, later the entries added since (all of them again when
// the index was replaced meanwhile, by a rebuild). Called again under the
// folder's lock before each letter is checked, so that a note another
// command put into the folder since the import began (a move, a delivery)
// counts as held. False when the index can't be read to its end: no note
// could be added behind a damaged record.
bool Import::learnFolder() {
  Environment ev;
  const std::string index = folder_ + "/QLBOX.NDX";
  struct stat st;
  if (sysio::fstatat(AT_FDCWD, index.c_str(), &st, 0) != 0) return false;
  if (!learned_ || st.st_ino != indexIno_ || st.st_dev != indexDev_) {
    known_.clear();
    learnedTo_ = 0;
    indexIno_ = st.st_ino;
    indexDev_ = st.st_dev;
  }
  std::unique_ptr<PIPEF, QorDeleter> pipe(static_cast<PIPEF*>(PIPEFClass()->M_PipeCreate(&ev, 0)));
  std::unique_ptr<INDEX, QorDeleter> entry(INDEXClass()->M_IndexCreate(&ev));
  if (!pipe || !entry) return false;
  pipe->PipeFSetFileName(&ev, index.c_str());
  pipe->PipeFSetMode(&ev, "r");
  if (pipe->PipeOpen(&ev) != 0) return false;
  if (learnedTo_ > 0 && pipe->PipeFSetPosition(&ev, learnedTo_, SEEK_SET) != 0) {
    known_.clear();
    learnedTo_ = 0;
  }
  IndexEntries entries(&ev, pipe.get(), entry.get());
  for (INDEX* e : entries) {
    const char* fn = e->IndexQueryFileName(&ev);
    std::string file = fn ? fn : "";
    if (file.size() < 5 || strcasecmp(file.c_str() + file.size() - 4, ".ENV") != 0 ||
        !MailStoreIsSafeComponent(file.c_str()))
      continue;
    mime::Envelope env;
    std::string why;
    std::string path = folder_ + "/" + file;
    if (!mime::EnvelopeRead(path, &env, &why)) continue;
    std::string key = identity(env.header);
    if (!key.empty()) known_[key].push_back(path);
  }
  // Read up to the end (or a torn tail, which the next append cuts): the
  // next reading goes on from there.
  if (!entries.endedDamaged()) learnedTo_ = pipe->PipeFQueryPosition(&ev);
  learned_ = true;
  pipe->PipeClose(&ev);
  return !entries.endedDamaged();
}

// Each letter of an mbox is written out to a hidden file of the folder's
// (listings and the index rebuild pass over dot names) and burst from there.
// It is held locked while it is open, so that a clean-up tells it from one
// a crash left.
bool Import::makeTemporary() {
  folderFd_ = sysio::openDir(folder_.c_str());
  if (folderFd_ < 0) return false;
  auto fresh = [](void*) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static thread_local std::mt19937 random{std::random_device{}()};
    std::string name = ".import-";
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    return name;
  };
  tempFd_ = sysio::createFresh(folderFd_, fresh, nullptr, &tempName_);
  tempPath_ = folder_ + "/" + tempName_;
  return tempFd_ >= 0;
}

void Import::notTaken(const std::string& what, const std::string& why) {
  ++stats_->failed;
  if (stats_->notTaken) stats_->notTaken(stats_->context, what.c_str(), why.c_str());
}

int Import::acceptUnlessKnown(void* context, const char* envelope) {
  auto* im = static_cast<Import*>(context);
  if (!im->checking_ || im->key_.empty()) return 1;
  // Under the folder's lock: what was entered since the import began.
  im->learnFolder();
  auto it = im->known_.find(im->key_);
  if (it == im->known_.end()) return 1;
  for (const std::string& c : it->second)
    if (c != envelope && same_parts(c, envelope)) return 0;
  return 1;
}

// One letter, in the file path, with its marks.
void Import::importLetter(const std::string& path, std::uint32_t marks, const std::string& what) {
  ++stats_->read;
  // Which of the folder's notes this letter could be.
  key_.clear();
  if (mime::HeaderScan scan; scan_header(path, &scan)) key_ = identity(scan.fields);
  char* envelope = nullptr;
  char* why = nullptr;
  checking_ = true;
  std::uint32_t rc = MailStoreImportLetter(folder_.c_str(), path.c_str(), marks,
                                           &Import::acceptUnlessKnown, this, &envelope, &why);
  checking_ = false;
  switch (rc) {
    case 0:
      // Its entry is learnt with the next letter's check.
      ++stats_->taken;
      break;
    case 3:
      ++stats_->already;
      break;
    default:
      notTaken(what, why ? why : "the store could not write it");
      break;
  }
  std::free(envelope);
  std::free(why);
  if (stats_->letterRead) stats_->letterRead(stats_->context, stats_);
}

void Import::importMbox(const std::string& path, int fd) {
  mime::MboxReader reader(fd);
  for (;;) {
    if (sysio::ftruncate(tempFd_, 0) != 0 || sysio::lseek(tempFd_, 0, SEEK_SET) != 0) {
      notTaken(path, std::string("can't use the temporary file ") + tempPath_ + ": " +
                         std::strerror(errno));
      return;
    }
    mime::MboxLetter letter;
    if (!reader.Next(tempFd_, &letter)) break;
    std::string what = path + ": letter " + std::to_string(letter.number) + " (at byte " +
                       std::to_string(letter.offset) + ")";
    importLetter(tempPath_, mbox_marks(tempPath_), what);
  }
  if (reader.error())
    notTaken(path, std::string("can't be read to its end: ") + std::strerror(reader.error()));
}

// A maildir: letters in new/ are not seen yet, and have no flags; tmp/
// holds letters still arriving.
void Import::importMaildir(const std::string& path) {
  for (const char* sub : {"cur", "new"})
    for (const std::string& n : visible_names_in(path + "/" + sub)) {
      std::string file = path + "/" + sub + "/" + n;
      if (!is_file(file)) continue;
      importLetter(file, std::strcmp(sub, "cur") == 0 ? maildir_marks(n) : 0, file);
    }
  reportMaildirFolders(path);
}

// The folders of a Maildir++ (.Work, .Work.Old) are maildirs of their own,
// to be imported into folders of their own: they are named, not taken.
void Import::reportMaildirFolders(const std::string& path) {
  std::vector<std::string> subs = names_in(path, [&](const std::string& n) {
    return n.size() > 1 && n[0] == '.' && n != ".." && is_dir(path + "/" + n + "/cur");
  });
  if (!subs.empty() && stats_->subFoldersLeftOut)
    stats_->subFoldersLeftOut(stats_->context, path.c_str(), subs.size(), subs[0].c_str());
}

// One level: a directory of letters and mbox files, not a tree.
void Import::importDirectory(const std::string& path) {
  for (const std::string& n : visible_names_in(path)) {
    std::string file = path + "/" + n;
    if (is_file(file)) importSource(file, false);
  }
}

void Import::importFile(const std::string& path) {
  int fd = sysio::openFollow(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    notTaken(path, std::strerror(errno));
    return;
  }
  if (mime::MboxLooksLikeOne(fd))
    importMbox(path, fd);
  else
    importLetter(path, 0, path);
  sysio::close(fd);
}

void Import::importSource(const std::string& path, bool top) {
  struct stat st;
  if (sysio::fstatat(AT_FDCWD, path.c_str(), &st, 0) != 0) {
    notTaken(path, std::strerror(errno));
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (is_dir(path + "/cur") || is_dir(path + "/new"))
      importMaildir(path);
    else if (top)
      importDirectory(path);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    notTaken(path, "not a file or directory of letters");
    return;
  }
  importFile(path);
}

}  // namespace

std::uint32_t MailStoreImportSources(const char* pszFolder, const char* const* sources,
                                     std::size_t count, MAILSTORIMPORTSTATS* stats) {
  MAILSTORIMPORTSTATS none;
  if (!stats) stats = &none;
  int err = 0;
  {
    Import im(pszFolder ? pszFolder : "", stats);
    if (!pszFolder || !im.learnFolder()) return MAILSTOR_IMPORT_INDEX_UNREADABLE;
    if (im.makeTemporary()) {
      for (std::size_t i = 0; i < count; ++i)
        if (sources[i]) im.importSource(sources[i], true);
      return 0;
    }
    err = errno;
  }
  errno = err;  // of the temporary file, past the clean-up
  return MAILSTOR_IMPORT_NO_TEMPORARY;
}
