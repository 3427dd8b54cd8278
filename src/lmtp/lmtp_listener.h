// LMTP: the address a server listens on ("unix:/path", "HOST:PORT",
// "[IPV6]:PORT") and its listening socket.
#pragma once

#include <string>

namespace lmtp {

struct ListenAddress {
  bool unix = false;
  std::string path;  // unix
  std::string host;  // TCP: a numeric address
  std::string port;
};

// False with *error when text is no such address.
bool ParseListenAddress(const std::string& text, ListenAddress* out, std::string* error);

// A listening socket (close-on-exec) for the address, or -1 with *error.
// A UNIX socket's path may hold a socket nobody listens on any more (left
// by a server that was killed): it is replaced. Any other file is not.
int OpenListener(const ListenAddress& address, std::string* error);

// The address a listening socket is bound to, in the form of
// ParseListenAddress.
std::string BoundAddress(int fd, const ListenAddress& asked);

}  // namespace lmtp
