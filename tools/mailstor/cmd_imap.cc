// mailstor imap: the IMAP server of a store. Parses the command line, starts
// the library and the server (mailstor/imap/imap_server.h), tells systemd
// when it is ready, and waits for the signal that stops it.
#include <dlfcn.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mailstor/base/log.h"
#include "mailstor/imap/imap_server.h"
#include "tools/mailstor/commands.h"
#include "tools/mailstor/imap_site.h"

namespace {

// Gathers listen addresses, the certificate pair and login settings into one options struct, then
// runs either the front of a site or the server of the profile's own store. The two paths split
// after the options have been checked; the site path needs no store profile. Both block SIGTERM
// and SIGINT before serving. On the store path the order is fixed: start the server, print and
// flush its addresses, tell systemd, then wait for a signal and stop.
void usage(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor [--profile FILE] imap [--listen ADDR:PORT]...\n"
               "                [--listen-tls ADDR:PORT]... [--tls-cert FILE --tls-key FILE]\n"
               "                [--login-without-tls] [--autologout SECONDS]\n"
               "       mailstor imap --site SITE [the same options]\n"
               "\n"
               "Serves the store of the profile to mail clients over IMAP (IMAP4rev2, and\n"
               "IMAP4rev1 for the clients that speak it). Users log in with the password\n"
               "set by 'mailstor user passwd USER'; each reaches only the folders of their\n"
               "own mailbox: INBOX is their InBox, and the other folders keep their names.\n"
               "\n"
               "  --listen ADDR:PORT      plain IMAP, with STARTTLS when a certificate is\n"
               "                          given (default 127.0.0.1:143; port 0 lets the\n"
               "                          kernel pick one)\n"
               "  --listen-tls ADDR:PORT  IMAP over TLS from the first byte (port 993)\n"
               "  --tls-cert FILE         the certificate chain (PEM)\n"
               "  --tls-key FILE          its private key (PEM)\n"
               "  --login-without-tls     let clients log in over plain connections that\n"
               "                          are not loopback ones (otherwise they are offered\n"
               "                          LOGINDISABLED until STARTTLS)\n"
               "  --autologout SECONDS    close a connection that sends nothing for this\n"
               "                          long (default 1800, the least RFC 9051 allows;\n"
               "                          before login at most 60)\n"
               "\n"
               "  --site SITE             the IMAP front of a site of many hosts: each login\n"
               "                          is handed on to the IMAP of the user's cell, found\n"
               "                          in the site's etcd (SITE is the site profile,\n"
               "                          docs/cluster.md); no store is opened here\n"
               "\n"
               "It prints 'listening on ADDR:PORT' for each address once it serves, logs a\n"
               "line for every session's start and end, and runs until SIGTERM or SIGINT.\n"
               "Under systemd (Type=notify) it reports when it is ready.\n"
               "\n"
               "Exit status: 0 after a stop by signal; 1 when it can't start; 2 for a\n"
               "usage error.\n");
}

// Finds sd_notify at run time instead of linking to libsystemd, so the command also runs where
// that library is not installed; the notice is then dropped silently.
void notify_systemd(const char* state) {
  using SdNotify = decltype(&sd_notify);
  // The lookup runs once, on the first call, and a null result is remembered too. The library is
  // not closed again, because fn points into it.
  static SdNotify fn = []() -> SdNotify {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    // Without a notify socket there is nobody to tell, so the library is not even loaded.
    if (!socket || !*socket) return nullptr;
    void* lib = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    return lib ? reinterpret_cast<SdNotify>(::dlsym(lib, "sd_notify")) : nullptr;
  }();
  // The 0 keeps NOTIFY_SOCKET in the environment, which the later STOPPING=1 message still needs.
  if (fn) fn(0, state);
}

int run(int argc, char** argv) {
  MAILSTORIMAPOPTIONS o;
  std::string site;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (ToolIsHelp(argv[i])) {
      usage(stdout);
      return 0;
    }
    // Steps i onto the option's value, or returns false and leaves i alone when none follows. It
    // stands after && in the chain below, so it consumes an argument only once the option's name
    // has matched.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    // The addresses add up when repeated; for the other values the last one wins. For --autologout
    // the order of the tests matters: std::stoul runs after the text is known to be one to seven
    // digits, so it can't throw, and the largest value, 9999999, fits an unsigned. "0" and "000"
    // are refused.
    if (a == "--listen" && value(&v))
      o.listen.push_back(v);
    else if (a == "--listen-tls" && value(&v))
      o.listenTls.push_back(v);
    else if (a == "--tls-cert" && value(&v))
      o.tlsCert = v;
    else if (a == "--tls-key" && value(&v))
      o.tlsKey = v;
    else if (a == "--site" && value(&v))
      site = v;
    else if (a == "--login-without-tls")
      o.loginWithoutTls = true;
    else if (a == "--autologout" && value(&v) && !v.empty() &&
             v.find_first_not_of("0123456789") == std::string::npos && v.size() <= 7 &&
             std::stoul(v) > 0)
      o.idleTimeoutSeconds = static_cast<unsigned>(std::stoul(v));
    else {
      // When a value is missing, argv[i] is still the option itself; when an --autologout value is
      // refused, it is that value.
      std::fprintf(stderr,
                   "mailstor imap: unknown or incomplete option '%s' (try mailstor imap --help)\n",
                   argv[i]);
      return 2;
    }
  }
  // True when exactly one of the two is set. An empty string counts as not given.
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    std::fprintf(stderr, "mailstor imap: --tls-cert and --tls-key go together\n");
    return 2;
  }
  // Testing the certificate is enough, since the check above has made sure the key is there with
  // it.
  if (!o.listenTls.empty() && o.tlsCert.empty()) {
    std::fprintf(stderr, "mailstor imap: --listen-tls needs --tls-cert and --tls-key\n");
    return 2;
  }
  // The default applies when no address of either kind was given: --listen-tls alone opens no
  // plain port.
  if (o.listen.empty() && o.listenTls.empty()) o.listen.push_back("127.0.0.1:143");
  // Stands before the profile check, so a site front starts without --profile or MAILSTOR_PROFILE.
  if (!site.empty()) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a connection the client has closed then fails with EPIPE instead of ending the
    // whole process.
    signal(SIGPIPE, SIG_IGN);
    return ImapRunSiteFront(site, o);
  }
  if (!ToolProfilePath()) {
    std::fprintf(stderr,
                 "mailstor imap: no profile file: give --profile FILE or set MAILSTOR_PROFILE\n");
    return 2;
  }
  // Signals are taken by sigwait here, so they are blocked before any
  // thread of the server exists.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Comes after the mask is set, because a new thread inherits the mask of the one that creates
  // it.
  if (ToolStartLibrary() != 0) return 1;
  MailStoreImapServer server;
  std::string why;
  if (!server.Start(o, &why)) {
    std::fprintf(stderr, "mailstor imap: %s\n", why.c_str());
    return 1;
  }
  // The addresses are asked of the server rather than taken from the options, where port 0 would
  // not tell which port the kernel picked.
  for (const std::string& a : server.Addresses()) std::printf("listening on %s\n", a.c_str());
  // Output to a pipe or file is buffered in full, so without this the lines would sit unseen while
  // the process waits below.
  std::fflush(stdout);
  // Sent once Start has succeeded; a failed start has already returned 1 without reporting ready.
  notify_systemd("READY=1\nSTATUS=serving IMAP");
  int sig = 0;
  // A signal that arrived during startup was held pending by the mask, so this returns at once for
  // it. Which of the two came makes no difference.
  sigwait(&signals, &sig);
  // Goes out before Stop, so systemd knows the shutdown is under way while sessions are still
  // being ended.
  notify_systemd("STOPPING=1");
  server.Stop();
  return 0;
}

const CommandRegistration kRegistration({"imap", "serve the store to mail clients over IMAP",
                                         &run});

}  // namespace
