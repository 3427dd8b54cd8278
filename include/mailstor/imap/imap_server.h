// The IMAP server (IMAP4rev2, RFC 9051, which also answers IMAP4rev1
// clients): mail clients read, file, flag and delete the mail of a store
// through it. A host of the library like any other: one client session per
// connection, on the library's public calls. Connections are served by a
// few event loops; store work runs on a pool of workers, so that a slow
// disk or a slow client holds up no one else.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

struct MAILSTORIMAPOPTIONS {
  // Addresses to listen on, "ADDR:PORT" ("[::1]:143"; port 0: one the
  // kernel picks). listen speaks plain IMAP with STARTTLS, listenTls TLS
  // from the first byte.
  std::vector<std::string> listen;
  std::vector<std::string> listenTls;
  // The certificate chain and the key, PEM files, for STARTTLS and listenTls.
  std::string tlsCert, tlsKey;
  // Logging in without TLS on a connection that is not a loopback one.
  // Off: such connections are offered LOGINDISABLED until STARTTLS.
  bool loginWithoutTls = false;
  unsigned eventLoops = 2;
  unsigned workers = 8;
  std::size_t maxLine = 64 * 1024;     // one line of a command
  std::size_t maxLiteral = 64u << 20;  // one literal (an APPENDed letter)
  std::size_t maxConnections = 20000;
  // Autologout: a connection that sends nothing for this long is told BYE
  // and closed, an idling one too (RFC 9051 asks for at least 30 minutes;
  // a client renews its IDLE before then). Before login the limit is the
  // smaller of this and loginTimeoutSeconds.
  unsigned idleTimeoutSeconds = 30 * 60;
  unsigned loginTimeoutSeconds = 60;
};

class MailStoreImapServer {
 public:
  MailStoreImapServer();
  ~MailStoreImapServer();  // stops the server
  MailStoreImapServer(const MailStoreImapServer&) = delete;
  MailStoreImapServer& operator=(const MailStoreImapServer&) = delete;

  // Binds every address and starts serving; the library must be started
  // and the profile loaded. False with *why when an address can't be bound
  // or the TLS files can't be read (nothing is served then).
  bool Start(const MAILSTORIMAPOPTIONS& options, std::string* why);
  // The addresses bound, "ADDR:PORT" with the real port: those of listen,
  // then those of listenTls.
  std::vector<std::string> Addresses() const;
  // Closes the listeners and every connection, and waits for the workers.
  void Stop();

 private:
  struct __attribute__((visibility("hidden"))) Impl;
  std::unique_ptr<Impl> impl_;
};

MAILSTOR_API_END
