// TLS for the IMAP server's connections, on OpenSSL: a context made from
// the certificate and key files, and a stream over a non-blocking socket.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace imap {

class TlsStream {
 public:
  static constexpr int kAgain = -2;
  virtual ~TlsStream() = default;
  // 0 when the handshake is done, kAgain, or -1 when it failed.
  virtual int handshake() = 0;
  // Bytes read or written, kAgain, 0 at the end, or -1 for an error.
  virtual ssize_t read(void* buf, std::size_t n) = 0;
  virtual ssize_t write(const void* buf, std::size_t n) = 0;
  // What the last call that said kAgain waits for.
  virtual bool wantsRead() const = 0;
  virtual bool wantsWrite() const = 0;
  virtual void shutdown() = 0;
};

class TlsContext {
 public:
  // Null with *why when the files can't be read or don't match.
  static std::unique_ptr<TlsContext> Make(const std::string& cert, const std::string& key,
                                          std::string* why);
  virtual ~TlsContext() = default;
  virtual std::unique_ptr<TlsStream> accept(int fd) = 0;
};

}  // namespace imap
