// MENGINE: the server mail engine's profile, read from a profile file.
//
// One entry a line (docs/profile.md):
//   # comment
//   MAIL :directory./var/spool/mailstor
//   USER :user.alice :root./var/spool/mailstor/users/alice :name.Alice Liddell
//   POSTMASTER :user.alice
// A line starts with a word: USER gives a user's entry, POSTMASTER the entry
// of no user (which names the postmaster), any other word a pair of the
// engine's profile list with the rest of the line as its value.
#include "mailstor/base/mengine.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "internal/base/sysio.h"
#include "mailstor/base/avp.h"
#include "mailstor/base/file.h"
#include "mailstor/base/log.h"

QOR_DEFINE_CLASS(MENGINE, QorClass, &QLOBJNewClass, nullptr,
                 qorDescribe<MENGINE>("MENGINE", "QLOBJ",
                                      {"MEngineQueryProfile", "MEngineQueryUserEntry",
                                       "MEngineLoadProfile", "MEngineLoadProfileText",
                                       "MEngineQueryLastError", "MEngineQueryUserCount",
                                       "MEngineQueryUserEntries"},
                                      false, true))

MENGINE* pServerMailEngine = nullptr;

namespace {

constexpr std::uint32_t kBadProfile = FILE_ERROR_INVALID_DATA;
constexpr std::size_t kMaxProfileSize = 16 * 1024 * 1024;

std::string fold(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Tag names are letters and digits, as GmlStrParseValue reads them.
bool isTagChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isWordChar(char c) { return isTagChar(c) || c == '_'; }

// Length of the tag that starts at p (":tag."), or 0 when none starts there.
std::size_t tagStartAt(const std::string& s, std::size_t p) {
  if (s[p] != ':') return 0;
  std::size_t q = p + 1;
  while (q < s.size() && isTagChar(s[q])) ++q;
  if (q == p + 1 || q >= s.size() || s[q] != '.') return 0;
  return q + 1 - p;
}

struct Tag {
  std::string name;  // folded
  std::string value;
};

// Splits tagged text into its tags; false with *why for text that is not.
bool parseTags(const std::string& text, std::vector<Tag>* tags, std::string* why) {
  std::size_t p = 0;
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  if (p == text.size()) return true;
  if (!tagStartAt(text, p)) {
    *why = "expected a tag such as :user. here: \"" + text.substr(p, 40) + "\"";
    return false;
  }
  while (p < text.size()) {
    std::size_t len = tagStartAt(text, p);
    Tag t;
    t.name = fold(text.substr(p + 1, len - 2));
    std::size_t v = p + len;
    std::size_t end = v;
    while (end < text.size() && !tagStartAt(text, end)) ++end;
    std::size_t last = end;
    while (last > v && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
    t.value = text.substr(v, last - v);
    for (const Tag& have : *tags)
      if (have.name == t.name) {
        *why = "the tag :" + t.name + ". is given twice";
        return false;
      }
    tags->push_back(std::move(t));
    p = end;
  }
  return true;
}

const Tag* findTag(const std::vector<Tag>& tags, const char* name) {
  for (const Tag& t : tags)
    if (t.name == name) return &t;
  return nullptr;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

}  // namespace

struct MENGINE::Profile {
  AVPLIST* list = nullptr;
  std::unordered_map<std::string, std::string> users;  // folded user ID -> entry
  std::optional<std::string> postmaster;               // the entry of no user
  ~Profile() {
    Environment ev;
    qorFree(list, &ev);
  }
};

namespace {

// Checks the tags of a USER or POSTMASTER line and gives its entry text.
bool makeEntry(const std::vector<Tag>& tags, bool needUser, std::string* entry, std::string* user,
               std::string* why) {
  struct Width {
    const char* tag;
    std::uint32_t size;
  };
  static const Width kWidths[] = {
      {"root", MENGINE_ROOT_SIZE}, {"user", MENGINE_USER_SIZE}, {"name", MENGINE_NAME_SIZE}};
  for (const Tag& t : tags) {
    const Width* w = nullptr;
    for (const Width& k : kWidths)
      if (t.name == k.tag) w = &k;
    if (!w) {
      *why = "unknown tag :" + t.name + ". (a user entry has :user. :root. :name.)";
      return false;
    }
    if (t.value.size() >= w->size) {
      *why = format("the :%s. value is %zu characters long; at most %u are allowed", w->tag,
                    t.value.size(), w->size - 1);
      return false;
    }
  }
  const Tag* u = findTag(tags, "user");
  if (needUser && (!u || u->value.empty())) {
    *why = "a USER line needs a :user. tag with the user ID";
    return false;
  }
  if (u && u->value.find_first_of(" \t") != std::string::npos) {
    *why = "the user ID \"" + u->value + "\" contains a blank";
    return false;
  }
  entry->clear();
  for (const char* name : {"root", "user", "name"}) {
    if (const Tag* t = findTag(tags, name)) {
      if (!entry->empty()) *entry += ' ';
      *entry += ':';
      *entry += name;
      *entry += '.';
      *entry += t->value;
    }
  }
  *user = u ? u->value : std::string();
  return true;
}

// The reading of a profile, line by line: what it has made so far, and what
// it has seen (the line of each user, pair and the postmaster) so that a
// second definition names the first.
struct ProfileReader {
  Environment* ev;
  std::shared_ptr<MENGINE::Profile> profile;
  std::unordered_map<std::string, int> userLines;
  std::unordered_map<std::string, int> pairLines;
  int postmasterLine = 0;
  int lineNo = 0;

  // One line, without its line end: a comment or blank line, a USER or
  // POSTMASTER entry, or a pair of the engine's profile. False with *why.
  bool read(const std::string& line, std::string* why) {
    for (char c : line)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
        *why = "control character in the line";
        return false;
      }
    std::size_t p = line.find_first_not_of(" \t");
    if (p == std::string::npos || line[p] == '#') return true;
    std::size_t e = p;
    while (e < line.size() && isWordChar(line[e])) ++e;
    if (e == p || (e < line.size() && line[e] != ' ' && line[e] != '\t')) {
      *why = "a line starts with a word (MAIL, USER, POSTMASTER or a pair name)";
      return false;
    }
    std::string word = line.substr(p, e - p);
    std::string rest = line.substr(e);
    std::vector<Tag> tags;
    if (!parseTags(rest, &tags, why)) return false;
    std::string upper = word;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper == "USER" || upper == "POSTMASTER") return person(tags, upper == "USER", why);
    return pair(upper, rest, tags, why);
  }

  // A user's entry (each user once) or the postmaster's (once).
  bool person(const std::vector<Tag>& tags, bool isUser, std::string* why) {
    std::string entry, user;
    if (!makeEntry(tags, isUser, &entry, &user, why)) return false;
    if (!isUser) {
      if (postmasterLine) {
        *why = format("a second POSTMASTER line (the first is line %d)", postmasterLine);
        return false;
      }
      postmasterLine = lineNo;
      profile->postmaster = std::move(entry);
      return true;
    }
    std::string key = fold(user);
    auto [it, fresh] = userLines.emplace(key, lineNo);
    if (!fresh) {
      *why = format("user %s is defined twice (first on line %d)", user.c_str(), it->second);
      return false;
    }
    profile->users.emplace(key, std::move(entry));
    return true;
  }

  // A pair of the engine's profile (each name once): the rest of the line is
  // its value. The MAIL pair must name a mail root that fits the engine's.
  bool pair(const std::string& upper, const std::string& rest, const std::vector<Tag>& tags,
            std::string* why) {
    std::size_t v = rest.find_first_not_of(" \t");
    std::string value = v == std::string::npos ? std::string() : rest.substr(v);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (upper == "MAIL") {
      const Tag* dir = findTag(tags, "directory");
      if (!dir) {
        *why = "the MAIL line needs a :directory. tag with the mail root";
        return false;
      }
      if (dir->value.size() >= MENGINE_ROOT_SIZE) {
        *why = format("the :directory. value is %zu characters long; at most %u are allowed",
                      dir->value.size(), MENGINE_ROOT_SIZE - 1);
        return false;
      }
    }
    auto [it, fresh] = pairLines.emplace(upper, lineNo);
    if (!fresh) {
      *why = format("%s is given twice (first on line %d)", upper.c_str(), it->second);
      return false;
    }
    AVPSTR* pair = AVPSTRClass()->M_AvpStrCreate(ev, upper.c_str(), value.c_str());
    if (!pair) {
      *why = "out of memory";
      return false;
    }
    profile->list->AvpListAdd(ev, pair);
    return true;
  }
};

// Parses a whole profile. Null with *error on the first bad line.
std::shared_ptr<MENGINE::Profile> parseProfile(const std::string& text, const std::string& source,
                                               std::string* error) {
  Environment ev;
  ProfileReader reader{&ev, std::make_shared<MENGINE::Profile>(), {}, {}, 0, 0};
  reader.profile->list = qorNew<AVPLIST>(AVPLISTClass(), &ev);
  if (!reader.profile->list) {
    *error = source + ": out of memory";
    return nullptr;
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    ++reader.lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string why;
    if (!reader.read(line, &why)) {
      *error = format("%s:%d: ", source.c_str(), reader.lineNo) + why;
      return nullptr;
    }
  }
  return reader.profile;
}

}  // namespace

void MENGINE::qorUninit(Environment*) {
  std::unique_lock g(mutex_);
  profile_.reset();
  retired_.clear();
}

AVPLIST* MENGINE::MEngineQueryProfile(Environment*) {
  std::shared_lock g(mutex_);
  return profile_ ? profile_->list : nullptr;
}

char* MENGINE::MEngineQueryUserEntry(Environment*, const char* userId) {
  std::shared_lock g(mutex_);
  if (!profile_) return nullptr;
  if (!userId) return profile_->postmaster ? strdup(profile_->postmaster->c_str()) : nullptr;
  auto it = profile_->users.find(fold(userId));
  return it == profile_->users.end() ? nullptr : strdup(it->second.c_str());
}

std::uint32_t MENGINE::MEngineLoadProfileText(Environment*, const char* text,
                                              const char* sourceName) {
  std::string source = sourceName ? sourceName : "(profile)";
  std::string error;
  std::shared_ptr<Profile> p = parseProfile(text ? text : "", source, &error);
  std::unique_lock g(mutex_);
  if (!p) {
    lastError_ = error;
    g.unlock();
    MS_LOG("MENGINE", 5, "MEngineLoadProfile: %s", error.c_str());
    return kBadProfile;
  }
  // Lists handed out before stay valid while the engine lives.
  if (profile_) retired_.push_back(std::move(profile_));
  profile_ = std::move(p);
  lastError_.clear();
  return 0;
}

std::uint32_t MENGINE::MEngineLoadProfile(Environment* ev, const char* path) {
  auto failFile = [&](std::uint32_t rc, int err) {
    std::string msg =
        format("%s: can't read the profile file: %s", path ? path : "(null)", std::strerror(err));
    {
      std::unique_lock g(mutex_);
      lastError_ = msg;
    }
    MS_LOG("MENGINE", 5, "MEngineLoadProfile: %s", msg.c_str());
    return rc;
  };
  if (!path || !*path) return failFile(FILE_ERROR_INVALID_PARAMETER, EINVAL);
  int fd = sysio::openFollow(path, O_RDONLY);
  if (fd < 0) {
    int err = errno;
    return failFile(err == ENOENT ? FILE_ERROR_FILE_NOT_FOUND : FILE_ERROR_ACCESS_DENIED, err);
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = sysio::read(fd, buf, sizeof buf);
    if (n < 0) {
      int err = errno;
      sysio::close(fd);
      return failFile(FILE_ERROR_READ_FAULT, err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxProfileSize) {
      sysio::close(fd);
      return failFile(kBadProfile, EFBIG);
    }
  }
  sysio::close(fd);
  if (text.find('\0') != std::string::npos) {
    std::string msg = format("%s: not a text file (it holds a zero byte)", path);
    {
      std::unique_lock g(mutex_);
      lastError_ = msg;
    }
    MS_LOG("MENGINE", 5, "MEngineLoadProfile: %s", msg.c_str());
    return kBadProfile;
  }
  return MEngineLoadProfileText(ev, text.c_str(), path);
}

const char* MENGINE::MEngineQueryLastError(Environment*) const {
  std::shared_lock g(mutex_);
  return lastError_.empty() ? nullptr : lastError_.c_str();
}

std::uint32_t MENGINE::MEngineQueryUserCount(Environment*) const {
  std::shared_lock g(mutex_);
  return profile_ ? static_cast<std::uint32_t>(profile_->users.size()) : 0;
}

std::vector<std::string> MENGINE::MEngineQueryUserEntries(Environment*) const {
  std::shared_lock g(mutex_);
  std::vector<std::string> out;
  if (!profile_) return out;
  out.reserve(profile_->users.size());
  for (const auto& [user, entry] : profile_->users) out.push_back(entry);
  return out;
}

std::uint32_t MEngineLoadServerProfile(const char* path, char** error) {
  static std::mutex m;
  std::lock_guard g(m);
  Environment ev;
  if (error) *error = nullptr;
  if (!pServerMailEngine) pServerMailEngine = qorNew<MENGINE>(MENGINEClass(), &ev);
  if (!pServerMailEngine) {
    if (error) *error = strdup("out of memory");
    return FILE_ERROR_NOT_ENOUGH_MEMORY;
  }
  std::uint32_t rc = pServerMailEngine->MEngineLoadProfile(&ev, path);
  if (rc && error) {
    const char* msg = pServerMailEngine->MEngineQueryLastError(&ev);
    *error = strdup(msg ? msg : "the profile could not be loaded");
  }
  return rc;
}
