// MAILUTIL: the store's password file (mailstor/mailutil/passwd.h).
#include "mailstor/mailutil/passwd.h"

#include <crypt.h>
#include <fcntl.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/replace_file.h"
#include "internal/base/sysio.h"
#include "mailstor/mailutil/arrival.h"

namespace {

// Keeps a text file of name:hash lines and checks, sets and removes passwords in it. A check takes
// the first line whose name matches, ignoring case, and hashes the offered password with the
// stored hash as the setting. Setting and removing build the full list of lines anew in memory,
// and write_lines then replaces the file through replace_file::Writer. Nothing is cached between
// calls, so each one reads the file again.
constexpr std::size_t kMaxFile = 4 * 1024 * 1024;

// The whole file; false with errno set. A missing file reads as empty when
// missingOk.
bool read_file(const char* path, std::string* text, bool missingOk) {
  text->clear();
  int fd = sysio::open(path, O_RDONLY | O_CLOEXEC);
  // With missingOk, a missing file succeeds with the text already cleared above; other open errors
  // leave errno for the caller.
  if (fd < 0) return missingOk && errno == ENOENT;
  char buf[8192];
  for (;;) {
    ssize_t n = sysio::read(fd, buf, sizeof buf);
    if (n < 0) {
      // The close may overwrite errno, which the callers that set or remove a password return as
      // their result.
      int err = errno;
      sysio::close(fd);
      errno = err;
      return false;
    }
    if (n == 0) break;
    text->append(buf, static_cast<std::size_t>(n));
    if (text->size() > kMaxFile) {
      sysio::close(fd);
      errno = EFBIG;
      return false;
    }
  }
  sysio::close(fd);
  return true;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A last line without a newline still counts; "a\nb" gives "a" and "b", and so does "a\nb\n".
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // A carriage return left on the line would become part of the stored hash and spoil the
    // comparison.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

bool line_is_user(const std::string& line, const char* user) {
  std::size_t colon = line.find(':');
  // The lengths must agree before the names are compared, so "ann" does not match the line
  // "anna:...".
  return colon != std::string::npos && colon == std::strlen(user) &&
         strncasecmp(line.c_str(), user, colon) == 0;
}

bool valid_user(const char* user) {
  if (!user || !*user) return false;
  // A colon would end the name early, and a line break would split the entry in two.
  for (const char* p = user; *p; ++p)
    if (*p == ':' || *p == '\n' || *p == '\r' || static_cast<unsigned char>(*p) < 0x20)
      return false;
  return true;
}

// The hash of password under setting (a salt string or a stored hash), or "".
std::string hash_with(const char* setting, const char* password) {
  // crypt_data is many kilobytes large, so it goes on the heap rather than the stack.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof *data);
  const char* out = crypt_r(password, setting, data.get());
  // libcrypt answers a failure with a string starting with '*'.
  if (!out || out[0] == '*') return {};
  return out;
}

int write_lines(const char* path, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  replace_file::Writer w;
  if (int err = w.create(path)) return err;
  if (int err = w.write(text.data(), text.size())) return err;
  return w.commit();
}

}  // namespace

std::string MailStorePasswordFile() {
  char *root = nullptr, *inbox = nullptr, *nowhere = nullptr;
  MailStoreGetServerBoxes(&root, &inbox, &nowhere);
  std::string file = root ? std::string(root) + "/passwd" : std::string();
  std::free(root);
  std::free(inbox);
  std::free(nowhere);
  return file;
}

std::uint32_t MailStoreCheckPassword(const char* pszFile, const char* pszUser,
                                     const char* pszPassword) {
  std::string text;
  if (!pszFile || !read_file(pszFile, &text, false)) return MAILSTOR_PASSWORD_NO_FILE;
  if (!pszPassword) pszPassword = "";
  std::string stored;
  if (valid_user(pszUser))
    for (const std::string& line : lines_of(text))
      if (line_is_user(line, pszUser)) {
        stored = line.substr(line.find(':') + 1);
        break;
      }
  // Unknown users, unusable names and entries with nothing after the colon all end here.
  if (stored.empty()) {
    // As long as a real check: a fixed yescrypt setting of the default cost.
    hash_with("$y$j9T$F5Jx5fExrKuPp53xLKQ..1$", pszPassword);
    return MAILSTOR_PASSWORD_WRONG;
  }
  // The stored hash begins with its method, cost and salt, so the right password reproduces the
  // whole string.
  const std::string got = hash_with(stored.c_str(), pszPassword);
  if (got.empty() || got.size() != stored.size()) return MAILSTOR_PASSWORD_WRONG;
  // Differences are gathered over the full length, so the time taken does not tell where the first
  // one lies.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < got.size(); ++i)
    diff |= static_cast<unsigned char>(got[i] ^ stored[i]);
  return diff == 0 ? MAILSTOR_PASSWORD_OK : MAILSTOR_PASSWORD_WRONG;
}

int MailStoreSetPassword(const char* pszFile, const char* pszUser, const char* pszPassword) {
  if (!pszFile || !*pszFile || !valid_user(pszUser) || !pszPassword || !*pszPassword) return EINVAL;
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random source makes libcrypt draw the salt itself, and count 0 selects the default
  // cost.
  if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt)) return errno ? errno : EINVAL;
  const std::string hash = hash_with(salt, pszPassword);
  if (hash.empty()) return EINVAL;
  std::string text;
  if (!read_file(pszFile, &text, true)) return errno;
  std::vector<std::string> lines;
  bool replaced = false;
  for (const std::string& line : lines_of(text)) {
    if (line_is_user(line, pszUser)) {
      // The first match is replaced in place and later duplicates are dropped: setting ann in
      // "ann:x", "bob:y", "Ann:z" leaves the new ann line and "bob:y".
      if (!replaced) lines.push_back(std::string(pszUser) + ":" + hash);
      replaced = true;
    } else {
      lines.push_back(line);
    }
  }
  if (!replaced) lines.push_back(std::string(pszUser) + ":" + hash);
  return write_lines(pszFile, lines);
}

int MailStoreRemovePassword(const char* pszFile, const char* pszUser) {
  if (!pszFile || !valid_user(pszUser)) return EINVAL;
  std::string text;
  if (!read_file(pszFile, &text, true)) return errno;
  std::vector<std::string> lines;
  bool found = false;
  for (const std::string& line : lines_of(text)) {
    if (line_is_user(line, pszUser))
      found = true;
    else
      lines.push_back(line);
  }
  // An absent user counts as success, and the file is neither rewritten nor created.
  return found ? write_lines(pszFile, lines) : 0;
}
