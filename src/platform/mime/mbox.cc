// Reading and writing mbox files.
#include "internal/mime/mbox.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "internal/base/sysio.h"
#include "internal/mime/gmime_util.h"

namespace mime {

namespace {

// Case and the trailing space both count: "from x" and "From:" do not match.
bool is_from_line(std::string_view line) { return line.substr(0, 5) == "From "; }

bool is_blank(std::string_view line) { return line == "\n" || line == "\r\n"; }

// ">From ", ">>From " ...: escaped body lines.
bool is_escaped_from(std::string_view line) {
  // For ">>From x", i stops at 2 and the five characters from there are compared; i > 0 keeps a
  // bare "From " from counting as escaped.
  size_t i = 0;
  while (i < line.size() && line[i] == '>') ++i;
  return i > 0 && line.substr(i, 5) == "From ";
}

bool write_all(int fd, const char* p, size_t n, int* error) {
  if (n == 0) return true;
  if (sysio::write(fd, p, n) < 0) {
    *error = errno ? errno : EIO;
    return false;
  }
  return true;
}

}  // namespace

// The stream owns a duplicate, so the caller keeps its own descriptor open. Both share one file
// offset: reading starts where fd stands and moves it.
MboxReader::MboxReader(int fd) {
  int copy = ::dup(fd);
  if (copy >= 0) in_ = ::fdopen(copy, "rb");
  if (!in_) {
    error_ = errno ? errno : EIO;
    if (copy >= 0) ::close(copy);
  }
}

MboxReader::~MboxReader() {
  if (in_) std::fclose(in_);
  std::free(line_);
}

// Steps to the next line, replacing the buffer line_, so views of the earlier line must not be
// used afterwards. At the end len_ stays negative, which Next checks on its following call; error_
// is set only for a real read failure.
bool MboxReader::readLine() {
  pos_ = next_;
  errno = 0;
  len_ = ::getline(&line_, &cap_, in_);
  if (len_ < 0) {
    if (std::ferror(in_)) error_ = errno ? errno : EIO;
    return false;
  }
  next_ += static_cast<std::uint64_t>(len_);
  return true;
}

// Between calls the line buffer already holds the next letter's From line, so only the first call
// reads before looking at it. Input that does not start with a From line is bare: it is copied
// whole as one letter, with nothing unescaped or held back.
bool MboxReader::Next(int out, MboxLetter* letter) {
  if (!in_ || error_) return false;
  if (!started_) {
    started_ = true;
    if (!readLine()) return false;
  }
  if (len_ < 0) return false;
  *letter = MboxLetter{};
  letter->number = ++count_;
  letter->offset = pos_;
  std::string_view first(line_, static_cast<size_t>(len_));
  bool bare = !is_from_line(first);
  if (!bare) {
    letter->fromLine = std::string(first.substr(0, first.find_first_of("\r\n")));
    if (!readLine()) return true;  // a From line and nothing else: an empty letter
  }
  // One blank line is held back: the one before the next From line (or at
  // the end) belongs to the mbox, not to the letter.
  bool held = false;
  std::string heldLine;
  for (;;) {
    std::string_view line(line_, static_cast<size_t>(len_));
    // A From line ends the letter only after a blank line; otherwise it is body text. In "From a",
    // "Hi", "", "From b" the blank is dropped and bytes is 3.
    if (!bare && held && is_from_line(line)) return true;  // the next letter's From line is held
    // Another line followed, so the held blank was the letter's own; of two blanks before a From
    // line, the first is written.
    if (held && !write_all(out, heldLine.data(), heldLine.size(), &error_)) return false;
    if (held) letter->bytes += heldLine.size();
    held = false;
    if (!bare && is_blank(line)) {
      held = true;
      heldLine.assign(line);
    } else {
      std::string_view text = !bare && is_escaped_from(line) ? line.substr(1) : line;
      if (!write_all(out, text.data(), text.size(), &error_)) return false;
      letter->bytes += text.size();
    }
    if (!readLine()) {
      if (error_) return false;
      return true;
    }
  }
}

bool MboxLooksLikeOne(int fd) {
  char buf[5];
  return sysio::pread(fd, buf, 5, 0) == 5 && std::memcmp(buf, "From ", 5) == 0;
}

std::string MboxFromLine(const std::string& sender, const std::string& dateField) {
  std::string who = sender;
  // Spaces and control characters would split the sender or the line: "a b" becomes "a_b". The
  // unsigned cast leaves bytes above 127 alone.
  for (char& c : who)
    if (static_cast<unsigned char>(c) <= ' ') c = '_';
  if (who.empty()) who = "MAILER-DAEMON";
  std::time_t t = std::time(nullptr);
  if (!dateField.empty()) {
    MimeEnsureInitialized();
    GDateTime* d = g_mime_utils_header_decode_date(dateField.c_str());
    if (d) {
      t = static_cast<std::time_t>(g_date_time_to_unix(d));
      g_date_time_unref(d);
    }
  }
  struct tm tm;
  gmtime_r(&t, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &tm);
  return "From " + who + " " + date;
}

int MboxWriteLetter(int out, const std::string& fromLine, int in, const std::string& extraHeader) {
  int error = 0;
  std::string head = fromLine + "\n" + extraHeader;
  if (!write_all(out, head.data(), head.size(), &error)) return error;
  int copy = ::dup(in);
  std::FILE* f = copy >= 0 ? ::fdopen(copy, "rb") : nullptr;
  if (!f) {
    error = errno ? errno : EIO;
    if (copy >= 0) ::close(copy);
    return error;
  }
  char* line = nullptr;
  size_t cap = 0;
  bool endsInNewline = true;
  std::string buf;
  for (ssize_t n; (n = ::getline(&line, &cap, f)) >= 0;) {
    std::string_view l(line, static_cast<size_t>(n));
    // Already escaped lines gain one more '>' too, so that Next, which strips exactly one, gives
    // back the same text.
    if (is_from_line(l) || is_escaped_from(l)) buf += '>';
    buf.append(l);
    endsInNewline = l.back() == '\n';
    if (buf.size() >= 64 * 1024) {
      if (!write_all(out, buf.data(), buf.size(), &error)) break;
      buf.clear();
    }
  }
  if (!error && std::ferror(f)) error = errno ? errno : EIO;
  std::free(line);
  std::fclose(f);
  if (error) return error;
  // An unfinished last line is ended first, so the next newline makes a true blank line, which
  // Next needs before a From line: "Hi" becomes "Hi\n\n".
  if (!endsInNewline) buf += '\n';
  buf += '\n';
  write_all(out, buf.data(), buf.size(), &error);
  return error;
}

}  // namespace mime
