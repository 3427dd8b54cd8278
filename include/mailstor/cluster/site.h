// The site profile: what every host of a site of many hosts reads
// (`mailstor node|route|imap --profile SITE`): the site's name and mail
// domains, the etcd cluster, the shared root under which each cell's mail
// root lies, the cells, and this host's own addresses and fence command.
// The format (docs/cluster.md) is the mail profile's: one entry a line, a
// word and its `:tag.value` tags.
#pragma once

#include <string>
#include <vector>

#include "mailstor/cluster/etcd.h"
#include "mailstor/export.h"

MAILSTOR_API_BEGIN

struct MailStoreSiteHost {
  std::string name;  // HOST :name.
  std::string lmtp;  // :lmtp.  HOST:PORT that Postfix delivers to
  std::string imap;  // :imap.  HOST:PORT that the IMAP proxy reaches
  // :fence. the program and its arguments, split at blanks (no shell); it
  // is run with the old host's name and its file-system client id added.
  std::vector<std::string> fence;
};

struct MailStoreSiteProfile {
  std::string source;                // the file it was read from
  std::string name;                  // SITE :name.
  std::vector<std::string> domains;  // SITE :domains. in lower case
  // SITE :separator. the characters that start an address extension
  // (user+ext@domain); "+" where not given, "none" for no extension.
  std::string separator = "+";
  MailStoreEtcdOptions etcd;       // ETCD :endpoints. :timeout. :cafile. …
  int leaseTtl = 10;               // ETCD :ttl. seconds
  std::string sharedRoot;          // SHARED :root.
  std::vector<std::string> cells;  // CELL :name. (one line each)
  MailStoreSiteHost host;          // HOST (optional: route needs none)
  // PROXY :backend. how the IMAP proxy reaches another host's IMAP:
  // "loopback" (plain, only where the address is a loopback one) or "tls"
  // (the default), checked against PROXY :cafile. (the system's CAs where
  // not given).
  std::string proxyBackend = "tls";
  std::string proxyCaFile;

  // "/mailstor/<site>/"
  std::string keyPrefix() const;
  // "<shared root>/<cell>"
  std::string cellRoot(const std::string& cell) const;
  bool hasCell(const std::string& cell) const;
};

// Reads the file; false with *error naming the file, the line and the rule
// broken.
bool MailStoreSiteProfileLoad(const std::string& path, MailStoreSiteProfile* out,
                              std::string* error);
// The same from text; source names it in errors. Files named in it (the
// etcd password) are read.
bool MailStoreSiteProfileParse(const std::string& text, const std::string& source,
                               MailStoreSiteProfile* out, std::string* error);
// A name a site, cell or host may have: letters, digits, '.', '_', '-', at
// most 63, not starting with '.' or '-'.
bool MailStoreSiteNameValid(const std::string& name);

MAILSTOR_API_END
