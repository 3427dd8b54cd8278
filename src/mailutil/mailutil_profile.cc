// MAILUTIL: the profile editor (mailstor/mailutil/profile_editor.h).
//
// Each step of an edit is a function of its own: the file is opened and
// locked, the new text made from the old one's lines, checked by a scratch
// engine, and only then is anything on disk changed — the mailbox first
// and the profile last when a user is added, so that the profile never
// names a mailbox that is not there.
#include "mailstor/mailutil/profile_editor.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "internal/base/replace_file.h"
#include "internal/base/sysio.h"
#include "internal/mailutil/act_as.h"
#include "internal/mailutil/mailbox_guard.h"
#include "mailstor/base/avp.h"
#include "mailstor/base/gmlstr.h"
#include "mailstor/base/index.h"
#include "mailstor/base/mengine.h"
#include "mailstor/mailutil/mailutil.h"
#include "mailstor/server/sindex.h"
#include "mailstor/store/index_entries.h"
#include "mailstor/store/storage.h"

namespace fs = std::filesystem;

namespace {

MailProfileOutcome outcome(MailProfileStatus status, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
MailProfileOutcome outcome(MailProfileStatus status, const char* fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  char text[2048];
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  return MailProfileOutcome{status, text};
}

constexpr MailProfileStatus kFailed = MailProfileStatus::kFailed;
constexpr MailProfileStatus kInvalid = MailProfileStatus::kInvalid;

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

std::string without_trailing_separators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool is_mailbox(const std::string& root) {
  struct stat st;
  return !root.empty() && ::lstat((root + "/QLBOX.NDX").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool read_all(int fd, std::string* out) {
  char buf[16384];
  for (;;) {
    ssize_t n = sysio::read(fd, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<std::size_t>(n));
  }
}

// --- The profile's lines ------------------------------------------------------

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

// The text with the new user's line after the last user's line, else at
// the end, in the line ends the file uses.
std::string with_user_line(std::vector<Line> lines, const std::string& text,
                           const MailProfileUser& v) {
  std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::size_t at = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].isUser) at = i + 1;
  if (at > 0 && at == lines.size() && !lines.back().raw.empty() && lines.back().raw.back() != '\n')
    lines.back().raw += eol;
  Line added;
  added.raw = "USER :user." + v.user + " :root." + v.root +
              (v.name.empty() ? "" : " :name." + v.name) + eol;
  added.isUser = true;
  added.user = v.user;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), added);
  return join(lines);
}

// --- Engines ------------------------------------------------------------------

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

std::optional<std::string> server_entry(const char* user) {
  Environment ev;
  char* e = pServerMailEngine ? pServerMailEngine->MEngineQueryUserEntry(&ev, user) : nullptr;
  if (!e) return std::nullopt;
  std::string s = e;
  std::free(e);
  return s;
}

// The profile entry as the library reads it, in a pair of its own.
struct AccessPair {
  Environment ev;
  AVPSTR* pair;
  explicit AccessPair(const std::string& entry)
      : pair(AVPSTRClass()->M_AvpStrCreate(&ev, "ACCESS", entry.c_str())) {}
  ~AccessPair() { qorFree(pair, &ev); }
};

// --- Checks of a new user's root ----------------------------------------------

// Roots that do not exist yet are compared by name; the guard compares the
// directories that exist.
MailProfileOutcome check_root_by_name(const std::string& root) {
  Environment ev;
  for (const std::string& entry : pServerMailEngine->MEngineQueryUserEntries(&ev)) {
    std::string o = tag_value(entry, "root");
    if (o.empty()) continue;
    o = without_trailing_separators(fs::path(o).lexically_normal().string());
    const char* problem = o == root                     ? "is already the mailbox of"
                          : root.rfind(o + "/", 0) == 0 ? "lies inside the mailbox of"
                          : o.rfind(root + "/", 0) == 0 ? "holds the mailbox of"
                                                        : nullptr;
    if (problem)
      return outcome(kFailed, "no mailbox can be made at %s: it %s user %s (%s)", root.c_str(),
                     problem, tag_value(entry, "user").c_str(), o.c_str());
  }
  return {};
}

MailProfileOutcome check_new_root(const MailProfileUser& v) {
  if (MailProfileOutcome r = check_root_by_name(v.root); !r.ok()) return r;
  if (std::error_code ec; fs::exists(v.root, ec) && !fs::is_directory(v.root, ec))
    return outcome(kFailed, "%s exists and is not a directory", v.root.c_str());
  std::string why;
  if (!MailboxGuardCheck(v.root.c_str(), v.user.c_str(), false, &why))
    return outcome(kFailed, "no mailbox can be made at %s: %s", v.root.c_str(), why.c_str());
  return {};
}

// The new text must read back as exactly these values; their entry as the
// engine reads it.
MailProfileOutcome check_new_text(const std::string& text, const std::string& source,
                                  const MailProfileUser& v, std::string* entryOut) {
  Engine check;
  std::string error;
  if (!check.load(text, source, &error))
    return outcome(kInvalid, "the new entry can't be written: %s", error.c_str());
  std::optional<std::string> entry = check.entry(v.user.c_str());
  if (!entry || tag_value(*entry, "user") != v.user || tag_value(*entry, "root") != v.root ||
      tag_value(*entry, "name") != v.name)
    return outcome(kInvalid,
                   "the values can't be written in the profile as they are (a ':' followed by a "
                   "word and '.' reads as a tag)");
  *entryOut = *entry;
  return {};
}

// Makes the mailbox of the entry. The rebuild's console warning is for a
// tree that is rebuilt in place; the caller says itself what was done.
void make_mailbox(const std::string& entry) {
  std::FILE* quiet = std::tmpfile();
  MailStoreSetConsoleStreams(quiet, quiet);
  AccessPair access(entry);
  MailStoreCreateUserID(access.pair);
  MailStoreSetConsoleStreams(nullptr, nullptr);
  if (quiet) std::fclose(quiet);
}

// Notes in the inbox's index and the unread ones among them; false when
// the inbox has no index.
bool inbox_notes(const std::string& root, std::uint32_t* notes, std::uint32_t* unread) {
  if (root.empty()) return false;
  std::string path = root + "/InBox/QLBOX.NDX";
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  Environment ev;
  std::unique_ptr<MAILSTOR, QorDeleter> store(qorNew<MAILSTOR>(MSFILEClass(), &ev));
  MailStoreIndexEntries entries(&ev, store.get(), path.c_str());
  if (!entries.opened()) return false;
  *notes = *unread = 0;
  for (INDEX* e : entries) {
    std::uint32_t kind = e->IndexQueryKind(&ev);
    if (kind & 0xFF) ++*notes;
    if (kind & INDEX_KIND_NEW) ++*unread;
  }
  return true;
}

}  // namespace

// --- The profile file ---------------------------------------------------------

struct MailProfileEditor::File {
  std::string path;    // as named
  std::string target;  // the file itself (a symbolic link to it stays)
  int fd = -1;
  std::string text;
  bool created = false;
  mode_t mode = 0600;
  uid_t owner = static_cast<uid_t>(-1);  // as found: kept for the new file
  gid_t group = static_cast<gid_t>(-1);
  bool written = false;

  ~File() {
    closeFd();
    // A file this editor created and then did not fill goes again.
    if (created && !written) sysio::unlink(target.c_str());
  }
  void closeFd() {
    if (fd >= 0) sysio::close(fd);
    fd = -1;
  }
  // One attempt at opening and locking; nullopt when another editor
  // replaced the file meanwhile and the attempt is to be made again.
  std::optional<MailProfileOutcome> openOnce(bool create);
  MailProfileOutcome replace(const std::string& newText);
};

std::optional<MailProfileOutcome> MailProfileEditor::File::openOnce(bool create) {
  const char* p = path.c_str();
  char resolved[PATH_MAX];
  target = ::realpath(p, resolved) ? std::string(resolved) : path;
  created = false;
  closeFd();
  fd = sysio::openFollow(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    fd = sysio::openFollow(target.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) return std::nullopt;
    created = fd >= 0;
  }
  if (fd < 0)
    return outcome(kFailed, "%s: %s", p,
                   errno == ENOENT ? "no such profile file" : std::strerror(errno));
  if (::flock(fd, LOCK_EX) != 0)
    return outcome(kFailed, "%s: can't lock the profile file: %s", p, std::strerror(errno));
  // Another editor may have replaced the file while this one waited.
  struct stat held, now;
  if (::fstat(fd, &held) != 0) return outcome(kFailed, "%s: %s", p, std::strerror(errno));
  if (::stat(target.c_str(), &now) != 0 || now.st_ino != held.st_ino || now.st_dev != held.st_dev) {
    if (created) sysio::unlink(target.c_str());
    created = false;
    return std::nullopt;
  }
  if (!S_ISREG(held.st_mode)) return outcome(kFailed, "%s: not a regular file", p);
  mode = held.st_mode & 07777;
  owner = held.st_uid;
  group = held.st_gid;
  text.clear();
  if (!read_all(fd, &text))
    return outcome(kFailed, "%s: can't read it: %s", p, std::strerror(errno));
  return MailProfileOutcome{};
}

// Replaces the profile file with the new text, keeping its permissions,
// through the store's crash-safe writer. The file is flushed here before the
// writer's commit (which flushes again, finding nothing to do), so that a
// failed flush is told apart from a failed rename.
MailProfileOutcome MailProfileEditor::File::replace(const std::string& newText) {
  fs::path t(target);
  std::string dir = t.has_parent_path() ? t.parent_path().string() : std::string(".");
  replace_file::Writer out;
  if (int e = out.create(target))
    return outcome(kFailed, "%s: can't write a new profile file in %s: %s", path.c_str(),
                   dir.c_str(), std::strerror(e));
  auto fail = [&](const char* what, int e) {
    out.discard();
    return outcome(kFailed, "%s: can't %s the new profile file: %s", path.c_str(), what,
                   std::strerror(e));
  };
  if (int e = out.write(newText.data(), newText.size())) return fail("write", e);
  // Senders read the profile through its group to find the arrival
  // directory: a new file in the editor's own group would shut them out.
  // Only root can give the file its owner back; anyone may keep a group
  // they are in.
  if (group != static_cast<gid_t>(-1)) {
    uid_t u = ::geteuid() == 0 ? owner : static_cast<uid_t>(-1);
    struct stat made;
    if (::fstat(out.fd(), &made) != 0) return fail("look at", errno);
    if ((made.st_gid != group || (u != static_cast<uid_t>(-1) && made.st_uid != u)) &&
        ::fchown(out.fd(), u, group) != 0)
      return fail("keep the owner and group of", errno);
  }
  if (::fchmod(out.fd(), mode) != 0) return fail("set the permissions of", errno);
  if (int e = out.commit()) return fail(out.failedStep(), e);
  written = true;
  text = newText;
  return {};
}

// --- Checking values ----------------------------------------------------------

MailProfileOutcome MailProfileCheckNewUser(MailProfileUser* v) {
  if (v->user.size() >= MENGINE_USER_SIZE || v->user.find_first_of(" \t") != std::string::npos ||
      has_control(v->user))
    return outcome(kInvalid, "'%s' is not a user ID: at most %u characters, no blanks",
                   v->user.c_str(), MENGINE_USER_SIZE - 1);
  if (v->root.empty() || has_control(v->root)) return outcome(kInvalid, "--root needs a directory");
  std::error_code ec;
  fs::path abs = fs::absolute(v->root, ec);
  if (ec) return outcome(kFailed, "%s: %s", v->root.c_str(), ec.message().c_str());
  v->root = without_trailing_separators(abs.lexically_normal().string());
  if (v->root.size() >= MENGINE_ROOT_SIZE)
    return outcome(kInvalid, "the root directory %s is %zu characters long; at most %u are allowed",
                   v->root.c_str(), v->root.size(), MENGINE_ROOT_SIZE - 1);
  v->name = trim(v->name);
  if (has_control(v->name) || v->name.size() >= MENGINE_NAME_SIZE)
    return outcome(kInvalid, "the full name must be one line of at most %u characters",
                   MENGINE_NAME_SIZE - 1);
  return {};
}

// --- The editor ---------------------------------------------------------------

MailProfileEditor::MailProfileEditor() = default;
MailProfileEditor::~MailProfileEditor() = default;

bool MailProfileEditor::created() const { return file_ && file_->created; }

MailProfileOutcome MailProfileEditor::open(const char* path, bool create) {
  file_ = std::make_unique<File>();
  file_->path = path ? path : "";
  for (int attempt = 0; attempt < 20; ++attempt)
    if (std::optional<MailProfileOutcome> r = file_->openOnce(create)) return *r;
  return outcome(kFailed, "%s: the profile file keeps changing; try again", file_->path.c_str());
}

MailProfileOutcome MailProfileEditor::loadIntoServer() {
  Environment ev;
  if (!pServerMailEngine) pServerMailEngine = qorNew<MENGINE>(MENGINEClass(), &ev);
  if (!pServerMailEngine || pServerMailEngine->MEngineLoadProfileText(&ev, file_->text.c_str(),
                                                                      file_->path.c_str()) != 0) {
    const char* e = pServerMailEngine ? pServerMailEngine->MEngineQueryLastError(&ev) : nullptr;
    return outcome(kFailed, "%s; fix the profile first", e ? e : "the profile cannot be loaded");
  }
  return {};
}

MailProfileOutcome MailProfileEditor::addUser(const MailProfileUser& v, MailProfileAdded* added) {
  const std::string& path = file_->path;
  std::vector<Line> lines = split_lines(file_->text);
  if (int at = line_of_user(lines, v.user); at >= 0)
    return outcome(kInvalid, "user %s is already in %s (line %d)", lines[at].user.c_str(),
                   path.c_str(), at + 1);
  if (MailProfileOutcome r = check_new_root(v); !r.ok()) return r;
  std::string text = with_user_line(lines, file_->text, v);
  std::string entry;
  if (MailProfileOutcome r = check_new_text(text, path, v, &entry); !r.ok()) return r;

  // The mailbox first: the profile never names one that is not there. Made
  // as the store's owner (of the mail root, else of the directory it goes
  // in) when root runs this: serve, running as that owner, must be able to
  // deliver into it.
  added->existed = fs::is_directory(v.root);
  added->wasMailbox = is_mailbox(v.root);
  {
    const std::string mailRoot = MailboxGuardMailRoot();
    StoreOwner owner;
    std::string why;
    if (!StoreOwnerOf(!mailRoot.empty() && fs::is_directory(mailRoot) ? mailRoot : v.root, &owner,
                      &why))
      return outcome(kFailed, "%s; %s is unchanged", why.c_str(), path.c_str());
    ActAsOwner as(owner);
    if (!as.ok()) return outcome(kFailed, "%s; %s is unchanged", as.why().c_str(), path.c_str());
    make_mailbox(entry);
  }
  if (!is_mailbox(v.root))
    return outcome(kFailed, "the mailbox at %s could not be made (see above); %s is unchanged",
                   v.root.c_str(), path.c_str());
  if (MailProfileOutcome r = file_->replace(text); !r.ok()) {
    r.message +=
        "\nthe mailbox at " + v.root + " was made, but user " + v.user + " is not in the profile";
    return r;
  }
  return {};
}

MailProfileOutcome MailProfileEditor::planRemoval(const std::string& user, bool removeMail,
                                                  MailProfileRemoval* plan) {
  std::vector<Line> lines = split_lines(file_->text);
  int at = line_of_user(lines, user);
  std::optional<std::string> entry;
  if (at >= 0) entry = server_entry(user.c_str());
  if (at < 0 || !entry)
    return outcome(kInvalid, "no user %s in %s", user.c_str(), file_->path.c_str());
  plan->user = lines[static_cast<std::size_t>(at)].user;
  plan->root = tag_value(*entry, "root");
  plan->mail = MailProfileRemoval::Mail::kStays;
  if (!removeMail) return {};
  std::string why;
  if (plan->root.empty()) {
    plan->mail = MailProfileRemoval::Mail::kNoRoot;
  } else if (!fs::exists(fs::symlink_status(plan->root))) {
    plan->mail = MailProfileRemoval::Mail::kNoMailbox;
  } else if (!MailboxGuardCheck(plan->root.c_str(), plan->user.c_str(), true, &why)) {
    return outcome(kFailed,
                   "won't delete %s: %s; nothing was changed (without --remove-mail only the entry "
                   "is removed)",
                   plan->root.c_str(), why.c_str());
  } else {
    plan->mail = MailProfileRemoval::Mail::kDeleted;
    MailStoreSummarizeMailbox(plan->root.c_str(), &plan->summary);
  }
  return {};
}

MailProfileOutcome MailProfileEditor::removeUser(const MailProfileRemoval& plan,
                                                 bool* postmasterGone) {
  std::vector<Line> lines = split_lines(file_->text);
  int at = line_of_user(lines, plan.user);
  if (at < 0) return outcome(kInvalid, "no user %s in %s", plan.user.c_str(), file_->path.c_str());
  lines.erase(lines.begin() + at);
  std::string text = join(lines);
  Engine check;
  std::string error;
  if (!check.load(text, file_->path, &error))
    return outcome(kFailed, "the profile without the user does not load: %s; nothing was changed",
                   error.c_str());
  if (MailProfileOutcome r = file_->replace(text); !r.ok()) return r;
  std::optional<std::string> pm = check.entry(nullptr);
  *postmasterGone = pm && strcasecmp(tag_value(*pm, "user").c_str(), plan.user.c_str()) == 0;
  return {};
}

MailProfileOutcome MailProfileEditor::deleteMailbox(const MailProfileRemoval& plan) {
  std::optional<std::string> entry = server_entry(plan.user.c_str());
  if (entry) {
    AccessPair access(*entry);
    MailStoreDeleteUserID(access.pair);
  }
  if (!entry || fs::exists(fs::symlink_status(plan.root)))
    return outcome(kFailed,
                   "removed %s from %s, but the mailbox at %s could not be deleted wholly (see "
                   "above)",
                   plan.user.c_str(), file_->path.c_str(), plan.root.c_str());
  return {};
}

MailProfileOutcome MailProfileEditor::list(std::vector<MailProfileListed>* users) {
  Engine engine;
  std::string error;
  if (!engine.load(file_->text, file_->path, &error)) return outcome(kFailed, "%s", error.c_str());
  users->clear();
  for (const Line& l : split_lines(file_->text)) {
    if (!l.isUser) continue;
    std::optional<std::string> entry = engine.entry(l.user.c_str());
    if (!entry) continue;
    MailProfileListed u;
    u.values = {l.user, tag_value(*entry, "root"), tag_value(*entry, "name")};
    u.isMailbox = is_mailbox(u.values.root);
    u.hasInbox = inbox_notes(u.values.root, &u.inboxNotes, &u.inboxUnread);
    users->push_back(std::move(u));
  }
  return {};
}
