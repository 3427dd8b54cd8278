// LMTP: one session (lmtp_session.h). The session reads commands line by
// line, answers each, and keeps its replies until the client has sent all
// it had in the pipe: PIPELINING then costs one write a batch. A letter is
// passed to the store as it comes (dot-unstuffed, line ends as LF) and
// bounded by size and line length, so a huge one is refused before it
// fills a disk. A session that ends in the middle of a letter leaves
// nothing of it.
#include "internal/lmtp/lmtp_session.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "mailstor/mailutil/handover.h"

namespace lmtp {
namespace {

bool starts_with_nocase(const std::string& s, const char* prefix) {
  std::size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) !=
        std::toupper(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The connection: buffered lines in, replies kept until the client waits
// for them.
class Conn {
 public:
  enum class Read { kLine, kTooLong, kEnd, kTimeout, kStop };

  Conn(int fd, const std::atomic<bool>& stopping, int wakeFd)
      : fd_(fd), stopping_(stopping), wakeFd_(wakeFd) {}

  void reply(const std::string& line) {
    out_ += line;
    out_ += "\r\n";
  }
  // Sends the replies kept. False when the connection is gone.
  bool flush() {
    std::size_t done = 0;
    while (done < out_.size()) {
      ssize_t n = ::send(fd_, out_.data() + done, out_.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 60000) <= 0) return fail();
        continue;
      }
      if (n <= 0) return fail();
      done += static_cast<std::size_t>(n);
    }
    out_.clear();
    return !broken_;
  }
  bool broken() const { return broken_; }

  // The next line, without its LF (and a CR before it). A line longer than
  // max is read through to its end and given as kTooLong. stoppable: a stop
  // of the server ends the wait (kStop).
  Read line(std::string* line, std::size_t max, int timeoutMs, bool stoppable) {
    bool skipping = false;
    for (;;) {
      std::size_t nl = in_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::size_t len = nl - pos_;
        if (skipping || len > max + 1) {
          pos_ = nl + 1;
          return Read::kTooLong;
        }
        line->assign(in_, pos_, len);
        pos_ = nl + 1;
        if (!line->empty() && line->back() == '\r') line->pop_back();
        if (line->size() > max) return Read::kTooLong;
        return Read::kLine;
      }
      if (in_.size() - pos_ > max + 1) {
        // Too long already: what came is dropped, the rest is skipped.
        skipping = true;
        in_.clear();
        pos_ = 0;
      }
      Read r = fill(timeoutMs, stoppable);
      if (r != Read::kLine) return r;
    }
  }

 private:
  bool fail() {
    broken_ = true;
    out_.clear();
    return false;
  }

  // Waits for more from the client; the replies kept go first, as the
  // client has sent all it had and now waits for them.
  Read fill(int timeoutMs, bool stoppable) {
    if (!out_.empty() && !flush()) return Read::kEnd;
    if (pos_ > 0) {
      in_.erase(0, pos_);
      pos_ = 0;
    }
    for (;;) {
      if (stoppable && stopping_) return Read::kStop;
      pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      int n = ::poll(p, stoppable && wakeFd_ >= 0 ? 2 : 1, timeoutMs);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Read::kEnd;
      if (n == 0) return Read::kTimeout;
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;  // woken: look at stopping
      char buf[65536];
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return Read::kEnd;
      in_.append(buf, static_cast<std::size_t>(got));
      return Read::kLine;
    }
  }

  int fd_;
  const std::atomic<bool>& stopping_;
  int wakeFd_;
  std::string in_;
  std::size_t pos_ = 0;
  std::string out_;
  bool broken_ = false;
};

// A path argument: "<...>" after the keyword, then parameters. The address
// is what is between the brackets (a source route dropped).
struct PathArg {
  bool ok = false;
  std::string address;
  std::vector<std::string> params;
};

PathArg parse_path(const std::string& text) {
  PathArg a;
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;  // some clients put a blank after the colon
  if (i >= text.size() || text[i] != '<') return a;
  std::size_t close = std::string::npos;
  bool quoted = false;
  for (std::size_t j = i + 1; j < text.size(); ++j) {
    char c = text[j];
    if (quoted && c == '\\' && j + 1 < text.size()) {
      ++j;
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '>') {
      close = j;
      break;
    }
  }
  if (close == std::string::npos) return a;
  a.address = text.substr(i + 1, close - i - 1);
  for (unsigned char c : a.address)
    if (c < 0x20 || c == 0x7F) return a;
  if (a.address.size() > 256) return a;
  // A source route (@a,@b:user@host) names hosts on the way, not the user.
  if (!a.address.empty() && a.address[0] == '@') {
    std::size_t colon = a.address.find(':');
    if (colon == std::string::npos) return a;
    a.address.erase(0, colon + 1);
  }
  std::size_t k = close + 1;
  if (k < text.size() && text[k] != ' ') return a;
  while (k < text.size()) {
    while (k < text.size() && text[k] == ' ') ++k;
    std::size_t e = text.find(' ', k);
    if (e == std::string::npos) e = text.size();
    if (e > k) a.params.push_back(text.substr(k, e - k));
    k = e;
  }
  a.ok = true;
  return a;
}

// The local part of an address (unquoted), or "" when it has none.
std::string local_part(const std::string& address) {
  std::string local;
  std::size_t at = address.size();
  if (!address.empty() && address[0] == '"') {
    std::size_t i = 1;
    for (; i < address.size() && address[i] != '"'; ++i) {
      if (address[i] == '\\' && i + 1 < address.size()) ++i;
      local.push_back(address[i]);
    }
    if (i >= address.size()) return std::string();
    at = i + 1;
    if (at < address.size() && address[at] != '@') return std::string();
  } else {
    at = address.rfind('@');
    if (at == std::string::npos) at = address.size();
    local = address.substr(0, at);
  }
  return local;
}

class Session {
 public:
  Session(int fd, Backend& backend, const SessionOptions& o, const std::atomic<bool>& stopping,
          int wakeFd)
      : conn_(fd, stopping, wakeFd), backend_(backend), o_(o), peer_(MailStoreHandoverPeerOf(fd)) {}

  void run() {
    conn_.reply("220 " + o_.hostName + " LMTP mailstor ready");
    std::string line;
    for (;;) {
      Conn::Read r = conn_.line(&line, o_.maxCommandLine, o_.commandTimeoutMs, true);
      if (r == Conn::Read::kEnd) return;
      if (r == Conn::Read::kTimeout) return close("421 4.4.2 " + o_.hostName + " timeout");
      if (r == Conn::Read::kStop) return close("421 4.3.2 " + o_.hostName + " shutting down");
      if (r == Conn::Read::kTooLong) {
        conn_.reply("500 5.5.2 line too long");
        continue;
      }
      if (!command(line)) return;
      if (conn_.broken()) return;
    }
  }

 private:
  void close(const std::string& why) {
    conn_.reply(why);
    conn_.flush();
  }

  void reset() {
    inMail_ = false;
    recipients_.clear();
    sender_.clear();
  }

  // False when the session ends.
  bool command(const std::string& line) {
    std::size_t sp = line.find(' ');
    std::string verb = upper(line.substr(0, sp));
    std::string arg = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    if (line.find('\0') != std::string::npos) {
      conn_.reply("500 5.5.2 command holds a NUL byte");
    } else if (verb == "LHLO") {
      lhlo(arg);
    } else if (verb == "HELO" || verb == "EHLO") {
      conn_.reply("500 5.5.1 this is an LMTP server: use LHLO");
    } else if (starts_with_nocase(line, "MAIL FROM:")) {
      mail(line.substr(10));
    } else if (starts_with_nocase(line, "RCPT TO:")) {
      rcpt(line.substr(8));
    } else if (verb == "MAIL" || verb == "RCPT") {
      conn_.reply(verb == "MAIL" ? "501 5.5.4 syntax: MAIL FROM:<address>"
                                 : "501 5.5.4 syntax: RCPT TO:<address>");
    } else if (verb == "DATA") {
      if (!arg.empty())
        conn_.reply("501 5.5.4 syntax: DATA");
      else
        return data();
    } else if (verb == "RSET") {
      if (!arg.empty()) {
        conn_.reply("501 5.5.4 syntax: RSET");
      } else {
        reset();
        conn_.reply("250 2.0.0 OK");
      }
    } else if (verb == "NOOP") {
      conn_.reply("250 2.0.0 OK");
    } else if (verb == "QUIT") {
      close("221 2.0.0 " + o_.hostName + " closing connection");
      return false;
    } else if (verb == "VRFY" || verb == "EXPN") {
      conn_.reply("502 5.5.1 " + verb + " is not offered");
    } else if (verb == "HELP") {
      conn_.reply("214 2.0.0 LHLO MAIL RCPT DATA RSET NOOP QUIT");
    } else {
      conn_.reply("500 5.5.1 command not recognized");
    }
    return true;
  }

  void lhlo(const std::string& arg) {
    if (arg.empty() || arg.find(' ') != std::string::npos) {
      conn_.reply("501 5.5.4 syntax: LHLO domain");
      return;
    }
    reset();
    greeted_ = true;
    limits_ = backend_.limits();
    conn_.reply("250-" + o_.hostName);
    conn_.reply("250-PIPELINING");
    conn_.reply("250-ENHANCEDSTATUSCODES");
    conn_.reply("250-8BITMIME");
    conn_.reply("250 SIZE " + std::to_string(limits_.maxSize));
  }

  void mail(const std::string& text) {
    if (!greeted_) return conn_.reply("503 5.5.1 send LHLO first");
    if (inMail_) return conn_.reply("503 5.5.1 a sender is given already (RSET to start again)");
    PathArg a = parse_path(text);
    if (!a.ok) return conn_.reply("501 5.1.7 syntax: MAIL FROM:<address>");
    limits_ = backend_.limits();
    for (const std::string& p : a.params) {
      std::string key = upper(p.substr(0, p.find('=')));
      std::string value =
          p.find('=') == std::string::npos ? std::string() : p.substr(p.find('=') + 1);
      if (key == "SIZE") {
        if (value.empty() || value.size() > 19 ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return conn_.reply("501 5.5.4 SIZE takes a number");
        if (std::stoull(value) > limits_.maxSize)
          return conn_.reply("552 5.3.4 the letter is larger than " +
                             std::to_string(limits_.maxSize) + " bytes, the most taken here");
      } else if (key == "BODY") {
        std::string v = upper(value);
        if (v != "7BIT" && v != "8BITMIME")
          return conn_.reply("501 5.5.4 BODY is 7BIT or 8BITMIME");
      } else {
        return conn_.reply("555 5.5.4 unknown MAIL parameter " + key);
      }
    }
    sender_ = a.address;
    inMail_ = true;
    conn_.reply("250 2.1.0 OK");
  }

  void rcpt(const std::string& text) {
    if (!inMail_) return conn_.reply("503 5.5.1 send MAIL first");
    PathArg a = parse_path(text);
    if (!a.ok || a.address.empty()) return conn_.reply("501 5.1.3 syntax: RCPT TO:<address>");
    if (!a.params.empty())
      return conn_.reply("555 5.5.4 unknown RCPT parameter " +
                         upper(a.params[0].substr(0, a.params[0].find('='))));
    if (recipients_.size() >= o_.maxRecipients)
      return conn_.reply("452 4.5.3 too many recipients; send the others in another transaction");
    std::string local = local_part(a.address);
    RecipientVerdict v;
    if (local.empty()) {
      v.kind = RecipientVerdict::kUnknown;
    } else {
      v = backend_.recipient(local);
    }
    switch (v.kind) {
      case RecipientVerdict::kAccepted:
        recipients_.push_back(v.userId);
        conn_.reply("250 2.1.5 <" + a.address + "> OK");
        break;
      case RecipientVerdict::kUnknown:
        conn_.reply("550 5.1.1 <" + a.address +
                    ">: " + (v.why.empty() ? "no such user here" : v.why));
        break;
      case RecipientVerdict::kTemporary:
        conn_.reply("451 4.3.0 <" + a.address + ">: " + v.why);
        break;
    }
  }

  // The first Received: header of the letter, looked for in its header
  // section as the letter streams by.
  struct HeaderWatch {
    bool inHeader = true, inReceived = false, done = false;
    std::size_t lines = 0;
    std::string received;
    void see(const std::string& l) {
      if (done) return;
      if (++lines > 1000 || l.empty()) {
        done = true;
        return;
      }
      if (inReceived) {
        if (l[0] == ' ' || l[0] == '\t') {
          if (received.size() < 4096) received += " " + l;
          return;
        }
        done = true;
        return;
      }
      if (starts_with_nocase(l, "Received:")) {
        inReceived = true;
        received = l.substr(9);
      }
    }
  };

  // False when the session ends (the connection went in the middle).
  bool data() {
    if (!inMail_) {
      conn_.reply("503 5.5.1 send MAIL first");
      return true;
    }
    if (recipients_.empty()) {
      conn_.reply("503 5.5.1 no valid recipients");
      return true;
    }
    std::string why;
    std::unique_ptr<Letter> letter = backend_.begin(&why);
    if (!letter) {
      conn_.reply("451 4.3.0 " + why);
      reset();
      return true;
    }
    conn_.reply("354 go ahead, end with <CRLF>.<CRLF>");
    std::string chunk = "Return-Path: <" + sender_ + ">\n";
    std::uint64_t size = 0;
    bool tooBig = false, tooLong = false, failed = false;
    HeaderWatch headers;
    std::string line;
    for (;;) {
      Conn::Read r = conn_.line(&line, o_.maxDataLine, o_.dataTimeoutMs, false);
      if (r == Conn::Read::kEnd) return false;  // the letter goes with it
      if (r == Conn::Read::kTimeout) {
        close("421 4.4.2 " + o_.hostName + " timeout while reading the letter");
        return false;
      }
      if (r == Conn::Read::kTooLong) {
        tooLong = true;
        continue;
      }
      if (line == ".") break;
      if (tooBig || tooLong || failed) continue;  // read through to the end
      if (!line.empty() && line[0] == '.') line.erase(0, 1);
      headers.see(line);
      size += line.size() + 1;
      if (size > limits_.maxSize) {
        tooBig = true;
        letter.reset();
        chunk.clear();
        continue;
      }
      chunk += line;
      chunk += '\n';
      if (chunk.size() >= 65536) {
        failed = !letter->write(chunk.data(), chunk.size());
        chunk.clear();
      }
    }
    if (!tooBig && !tooLong && !failed && !chunk.empty())
      failed = !letter->write(chunk.data(), chunk.size());
    std::vector<Reply> replies;
    if (tooBig) {
      replies.assign(recipients_.size(), "552 5.3.4 the letter is larger than " +
                                             std::to_string(limits_.maxSize) +
                                             " bytes, the most taken here");
    } else if (tooLong) {
      replies.assign(recipients_.size(), "554 5.6.0 the letter has a line longer than " +
                                             std::to_string(o_.maxDataLine) + " bytes");
    } else if (failed) {
      replies.assign(recipients_.size(), letter->failure());
    } else {
      replies = letter->deliver(recipients_, QueueIdOfReceived(headers.received), peer_);
      replies.resize(recipients_.size(), "451 4.3.0 no answer for this recipient");
    }
    letter.reset();
    for (const Reply& r : replies) conn_.reply(r);
    reset();
    return true;
  }

  Conn conn_;
  Backend& backend_;
  const SessionOptions& o_;
  Limits limits_;
  bool greeted_ = false, inMail_ = false;
  std::string sender_;
  std::vector<std::string> recipients_;
  const std::string peer_;  // who the client is, for its hand-overs
};

}  // namespace

std::string QueueIdOfReceived(const std::string& value) {
  // The words of the value outside comments; the one after "id".
  std::vector<std::string> words;
  std::string w;
  int depth = 0;
  for (char c : value) {
    if (c == '(') ++depth;
    if (depth == 0 && c != ' ' && c != '\t' && c != ';') {
      w.push_back(c);
    } else if (!w.empty()) {
      words.push_back(w);
      w.clear();
    }
    if (c == ')' && depth > 0) --depth;
    if (depth == 0 && c == ';') break;
  }
  if (!w.empty()) words.push_back(w);
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (upper(words[i]) == "ID") {
      std::string id = words[i + 1];
      // A queue ID is a plain token; anything else is not taken as one.
      if (id.size() > 64) return std::string();
      for (unsigned char c : id)
        if (!std::isalnum(c) && c != '-' && c != '.' && c != '_' && c != '@') return std::string();
      return id;
    }
  return std::string();
}

void RunSession(int fd, Backend& backend, const SessionOptions& options,
                const std::atomic<bool>& stopping, int wakeFd) {
  Session(fd, backend, options, stopping, wakeFd).run();
}

}  // namespace lmtp
