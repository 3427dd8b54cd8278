// The IMAP server's connections (mailstor/imap/imap_server.h): listeners, a
// few epoll event loops that read and write the sockets, a pool of workers
// that run the sessions' commands, and the watches on the selected
// folders' indexes that wake idling clients.
#include "mailstor/imap/imap_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "internal/imap/imap_parser.h"
#include "internal/imap/imap_session.h"
#include "internal/imap/imap_tls.h"
#include "mailstor/base/log.h"
#include "mailstor/mailutil/passwd.h"

namespace {

using Clock = std::chrono::steady_clock;

// Output waiting beyond this much stops the reading of further commands
// until the client has taken it.
constexpr std::size_t kOutputHigh = 4u << 20;
// With 65 items waiting in the queue, feed() sets readPaused and stops framing. flush() works the
// pause out again and lifts it once the queue holds 64 or fewer and the output is within
// kOutputHigh.
constexpr std::size_t kQueuedCommands = 64;

// A fixed number of threads that share one queue of jobs. Two jobs may run side by side, so the
// order of a session's commands does not come from here: it comes from Connection::busy, which
// lets a connection have one job at a time.
class Workers {
 public:
  explicit Workers(unsigned n) {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }
  ~Workers() { stop(); }
  void post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  // Runs a second time from the destructor after an explicit stop(), when threads_ is empty and
  // nothing is left to join. It can't be called from a job, because a thread can't join itself.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex. Otherwise a worker that has just found nothing to do, but is not
      // asleep yet, would miss the notify, and the join below would wait without end.
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // A stopping worker leaves only when the queue is empty, so jobs posted before stop() are
        // still run to their end.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Run without the lock, since a command may read the disk for long: meanwhile the loops can
      // post and the other workers can take jobs.
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

struct Loop;

// Held by its loop's conns, and also by the jobs and tasks that captured it, so a connection
// closed while its command runs stays in memory until they are gone. The fields belong to the
// loop's thread and have no lock; the session alone changes hands, going to a worker while busy is
// set.
struct Connection {
  int fd = -1;
  Loop* loop = nullptr;
  std::string peer;
  std::unique_ptr<imap::Session> session;
  imap::CommandFramer framer;
  std::unique_ptr<imap::TlsStream> tls;
  bool tlsHandshaking = false;
  std::string in, out;
  // The connection's own answers wait in the same queue as the commands, so that answers leave in
  // the order the client sent things: the BAD for an over-long second line comes after the answer
  // to the command before it.
  struct Item {
    bool reply;  // text is an answer of the connection's own, not a command
    std::string text;
  };
  std::deque<Item> queue;
  bool busy = false;     // a command runs on a worker
  bool closing = false;  // close when the output is sent
  bool dead = false;     // closed; freed when no worker holds it
  bool wantTls = false;  // start TLS once the output is sent
  bool readPaused = false;
  bool idleKick = false;  // an index change came while a command ran
  std::string delayed;    // output held back until due
  Clock::time_point due{};
  int watch = -1;  // the inotify watch of the selected folder
  std::uint64_t commands = 0;
  Clock::time_point lastHeard = Clock::now();  // the autologout timer's start
  // What the loop knows of the session, copied when a command is done: the
  // session itself is a worker's while a command runs.
  bool wantsLine = false, idling = false;
  std::string selectedDir, user;
  Connection(std::size_t maxLine, std::size_t maxLiteral) : framer(maxLine, maxLiteral) {}
};

// The mutex guards tasks and nothing else. The maps are used without a lock on the loop's thread,
// and by Stop() once that thread has been joined; other threads reach them by posting a task.
struct Loop {
  int epfd = -1, wake = -1, inotify = -1;
  std::thread thread;
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;  // run on the loop's thread
  std::unordered_map<int, std::shared_ptr<Connection>> conns;
  // Plain pointers, good only because close() calls unwatch() before it drops the connection from
  // conns.
  std::map<int, std::set<Connection*>> watchers;  // inotify watch -> connections
  std::map<std::string, int> watchOfDir;
  std::map<int, std::string> dirOfWatch;
  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      tasks.push_back(std::move(task));
    }
    // Written after the task is in the queue: it ends the loop's epoll_wait at once, where the
    // task could otherwise lie for up to the 1000 ms timeout.
    eventfd_write(wake, 1);
  }
};

// Takes the whole IPv4 block whose first byte is 127, the IPv6 loopback address, and IPv4 loopback
// mapped into IPv6, where the first IPv4 byte is byte 12 of the sixteen.
bool is_loopback(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) return a->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// An IPv6 address with its port gets brackets, the form that parse_address() reads back, since the
// address has colons of its own. A family that is neither IPv4 nor IPv6 gives "?" and port 0.
std::string address_text(const sockaddr_storage& ss, bool withPort) {
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    if (withPort) return std::string("[") + host + "]:" + std::to_string(port);
  }
  return withPort ? std::string(host) + ":" + std::to_string(port) : std::string(host);
}

// "ADDR:PORT" to a socket address.
bool parse_address(const std::string& text, sockaddr_storage* ss, socklen_t* len,
                   std::string* why) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *why = "bad address " + text + " (use [ADDR]:PORT)";
      return false;
    }
    // For "[::1]:993" the bracket closes at 4: the host is the 3 characters from 1, "::1", and the
    // port starts at 6, "993".
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      *why = "bad address " + text + " (use ADDR:PORT)";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Numeric only, so no name is looked up and a start can't hang on DNS; a host name or a service
  // name such as "imap" is an error.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* res = nullptr;
  // An empty host (":143") is passed as null, which together with AI_PASSIVE means the wildcard
  // address.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || !res) {
    *why = "bad address " + text + ": " + gai_strerror(rc);
    return false;
  }
  std::memcpy(ss, res->ai_addr, res->ai_addrlen);
  *len = res->ai_addrlen;
  freeaddrinfo(res);
  return true;
}

}  // namespace

struct MailStoreImapServer::Impl {
  MAILSTORIMAPOPTIONS options;
  imap::ServerShared shared;
  std::unique_ptr<imap::TlsContext> tls;
  std::vector<int> listeners;  // plain, then TLS
  std::vector<bool> listenerTls;
  std::vector<std::string> addresses;
  std::vector<std::unique_ptr<Loop>> loops;
  std::unique_ptr<Workers> workers;
  std::atomic<bool> stopping{false};
  std::atomic<unsigned> nextLoop{0};
  std::atomic<std::size_t> connections{0};

  bool listen(const std::string& text, bool tlsFromStart, std::string* why);
  void runLoop(Loop* loop, bool acceptor);
  void accept(int lfd, bool tlsFromStart);
  void adopt(Loop* loop, int fd, const sockaddr_storage& ss, bool tlsFromStart);
  void onReadable(const std::shared_ptr<Connection>& c);
  void onWritable(const std::shared_ptr<Connection>& c);
  void feed(const std::shared_ptr<Connection>& c);
  void next(const std::shared_ptr<Connection>& c);
  void flush(const std::shared_ptr<Connection>& c);
  void updateEvents(const std::shared_ptr<Connection>& c);
  void close(const std::shared_ptr<Connection>& c, const char* why);
  void watch(const std::shared_ptr<Connection>& c);
  void unwatch(Connection* c);
  void onInotify(Loop* loop);
  void runDelayed(Loop* loop);
  void kickIdle(const std::shared_ptr<Connection>& c);
  void autologout(Loop* loop);
};

bool MailStoreImapServer::Impl::listen(const std::string& text, bool tlsFromStart,
                                       std::string* why) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!parse_address(text, &ss, &len, why)) return false;
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = "can't make a socket for " + text + ": " + std::strerror(errno);
    return false;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps an IPv6 socket off IPv4, so that an IPv4 and an IPv6 wildcard address can both be
  // listened to on the same port.
  if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 512) != 0) {
    *why = "can't listen on " + text + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // The address is read back from the socket, because for port 0 the system picks the port:
  // addresses then shows the real one.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  // listeners and listenerTls run in step: runLoop() finds the TLS mode of listeners[k] at
  // listenerTls[k]. Nothing is added until the socket listens, so a failed call leaves the lists
  // as they were.
  listeners.push_back(fd);
  listenerTls.push_back(tlsFromStart);
  addresses.push_back(address_text(bound, true));
  return true;
}

// Runs as a task on the loop that will own the connection, so it may fill conns without a lock.
// From here on it is the loop, and not accept(), that closes fd.
void MailStoreImapServer::Impl::adopt(Loop* loop, int fd, const sockaddr_storage& ss,
                                      bool tlsFromStart) {
  auto c = std::make_shared<Connection>(options.maxLine, options.maxLiteral);
  c->fd = fd;
  c->loop = loop;
  c->peer = address_text(ss, true);
  imap::ConnectionInfo info;
  info.peer = c->peer;
  info.address = address_text(ss, false);
  info.loopback = is_loopback(ss);
  info.tls = tlsFromStart;
  c->session = std::make_unique<imap::Session>(&shared, info);
  // This process's changes to the selected folder wake an idling client at
  // once; the loop runs the wake-up, which reads the index again.
  std::weak_ptr<Connection> weak = c;
  // The connection owns the session and the session keeps this handler, so a shared_ptr in it
  // would be a cycle that is never freed. The handler itself does no more than post: idling and
  // dead are read on the loop's thread.
  c->session->setChangeHandler([this, loop, weak] {
    if (stopping.load()) return;
    loop->post([this, weak] {
      if (auto keep = weak.lock())
        if (keep->idling && !keep->dead) kickIdle(keep);
    });
  });
  loop->conns[fd] = c;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  epoll_ctl(loop->epfd, EPOLL_CTL_ADD, fd, &ev);
  MS_LOG("IMAP", 4, "session %s started%s", c->peer.c_str(), tlsFromStart ? " (TLS)" : "");
  if (tlsFromStart) {
    c->tls = tls->accept(fd);
    c->tlsHandshaking = true;
    c->out = c->session->greeting();  // sent once the handshake is done
    onReadable(c);
    return;
  }
  c->out = c->session->greeting();
  flush(c);
}

void MailStoreImapServer::Impl::accept(int lfd, bool tlsFromStart) {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        MS_LOG("IMAP", 5, "accept failed: %s", std::strerror(errno));
      return;
    }
    // A refused client is told why and closed, and the loop goes on to drain the backlog. The send
    // does not wait, so a client that reads nothing can't hold up the acceptor.
    if (connections.load() >= options.maxConnections) {
      static const char kBusy[] = "* BYE too many connections, try again later\r\n";
      (void)::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    // Counted here and not in adopt(), which runs later: otherwise a burst accepted in one go
    // would pass the limit before its first connection was counted. close() takes the count back.
    ++connections;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Round robin: with 3 loops the connections go to loops 0, 1, 2, 0 and so on. Start() makes
    // sure there is at least one loop, so the modulus is not zero.
    Loop* loop = loops[nextLoop++ % loops.size()].get();
    loop->post([this, loop, fd, ss, tlsFromStart] { adopt(loop, fd, ss, tlsFromStart); });
  }
}

// Works out the epoll interest afresh from the connection's state, so it has to be called after a
// change to out or readPaused. TLS may need the other direction, a read to finish a write or the
// reverse, and so can ask for input even while reading is paused.
void MailStoreImapServer::Impl::updateEvents(const std::shared_ptr<Connection>& c) {
  if (c->dead) return;
  epoll_event ev{};
  ev.events = EPOLLRDHUP;
  bool wantRead = !c->readPaused;
  bool wantWrite = !c->out.empty();
  if (c->tls) {
    wantRead = wantRead || c->tls->wantsRead();
    wantWrite = wantWrite || c->tls->wantsWrite();
  }
  if (wantRead) ev.events |= EPOLLIN;
  if (wantWrite) ev.events |= EPOLLOUT;
  ev.data.fd = c->fd;
  epoll_ctl(c->loop->epfd, EPOLL_CTL_MOD, c->fd, &ev);
}

// The dead flag makes a second call do nothing, so the count goes down once. The caller must pass
// a shared_ptr of its own and not the one inside conns: the erase destroys that one, and the log
// line still reads c afterwards.
void MailStoreImapServer::Impl::close(const std::shared_ptr<Connection>& c, const char* why) {
  if (c->dead) return;
  c->dead = true;
  unwatch(c.get());
  epoll_ctl(c->loop->epfd, EPOLL_CTL_DEL, c->fd, nullptr);
  if (c->tls) c->tls->shutdown();
  ::close(c->fd);
  c->loop->conns.erase(c->fd);
  --connections;
  const std::string& user = c->user;
  MS_LOG("IMAP", 4, "session %s ended: %s (user %s, %llu commands)", c->peer.c_str(), why,
         user.empty() ? "-" : user.c_str(), static_cast<unsigned long long>(c->commands));
}

// Sends what the socket takes, then does what had to wait for the output to be gone: closing after
// a logout, or starting TLS. If neither is due, it sets the pause and the epoll interest again and
// lets waiting commands go on. It may close c, so callers check dead before they use the
// connection further.
void MailStoreImapServer::Impl::flush(const std::shared_ptr<Connection>& c) {
  if (c->dead) return;
  while (!c->out.empty()) {
    ssize_t n;
    if (c->tls) {
      n = c->tls->write(c->out.data(), c->out.size());
      if (n == imap::TlsStream::kAgain) break;
    } else {
      n = ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    }
    if (n <= 0) {
      close(c, "the connection broke while writing");
      return;
    }
    c->out.erase(0, static_cast<std::size_t>(n));
  }
  if (c->out.empty()) {
    if (c->closing) {
      close(c, "logged out");
      return;
    }
    // The handshake may start only after the OK to STARTTLS has left in the clear, hence the test
    // for empty output. No command is running then, since next() starts none while wantTls is set,
    // so the loop may call the session itself.
    if (c->wantTls) {
      c->wantTls = false;
      c->tls = tls->accept(c->fd);
      c->tlsHandshaking = true;
      c->session->tlsStarted();
      // What a client sent after STARTTLS before the handshake (bytes, or
      // commands framed meanwhile) is a plain-text injection: dropped.
      c->in.clear();
      c->queue.clear();
      c->framer = imap::CommandFramer(options.maxLine, options.maxLiteral);
      onReadable(c);
      return;
    }
  }
  c->readPaused = c->out.size() > kOutputHigh || c->queue.size() > kQueuedCommands;
  updateEvents(c);
  if (c->out.size() <= kOutputHigh) next(c);
}

// Hands the next command to a worker. It stops at the first command, because a session runs one at
// a time and the reply task calls on from there; answers of the connection's own need no worker
// and are moved to the output on the way.
void MailStoreImapServer::Impl::next(const std::shared_ptr<Connection>& c) {
  while (!c->dead && !c->busy && !c->wantTls && !c->closing && !c->queue.empty() &&
         c->out.size() <= kOutputHigh && c->delayed.empty()) {
    Connection::Item item = std::move(c->queue.front());
    c->queue.pop_front();
    if (item.reply) {
      c->out += item.text;
      continue;
    }
    c->busy = true;
    ++c->commands;
    auto keep = c;
    workers->post([this, keep, text = std::move(item.text)] {
      auto reply = std::make_shared<imap::Reply>();
      keep->session->command(text, reply.get());
      const bool wantsLine = keep->session->wantsLine(), idling = keep->session->idling();
      std::string dir = keep->session->selectedDir(), user = keep->session->user();
      keep->loop->post(
          [this, keep, reply, wantsLine, idling, dir = std::move(dir), user = std::move(user)] {
            keep->busy = false;
            keep->wantsLine = wantsLine;
            keep->idling = idling;
            keep->selectedDir = dir;
            keep->user = user;
            if (keep->dead) return;
            if (reply->close) keep->closing = true;
            if (reply->startTls) keep->wantTls = true;
            // The reply to a failed login is parked and not slept on, so the worker is free at
            // once. While delayed holds text next() starts nothing, so commands sent ahead wait as
            // well, until runDelayed() releases the text.
            if (reply->delayMs > 0) {
              keep->delayed = std::move(reply->out);
              keep->due = Clock::now() + std::chrono::milliseconds(reply->delayMs);
              return;
            }
            keep->out += reply->out;
            watch(keep);
            if (keep->idleKick && keep->idling) kickIdle(keep);
            // Bytes may still lie in c->in from a feed() that stopped at a full queue or at a line
            // the session waits for. No socket event would come for them, so they are framed here.
            feed(keep);
            flush(keep);
          });
    });
    return;
  }
  updateEvents(c);
}

void MailStoreImapServer::Impl::feed(const std::shared_ptr<Connection>& c) {
  using E = imap::CommandFramer::Event;
  // While a session waits for a line (AUTHENTICATE, IDLE), or TLS is about
  // to start, commands are not framed ahead of it.
  while (!c->dead && !c->wantTls && !c->closing) {
    // The next line belongs to the session (DONE, or the answer to AUTHENTICATE). It is framed
    // once nothing runs and nothing is queued, so that what the session wants is known for
    // certain.
    if (c->wantsLine && (c->busy || !c->queue.empty())) return;
    E e = c->framer.feed(&c->in);
    if (e == E::None) return;
    switch (e) {
      case E::Command:
        c->queue.push_back({false, c->framer.take()});
        break;
      case E::Continue:
        c->queue.push_back({true, "+ go ahead\r\n"});
        // Queued like a command, so the go-ahead for a literal does not overtake the answers to
        // commands sent before it.
        break;
      case E::LineTooLong:
        c->queue.push_back({true, c->framer.take() + " BAD line too long\r\n"});
        break;
      case E::LiteralTooBig:
        c->queue.push_back(
            {true,
             c->framer.take() + " NO [TOOBIG] the literal is larger than this server takes\r\n"});
        break;
      case E::Fatal:
        c->out += "* BYE a literal larger than this server takes\r\n";
        c->closing = true;
        c->in.clear();
        break;
      case E::None:
        break;
    }
    next(c);
    if (c->queue.size() > kQueuedCommands) {
      c->readPaused = true;
      return;
    }
  }
}

// Finishes a pending TLS handshake first, then reads, frames and at the end flushes. It also
// serves hang-ups and errors: the read returns 0 or an error, and that closes the connection.
void MailStoreImapServer::Impl::onReadable(const std::shared_ptr<Connection>& c) {
  if (c->dead) return;
  if (c->tlsHandshaking) {
    int rc = c->tls->handshake();
    if (rc == imap::TlsStream::kAgain) {
      updateEvents(c);
      return;
    }
    if (rc != 0) {
      close(c, "TLS handshake failed");
      return;
    }
    c->tlsHandshaking = false;
  }
  char buf[64 * 1024];
  // At most 16 reads of 64 KiB, 1 MiB in a call, so that one busy client does not keep the loop
  // from the others. What remains in the socket is reported again, as the epoll registration is
  // level-triggered.
  for (int rounds = 0; rounds < 16 && !c->readPaused; ++rounds) {
    ssize_t n;
    if (c->tls) {
      n = c->tls->read(buf, sizeof buf);
      if (n == imap::TlsStream::kAgain) break;
    } else {
      n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    }
    if (n <= 0) {
      close(c, n == 0 ? "the client closed the connection" : "the connection broke");
      return;
    }
    c->in.append(buf, static_cast<std::size_t>(n));
    c->lastHeard = Clock::now();
    feed(c);
    if (c->dead) return;
  }
  flush(c);
}

void MailStoreImapServer::Impl::onWritable(const std::shared_ptr<Connection>& c) {
  if (c->tlsHandshaking) {
    onReadable(c);
    return;
  }
  flush(c);
  if (!c->dead && c->tls && c->tls->wantsRead() && !c->readPaused) onReadable(c);
}

// Only an idling session is watched; a session that is not idle compares the index's stamp when a
// command runs. Idlers on the same folder in one loop share a watch, counted through the set in
// watchers.
void MailStoreImapServer::Impl::watch(const std::shared_ptr<Connection>& c) {
  const std::string dir = c->idling ? c->selectedDir : std::string();
  Loop* loop = c->loop;
  if (c->watch >= 0 && (dir.empty() || loop->dirOfWatch[c->watch] != dir)) unwatch(c.get());
  if (dir.empty() || c->watch >= 0) return;
  auto it = loop->watchOfDir.find(dir);
  int wd;
  if (it != loop->watchOfDir.end()) {
    wd = it->second;
  } else {
    // The index is appended to or replaced by a rename: both are seen on the
    // directory.
    wd = inotify_add_watch(loop->inotify, dir.c_str(),
                           IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_CREATE |
                               IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) return;
    loop->watchOfDir[dir] = wd;
    loop->dirOfWatch[wd] = dir;
  }
  loop->watchers[wd].insert(c.get());
  c->watch = wd;
}

// The last connection to leave removes the watch. watchOfDir goes before dirOfWatch, because the
// path needed for the first is looked up in the second.
void MailStoreImapServer::Impl::unwatch(Connection* c) {
  if (c->watch < 0) return;
  Loop* loop = c->loop;
  auto& set = loop->watchers[c->watch];
  set.erase(c);
  if (set.empty()) {
    inotify_rm_watch(loop->inotify, c->watch);
    loop->watchers.erase(c->watch);
    loop->watchOfDir.erase(loop->dirOfWatch[c->watch]);
    loop->dirOfWatch.erase(c->watch);
  }
  c->watch = -1;
}

// While a worker has the session the kick is only remembered, and the reply task repeats it. Ten
// changes during one command thus cost a single further update.
void MailStoreImapServer::Impl::kickIdle(const std::shared_ptr<Connection>& c) {
  if (c->dead) return;
  if (c->busy) {
    c->idleKick = true;
    return;
  }
  c->idleKick = false;
  c->busy = true;
  auto keep = c;
  workers->post([this, keep] {
    auto reply = std::make_shared<imap::Reply>();
    keep->session->idleUpdate(reply.get());
    keep->loop->post([this, keep, reply] {
      keep->busy = false;
      if (keep->dead) return;
      keep->out += reply->out;
      if (keep->idleKick && keep->idling) kickIdle(keep);
      feed(keep);
      flush(keep);
    });
  });
}

void MailStoreImapServer::Impl::onInotify(Loop* loop) {
  alignas(inotify_event) char buf[16 * 1024];
  // A set, so that the several events of one index write (create, modify, close, rename) wake the
  // folder's clients once.
  std::set<int> touched;
  for (;;) {
    ssize_t n = ::read(loop->inotify, buf, sizeof buf);
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      // An event without a name is about the directory itself and counts as a change; one with a
      // name counts only for the index file, so that letters written into the folder wake nobody.
      if (e->len == 0 || std::strcmp(e->name, "QLBOX.NDX") == 0) touched.insert(e->wd);
      p += sizeof(inotify_event) + e->len;
    }
  }
  for (int wd : touched) {
    auto it = loop->watchers.find(wd);
    if (it == loop->watchers.end()) continue;
    std::vector<Connection*> list(it->second.begin(), it->second.end());
    for (Connection* raw : list) {
      auto found = loop->conns.find(raw->fd);
      if (found != loop->conns.end() && found->second.get() == raw) kickIdle(found->second);
    }
  }
}

void MailStoreImapServer::Impl::runDelayed(Loop* loop) {
  const auto now = Clock::now();
  std::vector<std::shared_ptr<Connection>> ready;
  // Collected first, because flush() may close a connection, and that erases it from the map being
  // walked.
  for (auto& [fd, c] : loop->conns)
    if (!c->delayed.empty() && c->due <= now) ready.push_back(c);
  for (auto& c : ready) {
    c->out += c->delayed;
    c->delayed.clear();
    feed(c);
    flush(c);
  }
}

void MailStoreImapServer::Impl::autologout(Loop* loop) {
  const auto now = Clock::now();
  std::vector<std::shared_ptr<Connection>> quiet;
  for (auto& [fd, c] : loop->conns) {
    if (c->busy || c->closing || c->dead) continue;
    // Before login the shorter limit holds: with 1800 seconds idle and 60 for the login, a client
    // that has not logged in is dropped after 60. An idling client has to send something within
    // the idle limit too.
    const unsigned limit = c->user.empty()
                               ? std::min(options.idleTimeoutSeconds, options.loginTimeoutSeconds)
                               : options.idleTimeoutSeconds;
    if (now - c->lastHeard >= std::chrono::seconds(limit)) quiet.push_back(c);
  }
  for (auto& c : quiet) {
    c->out += c->user.empty() ? "* BYE autologout: no login in time\r\n"
                              : "* BYE autologout: no command for too long\r\n";
    c->closing = true;
    c->queue.clear();
    c->delayed.clear();
    MS_LOG("IMAP", 4, "session %s: autologout", c->peer.c_str());
    flush(c);
  }
}

void MailStoreImapServer::Impl::runLoop(Loop* loop, bool acceptor) {
  std::vector<epoll_event> events(256);
  auto lastSweep = Clock::now();
  while (!stopping.load()) {
    int timeout = 1000;
    const auto now = Clock::now();
    for (auto& [fd, c] : loop->conns)
      if (!c->delayed.empty()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c->due - now).count();
        // The count of milliseconds is cut down, so 1 is added: text due in 2.7 ms gives 2 + 1 =
        // 3, and the loop does not wake just too early and spin. A time already past gives 0.
        timeout = std::max<int>(0, std::min<int>(timeout, static_cast<int>(ms) + 1));
      }
    int n = epoll_wait(loop->epfd, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == loop->wake) {
        eventfd_t v;
        eventfd_read(loop->wake, &v);
        continue;
      }
      if (fd == loop->inotify) {
        onInotify(loop);
        continue;
      }
      if (acceptor) {
        bool wasListener = false;
        for (std::size_t k = 0; k < listeners.size(); ++k)
          if (listeners[k] == fd) {
            accept(fd, listenerTls[k]);
            wasListener = true;
          }
        if (wasListener) continue;
      }
      // An event may be for a connection closed earlier in the same batch. A new one that got the
      // same fd number can't be mistaken for it, since adopt() runs among the tasks, after the
      // batch.
      auto it = loop->conns.find(fd);
      if (it == loop->conns.end()) continue;
      std::shared_ptr<Connection> c = it->second;
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) onReadable(c);
      if (!c->dead && (events[i].events & EPOLLOUT)) onWritable(c);
    }
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(loop->mutex);
      // Swapped out under the lock and run without it, because a task may post again to this loop.
      // What it posts runs in the next round, which the eventfd starts at once.
      tasks.swap(loop->tasks);
    }
    for (auto& t : tasks) t();
    runDelayed(loop);
    if (Clock::now() - lastSweep >= std::chrono::seconds(1)) {
      lastSweep = Clock::now();
      autologout(loop);
    }
  }
}

MailStoreImapServer::MailStoreImapServer() : impl_(std::make_unique<Impl>()) {}

MailStoreImapServer::~MailStoreImapServer() { Stop(); }

bool MailStoreImapServer::Start(const MAILSTORIMAPOPTIONS& options, std::string* why) {
  Impl& s = *impl_;
  s.options = options;
  if (s.options.eventLoops == 0) s.options.eventLoops = 1;
  if (s.options.workers == 0) s.options.workers = 1;
  s.shared.loginWithoutTls = options.loginWithoutTls;
  s.shared.maxLiteral = options.maxLiteral;
  s.shared.passwordFile = MailStorePasswordFile();
  if (options.listen.empty() && options.listenTls.empty()) {
    *why = "no address to listen on";
    return false;
  }
  if (!options.tlsCert.empty() || !options.tlsKey.empty() || !options.listenTls.empty()) {
    s.tls = imap::TlsContext::Make(options.tlsCert, options.tlsKey, why);
    if (!s.tls) return false;
    s.shared.tlsAvailable = true;
  }
  for (const std::string& a : options.listen)
    if (!s.listen(a, false, why)) {
      Stop();
      return false;
    }
  for (const std::string& a : options.listenTls)
    if (!s.listen(a, true, why)) {
      Stop();
      return false;
    }
  s.workers = std::make_unique<Workers>(s.options.workers);
  for (unsigned i = 0; i < s.options.eventLoops; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->epfd = epoll_create1(EPOLL_CLOEXEC);
    loop->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    loop->inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = loop->wake;
    epoll_ctl(loop->epfd, EPOLL_CTL_ADD, loop->wake, &ev);
    ev.data.fd = loop->inotify;
    epoll_ctl(loop->epfd, EPOLL_CTL_ADD, loop->inotify, &ev);
    if (i == 0)
      for (int l : s.listeners) {
        ev.data.fd = l;
        epoll_ctl(loop->epfd, EPOLL_CTL_ADD, l, &ev);
      }
    s.loops.push_back(std::move(loop));
  }
  // The threads start after the vector is complete: loop 0 accepts at once and indexes loops,
  // which must not grow under it.
  for (unsigned i = 0; i < s.loops.size(); ++i) {
    Loop* loop = s.loops[i].get();
    loop->thread = std::thread([this, loop, i] { impl_->runLoop(loop, i == 0); });
  }
  return true;
}

std::vector<std::string> MailStoreImapServer::Addresses() const { return impl_->addresses; }

// The order matters. The loops are joined first, then the workers finish their jobs, which still
// use the sessions and post to the loops; only then are the connections closed and the loops
// freed. Later calls, such as the destructor's, return at the exchange.
void MailStoreImapServer::Stop() {
  Impl& s = *impl_;
  if (s.stopping.exchange(true)) return;
  for (auto& loop : s.loops) {
    eventfd_write(loop->wake, 1);
    if (loop->thread.joinable()) loop->thread.join();
  }
  // The loops have ended: what the workers still post is never run.
  if (s.workers) s.workers->stop();
  for (auto& loop : s.loops) {
    std::vector<std::shared_ptr<Connection>> all;
    for (auto& [fd, c] : loop->conns) all.push_back(c);
    for (auto& c : all) s.close(c, "the server stopped");
    // Replies posted after the loops ended are dropped here, and with them the references that
    // they hold to connections.
    loop->tasks.clear();
    ::close(loop->epfd);
    ::close(loop->wake);
    ::close(loop->inotify);
  }
  s.loops.clear();
  for (int fd : s.listeners) ::close(fd);
  s.listeners.clear();
}
