// LMTP: listening addresses and sockets (lmtp_listener.h).
#include "internal/lmtp/lmtp_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mailstor/base/file.h"

namespace lmtp {
namespace {

// Turns the text of a listening address into a socket that accepts connections. ParseListenAddress
// sorts the text into a UNIX path or a numeric host and port, OpenListener makes the matching
// socket from that result, and BoundAddress turns the socket back into text. Failures come back as
// false or -1 with a message for the operator; a failed open closes its descriptor first.
bool all_digits(const std::string& s) {
  // Five digits at most keep stoul below from throwing on a huge number.
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // 65535 passes and 70000 doesn't; 0 passes too, and lets the kernel choose the port.
  return std::stoul(s) <= 65535;
}

// True when a UNIX socket at path answers a connection.
bool socket_alive(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: leave it alone
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // There is no length check here: open_unix has already refused a path that doesn't fit with its
  // final NUL.
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  // Only a refused connection proves that nobody listens. Another error, such as a lack of
  // permission, counts as alive, so the file is kept.
  bool alive =
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 || errno != ECONNREFUSED;
  ::close(fd);
  return alive;
}

int open_unix(const ListenAddress& a, std::string* error) {
  sockaddr_un sa{};
  // The final NUL needs a place as well: with the 108 bytes Linux has here, 107 is the longest
  // path.
  if (a.path.size() >= sizeof sa.sun_path) {
    *error = "the socket path " + a.path + " is longer than " +
             std::to_string(sizeof sa.sun_path - 1) + " bytes";
    return -1;
  }
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, a.path.c_str(), a.path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("can't make a socket: ") + std::strerror(errno);
    return -1;
  }
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (rc != 0 && errno == EADDRINUSE) {
    // Only a socket that nobody answers on is replaced (one a killed server
    // left): never another kind of file, never a live server's socket.
    struct stat st {};
    // lstat doesn't follow a symbolic link, so a link to a socket is left alone like other files.
    // The tests come before the deletion, and when one fails errno is set back, as these calls may
    // have changed it.
    if (::lstat(a.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && !socket_alive(a.path) &&
        FileDelete(a.path.c_str()) == 0)
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    else
      errno = EADDRINUSE;
  }
  if (rc != 0) {
    // Kept at once, since building the message may change errno.
    int e = errno;
    *error =
        "can't listen on " + a.path + ": " + std::strerror(e) +
        (e == EADDRINUSE ? " (another server listens there, or another file is in the way)" : "");
    ::close(fd);
    return -1;
  }
  // Whoever can connect can hand mail to any user: the socket is for its
  // owner and group only (in a set-group-ID directory, the directory's
  // group), as the MTA's delivery agent is given that group.
  ::chmod(a.path.c_str(), 0660);
  // Nobody can connect before this call, so the file's mode is already narrowed when the first
  // client gets in.
  if (::listen(fd, 128) != 0) {
    *error = "can't listen on " + a.path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

int open_tcp(const ListenAddress& a, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric only: no name lookup takes place, and a host such as "localhost" is refused.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &res);
  if (rc != 0 || !res) {
    *error = "not a numeric address: " + a.host + " (" + ::gai_strerror(rc) + ")";
    return -1;
  }
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  int one = 1;
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd >= 0 && res->ai_family == AF_INET6)
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // Stops at the first step that fails, so errno in the message belongs to that step; the socket
  // is closed only afterwards.
  if (fd < 0 || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
    *error = "can't listen on " + a.host + " port " + a.port + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

}  // namespace

bool ParseListenAddress(const std::string& text, ListenAddress* out, std::string* error) {
  *out = ListenAddress{};
  if (text.rfind("unix:", 0) == 0) {
    out->unix = true;
    out->path = text.substr(5);
    if (out->path.empty() || out->path[0] != '/') {
      *error = "a UNIX socket is given by its full path: unix:/path";
      return false;
    }
    return true;
  }
  std::size_t colon;
  if (!text.empty() && text[0] == '[') {
    std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *error = "an IPv6 address is given as [ADDRESS]:PORT";
      return false;
    }
    // For "[::1]:24" the bracket closes at 4, so the host is the 3 characters "::1", the colon is
    // at 5 and the port is "24".
    out->host = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    // A second colon means an IPv6 address without brackets: in "::1:24" the port couldn't be told
    // from the address.
    if (colon == std::string::npos || text.find(':') != colon) {
      *error = "'" + text + "' is not unix:/path, HOST:PORT or [IPV6]:PORT";
      return false;
    }
    out->host = text.substr(0, colon);
  }
  out->port = text.substr(colon + 1);
  if (out->host.empty() || !all_digits(out->port)) {
    *error = "'" + text + "' is not unix:/path, HOST:PORT or [IPV6]:PORT";
    return false;
  }
  return true;
}

int OpenListener(const ListenAddress& address, std::string* error) {
  return address.unix ? open_unix(address, error) : open_tcp(address, error);
}

std::string BoundAddress(int fd, const ListenAddress& asked) {
  if (asked.unix) return "unix:" + asked.path;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Asks the socket rather than repeating the request, so that a port asked for as 0 is reported
  // as the one the kernel chose.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::string();
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (ss.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &s6->sin6_addr, host, sizeof host);
    port = ntohs(s6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &s4->sin_addr, host, sizeof host);
  port = ntohs(s4->sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace lmtp
