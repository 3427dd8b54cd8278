// LMTP: the server (mailstor/lmtp/lmtp.h). One thread accepts; every
// connection is served on a thread of its own, which suits an MTA's few
// long-lived delivery connections, and the number at once is bounded.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "internal/lmtp/lmtp_listener.h"
#include "internal/lmtp/lmtp_session.h"
#include "internal/lmtp/lmtp_store.h"
#include "mailstor/base/file.h"
#include "mailstor/base/log.h"
#include "mailstor/lmtp/lmtp.h"

namespace {

// Accepts LMTP connections on one thread and runs each session on its own. The owner calls listen,
// then start, then stop; the destructor calls stop as well. The accept loop adds entries to the
// session list, a session marks its entry done as its last act, and reap joins and drops such
// entries. The stopping flag and the wake socket pair tell the threads to end, and the mutex
// guards the list.
constexpr const char* kModule = "LMTP";
// Connections served at once; one more is told to come back later.
constexpr std::size_t kMaxSessions = 256;

void say(int fd, const std::string& line) {
  // Sent without waiting, because the acceptor calls this with the mutex held: a client that
  // doesn't read must not hold up the others.
  std::string text = line + "\r\n";
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The server's state and threads; hidden in this file, so that none of
// what the threads are made of becomes part of the library's interface.
struct ServerState {
  struct Running {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  lmtp::ListenAddress address;
  int listenFd = -1;
  int wake[2] = {-1, -1};  // a socket pair: readable once stopping
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex mutex;
  // A list, since each thread keeps a reference to its own entry: adding, removing or splicing
  // others never moves it.
  std::list<Running> sessions;
  lmtp::StoreBackend backend;
  lmtp::SessionOptions options;

  // Joins the sessions that are done, or with all every session, waiting for those still running.
  // Entries are taken out under the mutex but joined after it is released, so a slow end doesn't
  // keep the lock.
  void reap(bool all) {
    std::list<Running> ended;
    {
      std::lock_guard<std::mutex> g(mutex);
      for (auto it = sessions.begin(); it != sessions.end();) {
        // Taken before the splice, after which the iterator would walk on through the other list.
        auto next = std::next(it);
        if (all || it->done) ended.splice(ended.end(), sessions, it);
        it = next;
      }
    }
    for (Running& r : ended) r.thread.join();
  }

  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      // The 5 second limit lets finished threads be joined even when nobody connects.
      int n = ::poll(p, 2, 5000);
      if (stopping) return;
      reap(false);
      if (n < 0 && errno != EINTR) {
        MS_LOG(kModule, 5, "LMTP: waiting for connections failed: %s", std::strerror(errno));
        return;
      }
      if (n <= 0 || !(p[0].revents & POLLIN)) continue;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
          MS_LOG(kModule, 4, "LMTP: accept failed: %s", std::strerror(errno));
        // With no descriptor free the connection stays pending and poll would return at once; the
        // pause keeps the loop from spinning.
        if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 100);
        continue;
      }
      std::lock_guard<std::mutex> g(mutex);
      // With 256 entries in the list the next client gets the 421 reply and is closed, without a
      // thread.
      if (sessions.size() >= kMaxSessions) {
        say(fd, "421 4.3.2 too many connections; try again later");
        ::close(fd);
        continue;
      }
      Running& r = sessions.emplace_back();
      r.thread = std::thread([this, fd, &r] {
        lmtp::RunSession(fd, backend, options, stopping, wake[0]);
        ::close(fd);
        // Comes last, after the descriptor is closed, so a join that follows has next to nothing
        // to wait for.
        r.done = true;
      });
    }
  }
};

}  // namespace

struct MailStoreLmtpServer::Impl : ServerState {};

MailStoreLmtpServer::MailStoreLmtpServer() : impl_(std::make_unique<Impl>()) {}

MailStoreLmtpServer::~MailStoreLmtpServer() {
  stop();
  for (int fd : {impl_->wake[0], impl_->wake[1], impl_->listenFd})
    if (fd >= 0) ::close(fd);
}

bool MailStoreLmtpServer::listen(const std::string& address, std::string* error) {
  std::string why;
  if (impl_->listenFd >= 0) {
    why = "the server listens already";
  } else if (lmtp::ParseListenAddress(address, &impl_->address, &why)) {
    impl_->listenFd = lmtp::OpenListener(impl_->address, &why);
  }
  if (impl_->listenFd < 0) {
    if (error) *error = why;
    return false;
  }
  char host[256] = "";
  // One byte less than the buffer is offered, so the name ends in a NUL even when it is cut.
  if (::gethostname(host, sizeof host - 1) == 0 && *host) impl_->options.hostName = host;
  return true;
}

std::string MailStoreLmtpServer::boundAddress() const {
  return impl_->listenFd < 0 ? std::string() : lmtp::BoundAddress(impl_->listenFd, impl_->address);
}

bool MailStoreLmtpServer::start(std::string* error) {
  if (impl_->listenFd < 0 || impl_->acceptor.joinable()) {
    if (error) *error = impl_->listenFd < 0 ? "the server does not listen" : "started already";
    return false;
  }
  // The pair must exist before the acceptor starts, as the loop polls one end and hands it to the
  // sessions.
  if (impl_->wake[0] < 0 &&
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, impl_->wake) != 0) {
    if (error) *error = std::string("can't make a socket pair: ") + std::strerror(errno);
    return false;
  }
  impl_->acceptor = std::thread(&ServerState::accept_loop, static_cast<ServerState*>(impl_.get()));
  MS_LOG(kModule, 3, "LMTP: listening on %s", boundAddress().c_str());
  return true;
}

void MailStoreLmtpServer::stop() {
  // Does nothing when no acceptor runs, so a second call, or the destructor's, does no harm.
  if (!impl_->acceptor.joinable()) return;
  // Set before the byte is sent, so that a loop woken by it finds the flag.
  impl_->stopping = true;
  (void)::send(impl_->wake[1], "x", 1, MSG_NOSIGNAL);
  // The acceptor goes first: after that no session can be added behind the back of reap.
  impl_->acceptor.join();
  impl_->reap(true);
  // The file goes while the socket still listens. Closed first, it would look abandoned, and
  // another server's new socket at that path could be deleted here.
  if (impl_->address.unix) FileDelete(impl_->address.path.c_str());
  ::close(impl_->listenFd);
  impl_->listenFd = -1;
  MS_LOG(kModule, 3, "LMTP: stopped");
}
