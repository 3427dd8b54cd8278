// Routing of recipients to their cell's owner (mailstor/cluster/route.h):
// the lookups, their cache, and Postfix's socketmap and tcp_table servers.
#include "mailstor/cluster/route.h"

#include "mailstor/cluster/cells.h"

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
#include <set>
#include <thread>
#include <unordered_map>

#include "internal/lmtp/lmtp_listener.h"
#include "mailstor/base/file.h"
#include "mailstor/base/log.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kModule = "route";
constexpr std::size_t kMaxUsersCached = 100000;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A user ID as the mail profile allows it (at most 31 characters, no
// blanks or control characters), and nothing that would be read as a path
// or a key of its own.
bool userIdValid(const std::string& u) {
  // The limit counts bytes, not characters, so a name in UTF-8 reaches it sooner; bytes from 0x80
  // up are let through.
  if (u.empty() || u.size() > 31 || u[0] == '.') return false;
  for (char c : u) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f || c == '/' || c == '\\' || c == '"' || c == '@' || c == ':')
      return false;
  }
  return true;
}

MailStoreRouteAnswer answer(MailStoreRouteAnswer::Kind kind, std::string text) {
  MailStoreRouteAnswer a;
  a.kind = kind;
  a.text = std::move(text);
  return a;
}

}  // namespace

// Two caches with two ways of locking: the view of all cells is read again under its lock, so one
// thread asks etcd and the others wait for its result, while users are looked up with the lock
// released, so that a slow answer for one does not hold up the rest.
struct MailStoreRouter::Impl {
  MailStoreSiteProfile site;
  MailStoreEtcdClient* etcd = nullptr;
  // Atomic, since setCacheMs may change it while session threads are in the middle of a lookup.
  std::atomic<int> cacheMs{1000};

  // What etcd says of the cells: owners and states, read together.
  struct CellView {
    std::map<std::string, std::string> ownerLmtp;  // cell -> HOST:PORT
    // Wider than ownerLmtp: a cell whose owner key holds no JSON object, or one without an lmtp
    // string, is in here only. lookup uses the difference to log an owner without an address.
    std::set<std::string> owned;                   // cells whose owner key exists
    std::set<std::string> draining;
    Clock::time_point read{};
    bool valid = false;
  };
  std::mutex cellMutex;  // held while the view is read again: one reader at a time
  CellView cells;

  struct UserEntry {
    bool known = false;
    std::string cell;
    Clock::time_point read{};
  };
  std::mutex userMutex;
  std::unordered_map<std::string, UserEntry> users;

  bool fresh(Clock::time_point t) const {
    return Clock::now() - t < std::chrono::milliseconds(cacheMs.load());
  }

  // The cell view, read again where it is older than the cache allows.
  bool cellView(CellView* out, std::string* why) {
    // Held across the etcd call below. Lookups that arrive meanwhile wait here and then mostly
    // find the view fresh, instead of each sending a request of its own.
    std::lock_guard<std::mutex> lock(cellMutex);
    if (cells.valid && fresh(cells.read)) {
      *out = cells;
      return true;
    }
    const std::string prefix = site.keyPrefix();
    MailStoreEtcdTxnResult r;
    MailStoreEtcdError error;
    // With no comparisons etcd runs the first list of operations. One transaction reads both
    // prefixes at the same revision, so owners and states belong together. On failure the old view
    // stays stored but is not handed out: the caller gets false, not an owner that may have
    // changed.
    if (!etcd->txn({},
                   {MailStoreEtcdOp::get(prefix + "owners/", true),
                    MailStoreEtcdOp::get(prefix + "cells/", true)},
                   {}, &r, &error) ||
        r.ranges.size() != 2) {
      *why = error.message.empty() ? "an unexpected answer from etcd" : error.message;
      return false;
    }
    CellView v;
    for (const MailStoreEtcdKeyValue& kv : r.ranges[0].kvs) {
      // 7 is the length of "owners/" and the 6 further down that of "cells/"; both must change
      // with the prefixes in the request.
      std::string cell = kv.key.substr(prefix.size() + 7);
      v.owned.insert(cell);
      // The last argument turns exceptions off: text that can't be parsed gives a discarded value,
      // which fails is_object(), and the cell stays owned but without an address.
      json j = json::parse(kv.value, nullptr, false);
      if (j.is_object() && j.contains("lmtp") && j["lmtp"].is_string())
        v.ownerLmtp[cell] = j["lmtp"].get<std::string>();
    }
    for (const MailStoreEtcdKeyValue& kv : r.ranges[1].kvs) {
      std::string cell = kv.key.substr(prefix.size() + 6);
      json j = json::parse(kv.value, nullptr, false);
      if (j.is_object() && j.value("state", std::string()) == "draining") v.draining.insert(cell);
    }
    v.read = Clock::now();
    v.valid = true;
    cells = v;
    *out = std::move(v);
    return true;
  }

  // The user's cell: true with *known false for a user etcd does not have.
  bool userCell(const std::string& user, bool* known, std::string* cell, std::string* why) {
    {
      std::lock_guard<std::mutex> lock(userMutex);
      auto it = users.find(user);
      if (it != users.end() && fresh(it->second.read)) {
        *known = it->second.known;
        *cell = it->second.cell;
        return true;
      }
    }
    // No lock is held here, so two sessions may ask for the same user at once; the later one to
    // finish overwrites the entry.
    MailStoreEtcdRange r;
    MailStoreEtcdError error;
    if (!etcd->get(site.keyPrefix() + "users/" + user, &r, &error)) {
      *why = error.message;
      return false;
    }
    UserEntry e;
    // A missing user is cached like a known one, so a user just added can stay unknown for up to
    // cacheMs.
    e.known = !r.kvs.empty();
    if (e.known) e.cell = r.kvs[0].value;
    e.read = Clock::now();
    {
      std::lock_guard<std::mutex> lock(userMutex);
      // Entries are not removed when they age, so this bounds the memory: at the limit the whole
      // cache is dropped and fills again from etcd.
      if (users.size() >= kMaxUsersCached) users.clear();
      users[user] = e;
    }
    *known = e.known;
    *cell = e.cell;
    return true;
  }
};

// The site profile is copied, but the etcd client is only pointed to: it must outlive the router,
// and is called from several threads at once when sessions look up users.
MailStoreRouter::MailStoreRouter(const MailStoreSiteProfile& site, MailStoreEtcdClient* etcd)
    : impl_(std::make_unique<Impl>()) {
  impl_->site = site;
  impl_->etcd = etcd;
}

MailStoreRouter::~MailStoreRouter() = default;

// At 0 nothing counts as fresh, so each lookup asks etcd; negative values are taken as 0.
void MailStoreRouter::setCacheMs(int ms) { impl_->cacheMs = std::max(0, ms); }

std::string MailStoreRouter::userOf(const std::string& address) const {
  std::size_t at = address.rfind('@');
  if (at == std::string::npos || at == 0) return "";
  std::string domain = lower(address.substr(at + 1));
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  const auto& domains = impl_->site.domains;
  if (std::find(domains.begin(), domains.end(), domain) == domains.end()) return "";
  std::string local = address.substr(0, at);
  const std::string& sep = impl_->site.separator;
  if (!sep.empty()) {
    // Each character of the separator cuts by itself: with "+-", both "anna+x" and "anna-x" become
    // "anna". A local part that begins with one leaves no user.
    std::size_t cut = local.find_first_of(sep);
    if (cut == 0) return "";
    if (cut != std::string::npos) local.resize(cut);
  }
  local = lower(local);
  return userIdValid(local) ? local : "";
}

// Goes from address to user, from user to cell, and for the transport table from cell to the
// owner's LMTP address. notFound is kept for users that surely do not exist; whatever may pass,
// such as etcd out of reach or a cell between owners, is temporary, so that the MTA keeps the mail
// instead of refusing it. During a move the mailbox table still answers, with the text after the
// last ':' of the user's value.
MailStoreRouteAnswer MailStoreRouter::lookup(const std::string& table, const std::string& key) {
  using Kind = MailStoreRouteAnswer::Kind;
  const bool transport = table == "transport";
  if (!transport && table != "mailbox")
    return answer(Kind::permanent, "no table " + table + " (transport, mailbox)");
  std::string user = userOf(key);
  if (user.empty()) return answer(Kind::notFound, "");
  bool known = false;
  std::string cell, why;
  if (!impl_->userCell(user, &known, &cell, &why)) {
    MS_LOG(kModule, 4, "route: %s: %s", user.c_str(), why.c_str());
    return answer(Kind::temporary, "the site's etcd cannot be reached");
  }
  if (!known) return answer(Kind::notFound, "");
  // `mailstor cell move` is moving the user's mailbox: the user exists, and
  // mail for the user waits until the move is done.
  if (cell.rfind(MAILSTOR_USER_MOVING_PREFIX, 0) == 0)
    return transport ? answer(Kind::temporary, "the user's mailbox is being moved")
                     : answer(Kind::ok, cell.substr(cell.rfind(':') + 1));
  // An unknown cell is an error in the site's data, not a missing user, hence a temporary answer
  // and a log line.
  if (!impl_->site.hasCell(cell)) {
    MS_LOG(kModule, 5,
           "route: the user %s is in the cell '%s', which the site profile %s does not name",
           user.c_str(), cell.c_str(), impl_->site.source.c_str());
    return answer(Kind::temporary, "the user's cell is not one of the site's");
  }
  // The mailbox table needs no owner, so it answers even while the cell is draining or has none.
  if (!transport) return answer(Kind::ok, cell);
  Impl::CellView view;
  if (!impl_->cellView(&view, &why)) {
    MS_LOG(kModule, 4, "route: %s", why.c_str());
    return answer(Kind::temporary, "the site's etcd cannot be reached");
  }
  // Asked before the owner: a draining cell may still have one whose key names an LMTP address,
  // though its serve runs without LMTP.
  if (view.draining.count(cell)) return answer(Kind::temporary, "cell " + cell + " is draining");
  auto owner = view.ownerLmtp.find(cell);
  if (owner == view.ownerLmtp.end() || owner->second.empty()) {
    if (view.owned.count(cell))
      MS_LOG(kModule, 5, "route: the owner of cell %s names no LMTP address", cell.c_str());
    return answer(Kind::temporary, "cell " + cell + " has no owner now");
  }
  return answer(Kind::ok, "lmtp:inet:" + owner->second);
}

// ---- the server

namespace {

// send may take only part of the data, so it is repeated from where it stopped. MSG_NOSIGNAL makes
// a connection closed by the peer an error here instead of a SIGPIPE for the whole process.
bool sendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// tcp_table's encoding: printable bytes but '%' and blanks as they are, the
// others as %XX.
std::string urlDecode(const std::string& s, bool* ok) {
  std::string out;
  *ok = true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must be there: "%41" (size 3) gives "A", while "%4" fails since 0 + 2 >= 2. This
    // check also keeps std::stoi below from throwing.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      *ok = false;
      return out;
    }
    out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

// The loop variable is unsigned so that c >> 4 stays within 0 to 15 for bytes from 0x80 up. A
// blank (0x20) becomes "%20" and a newline "%0A", so no text can break the reply line.
std::string urlEncode(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || c == '%') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Postfix's own limit on a socketmap request and reply.
constexpr std::size_t kMaxNetstring = 100000;
// Counted anew for each wait in fill, so it limits the silence between two reads, not the length
// of a session.
constexpr int kIdleMs = 5 * 60 * 1000;

}  // namespace

// One thread accepts and each connection has a thread of its own. A thread can't join itself, so a
// session that ends moves its handle from sessions to finished, where acceptLoop or stop() joins
// it; mutex guards both.
struct MailStoreRouteServer::Impl {
  MailStoreRouter* router = nullptr;
  lmtp::ListenAddress address;
  int listenFd = -1;
  std::string bound;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex mutex;
  std::map<int, std::thread> sessions;  // by descriptor
  std::vector<std::thread> finished;
  // stop() writes one byte to wake[1] and nobody reads it from wake[0], so it stays readable and
  // wakes the acceptor and every session that polls it.
  int wake[2] = {-1, -1};

  // Reads into buf until it holds at least want bytes; false at the end,
  // on an error, after the idle time or at stop.
  bool fill(int fd, std::string* buf, std::size_t want) {
    char chunk[4096];
    while (buf->size() < want) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int rc = ::poll(p, 2, kIdleMs);
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0 || (p[1].revents & POLLIN) || stopping) return false;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      // This may append more than was asked for; the surplus stays in buf and is the start of the
      // next request.
      buf->append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  // The table name ends at the first blank; the rest, further blanks included, is the key. The
  // reply is a netstring whose length leaves out the comma: "OK a1" goes out as "5:OK a1,".
  std::string socketmapReply(const std::string& request) {
    using Kind = MailStoreRouteAnswer::Kind;
    std::size_t space = request.find(' ');
    MailStoreRouteAnswer a;
    if (space == std::string::npos) {
      a = answer(Kind::permanent, "a request is \"TABLE KEY\"");
    } else {
      a = router->lookup(request.substr(0, space), request.substr(space + 1));
    }
    std::string text;
    switch (a.kind) {
      case Kind::ok:
        text = "OK " + a.text;
        break;
      case Kind::notFound:
        text = "NOTFOUND ";
        break;
      case Kind::temporary:
        text = "TEMP " + a.text;
        break;
      case Kind::permanent:
        text = "PERM " + a.text;
        break;
    }
    return std::to_string(text.size()) + ":" + text + ",";
  }

  void socketmapSession(int fd, std::string buf) {
    for (;;) {
      // "LEN:DATA,"
      std::size_t colon;
      while ((colon = buf.find(':')) == std::string::npos) {
        if (buf.size() > 6 || !fill(fd, &buf, buf.size() + 1)) return;
      }
      // Six digits at most keep len below 1000000, so the sum can't overflow before it is compared
      // with the limit.
      if (colon == 0 || colon > 6) return;
      std::size_t len = 0;
      for (std::size_t i = 0; i < colon; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(buf[i]))) return;
        len = len * 10 + static_cast<std::size_t>(buf[i] - '0');
      }
      if (len > kMaxNetstring) return;
      if (!fill(fd, &buf, colon + 1 + len + 1)) return;
      if (buf[colon + 1 + len] != ',') return;
      std::string request = buf.substr(colon + 1, len);
      buf.erase(0, colon + 1 + len + 1);
      if (!sendAll(fd, socketmapReply(request))) return;
    }
  }

  void tcpTableSession(int fd, std::string buf) {
    using Kind = MailStoreRouteAnswer::Kind;
    for (;;) {
      std::size_t nl;
      while ((nl = buf.find('\n')) == std::string::npos) {
        // Bounds what a peer can make the server hold without ever sending a newline.
        if (buf.size() > kMaxNetstring || !fill(fd, &buf, buf.size() + 1)) return;
      }
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string reply;
      bool ok = true;
      if (line.rfind("get ", 0) != 0) {
        reply = "500 " + urlEncode("only get is answered");
      } else {
        std::string key = urlDecode(line.substr(4), &ok);
        if (!ok) {
          reply = "500 " + urlEncode("a key that is not URL-encoded");
        } else {
          // tcp_table names no table: it answers the transport table.
          MailStoreRouteAnswer a = router->lookup("transport", key);
          switch (a.kind) {
            case Kind::ok:
              reply = "200 " + urlEncode(a.text);
              break;
            case Kind::notFound:
              // In tcp_table 500 means that the key does not exist and 400 that the client should
              // try again later, so a temporary answer must never end up here.
              reply = "500 " + urlEncode("not found");
              break;
            case Kind::temporary:
              reply = "400 " + urlEncode(a.text);
              break;
            case Kind::permanent:
              reply = "500 " + urlEncode(a.text);
              break;
          }
        }
      }
      if (!sendAll(fd, reply + "\n")) return;
    }
  }

  void session(int fd) {
    std::string buf;
    if (fill(fd, &buf, 1)) {
      // One port serves both protocols: a netstring begins with a digit of its length, a tcp_table
      // request with a command word. The bytes already read are handed on in buf.
      if (std::isdigit(static_cast<unsigned char>(buf[0])))
        socketmapSession(fd, std::move(buf));
      else
        tcpTableSession(fd, std::move(buf));
    }
    // Out of the table before the descriptor is closed, so that a new
    // connection given the same number finds no entry of its own.
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = sessions.find(fd);
      if (it != sessions.end()) {
        finished.push_back(std::move(it->second));
        sessions.erase(it);
      }
    }
    ::close(fd);
  }

  void acceptLoop() {
    while (!stopping) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (stopping || (p[1].revents & POLLIN)) break;
      if (!(p[0].revents & POLLIN)) continue;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors, the connection stays in the queue and poll returns at once; the
        // pause keeps this loop from spinning.
        if (errno == EMFILE || errno == ENFILE)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      std::vector<std::thread> done;
      {
        std::lock_guard<std::mutex> lock(mutex);
        done.swap(finished);
        if (sessions.size() >= 512) {
          ::close(fd);  // Postfix opens few; so many is no MTA
        } else {
          // The thread starts while the mutex is held, so even a session that ends at once finds
          // its entry in the table when it gets the lock.
          sessions.emplace(fd, std::thread(&Impl::session, this, fd));
        }
      }
      // These threads have left the table and have little but their close() to do, so joining them
      // hardly delays the next accept. They are collected only when a connection arrives, or by
      // stop().
      for (std::thread& t : done) t.join();
    }
  }
};

MailStoreRouteServer::MailStoreRouteServer(MailStoreRouter* router)
    : impl_(std::make_unique<Impl>()) {
  impl_->router = router;
}

MailStoreRouteServer::~MailStoreRouteServer() { stop(); }

bool MailStoreRouteServer::listen(const std::string& address, std::string* error) {
  if (!lmtp::ParseListenAddress(address, &impl_->address, error)) return false;
  impl_->listenFd = lmtp::OpenListener(impl_->address, error);
  if (impl_->listenFd < 0) return false;
  impl_->bound = lmtp::BoundAddress(impl_->listenFd, impl_->address);
  return true;
}

std::string MailStoreRouteServer::boundAddress() const { return impl_->bound; }

bool MailStoreRouteServer::start(std::string* error) {
  if (impl_->listenFd < 0) {
    *error = "listen() first";
    return false;
  }
  // Made before the thread starts, because acceptLoop polls wake[0] from its first round.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, impl_->wake) != 0) {
    *error = std::string("can't make a socket pair: ") + std::strerror(errno);
    return false;
  }
  impl_->acceptor = std::thread(&Impl::acceptLoop, impl_.get());
  return true;
}

// The order matters: the acceptor ends first, so that no session is added; then the sessions end;
// and only then are the listener and the wake pair, which they poll, closed. A second call, as
// from the destructor, finds nothing left to do.
void MailStoreRouteServer::stop() {
  Impl& im = *impl_;
  if (im.acceptor.joinable()) {
    im.stopping = true;
    char b = 1;
    (void)!::send(im.wake[1], &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    im.acceptor.join();
  }
  std::map<int, std::thread> sessions;
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(im.mutex);
    // Frees sessions blocked in send, which do not watch wake. Entries leave the table before
    // their descriptor is closed, so under the lock each number here is still that session's own.
    for (auto& [fd, t] : im.sessions) ::shutdown(fd, SHUT_RDWR);
  }
  // Sessions move themselves to finished as they end.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(im.mutex);
      finished.swap(im.finished);
      if (im.sessions.empty() && finished.empty()) break;
    }
    // Joined with the mutex released, since the sessions still running need it to move themselves
    // over.
    for (std::thread& t : finished) t.join();
    finished.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (im.listenFd >= 0) {
    ::close(im.listenFd);
    im.listenFd = -1;
    // Closing a Unix socket leaves its name in the file system, so it is removed here.
    if (im.address.unix) FileDelete(im.address.path.c_str());
  }
  for (int& fd : im.wake)
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
}
