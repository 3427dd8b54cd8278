// mailstor route: Postfix's lookup table of a site of many hosts. Reads the
// site profile, answers socketmap and tcp_table lookups
// (mailstor/cluster/route.h) and waits for the signal that stops it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "mailstor/cluster/route.h"
#include "mailstor/cluster/site.h"
#include "tools/mailstor/commands.h"

namespace {

// Serves Postfix's routing lookups for a site until a signal ends it. run reads the options,
// blocks the stop signals, loads the site profile and builds a chain: an etcd client, a router
// that uses it, and one route server per address, all sharing that router. The main thread then
// only waits in sigwait and stops the servers afterwards. Signals must be blocked before the
// servers start, and the router must outlive them.
void usage(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor route --profile SITE [--listen ADDR]... [--cache-ms N]\n"
               "\n"
               "Answers Postfix's lookups of a site of many hosts: for each recipient of\n"
               "the site's domains, the LMTP address of the host that owns the\n"
               "recipient's cell, from the site's etcd. Postfix asks with\n"
               "  transport_maps = socketmap:inet:ADDR:transport\n"
               "       (or tcp:ADDR, which asks the same table)\n"
               "  virtual_mailbox_maps = socketmap:inet:ADDR:mailbox\n"
               "and gets 'lmtp:inet:HOST:PORT', a temporary failure while the cell has\n"
               "no owner or etcd cannot be reached (Postfix defers the mail and tries\n"
               "again), or not found for an address that is no user of the site.\n"
               "\n"
               "  --profile SITE  the site profile (docs/cluster.md)\n"
               "  --listen ADDR   HOST:PORT, [IPV6]:PORT or unix:/path (default\n"
               "                  127.0.0.1:2004; port 0 lets the kernel pick one)\n"
               "  --cache-ms N    how old an answer from etcd may be (default 1000)\n"
               "\n"
               "It prints 'listening on ADDR' for each address once it serves, and runs\n"
               "until SIGTERM or SIGINT.\n"
               "\n"
               "Exit status: 0 after a stop by signal; 1 when it can't start; 2 for a\n"
               "usage error.\n");
}

int run(int argc, char** argv) {
  std::string profile;
  std::vector<std::string> listen;
  int cacheMs = 1000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (ToolIsHelp(argv[i])) {
      usage(stdout);
      return 0;
    }
    // An option without its value matches none of the branches below and ends in the last one,
    // hence "unknown or incomplete" there.
    bool more = i + 1 < argc;
    if (a == "--profile" && more) {
      profile = argv[++i];
    } else if (a == "--listen" && more) {
      listen.push_back(argv[++i]);
    } else if (a == "--cache-ms" && more) {
      char* end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      // *end refuses a tail as in "10s". A number too large for long comes back as the largest or
      // smallest long and fails the range test.
      if (!end || *end || v < 0 || v > 60000) {
        std::fprintf(stderr, "mailstor route: --cache-ms takes 0 to 60000\n");
        return 2;
      }
      cacheMs = static_cast<int>(v);
    } else {
      std::fprintf(
          stderr, "mailstor route: unknown or incomplete option '%s' (try mailstor route --help)\n",
          argv[i]);
      return 2;
    }
  }
  // --profile wins over ToolProfilePath. The pointer is tested first because a std::string must
  // not be assigned from null.
  if (profile.empty() && ToolProfilePath()) profile = ToolProfilePath();
  if (profile.empty()) {
    std::fprintf(stderr, "mailstor route: no site profile: give --profile SITE\n");
    return 2;
  }
  if (listen.empty()) listen.push_back("127.0.0.1:2004");
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Threads inherit the mask of the thread that starts them, so blocking here keeps the signals
  // for sigwait below. One that arrives during start-up stays pending and is taken there.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Without this, writing to a connection the peer has closed would kill the process; now the
  // write fails with EPIPE.
  signal(SIGPIPE, SIG_IGN);
  if (ToolStartModule() != 0) return 1;
  MailStoreSiteProfile site;
  std::string why;
  if (!MailStoreSiteProfileLoad(profile, &site, &why)) {
    std::fprintf(stderr, "mailstor route: %s\n", why.c_str());
    return 1;
  }
  if (site.domains.empty()) {
    // Without them every address of every domain would be read as a user
    // of the site, and mail for other domains taken.
    std::fprintf(stderr, "mailstor route: %s: the SITE line names no :domains.\n", profile.c_str());
    return 1;
  }
  // Declaration order counts: locals are destroyed in reverse, so the servers go first, then the
  // router they point to, then the etcd client the router points to.
  MailStoreEtcdClient etcd(site.etcd);
  MailStoreRouter router(site, &etcd);
  router.setCacheMs(cacheMs);
  std::vector<std::unique_ptr<MailStoreRouteServer>> servers;
  for (const std::string& a : listen) {
    auto server = std::make_unique<MailStoreRouteServer>(&router);
    // start is tried only after listen succeeded. One address that fails ends the command with 1,
    // even when earlier ones already serve.
    if (!server->listen(a, &why) || !server->start(&why)) {
      std::fprintf(stderr, "mailstor route: %s\n", why.c_str());
      return 1;
    }
    // Prints the bound address rather than the option's text, since with port 0 only the former
    // tells the port.
    std::printf("listening on %s\n", server->boundAddress().c_str());
    servers.push_back(std::move(server));
  }
  // Standard output is buffered in full when it is a pipe; unflushed, a program waiting for these
  // lines would not see them while the command runs.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  for (auto& s : servers) s->stop();
  return 0;
}

const CommandRegistration kRegistration({"route",
                                         "answer Postfix's routing lookups of a site of many hosts",
                                         &run});

}  // namespace
