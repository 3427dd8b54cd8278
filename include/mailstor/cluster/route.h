// Routing for a site of many hosts: which host's LMTP takes a recipient's
// mail. The recipient's cell is the etcd key users/<user>; the cell's owner
// (owners/<cell>) names the host and its LMTP address. Postfix asks through
// its socketmap or tcp_table lookup tables (transport_maps), so each
// recipient goes to the owner of its cell, and a recipient whose cell has no
// owner now is deferred by Postfix until it has one (docs/cluster.md).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mailstor/cluster/etcd.h"
#include "mailstor/cluster/site.h"
#include "mailstor/export.h"

MAILSTOR_API_BEGIN

struct MailStoreRouteAnswer {
  enum class Kind { ok, notFound, temporary, permanent };
  Kind kind = Kind::notFound;
  // ok: the table's value; temporary and permanent: the reason.
  std::string text;
};

class MailStoreRouter {
 public:
  // The client is the caller's and must outlive the router.
  MailStoreRouter(const MailStoreSiteProfile& site, MailStoreEtcdClient* etcd);
  ~MailStoreRouter();
  MailStoreRouter(const MailStoreRouter&) = delete;
  MailStoreRouter& operator=(const MailStoreRouter&) = delete;

  // The user ID a recipient address stands for: the local part, in lower
  // case, without its extension (from the first of the site's separator
  // characters), where the domain is one of the site's; empty otherwise
  // (another domain, no domain, a local part no user ID can be).
  std::string userOf(const std::string& address) const;

  // One lookup of a table:
  //   transport  the recipient's LMTP route, "lmtp:inet:HOST:PORT"
  //   mailbox    the recipient's cell, for a table of the site's users
  //              (virtual_mailbox_maps): unknown users are refused at RCPT
  // notFound for a user the site does not know; temporary while the cell
  // has no owner, is draining, or etcd cannot be reached; permanent for a
  // table that does not exist. Safe to call from several threads.
  MailStoreRouteAnswer lookup(const std::string& table, const std::string& key);

  // How old an answer from etcd may be before it is read again (ms).
  void setCacheMs(int ms);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The lookup server: answers Postfix's socketmap protocol (netstrings
// "TABLE KEY" -> "OK value" / "NOTFOUND " / "TEMP reason" / "PERM reason")
// and its tcp_table protocol ("get KEY" -> "200 value" / "500 …" / "400 …"),
// told apart by the first byte a connection sends, on one address.
class MailStoreRouteServer {
 public:
  explicit MailStoreRouteServer(MailStoreRouter* router);
  ~MailStoreRouteServer();  // stops
  MailStoreRouteServer(const MailStoreRouteServer&) = delete;
  MailStoreRouteServer& operator=(const MailStoreRouteServer&) = delete;

  // "HOST:PORT", "[V6]:PORT" (port 0: a free one) or "unix:/path" (a stale
  // socket file is replaced, no other file). False with *error.
  bool listen(const std::string& address, std::string* error);
  std::string boundAddress() const;
  // Serves on threads of its own until stop().
  bool start(std::string* error);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

MAILSTOR_API_END
