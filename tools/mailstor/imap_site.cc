// mailstor imap --site SITE (imap_site.h): the front that hands each login
// on to the IMAP of the user's cell (mailstor/cluster/imap_proxy.h).
#include "tools/mailstor/imap_site.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>

#include "mailstor/cluster/imap_proxy.h"
#include "mailstor/cluster/site.h"
#include "tools/mailstor/commands.h"

int ImapRunSiteFront(const std::string& siteProfile, const MAILSTORIMAPOPTIONS& options) {
  if (ToolStartModule() != 0) return 1;
  MailStoreSiteProfile site;
  std::string why;
  if (!MailStoreSiteProfileLoad(siteProfile, &site, &why)) {
    std::fprintf(stderr, "mailstor imap: %s\n", why.c_str());
    return 1;
  }
  MailStoreEtcdClient etcd(site.etcd);
  MailStoreImapProxy proxy(site, &etcd);
  MailStoreImapProxyOptions o;
  o.listen = options.listen;
  o.listenTls = options.listenTls;
  o.tlsCert = options.tlsCert;
  o.tlsKey = options.tlsKey;
  o.loginWithoutTls = options.loginWithoutTls;
  // The cells' servers log idle sessions out; the front outlasts them, so
  // that the client hears it from the server.
  long long idle = (options.idleTimeoutSeconds + 300LL) * 1000;
  o.idleTimeoutMs = static_cast<int>(std::clamp<long long>(idle, o.idleTimeoutMs, 1LL << 30));
  if (!proxy.Start(o, &why)) {
    std::fprintf(stderr, "mailstor imap: %s\n", why.c_str());
    return 1;
  }
  for (const std::string& a : proxy.Addresses()) std::printf("listening on %s\n", a.c_str());
  std::fflush(stdout);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  int sig = 0;
  sigwait(&signals, &sig);
  proxy.Stop();
  return 0;
}
