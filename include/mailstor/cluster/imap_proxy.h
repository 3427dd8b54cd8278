// The IMAP front of a site of many hosts (`mailstor imap --site SITE`): mail
// clients connect to any host; the front takes the login, finds the user's
// cell (users/<user> in etcd) and its owner (owners/<cell>), connects to
// the IMAP server of that cell, logs in there with the same credentials and
// then relays the session both ways, so a client needs one address for the
// whole site. The backend checks the password: the front keeps no
// passwords. A user whose cell has no owner now is told NO [UNAVAILABLE].
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "mailstor/cluster/etcd.h"
#include "mailstor/cluster/site.h"
#include "mailstor/export.h"

MAILSTOR_API_BEGIN

struct MailStoreImapProxyOptions {
  // "ADDR:PORT" ("[::1]:143"; port 0: one the kernel picks); listen speaks
  // plain IMAP with STARTTLS where a certificate is given, listenTls TLS from
  // the first byte.
  std::vector<std::string> listen;
  std::vector<std::string> listenTls;
  std::string tlsCert, tlsKey;
  // Logging in over a plain connection that is not a loopback one. Off:
  // such connections are offered LOGINDISABLED until STARTTLS.
  bool loginWithoutTls = false;
  // Connecting to and logging in at the backend, and a client's commands
  // before it has logged in.
  int backendTimeoutMs = 10000;
  int loginTimeoutMs = 60000;
  // How long a relayed session may be silent both ways (IDLE included).
  int idleTimeoutMs = 35 * 60 * 1000;
  // Answering an unknown user as late as a wrong password is answered.
  int failureDelayMs = 1000;
  std::size_t maxConnections = 10000;
};

class MailStoreImapProxy {
 public:
  // The client is the caller's and must outlive the proxy.
  MailStoreImapProxy(const MailStoreSiteProfile& site, MailStoreEtcdClient* etcd);
  ~MailStoreImapProxy();  // stops
  MailStoreImapProxy(const MailStoreImapProxy&) = delete;
  MailStoreImapProxy& operator=(const MailStoreImapProxy&) = delete;

  // Binds every address and starts serving. False with *why when an address
  // can't be bound or the TLS files can't be read.
  bool Start(const MailStoreImapProxyOptions& options, std::string* why);
  // The addresses bound, those of listen, then those of listenTls.
  std::vector<std::string> Addresses() const;
  // Closes the listeners and every session, and waits for them.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

MAILSTOR_API_END
