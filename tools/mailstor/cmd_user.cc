// mailstor user: adds users to the profile file and makes their mailboxes,
// removes them (and, when asked, their mail), and lists them.
//
// The profile is edited in place as text: a new USER line goes after the
// last one, a removed user's line goes, and every other line (comments,
// blank lines, their order) stays as it was. The new text is checked by
// loading it into a scratch engine before it is written, and it replaces
// the file in one rename (temporary file in the same directory, flushed,
// renamed, directory flushed), under an advisory lock that keeps two
// `mailstor user` runs from losing each other's change.
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/mailutil/mailbox_guard.h"
#include "mailstor/base/avp.h"
#include "mailstor/base/gmlstr.h"
#include "mailstor/base/index.h"
#include "mailstor/base/log.h"
#include "mailstor/base/mengine.h"
#include "mailstor/mailutil/mailbox.h"
#include "mailstor/mailutil/mailutil.h"
#include "mailstor/mailutil/text.h"
#include "mailstor/server/sindex.h"
#include "mailstor/store/storage.h"
#include "tools/mailstor/commands.h"

namespace fs = std::filesystem;

namespace {

// Exit statuses.
constexpr int kOk = 0;
constexpr int kFailed = 1;  // the work could not be done, or was refused
constexpr int kUsage = 2;   // wrong arguments or values

void usage(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor [--profile FILE] user add USER --root DIR [--name \"FULL NAME\"]\n"
               "       mailstor [--profile FILE] user del USER [--remove-mail [--yes]]\n"
               "       mailstor [--profile FILE] user list\n"
               "\n"
               "Manages the users of the profile file (--profile FILE, or MAILSTOR_PROFILE;\n"
               "see docs/profile.md) and their mailboxes. Run 'mailstor user add --help',\n"
               "'mailstor user del --help' or 'mailstor user list --help' for more.\n");
}

void usage_add(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor [--profile FILE] user add USER --root DIR [--name \"FULL NAME\"]\n"
               "\n"
               "Adds the user USER to the profile file and makes the user's mailbox at DIR:\n"
               "the directory (and every missing one above it), the folders InBox and\n"
               "SentMail, the address book ADDRESSB.HNM with the user's own entry, and the\n"
               "folder indexes. A DIR that already holds mail is made a mailbox as it is:\n"
               "its folders are indexed, raw letters in it are burst into the store's form,\n"
               "and an address book there is kept. The profile file is created when it does\n"
               "not exist; its comments and the order of its lines are kept.\n"
               "\n"
               "  USER           the user ID: at most 31 characters, no blanks; compared\n"
               "                 without regard to case, so each user is given once\n"
               "  --root DIR     the mailbox's directory (made absolute; at most 259\n"
               "                 characters). Not the file system's root, not the server's\n"
               "                 mail directory, and not a directory that holds another\n"
               "                 user's mailbox.\n"
               "  --name NAME    the user's full name (at most 127 characters)\n"
               "  --help         show this text\n"
               "\n"
               "Exit status: 0 when the user was added; 1 when the mailbox could not be made\n"
               "or the profile could not be written; 2 for a usage error, a bad value, or a\n"
               "user who is already in the profile.\n");
}

void usage_del(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor [--profile FILE] user del USER [--remove-mail [--yes]]\n"
               "\n"
               "Removes the user USER from the profile file. The user's mailbox stays on\n"
               "disk unless --remove-mail is given.\n"
               "\n"
               "  --remove-mail  also delete the user's mailbox, the whole tree at the\n"
               "                 user's root directory. The command first says what it will\n"
               "                 delete and asks; it deletes only a directory that is a\n"
               "                 mailbox (it holds QLBOX.NDX) and holds no other user's\n"
               "                 mailbox, and it never follows a symbolic link inside it.\n"
               "  --yes          delete without asking (needed when standard input is\n"
               "                 not a terminal)\n"
               "  --help         show this text\n"
               "\n"
               "Exit status: 0 when the user (and the mail, when asked) was removed; 1 when\n"
               "the profile could not be written, the mailbox may not or could not be\n"
               "deleted, or the question was not answered yes; 2 for a usage error or a\n"
               "user who is not in the profile.\n");
}

void usage_list(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor [--profile FILE] user list\n"
               "\n"
               "Lists the users of the profile file in its order: user ID, root directory,\n"
               "full name, whether the mailbox is set up (its root holds QLBOX.NDX) and the\n"
               "number of notes in the inbox (with the unread ones).\n"
               "\n"
               "Exit status: 0; 1 when the profile cannot be read; 2 for a usage error.\n");
}

void complain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void complain(const char* fmt, ...) {
  std::fputs("mailstor user: ", stderr);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// The store's warnings and errors as plain messages, unless the environment
// set the log up; the rebuild's per-entry records stay out, and so do the
// engine's, whose messages this command shows itself.
void console_log() {
  if (std::getenv("MAILSTOR_LOG_LEVEL") || std::getenv("MAILSTOR_LOG_FILE")) return;
  LogSetSink([](const LogRecord& r) {
    if (r.level == 6 || r.level < LogQueryThreshold() || r.module == "MENGINE") return;
    std::fprintf(stderr, "mailstor user: %s\n", r.text.c_str());
  });
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes the descriptor and gives the result of the close.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string tag_value(const std::string& text, const char* tag) {
  std::unique_ptr<char, decltype(&std::free)> v(GmlStrParseValue(text.c_str(), tag, nullptr, 0),
                                                &std::free);
  return v ? std::string(v.get()) : std::string();
}

// The profile file, locked for the whole command.
struct Profile {
  std::string path;    // as named
  std::string target;  // the file itself (a symbolic link to it stays)
  Fd fd;
  std::string text;
  bool created = false;
  mode_t mode = 0600;
  bool written = false;

  ~Profile() {
    // A file this run created and then did not fill goes again.
    if (created && !written) ::unlink(target.c_str());
  }
};

bool read_all(int fd, std::string* out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out->append(buf, static_cast<std::size_t>(n));
  }
}

// Opens and locks the profile file (creating it when asked and missing) and
// reads it. False with a message.
bool open_profile(const char* path, bool create, Profile* p) {
  p->path = path;
  for (int attempt = 0; attempt < 20; ++attempt) {
    char resolved[PATH_MAX];
    p->target = ::realpath(path, resolved) ? std::string(resolved) : std::string(path);
    p->created = false;
    p->fd.reset(::open(p->target.c_str(), O_RDONLY | O_CLOEXEC));
    if (!p->fd.ok() && errno == ENOENT && create) {
      p->fd.reset(::open(p->target.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!p->fd.ok() && errno == EEXIST) continue;
      p->created = p->fd.ok();
    }
    if (!p->fd.ok()) {
      complain("%s: %s", path, errno == ENOENT ? "no such profile file" : std::strerror(errno));
      return false;
    }
    if (::flock(p->fd.get(), LOCK_EX) != 0) {
      complain("%s: can't lock the profile file: %s", path, std::strerror(errno));
      return false;
    }
    // Another run may have replaced the file while this one waited.
    struct stat held, now;
    if (::fstat(p->fd.get(), &held) != 0) {
      complain("%s: %s", path, std::strerror(errno));
      return false;
    }
    if (::stat(p->target.c_str(), &now) != 0 || now.st_ino != held.st_ino ||
        now.st_dev != held.st_dev) {
      if (p->created) ::unlink(p->target.c_str());
      continue;
    }
    if (!S_ISREG(held.st_mode)) {
      complain("%s: not a regular file", path);
      return false;
    }
    p->mode = held.st_mode & 07777;
    p->text.clear();
    if (!read_all(p->fd.get(), &p->text)) {
      complain("%s: can't read it: %s", path, std::strerror(errno));
      return false;
    }
    return true;
  }
  complain("%s: the profile file keeps changing; try again", path);
  return false;
}

// Replaces the profile file with text, safely. False with a message.
bool write_profile(Profile* p, const std::string& text) {
  fs::path target(p->target);
  std::string dir = target.has_parent_path() ? target.parent_path().string() : std::string(".");
  std::string temp = dir + "/." + target.filename().string() + ".XXXXXX";
  Fd fd(::mkstemp(temp.data()));
  if (!fd.ok()) {
    complain("%s: can't write a new profile file in %s: %s", p->path.c_str(), dir.c_str(),
             std::strerror(errno));
    return false;
  }
  auto fail = [&](const char* what) {
    int e = errno;
    ::unlink(temp.c_str());
    complain("%s: can't %s the new profile file: %s", p->path.c_str(), what, std::strerror(e));
    return false;
  };
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd.get(), p->mode) != 0) return fail("set the permissions of");
  if (::fsync(fd.get()) != 0) return fail("flush");
  if (fd.close() != 0) return fail("close");
  if (::rename(temp.c_str(), p->target.c_str()) != 0) return fail("rename");
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.ok()) ::fsync(dirFd.get());
  p->written = true;
  return true;
}

// The lines of the profile text; each keeps its own line end.
struct Line {
  std::string raw;
  bool isUser = false;
  std::string user;  // the :user. value of a USER line
};

std::vector<Line> split_lines(const std::string& text) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    Line l;
    l.raw = text.substr(pos, end - pos);
    pos = end;
    std::size_t p = l.raw.find_first_not_of(" \t");
    if (p != std::string::npos && l.raw[p] != '#') {
      std::size_t e = p;
      while (e < l.raw.size() &&
             (std::isalnum(static_cast<unsigned char>(l.raw[e])) || l.raw[e] == '_'))
        ++e;
      if (upper(l.raw.substr(p, e - p)) == "USER") {
        l.isUser = true;
        l.user = tag_value(l.raw.substr(e), "user");
      }
    }
    lines.push_back(std::move(l));
  }
  return lines;
}

std::string join(const std::vector<Line>& lines) {
  std::string s;
  for (const Line& l : lines) s += l.raw;
  return s;
}

int line_of_user(const std::vector<Line>& lines, const std::string& user) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].isUser && strcasecmp(lines[i].user.c_str(), user.c_str()) == 0)
      return static_cast<int>(i);
  return -1;
}

// A scratch engine for a profile text.
struct Engine {
  Environment ev;
  MENGINE* engine = qorNew<MENGINE>(MENGINEClass(), &ev);
  ~Engine() { qorFree(engine, &ev); }
  // False with the engine's message.
  bool load(const std::string& text, const std::string& source, std::string* error) {
    if (!engine) {
      *error = "out of memory";
      return false;
    }
    if (engine->MEngineLoadProfileText(&ev, text.c_str(), source.c_str()) == 0) return true;
    const char* e = engine->MEngineQueryLastError(&ev);
    *error = e ? e : "the profile has an error";
    return false;
  }
  std::optional<std::string> entry(const char* user) {
    char* e = engine->MEngineQueryUserEntry(&ev, user);
    if (!e) return std::nullopt;
    std::string s = e;
    std::free(e);
    return s;
  }
};

// Makes the process's engine hold the profile as it is now, so that the
// library's checks see every user.
bool load_server_engine(const Profile& p) {
  Environment ev;
  if (!pServerMailEngine) pServerMailEngine = qorNew<MENGINE>(MENGINEClass(), &ev);
  if (!pServerMailEngine ||
      pServerMailEngine->MEngineLoadProfileText(&ev, p.text.c_str(), p.path.c_str()) != 0) {
    const char* e = pServerMailEngine ? pServerMailEngine->MEngineQueryLastError(&ev) : nullptr;
    complain("%s; fix the profile first", e ? e : "the profile cannot be loaded");
    return false;
  }
  return true;
}

bool has_control(const std::string& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

std::string trim(const std::string& s) {
  std::size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return std::string();
  std::size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b + 1 - a);
}

bool is_mailbox(const std::string& root) {
  struct stat st;
  return !root.empty() && ::lstat((root + "/QLBOX.NDX").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The profile entry as the library reads it, in a pair of its own.
struct AccessPair {
  Environment ev;
  AVPSTR* pair;
  explicit AccessPair(const std::string& entry)
      : pair(AVPSTRClass()->M_AvpStrCreate(&ev, "ACCESS", entry.c_str())) {}
  ~AccessPair() { qorFree(pair, &ev); }
};

// What a mailbox tree holds, counted without following symbolic links.
struct TreeCount {
  std::uint64_t folders = 0, notes = 0, files = 0, bytes = 0;
};

TreeCount count_tree(const std::string& root) {
  TreeCount c;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) {
      std::string name = it->path().filename().string();
      // A note's part directory N lies beside its envelope N.ENV.
      if (fs::exists(fs::symlink_status(it->path().string() + ".ENV", ec))) continue;
      ++c.folders;
    } else {
      ++c.files;
      std::uintmax_t size = fs::is_regular_file(st) ? it->file_size(ec) : 0;
      if (!ec) c.bytes += size;
      std::string ext = it->path().extension().string();
      if (strcasecmp(ext.c_str(), ".ENV") == 0) ++c.notes;
    }
  }
  return c;
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Notes in the inbox's index and the unread ones among them; nothing when
// the inbox has no index.
std::optional<std::pair<unsigned, unsigned>> inbox_notes(const std::string& root) {
  if (root.empty()) return std::nullopt;
  std::string path = root + "/InBox/QLBOX.NDX";
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Environment ev;
  std::unique_ptr<MAILSTOR, QorDeleter> store(qorNew<MAILSTOR>(MSFILEClass(), &ev));
  PIPE* pipe = store ? store->MailStoreOpenIndex(&ev, path.c_str(), 'R') : nullptr;
  if (!pipe) return std::nullopt;
  unsigned notes = 0, unread = 0;
  for (;;) {
    std::unique_ptr<INDEX, QorDeleter> e(SINDEXClass()->M_IndexCreate(&ev));
    if (!e) break;
    std::uint32_t rc = store->MailStoreReadIndex(&ev, pipe, e.get());
    if (rc != 0 && rc != INDEX_RC_OLDVERSION) break;
    std::uint32_t kind = e->IndexQueryKind(&ev);
    if (kind & 0xFF) ++notes;
    if (kind & INDEX_KIND_NEW) ++unread;
  }
  store->MailStoreCloseIndex(&ev, pipe);
  return std::make_pair(notes, unread);
}

const char* need_profile() {
  const char* path = ToolProfilePath();
  if (!path) complain("no profile file: give --profile FILE or set MAILSTOR_PROFILE");
  return path;
}

// An option's value from "--opt VALUE" or "--opt=VALUE"; advances i.
bool option_value(int argc, char** argv, int* i, const char* opt, std::string* value, bool* bad) {
  std::string a = argv[*i];
  std::string eq = std::string(opt) + "=";
  if (a == opt) {
    if (*i + 1 >= argc) {
      complain("%s needs a value", opt);
      *bad = true;
      return true;
    }
    *value = argv[++*i];
    return true;
  }
  if (a.rfind(eq, 0) == 0) {
    *value = a.substr(eq.size());
    return true;
  }
  return false;
}

int run_add(int argc, char** argv) {
  std::string user, root, name;
  bool haveRoot = false, bad = false, optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!optionsEnded && a.size() > 1 && a[0] == '-') {
      if (ToolIsHelp(argv[i])) {
        usage_add(stdout);
        return kOk;
      }
      if (a == "--") {
        optionsEnded = true;
      } else if (option_value(argc, argv, &i, "--root", &root, &bad)) {
        haveRoot = true;
      } else if (option_value(argc, argv, &i, "--name", &name, &bad)) {
      } else {
        complain("unknown option '%s' (try mailstor user add --help)", a.c_str());
        return kUsage;
      }
      if (bad) return kUsage;
      continue;
    }
    if (!user.empty()) {
      complain("one user at a time ('%s' and '%s')", user.c_str(), a.c_str());
      return kUsage;
    }
    user = a;
  }
  if (user.empty() || !haveRoot) {
    if (user.empty())
      complain("add needs a user ID");
    else
      complain("add needs the mailbox's directory: --root DIR");
    usage_add(stderr);
    return kUsage;
  }
  if (user.size() >= MENGINE_USER_SIZE || user.find_first_of(" \t") != std::string::npos ||
      has_control(user)) {
    complain("'%s' is not a user ID: at most %u characters, no blanks", user.c_str(),
             MENGINE_USER_SIZE - 1);
    return kUsage;
  }
  if (root.empty() || has_control(root)) {
    complain("--root needs a directory");
    return kUsage;
  }
  {
    std::error_code ec;
    fs::path abs = fs::absolute(root, ec);
    if (ec) {
      complain("%s: %s", root.c_str(), ec.message().c_str());
      return kFailed;
    }
    root = abs.lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
  }
  if (root.size() >= MENGINE_ROOT_SIZE) {
    complain("the root directory %s is %zu characters long; at most %u are allowed", root.c_str(),
             root.size(), MENGINE_ROOT_SIZE - 1);
    return kUsage;
  }
  name = trim(name);
  if (has_control(name) || name.size() >= MENGINE_NAME_SIZE) {
    complain("the full name must be one line of at most %u characters", MENGINE_NAME_SIZE - 1);
    return kUsage;
  }
  const char* path = need_profile();
  if (!path) return kUsage;
  if (ToolStartModule() != 0) return kFailed;
  console_log();

  Profile p;
  if (!open_profile(path, true, &p)) return kFailed;
  if (!load_server_engine(p)) return kFailed;
  std::vector<Line> lines = split_lines(p.text);
  if (int at = line_of_user(lines, user); at >= 0) {
    complain("user %s is already in %s (line %d)", lines[at].user.c_str(), path, at + 1);
    return kUsage;
  }
  for (const std::string& entry : [] {
         Environment ev;
         return pServerMailEngine->MEngineQueryUserEntries(&ev);
       }()) {
    // Roots that do not exist yet are compared by name; the library
    // compares the directories that exist.
    std::string o = tag_value(entry, "root");
    if (o.empty()) continue;
    o = fs::path(o).lexically_normal().string();
    while (o.size() > 1 && o.back() == '/') o.pop_back();
    std::string who = tag_value(entry, "user");
    const char* problem = o == root                     ? "is already the mailbox of"
                          : root.rfind(o + "/", 0) == 0 ? "lies inside the mailbox of"
                          : o.rfind(root + "/", 0) == 0 ? "holds the mailbox of"
                                                        : nullptr;
    if (problem) {
      complain("no mailbox can be made at %s: it %s user %s (%s)", root.c_str(), problem,
               who.c_str(), o.c_str());
      return kFailed;
    }
  }
  if (std::error_code ec; fs::exists(root, ec) && !fs::is_directory(root, ec)) {
    complain("%s exists and is not a directory", root.c_str());
    return kFailed;
  }
  std::string why;
  if (!MailboxGuardCheck(root.c_str(), user.c_str(), false, &why)) {
    complain("no mailbox can be made at %s: %s", root.c_str(), why.c_str());
    return kFailed;
  }

  // The new line goes after the last user's line, else at the end.
  std::string eol = p.text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::string line =
      "USER :user." + user + " :root." + root + (name.empty() ? "" : " :name." + name) + eol;
  std::size_t at = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].isUser) at = i + 1;
  if (at > 0 && at == lines.size() && !lines.back().raw.empty() && lines.back().raw.back() != '\n')
    lines.back().raw += eol;
  Line added;
  added.raw = line;
  added.isUser = true;
  added.user = user;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), added);
  std::string text = join(lines);

  // The new text must read back as exactly these values.
  Engine check;
  std::string error;
  if (!check.load(text, path, &error)) {
    complain("the new entry can't be written: %s", error.c_str());
    return kUsage;
  }
  std::optional<std::string> entry = check.entry(user.c_str());
  if (!entry || tag_value(*entry, "user") != user || tag_value(*entry, "root") != root ||
      tag_value(*entry, "name") != name) {
    complain(
        "the values can't be written in the profile as they are (a ':' followed by a word "
        "and '.' reads as a tag)");
    return kUsage;
  }

  bool existed = fs::is_directory(root);
  bool wasMailbox = is_mailbox(root);
  {
    // The rebuild's console warning is for a tree that is rebuilt in place;
    // this command says itself what it did.
    std::FILE* quiet = std::tmpfile();
    MailStoreSetConsoleStreams(quiet, quiet);
    AccessPair access(*entry);
    MailStoreCreateUserID(access.pair);
    MailStoreSetConsoleStreams(nullptr, nullptr);
    if (quiet) std::fclose(quiet);
  }
  if (!is_mailbox(root)) {
    complain("the mailbox at %s could not be made (see above); %s is unchanged", root.c_str(),
             path);
    return kFailed;
  }
  if (!write_profile(&p, text)) {
    complain("the mailbox at %s was made, but user %s is not in the profile", root.c_str(),
             user.c_str());
    return kFailed;
  }
  std::printf("mailstor user: added %s%s to %s%s, with the mailbox at %s%s\n", user.c_str(),
              name.empty() ? "" : (" (" + name + ")").c_str(), path,
              p.created ? " (a new file)" : "", root.c_str(),
              wasMailbox ? " (it was there already and is kept)"
              : existed  ? " (in the directory that was there; what it held is indexed)"
                         : "");
  return kOk;
}

bool ask_yes(const char* question) {
  std::fprintf(stderr, "%s [y/N] ", question);
  std::fflush(stderr);
  char answer[64] = {};
  if (!std::fgets(answer, sizeof answer, stdin)) {
    std::fputc('\n', stderr);
    return false;
  }
  std::string a = trim(answer);
  while (!a.empty() && (a.back() == '\n' || a.back() == '\r')) a.pop_back();
  return strcasecmp(a.c_str(), "y") == 0 || strcasecmp(a.c_str(), "yes") == 0;
}

int run_del(int argc, char** argv) {
  std::string user;
  bool removeMail = false, yes = false, optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!optionsEnded && a.size() > 1 && a[0] == '-') {
      if (ToolIsHelp(argv[i])) {
        usage_del(stdout);
        return kOk;
      }
      if (a == "--")
        optionsEnded = true;
      else if (a == "--remove-mail")
        removeMail = true;
      else if (a == "--yes" || a == "-y")
        yes = true;
      else {
        complain("unknown option '%s' (try mailstor user del --help)", a.c_str());
        return kUsage;
      }
      continue;
    }
    if (!user.empty()) {
      complain("one user at a time ('%s' and '%s')", user.c_str(), a.c_str());
      return kUsage;
    }
    user = a;
  }
  if (user.empty()) {
    complain("del needs a user ID");
    usage_del(stderr);
    return kUsage;
  }
  if (yes && !removeMail) {
    complain("--yes goes with --remove-mail (removing the entry alone asks nothing)");
    return kUsage;
  }
  const char* path = need_profile();
  if (!path) return kUsage;
  if (ToolStartModule() != 0) return kFailed;
  console_log();

  Profile p;
  if (!open_profile(path, false, &p)) return kFailed;
  if (!load_server_engine(p)) return kFailed;
  std::vector<Line> lines = split_lines(p.text);
  int at = line_of_user(lines, user);
  std::optional<std::string> entry;
  if (at >= 0) {
    Environment ev;
    if (char* e = pServerMailEngine->MEngineQueryUserEntry(&ev, user.c_str())) {
      entry = e;
      std::free(e);
    }
  }
  if (at < 0 || !entry) {
    complain("no user %s in %s", user.c_str(), path);
    return kUsage;
  }
  std::string id = lines[static_cast<std::size_t>(at)].user;
  std::string root = tag_value(*entry, "root");
  bool deleteTree = false;
  if (removeMail) {
    std::string why;
    if (root.empty()) {
      std::fprintf(stderr,
                   "mailstor user: user %s has no root directory; there is no mail to remove\n",
                   id.c_str());
    } else if (!fs::exists(fs::symlink_status(root))) {
      std::fprintf(stderr, "mailstor user: there is no mailbox at %s; only the entry is removed\n",
                   root.c_str());
    } else if (!MailboxGuardCheck(root.c_str(), id.c_str(), true, &why)) {
      complain(
          "won't delete %s: %s; nothing was changed (without --remove-mail only the entry "
          "is removed)",
          root.c_str(), why.c_str());
      return kFailed;
    } else {
      TreeCount c = count_tree(root);
      std::fprintf(stderr,
                   "mailstor user: this removes user %s from %s and deletes the mailbox at %s:\n"
                   "  %s, %s, %s in all (%s)\n",
                   id.c_str(), path, root.c_str(), plural(c.folders, "folder", "folders").c_str(),
                   plural(c.notes, "note", "notes").c_str(),
                   plural(c.files, "file", "files").c_str(),
                   MailStoreFormatByteCount(c.bytes).c_str());
      if (!yes) {
        if (!::isatty(STDIN_FILENO)) {
          complain(
              "not deleting mail without --yes when standard input is not a terminal; "
              "nothing was changed");
          return kUsage;
        }
        if (!ask_yes("Delete it?")) {
          complain("nothing was changed");
          return kFailed;
        }
      }
      deleteTree = true;
    }
  }

  lines.erase(lines.begin() + at);
  std::string text = join(lines);
  Engine check;
  std::string error;
  if (!check.load(text, path, &error)) {
    complain("the profile without the user does not load: %s; nothing was changed", error.c_str());
    return kFailed;
  }
  if (!write_profile(&p, text)) return kFailed;

  if (std::optional<std::string> pm = check.entry(nullptr);
      pm && strcasecmp(tag_value(*pm, "user").c_str(), id.c_str()) == 0)
    std::fprintf(stderr,
                 "mailstor user: warning: the POSTMASTER line names %s, who is no longer a user; "
                 "undeliverable mail has no inbox to go to until it names another\n",
                 id.c_str());
  if (!deleteTree) {
    if (root.empty() || removeMail)
      std::printf("mailstor user: removed %s from %s\n", id.c_str(), path);
    else
      std::printf("mailstor user: removed %s from %s; the mailbox at %s stays\n", id.c_str(), path,
                  root.c_str());
    return kOk;
  }
  AccessPair access(*entry);
  MailStoreDeleteUserID(access.pair);
  if (fs::exists(fs::symlink_status(root))) {
    complain("removed %s from %s, but the mailbox at %s could not be deleted wholly (see above)",
             id.c_str(), path, root.c_str());
    return kFailed;
  }
  std::printf("mailstor user: removed %s from %s and deleted the mailbox at %s\n", id.c_str(), path,
              root.c_str());
  return kOk;
}

int run_list(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (ToolIsHelp(argv[i])) {
      usage_list(stdout);
      return kOk;
    }
    complain("list takes no arguments ('%s')", argv[i]);
    return kUsage;
  }
  const char* path = need_profile();
  if (!path) return kUsage;
  if (ToolStartModule() != 0) return kFailed;
  console_log();
  Profile p;
  if (!open_profile(path, false, &p)) return kFailed;
  Engine engine;
  std::string error;
  if (!engine.load(p.text, path, &error)) {
    complain("%s", error.c_str());
    return kFailed;
  }
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"USER", "ROOT", "NAME", "MAILBOX", "INBOX"});
  for (const Line& l : split_lines(p.text)) {
    if (!l.isUser) continue;
    std::optional<std::string> entry = engine.entry(l.user.c_str());
    if (!entry) continue;
    std::string root = tag_value(*entry, "root");
    std::string inbox = "-";
    if (auto n = inbox_notes(root))
      inbox = plural(n->first, "note", "notes") +
              (n->second ? " (" + std::to_string(n->second) + " new)" : "");
    rows.push_back({l.user, root.empty() ? "(none)" : root, tag_value(*entry, "name"),
                    is_mailbox(root) ? "yes" : "no", inbox});
  }
  if (rows.size() == 1) {
    std::fprintf(stderr, "mailstor user: no users in %s\n", path);
    return kOk;
  }
  std::vector<std::size_t> width(rows[0].size(), 0);
  for (const auto& r : rows)
    for (std::size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());
  for (const auto& r : rows) {
    std::string out;
    for (std::size_t c = 0; c < r.size(); ++c) {
      out += r[c];
      if (c + 1 < r.size()) out += std::string(width[c] - r[c].size() + 2, ' ');
    }
    std::printf("%s\n", out.c_str());
  }
  return kOk;
}

int run_user(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return kUsage;
  }
  std::string sub = argv[1];
  if (ToolIsHelp(argv[1]) || sub == "help") {
    usage(stdout);
    return kOk;
  }
  if (sub == "add") return run_add(argc - 1, argv + 1);
  if (sub == "del" || sub == "delete" || sub == "remove") return run_del(argc - 1, argv + 1);
  if (sub == "list" || sub == "ls") return run_list(argc - 1, argv + 1);
  complain("unknown subcommand '%s' (add, del or list; try mailstor user --help)", sub.c_str());
  return kUsage;
}

const CommandRegistration kRegistration(
    {"user", "add users and make their mailboxes, remove them, list them", &run_user});

}  // namespace
