// The IMAP front of a site (mailstor/cluster/imap_proxy.h): one thread a
// session; before the login it speaks IMAP itself (CAPABILITY, NOOP, ID,
// STARTTLS, LOGIN, AUTHENTICATE PLAIN, LOGOUT), after it only relays bytes.
#include "mailstor/cluster/imap_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/cluster/etcd_json.h"
#include "internal/lmtp/lmtp_listener.h"
#include "mailstor/base/log.h"

using nlohmann::json;

namespace {

// Takes IMAP clients in, repeats their login at the backend that owns the mailbox, then copies
// bytes between the two connections. Start opens the listeners and gives each an accept thread; an
// accepted connection gets its own thread, which runs session, sessionBody, login and relay. login
// asks etcd for the user's cell and then for that cell's owner. The threads share the session
// tables under one mutex, and a socket pair that Stop writes to so that waiting threads wake. Stop
// ends the accept threads before the sessions and closes the shared descriptors last.
constexpr const char* kModule = "imapproxy";
// Compared with what readLine holds while it finds no line end: with exactly 8192 bytes held one
// more read of up to 4096 is made, above that the line is refused.
constexpr std::size_t kMaxLine = 8192;
// The most a login literal may announce, checked before the go-ahead is sent. Atoms and quoted
// strings are part of the line and fall under kMaxLine instead.
constexpr std::size_t kMaxCredential = 1024;

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for the negative values a plain char above 0x7f can
  // have.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Takes the first error of this thread's OpenSSL queue and drops the rest, so that a later failure
// on the same thread does not report a stale reason.
std::string sslError() {
  unsigned long e = ERR_get_error();
  if (!e) return "TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// One side of a session: a socket, with TLS once it is started. Blocking
// I/O, every wait bounded by poll.
class Conn {
 public:
  // Takes over the descriptor: the destructor closes it, so the caller must not.
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() {
    // SSL_set_fd leaves the socket with the caller, so SSL_free does not close it and the
    // descriptor needs its own close.
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would free the same SSL object and close the same descriptor twice.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  // True as soon as the TLS object exists, even if the handshake then fails; callers therefore
  // drop the connection on a failed start.
  bool tls() const { return ssl_ != nullptr; }
  // Bytes already read from the socket and not yet taken.
  bool pending() const { return !buf_.empty() || (ssl_ && SSL_pending(ssl_) > 0); }

  // The handshake reads the socket itself and would miss bytes already in buf_, so this must start
  // with nothing buffered.
  bool startServerTls(SSL_CTX* ctx, int timeoutMs) {
    ssl_ = SSL_new(ctx);
    if (!ssl_ || !SSL_set_fd(ssl_, fd_)) return false;
    return handshake(false, timeoutMs);
  }
  bool startClientTls(SSL_CTX* ctx, const std::string& host, int timeoutMs, std::string* why) {
    ssl_ = SSL_new(ctx);
    if (!ssl_ || !SSL_set_fd(ssl_, fd_)) {
      *why = sslError();
      return false;
    }
    // A wildcard may stand for a whole label, as in *.example.org, but not for part of one, as in
    // mx*.example.org.
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    in6_addr a6;
    in_addr a4;
    bool numeric = ::inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
                   ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
    // A numeric address is matched against the certificate's IP entries. A name is matched as a
    // host name and also sent as SNI, which does not take literal addresses.
    if (numeric) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    } else {
      SSL_set1_host(ssl_, host.c_str());
      SSL_set_tlsext_host_name(ssl_, host.c_str());
    }
    // With SSL_VERIFY_PEER a certificate that fails the chain or name check ends the handshake, so
    // the expected name must be set before it starts.
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
    if (!handshake(true, timeoutMs)) {
      // A bad certificate leaves its reason in the verify result; where that is X509_V_OK the
      // failure lies elsewhere and the error queue is asked.
      long v = SSL_get_verify_result(ssl_);
      *why = v != X509_V_OK ? std::string("its certificate: ") + X509_verify_cert_error_string(v)
                            : sslError();
      return false;
    }
    return true;
  }

  // Some bytes (into out); 0 at the end, -1 on an error.
  ssize_t readSome(char* out, std::size_t n) {
    // readLine may have read past the line it returned. Those bytes come before anything still in
    // the socket, or the start of the relayed stream would be lost or out of order.
    if (!buf_.empty()) {
      std::size_t k = std::min(n, buf_.size());
      std::memcpy(out, buf_.data(), k);
      buf_.erase(0, k);
      return static_cast<ssize_t>(k);
    }
    if (ssl_) {
      // SSL_read takes an int length, hence the cap of 1 << 20 bytes.
      int r = SSL_read(ssl_, out, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
      if (r > 0) return r;
      int e = SSL_get_error(ssl_, r);
      // The peer's close_notify is an orderly end; other failures give -1. relay stops on both.
      return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    for (;;) {
      ssize_t r = ::recv(fd_, out, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }

  bool writeAll(const std::string& data) { return writeAll(data.data(), data.size()); }
  // One call may take fewer bytes than offered, so sending goes on from done. On false a part may
  // already have gone out, which leaves the stream unfit for another message.
  bool writeAll(const char* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      if (ssl_) {
        int r = SSL_write(ssl_, data + done,
                          static_cast<int>(std::min<std::size_t>(n - done, 1 << 20)));
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; the default action of
        // SIGPIPE would end the whole process.
        ssize_t r = ::send(fd_, data + done, n - done, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
      }
    }
    return true;
  }

  // A line without its CRLF (or LF). False at the end, on an error, on time,
  // or where the line is longer than max (*tooLong).
  bool readLine(std::string* line, int timeoutMs, int wakeFd, bool* tooLong = nullptr) {
    for (;;) {
      std::size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        *line = buf_.substr(0, nl);
        // Bytes after the line stay for the next call, since a client may send several commands at
        // once.
        buf_.erase(0, nl + 1);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return true;
      }
      if (buf_.size() > kMaxLine) {
        if (tooLong) *tooLong = true;
        return false;
      }
      if (!fillMore(timeoutMs, wakeFd)) return false;
    }
  }
  // Takes the bytes as they are, line ends included, as a literal needs. Where too few arrive, out
  // is untouched and what came stays in buf_; n of 0 succeeds at once.
  bool readExactly(std::size_t n, std::string* out, int timeoutMs, int wakeFd) {
    while (buf_.size() < n)
      if (!fillMore(timeoutMs, wakeFd)) return false;
    *out = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }

  void shutdownBoth() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  // Adds one read to buf_. A time-out, a wake, the end and an error all give false, with no
  // distinction for the caller.
  bool fillMore(int timeoutMs, int wakeFd) {
    // Bytes OpenSSL has already decrypted do not show in poll; waiting for the socket could use up
    // the time with the data at hand.
    bool hadTls = ssl_ && SSL_pending(ssl_) > 0;
    if (!hadTls) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int rc;
      do rc = ::poll(p, wakeFd >= 0 ? 2 : 1, timeoutMs);
      while (rc < 0 && errno == EINTR);
      // The wake wins over data that is ready at the same moment, so a busy peer does not hold up
      // Stop.
      if (rc <= 0 || (wakeFd >= 0 && (p[1].revents & POLLIN))) return false;
    }
    char chunk[4096];
    ssize_t r;
    if (ssl_) {
      int k = SSL_read(ssl_, chunk, sizeof chunk);
      r = k > 0 ? k : -1;
    } else {
      do r = ::recv(fd_, chunk, sizeof chunk, 0);
      while (r < 0 && errno == EINTR);
    }
    if (r <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(r));
    return true;
  }

  // The same limit is set for reads and writes: 2500 ms becomes 2 s and 500000 microseconds.
  bool handshake(bool client, int timeoutMs) {
    // The socket is blocking; a receive time-out bounds the handshake.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int r = client ? SSL_connect(ssl_) : SSL_accept(ssl_);
    // Zero means no limit. A leftover time-out would make a slow read or write fail long after the
    // handshake.
    timeval none{0, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    return r == 1;
  }

  int fd_;
  SSL* ssl_ = nullptr;
  // Received and not yet consumed, already decrypted where TLS is on. fillMore appends; readLine,
  // readExactly and readSome take from the front.
  std::string buf_;
};

bool isLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(s->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LOOPBACK(&s->sin6_addr)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&s->sin6_addr)) return s->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

std::string peerName(int fd, bool* loopback) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  *loopback = false;
  // A peer that can't be named counts as not loopback, so it gains no right to log in in the
  // clear.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  *loopback = isLoopback(reinterpret_cast<sockaddr*>(&ss));
  char host[INET6_ADDRSTRLEN] = "?";
  if (ss.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, host, sizeof host);
  else if (ss.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, host, sizeof host);
  return host;
}

// Splits "HOST:PORT" / "[V6]:PORT".
bool splitHostPort(const std::string& a, std::string* host, std::string* port) {
  // The last colon is the one before the port: "[::1]:143" gives "[::1]", then "::1" without its
  // brackets, and "143".
  std::size_t colon = a.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  *host = a.substr(0, colon);
  *port = a.substr(colon + 1);
  if (host->size() > 2 && host->front() == '[' && host->back() == ']')
    *host = host->substr(1, host->size() - 2);
  return !host->empty() && !port->empty();
}

// A connection to the address within the time, or -1 with *why. With
// loopbackOnly, addresses that are not loopback ones are not tried.
int connectTo(const std::string& address, int timeoutMs, bool loopbackOnly, std::string* host,
              std::string* why) {
  std::string port;
  if (!splitHostPort(address, host, &port)) {
    *why = "'" + address + "' is no HOST:PORT";
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; service names are not looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host->c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || !res) {
    *why = "can't resolve " + *host + ": " + ::gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  *why = address + " is no loopback address";
  // The text set above stands where all addresses are skipped, and backendLogin searches it for
  // "no loopback", so its wording matters. Some text is in *why on success too: the return value
  // alone tells the outcome.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (loopbackOnly && !isLoopback(ai->ai_addr)) continue;
    // Non-blocking for the connect, so that poll can bound it. The time applies to each address
    // tried, not to the whole list.
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      // Being writable does not yet mean connected: SO_ERROR holds the result. errno carries that
      // error, or ETIMEDOUT, on to the message below.
      if (::poll(&p, 1, timeoutMs) == 1 &&
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
        rc = 0;
      else
        errno = err ? err : ETIMEDOUT;
    }
    if (rc == 0) {
      // Back to blocking mode, which Conn's reads and writes rely on.
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      break;
    }
    *why = "can't connect to " + address + ": " + std::strerror(errno);
    ::close(fd);
    // Marks this address as failed, so that -1 is returned if it was the last one.
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

// The IMAP arguments of a pre-login command: atoms, quoted strings and
// literals ({n}, whose bytes the caller reads after telling the client to
// go on).
struct ArgReader {
  std::string line;
  std::size_t pos = 0;

  bool atEnd() const { return pos >= line.size(); }
  void skipSpace() {
    // Skips a single space. After a second one next() finds an empty atom and returns 0.
    if (pos < line.size() && line[pos] == ' ') ++pos;
  }
  // 1: an argument in *out; 2: a literal of *literal bytes follows; 0: bad.
  int next(std::string* out, std::size_t* literal) {
    skipSpace();
    if (atEnd()) return 0;
    if (line[pos] == '"') {
      std::string v;
      for (++pos; pos < line.size(); ++pos) {
        char c = line[pos];
        // A backslash takes the next character as it is: the argument "a\"b" yields a"b.
        if (c == '\\' && pos + 1 < line.size()) {
          v += line[++pos];
        } else if (c == '"') {
          ++pos;
          *out = v;
          return 1;
        } else {
          v += c;
        }
      }
      // No closing quote: a quoted string can't run on into another line.
      return 0;
    }
    if (line[pos] == '{') {
      std::size_t close = line.find('}', pos);
      // The header must end its line, since the literal's bytes start right after the line end.
      if (close == std::string::npos || close + 1 != line.size()) return 0;
      std::string n = line.substr(pos + 1, close - pos - 1);
      // {5+} is the non-synchronizing form, result 3: the client sends the bytes without waiting,
      // so the caller must not tell it to go on.
      bool plus = !n.empty() && n.back() == '+';
      if (plus) n.pop_back();
      // At most six digits, so stoul can neither overflow nor throw. The tighter kMaxCredential is
      // applied by the caller.
      if (n.empty() || n.size() > 6 || !std::all_of(n.begin(), n.end(), ::isdigit)) return 0;
      *literal = std::stoul(n);
      // Nothing of this line is left; after the literal the caller carries on with a new reader
      // over the rest of the command.
      pos = line.size();
      return plus ? 3 : 2;
    }
    std::size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    *out = line.substr(pos, end - pos);
    pos = end;
    return out->empty() ? 0 : 1;
  }
};

}  // namespace

// The site, the options and the TLS contexts are set before the accept threads start and only read
// afterwards, so they need no lock; the mutex guards sessions, finished and backends.
struct MailStoreImapProxy::Impl {
  MailStoreSiteProfile site;
  // Borrowed: it is not freed here and must outlive the sessions. Their threads call it with no
  // lock held here, so it has to bear calls at the same time.
  MailStoreEtcdClient* etcd = nullptr;
  MailStoreImapProxyOptions options;
  // Stays null without a certificate; STARTTLS is then neither offered nor accepted.
  SSL_CTX* serverCtx = nullptr;
  SSL_CTX* backendCtx = nullptr;
  struct Listener {
    int fd = -1;
    bool tls = false;
    std::string bound;
    lmtp::ListenAddress address;
  };
  std::vector<Listener> listeners;
  std::vector<std::thread> acceptors;
  // Set by Stop and not cleared again, so accept threads of a later Start would end at once.
  std::atomic<bool> stopping{false};
  // Threads poll wake[0] and Stop writes to wake[1]. The byte is left unread, so wake[0] stays
  // readable for all of them, including those that look later.
  int wake[2] = {-1, -1};
  std::mutex mutex;
  std::map<int, std::thread> sessions;  // by the client's descriptor
  // Threads past their cleanup that still need a join, by an accept loop or by Stop. A thread
  // can't join itself, and destroying a joinable std::thread terminates the program.
  std::vector<std::thread> finished;
  std::map<int, int> backends;  // client descriptor -> backend descriptor

  ~Impl() {
    if (serverCtx) SSL_CTX_free(serverCtx);
    if (backendCtx) SSL_CTX_free(backendCtx);
  }

  // Depends on the moment: a remote client in the clear may see STARTTLS and LOGINDISABLED, and
  // the same client after STARTTLS sees AUTH=PLAIN and SASL-IR.
  std::string capabilities(bool tls, bool loginAllowed) const {
    std::string c = "IMAP4rev2 IMAP4rev1 ID";
    if (!tls && serverCtx) c += " STARTTLS";
    c += loginAllowed ? " AUTH=PLAIN SASL-IR" : " LOGINDISABLED";
    return c;
  }

  // The user a login names: a user ID, or an address of one of the site's
  // domains; empty for anything else.
  std::string userOf(const std::string& login) const {
    std::string u = login;
    std::size_t at = u.rfind('@');
    if (at != std::string::npos) {
      std::string domain = lower(u.substr(at + 1));
      if (std::find(site.domains.begin(), site.domains.end(), domain) == site.domains.end())
        return "";
      u.resize(at);
    }
    u = lower(u);
    if (u.empty() || u.size() > 31 || u[0] == '.') return "";
    for (char c : u) {
      unsigned char b = static_cast<unsigned char>(c);
      if (b <= 0x20 || b == 0x7f || c == '/' || c == '\\' || c == '"' || c == '@' || c == ':')
        return "";
    }
    return u;
  }

  enum class Where { owner, unknownUser, noOwner, unreachable };

  // Two lookups: the key users/ plus the user holds the name of a cell, and owners/ plus that cell
  // holds a JSON object whose "imap" is the address to connect to. *cell is filled after the
  // first, so login can log it even where no owner is found.
  Where ownerOf(const std::string& user, std::string* cell, std::string* imap) {
    const std::string prefix = site.keyPrefix();
    MailStoreEtcdRange r;
    MailStoreEtcdError error;
    if (!etcd->get(prefix + "users/" + user, &r, &error)) {
      MS_LOG(kModule, 4, "imap proxy: %s", error.message.c_str());
      return Where::unreachable;
    }
    if (r.kvs.empty()) return Where::unknownUser;
    *cell = r.kvs[0].value;
    if (!site.hasCell(*cell)) {
      MS_LOG(kModule, 5,
             "imap proxy: the user %s is in the cell '%s', which the site profile %s does not name",
             user.c_str(), cell->c_str(), site.source.c_str());
      return Where::noOwner;
    }
    if (!etcd->get(prefix + "owners/" + *cell, &r, &error)) {
      MS_LOG(kModule, 4, "imap proxy: %s", error.message.c_str());
      return Where::unreachable;
    }
    if (r.kvs.empty()) return Where::noOwner;
    // With exceptions off, broken text gives a discarded value, which is_object rejects. It counts
    // as no owner, like a missing or empty address.
    json j = json::parse(r.kvs[0].value, nullptr, false);
    if (!j.is_object() || !j.contains("imap") || !j["imap"].is_string() ||
        j["imap"].get<std::string>().empty()) {
      MS_LOG(kModule, 5, "imap proxy: the owner of cell %s names no IMAP address", cell->c_str());
      return Where::noOwner;
    }
    *imap = j["imap"].get<std::string>();
    return Where::owner;
  }

  // Sleeps in steps of 50 ms so that Stop is noticed soon. A delay of 120 ms takes three steps, so
  // about 150 ms.
  void delay() {
    for (int waited = 0; waited < options.failureDelayMs && !stopping; waited += 50)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Connects to the cell's IMAP and logs in there. The backend connection,
  // or null with the answer the client is to get (without its tag).
  std::unique_ptr<Conn> backendLogin(const std::string& address, const std::string& user,
                                     const std::string& password, std::string* untagged,
                                     std::string* answer) {
    // The client gets this one text for trouble of many kinds, while the log has the details.
    // login recognises a refused password by the AUTHENTICATIONFAILED code, which must not appear
    // here.
    const std::string unavailable =
        "NO [UNAVAILABLE] The mailbox is not available now; try again later";
    const bool loopbackOnly = site.proxyBackend == "loopback";
    std::string host, why;
    int fd = connectTo(address, options.backendTimeoutMs, loopbackOnly, &host, &why);
    if (fd < 0) {
      MS_LOG(kModule, loopbackOnly && why.find("no loopback") != std::string::npos ? 5 : 4,
             "imap proxy: the IMAP of %s's cell: %s%s", user.c_str(), why.c_str(),
             loopbackOnly && why.find("no loopback") != std::string::npos
                 ? " (a backend on another host needs PROXY :backend.tls)"
                 : "");
      *answer = unavailable;
      return nullptr;
    }
    // conn owns fd from here on, so the early returns below close it.
    auto conn = std::make_unique<Conn>(fd);
    if (!loopbackOnly && !conn->startClientTls(backendCtx, host, options.backendTimeoutMs, &why)) {
      MS_LOG(kModule, 5, "imap proxy: TLS to the IMAP at %s fails: %s", address.c_str(),
             why.c_str());
      *answer = unavailable;
      return nullptr;
    }
    std::string line;
    // A greeting of PREAUTH or BYE is refused as well, since the login below needs a fresh
    // session.
    if (!conn->readLine(&line, options.backendTimeoutMs, wake[0]) || line.rfind("* OK", 0) != 0) {
      MS_LOG(kModule, 4, "imap proxy: the IMAP at %s did not greet (%s)", address.c_str(),
             line.substr(0, 80).c_str());
      *answer = unavailable;
      return nullptr;
    }
    // The authzid before the first NUL is empty, so the backend uses the user itself: ann with
    // password pw gives NUL ann NUL pw, seven bytes. std::string(1, '\0') is needed because the
    // literal "\0" would convert to an empty string.
    std::string plain = std::string(1, '\0') + user + std::string(1, '\0') + password;
    if (!conn->writeAll("P1 AUTHENTICATE PLAIN " + etcd_json::encode(plain) + "\r\n")) {
      *answer = unavailable;
      return nullptr;
    }
    for (;;) {
      if (!conn->readLine(&line, options.backendTimeoutMs, wake[0])) {
        MS_LOG(kModule, 4, "imap proxy: the IMAP at %s did not answer the login", address.c_str());
        *answer = unavailable;
        return nullptr;
      }
      if (line.rfind("P1 ", 0) == 0) break;
      // Untagged lines, such as a new CAPABILITY, are kept so that the client gets them ahead of
      // its tagged OK.
      if (line.rfind("* ", 0) == 0) {
        *untagged += line + "\r\n";
        continue;
      }
      // A continuation request: the backend took no initial response.
      MS_LOG(kModule, 5, "imap proxy: the IMAP at %s does not take SASL-IR", address.c_str());
      *answer = unavailable;
      return nullptr;
    }
    // Drops the proxy's own tag, so that login can put the client's in front: "P1 OK done" becomes
    // "OK done".
    std::string rest = line.substr(3);
    if (rest.rfind("OK", 0) == 0) {
      *answer = rest;
      // What the backend sent right after its OK is still in conn's buffer, where relay finds it.
      return conn;
    }
    // UNAVAILABLE says nothing about the password, so it is passed on as such. Other refusals get
    // the same text as an unknown user, whatever the backend wrote.
    if (rest.find("[UNAVAILABLE]") != std::string::npos) {
      *answer = unavailable;
    } else {
      *answer = "NO [AUTHENTICATIONFAILED] Authentication failed";
      untagged->clear();
    }
    return nullptr;
  }

  // Copies both ways until one side ends, the time is up or Stop().
  void relay(Conn& client, Conn& backend) {
    char buf[16384];
    for (;;) {
      // poll sees the sockets alone. Buffered bytes, such as a command sent right behind the
      // login, must go first, or both sides could wait for each other.
      bool fromClient = client.pending(), fromBackend = backend.pending();
      if (!fromClient && !fromBackend) {
        pollfd p[3] = {{client.fd(), POLLIN, 0}, {backend.fd(), POLLIN, 0}, {wake[0], POLLIN, 0}};
        int rc = ::poll(p, 3, options.idleTimeoutMs);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0 || (p[2].revents & POLLIN)) return;
        // Any event counts, a hang-up or error too: the read that follows then reports the end.
        fromClient = p[0].revents != 0;
        fromBackend = p[1].revents != 0;
      }
      if (fromClient) {
        ssize_t n = client.readSome(buf, sizeof buf);
        if (n <= 0 || !backend.writeAll(buf, static_cast<std::size_t>(n))) return;
      }
      if (fromBackend) {
        ssize_t n = backend.readSome(buf, sizeof buf);
        if (n <= 0 || !client.writeAll(buf, static_cast<std::size_t>(n))) return;
      }
    }
  }

  // client is declared before the lock, so it is destroyed after it: the descriptor is closed with
  // the mutex already free.
  void session(int fd, bool implicitTls) {
    Conn client(fd);
    bool loopback = false;
    std::string peer = peerName(fd, &loopback);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sessionBody(client, peer, loopback, implicitTls);
    std::lock_guard<std::mutex> lock(mutex);
    // The entries must go while fd is still open. Once it is closed the system may give its number
    // to a new connection, whose entry would clash with this one.
    backends.erase(fd);
    auto it = sessions.find(fd);
    if (it != sessions.end()) {
      finished.push_back(std::move(it->second));
      sessions.erase(it);
    }
    // client closes fd when it goes, after the entry is gone.
  }

  void sessionBody(Conn& client, const std::string& peer, bool loopback, bool implicitTls) {
    const int timeout = options.loginTimeoutMs;
    // On a TLS listener the handshake comes before the greeting; a client that fails it gets no
    // IMAP answer.
    if (implicitTls && !client.startServerTls(serverCtx, timeout)) return;
    // Evaluated anew at each use, because STARTTLS changes client.tls() in mid-session.
    auto loginAllowed = [&] { return client.tls() || loopback || options.loginWithoutTls; };
    if (!client.writeAll("* OK [CAPABILITY " + capabilities(client.tls(), loginAllowed()) +
                         "] mailstor ready\r\n"))
      return;
    // Counts lines without a usable tag, without a command or with an unknown one, over the whole
    // session. Ten are tolerated; the eleventh is still answered and ends it.
    int bad = 0;
    for (;;) {
      std::string line;
      bool tooLong = false;
      if (!client.readLine(&line, timeout, wake[0], &tooLong)) {
        if (tooLong)
          client.writeAll("* BYE the line is too long\r\n");
        else if (!stopping)
          client.writeAll("* BYE autologout: no login in time\r\n");
        else
          client.writeAll("* BYE the server is shutting down\r\n");
        return;
      }
      ArgReader args{line};
      std::string tag, command;
      std::size_t literal = 0;
      // The tag is echoed at the head of answers. With * or + in it an answer could read as an
      // untagged line or as a request to go on.
      if (args.next(&tag, &literal) != 1 || tag.find_first_of("+(){%*\"\\]") != std::string::npos) {
        if (!client.writeAll("* BAD no tag\r\n") || ++bad > 10) return;
        continue;
      }
      if (args.next(&command, &literal) != 1) {
        if (!client.writeAll(tag + " BAD no command\r\n") || ++bad > 10) return;
        continue;
      }
      command = lower(command);
      if (command == "capability") {
        client.writeAll("* CAPABILITY " + capabilities(client.tls(), loginAllowed()) + "\r\n" +
                        tag + " OK CAPABILITY done\r\n");
      } else if (command == "noop") {
        client.writeAll(tag + " OK NOOP done\r\n");
      } else if (command == "id") {
        client.writeAll("* ID (\"name\" \"mailstor\")\r\n" + tag + " OK ID done\r\n");
      } else if (command == "logout") {
        client.writeAll("* BYE logging out\r\n" + tag + " OK LOGOUT done\r\n");
        return;
      } else if (command == "starttls") {
        if (client.tls() || !serverCtx) {
          client.writeAll(tag + " BAD STARTTLS is not offered here\r\n");
          continue;
        }
        if (!client.pending() && client.writeAll(tag + " OK begin TLS now\r\n")) {
          // No new greeting follows: the loop simply reads the next command through TLS.
          if (!client.startServerTls(serverCtx, timeout)) return;
        } else {
          // Bytes after STARTTLS in the clear would be read as if protected.
          return;
        }
      } else if (command == "login" || command == "authenticate") {
        std::string user, password;
        int got = credentials(client, args, command, tag, &user, &password);
        if (got < 0) return;
        if (got == 0) continue;
        if (!loginAllowed()) {
          client.writeAll(tag + " NO [PRIVACYREQUIRED] log in after STARTTLS\r\n");
          continue;
        }
        // False leaves the client connected and free to try again.
        if (login(client, tag, peer, user, password)) return;  // relayed, and over
      } else {
        if (!client.writeAll(tag + " BAD " + command + " is not known before the login\r\n") ||
            ++bad > 10)
          return;
      }
    }
  }

  // Reads the credentials of LOGIN or AUTHENTICATE PLAIN: 1 with them, 0
  // where the command was answered (BAD, a cancelled exchange), -1 where the
  // session is over.
  int credentials(Conn& client, ArgReader& args, const std::string& command, const std::string& tag,
                  std::string* user, std::string* password) {
    const int timeout = options.loginTimeoutMs;
    // Fetches one argument in any form: 1 with it, 0 where it is malformed or too long, -1 where
    // the connection failed. For LOGIN {3} it says go on, reads ann, then reads the rest of the
    // line, such as " {2}", and makes that the new args, from which the next call takes the
    // password.
    auto arg = [&](std::string* out) -> int {
      std::size_t literal = 0;
      int kind = args.next(out, &literal);
      if (kind == 1) return 1;
      if (kind != 2 && kind != 3) return 0;
      if (literal > kMaxCredential) return 0;
      if (kind == 2 && !client.writeAll("+ go on\r\n")) return -1;
      if (!client.readExactly(literal, out, timeout, wake[0])) return -1;
      std::string rest;
      if (!client.readLine(&rest, timeout, wake[0])) return -1;
      args = ArgReader{rest};
      return 1;
    };
    if (command == "login") {
      int a = arg(user);
      if (a < 0) return -1;
      int b = a == 1 ? arg(password) : 0;
      if (b < 0) return -1;
      // args is by now the reader over the last line read, so atEnd refuses anything after the
      // password, literals included.
      if (a != 1 || b != 1 || !args.atEnd()) {
        client.writeAll(tag + " BAD LOGIN takes a user and a password\r\n");
        return 0;
      }
      return 1;
    }
    std::string mechanism, response;
    if (arg(&mechanism) != 1 || lower(mechanism) != "plain") {
      client.writeAll(tag + " NO [CANNOT] only AUTHENTICATE PLAIN is offered\r\n");
      return 0;
    }
    // Without an initial response the client gets an empty challenge and sends its base64 on a
    // line of its own; a lone * cancels.
    if (args.atEnd()) {
      if (!client.writeAll("+ \r\n")) return -1;
      if (!client.readLine(&response, timeout, wake[0])) return -1;
      if (response == "*") {
        client.writeAll(tag + " BAD AUTHENTICATE cancelled\r\n");
        return 0;
      }
    } else if (arg(&response) != 1 || !args.atEnd()) {
      client.writeAll(tag + " BAD AUTHENTICATE PLAIN takes one response\r\n");
      return 0;
    }
    std::string decoded;
    try {
      // In an initial response = stands for an empty one, which then fails the NUL check below.
      decoded = response == "=" ? std::string() : etcd_json::decode(response);
    } catch (const std::exception&) {
      client.writeAll(tag + " BAD the response is not base64\r\n");
      return 0;
    }
    // authzid \0 authcid \0 password; an authzid other than the user is
    // not granted.
    std::size_t a = decoded.find('\0');
    // Exactly two NULs are required. For NUL ann NUL pw, a is 0 and b is 4: authz is empty, the
    // user is the 3 bytes from 1, and the password starts at 5.
    std::size_t b = a == std::string::npos ? a : decoded.find('\0', a + 1);
    if (b == std::string::npos || decoded.find('\0', b + 1) != std::string::npos) {
      client.writeAll(tag + " BAD the PLAIN response is authzid NUL user NUL password\r\n");
      return 0;
    }
    std::string authz = decoded.substr(0, a);
    *user = decoded.substr(a + 1, b - a - 1);
    *password = decoded.substr(b + 1);
    if (!authz.empty() && lower(authz) != lower(*user)) {
      client.writeAll(tag + " NO [AUTHORIZATIONFAILED] no other user may be named\r\n");
      return 0;
    }
    return 1;
  }

  // True where the session was handed on (and is over now).
  bool login(Conn& client, const std::string& tag, const std::string& peer,
             const std::string& login, const std::string& password) {
    std::string user = userOf(login);
    std::string cell, imap;
    // A name userOf rejects is not looked up in etcd and takes the same path as a user etcd does
    // not have.
    Where where = user.empty() ? Where::unknownUser : ownerOf(user, &cell, &imap);
    switch (where) {
      case Where::unknownUser:
        // The same configured delay and text as for a password the backend refuses, so the wording
        // does not tell whether the user exists.
        delay();
        client.writeAll(tag + " NO [AUTHENTICATIONFAILED] Authentication failed\r\n");
        MS_LOG(kModule, 3, "imap proxy: a failed login from %s", peer.c_str());
        return false;
      case Where::noOwner:
      case Where::unreachable:
        client.writeAll(tag +
                        " NO [UNAVAILABLE] The mailbox is not available now; try again later\r\n");
        MS_LOG(kModule, 3, "imap proxy: %s from %s: cell %s %s", user.c_str(), peer.c_str(),
               cell.empty() ? "?" : cell.c_str(),
               where == Where::noOwner ? "has no owner now" : "cannot be asked for (etcd)");
        return false;
      case Where::owner:
        break;
    }
    std::string untagged, answer;
    std::unique_ptr<Conn> backend = backendLogin(imap, user, password, &untagged, &answer);
    if (!backend) {
      if (answer.find("AUTHENTICATIONFAILED") != std::string::npos) {
        delay();
        MS_LOG(kModule, 3, "imap proxy: a failed login from %s", peer.c_str());
      }
      client.writeAll(tag + " " + answer + "\r\n");
      return false;
    }
    // A failed write means the client is gone; true ends the session, and the backend connection
    // closes as its pointer goes.
    if (!client.writeAll(untagged + tag + " " + answer + "\r\n")) return true;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Lets Stop shut down the backend socket too, on which relay may be blocked.
      backends[client.fd()] = backend->fd();
    }
    MS_LOG(kModule, 3, "imap proxy: %s from %s to cell %s at %s", user.c_str(), peer.c_str(),
           cell.c_str(), imap.c_str());
    relay(client, *backend);
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Taken out while the backend still holds its descriptor open, so Stop can't hit a number
      // that was reused.
      backends.erase(client.fd());
    }
    return true;
  }

  void acceptLoop(std::size_t index) {
    // A reference into the vector, so listeners must not grow while accept threads run.
    const Listener& l = listeners[index];
    while (!stopping) {
      pollfd p[2] = {{l.fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (stopping || (p[1].revents & POLLIN)) break;
      if (!(p[0].revents & POLLIN)) continue;
      int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // With no descriptors left the connection stays queued and poll returns at once; the pause
        // keeps the loop from spinning until one is freed.
        if (errno == EMFILE || errno == ENFILE)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      std::vector<std::thread> done;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Threads that ended since the last accept are collected here and joined below without the
        // mutex, which other sessions need for their cleanup.
        done.swap(finished);
        // The limit covers the live sessions of all listeners together. The refusal is sent
        // without waiting, since the mutex is held.
        if (sessions.size() >= options.maxConnections) {
          static const char kBye[] = "* BYE too many connections\r\n";
          (void)!::send(fd, kBye, sizeof kBye - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          ::close(fd);
        } else {
          // Started with the mutex held: a session that ends at once waits in its cleanup until
          // its entry is in the map.
          sessions.emplace(fd, std::thread(&Impl::session, this, fd, l.tls));
        }
      }
      for (std::thread& t : done) t.join();
    }
  }
};

MailStoreImapProxy::MailStoreImapProxy(const MailStoreSiteProfile& site, MailStoreEtcdClient* etcd)
    : impl_(std::make_unique<Impl>()) {
  impl_->site = site;
  impl_->etcd = etcd;
}

// The threads use Impl, so they must be gone before impl_ is destroyed.
MailStoreImapProxy::~MailStoreImapProxy() { Stop(); }

// On false, what was already made stays in Impl: Stop closes the listeners and the socket pair,
// and the destructor of Impl frees the contexts.
bool MailStoreImapProxy::Start(const MailStoreImapProxyOptions& options, std::string* why) {
  Impl& im = *impl_;
  im.options = options;
  if (!options.tlsCert.empty()) {
    im.serverCtx = SSL_CTX_new(TLS_server_method());
    if (!im.serverCtx ||
        SSL_CTX_use_certificate_chain_file(im.serverCtx, options.tlsCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(im.serverCtx, options.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(im.serverCtx) != 1) {
      *why = "can't use the certificate " + options.tlsCert + " and key " + options.tlsKey + ": " +
             sslError();
      return false;
    }
    SSL_CTX_set_min_proto_version(im.serverCtx, TLS1_2_VERSION);
  } else if (!options.listenTls.empty()) {
    *why = "TLS addresses need a certificate and a key";
    return false;
  }
  if (im.site.proxyBackend == "tls") {
    im.backendCtx = SSL_CTX_new(TLS_client_method());
    bool ok = im.backendCtx != nullptr;
    if (ok) {
      SSL_CTX_set_min_proto_version(im.backendCtx, TLS1_2_VERSION);
      // Without a CA file OpenSSL's default trust locations are used.
      ok = im.site.proxyCaFile.empty()
               ? SSL_CTX_set_default_verify_paths(im.backendCtx) == 1
               : SSL_CTX_load_verify_locations(im.backendCtx, im.site.proxyCaFile.c_str(),
                                               nullptr) == 1;
    }
    if (!ok) {
      *why = "can't read the CA certificates of the backends (PROXY :cafile. " +
             im.site.proxyCaFile + "): " + sslError();
      return false;
    }
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, im.wake) != 0) {
    *why = std::string("can't make a socket pair: ") + std::strerror(errno);
    return false;
  }
  auto add = [&](const std::string& a, bool tls) {
    Impl::Listener l;
    l.tls = tls;
    // An address that parses as a Unix socket is refused, as the sessions are meant for TCP.
    if (!lmtp::ParseListenAddress(a, &l.address, why) || l.address.unix) {
      if (l.address.unix) *why = "IMAP listens on HOST:PORT, not " + a;
      return false;
    }
    l.fd = lmtp::OpenListener(l.address, why);
    if (l.fd < 0) return false;
    l.bound = lmtp::BoundAddress(l.fd, l.address);
    im.listeners.push_back(l);
    return true;
  };
  for (const std::string& a : options.listen)
    if (!add(a, false)) return false;
  for (const std::string& a : options.listenTls)
    if (!add(a, true)) return false;
  // Threads start once all listeners are in place: a bad address then fails Start with no thread
  // running, and the vector no longer moves.
  for (std::size_t i = 0; i < im.listeners.size(); ++i)
    im.acceptors.emplace_back(&Impl::acceptLoop, &im, i);
  return true;
}

std::vector<std::string> MailStoreImapProxy::Addresses() const {
  std::vector<std::string> out;
  // Stop closes the descriptors but keeps the entries, so the addresses can still be read
  // afterwards.
  for (const auto& l : impl_->listeners) out.push_back(l.bound);
  return out;
}

// A second call finds no threads and the descriptors at -1, so the destructor may follow an
// explicit Stop.
void MailStoreImapProxy::Stop() {
  Impl& im = *impl_;
  // Set before the byte is sent, so that a thread it wakes already sees the flag.
  im.stopping = true;
  if (im.wake[1] >= 0) {
    char b = 1;
    (void)!::send(im.wake[1], &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // With the accept threads gone no session can be added, so the wait below comes to an end.
  for (std::thread& t : im.acceptors) t.join();
  im.acceptors.clear();
  {
    std::lock_guard<std::mutex> lock(im.mutex);
    // The wake byte reaches threads that poll; shutdown also frees those blocked in a read or
    // write on these sockets.
    for (auto& [fd, t] : im.sessions) ::shutdown(fd, SHUT_RDWR);
    for (auto& [c, b] : im.backends) ::shutdown(b, SHUT_RDWR);
  }
  for (;;) {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> lock(im.mutex);
      done.swap(im.finished);
      // Both must be empty: a session moves from one table to the other under the mutex, so this
      // check can't miss it in between.
      if (im.sessions.empty() && done.empty()) break;
    }
    for (std::thread& t : done) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Closed after the last join: a thread still polling one of these numbers could otherwise meet
  // an unrelated descriptor that reused it.
  for (auto& l : im.listeners)
    if (l.fd >= 0) {
      ::close(l.fd);
      l.fd = -1;
    }
  for (int& fd : im.wake)
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
}
