// mailstor node: one host of a site of several hosts. It joins the site,
// campaigns for the cells that have no owner and serves those it wins,
// until SIGTERM or SIGINT (mailstor/cluster/node.h, docs/cluster.md).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "mailstor/base/log.h"
#include "mailstor/cluster/node.h"
#include "mailstor/cluster/site.h"
#include "tools/mailstor/commands.h"

namespace {

// Runs one host of a site: run_node collects options, loads the site profile, finds the path of
// its own program and then hands everything to a MailStoreCellNode, whose run call lasts until the
// node ends. Stopping goes through one shared atomic flag, set by a thread that waits for signals
// and passed by address to the node. The signals have to be blocked before that thread and the
// node start, since threads inherit the mask of their creator.
void usage(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor node --profile SITE [--log-dir DIR] [--client ID]\n"
               "                     [--serve-option ARG]... [--imap-option ARG]...\n"
               "\n"
               "Runs this host's part in a site of several hosts: joins the site in etcd\n"
               "under a lease it keeps alive, takes its share of the cells that have no\n"
               "owner, and serves each cell it wins (mailstor serve --epoch, with LMTP on\n"
               "the host's LMTP address, the port raised by the cell's place in the site's\n"
               "list; mailstor imap likewise where the host has an IMAP address). Before it\n"
               "starts a cell that another host held, it fences that host with the site's\n"
               "fence command. A cell whose root has no CELL.MARK is never started. When\n"
               "the lease cannot be renewed in time every cell of the host stops at once.\n"
               "Runs until SIGTERM or SIGINT, then stops its cells (each finishes the\n"
               "letter in hand), gives them up and leaves the site.\n"
               "\n"
               "  --profile SITE      the site profile (docs/cluster.md)\n"
               "  --log-dir DIR       each cell's servers log to DIR/CELL.log (default: this\n"
               "                      program's standard error)\n"
               "  --client ID         this host's file-system client id, which the next owner\n"
               "                      of its cells gives the fence command (for ceph-fuse,\n"
               "                      the client's id in the MDS's session list)\n"
               "  --serve-option ARG  one more argument for every cell's serve\n"
               "  --imap-option ARG   one more argument for every cell's imap\n"
               "\n"
               "Exit status: 0 after a stop by signal; 1 when the node cannot start; 2 for\n"
               "a usage error.\n");
}

// fmt is a printf format with at most two %s, filled from a and b; arguments it doesn't use are
// ignored. Pass outside text such as an error as a, never as fmt, or a '%' in it would be read as
// a conversion.
void say(const char* fmt, const std::string& a = "", const std::string& b = "") {
  std::fprintf(stderr, "mailstor node: ");
  std::fprintf(stderr, fmt, a.c_str(), b.c_str());
  std::fputc('\n', stderr);
}

int run_node(int argc, char** argv) {
  MailStoreNodeOptions o;
  // The program-wide profile path is the default; --profile replaces it, and the last one given
  // wins.
  const char* profile = g_toolProfilePath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (ToolIsHelp(argv[i])) {
      usage(stdout);
      return 0;
    }
    // Returns false when the name differs, so the calls below can be chained until one matches. On
    // a match it advances i past the value. A missing value exits with 2 directly, because a
    // lambda can't return from run_node. Only the two-word form matches: "--client=x" ends as an
    // unknown argument.
    auto value = [&](const char* name, std::string* out) {
      if (a != name) return false;
      if (i + 1 >= argc) {
        say("%s needs a value", name);
        std::exit(2);
      }
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (value("--profile", &v)) {
      // i already stands on the value here; the argv pointer is kept because v lasts only for this
      // pass.
      profile = argv[i];
    } else if (value("--log-dir", &o.logDir) || value("--client", &o.client)) {
    } else if (value("--serve-option", &v)) {
      o.serveArgs.push_back(v);
    } else if (value("--imap-option", &v)) {
      o.imapArgs.push_back(v);
    } else {
      say("unknown argument '%s' (try mailstor node --help)", a);
      return 2;
    }
  }
  // No profile at all is a usage error (2); one that won't load or names no host is a failure to
  // start (1).
  if (!profile) {
    say("no site profile: give --profile SITE");
    return 2;
  }
  std::string error;
  if (!MailStoreSiteProfileLoad(profile, &o.site, &error)) {
    say("%s", error);
    return 1;
  }
  if (o.site.host.name.empty()) {
    say("the site profile %s names no HOST: which host is this?", profile);
    return 1;
  }
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    say("can't find this program's own path: %s", std::strerror(errno));
    return 1;
  }
  // readlink writes no terminating zero, so the string is built from the returned length.
  o.program.assign(exe, static_cast<std::size_t>(n));

  // Signals are taken by a thread of their own; the node's threads and the
  // servers it starts (which unblock them) never see them.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  // Blocking also is what lets sigwait collect these signals; left unblocked, their default action
  // would end the process without an orderly stop.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  if (ToolStartModule() != 0) return 1;

  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    for (;;) {
      int sig = 0;
      // SIGHUP is collected and dropped, so a closed terminal doesn't stop the node; a failed wait
      // is simply tried again.
      if (sigwait(&signals, &sig) != 0 || sig == SIGHUP) continue;
      MS_LOG("NODE", 3, "mailstor node: %s received; stopping", strsignal(sig));
      stop = true;
      return;
    }
  });
  waiter.detach();
  // o is moved from here and must not be read afterwards.
  MailStoreCellNode node(std::move(o));
  int rc = node.run(&stop, &error);
  // On a nonzero result the reason is in error, and the same number becomes the exit status.
  if (rc) say("%s", error);
  return rc;
}

const CommandRegistration kRegistration(
    {"node", "serve this host's share of a site's cells (a site of several hosts)", &run_node});

}  // namespace
