// mailstor serve: the host server's main job. Runs the arrival thread with
// its delivery workers (MailStoreServe) on the arrival directory that the
// profile names, until SIGTERM or
// SIGINT; then it ends after the mail items in progress. One serve per
// arrival directory: it holds an advisory lock there for its whole life.
//
// Signals are taken by sigwait in the main thread (they are blocked in every
// thread), so nothing runs in a signal handler. SIGHUP reopens the log file
// and reloads the profile's users.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mailstor/base/log.h"
#include "mailstor/base/mengine.h"
#include "mailstor/base/sem.h"
#include "mailstor/lmtp/lmtp.h"
#include "mailstor/mailutil/arrival.h"
#include "mailstor/mailutil/arrival_lock.h"
#include "mailstor/mailutil/cell.h"
#include "mailstor/mailutil/serve.h"
#include "tools/mailstor/commands.h"

namespace {

void usage(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor serve [--profile FILE] [--workers N] [--lmtp ADDR]...\n"
               "                      [--log-file FILE | --syslog] [--log-level N] [--epoch N]\n"
               "\n"
               "Delivers arriving mail: watches the server's arrival directory (the InBox\n"
               "under the profile's mail root), where 'mailstor drop' and other receiving\n"
               "programs put letters with their arrival logs, and delivers each letter\n"
               "into the inbox of every recipient. Several workers deliver at once; copies\n"
               "into one inbox are made in the order the letters arrived. Runs in the\n"
               "foreground until SIGTERM or SIGINT, then stops after the letters in\n"
               "progress. Under systemd\n"
               "(Type=notify) it reports when it is ready and when it stops.\n"
               "\n"
               "Only one serve may work on an arrival directory: a second one is refused.\n"
               "A changed profile (a user added or removed) is loaded again by itself\n"
               "before the next letter; new letters are noticed without the arrival event\n"
               "too (the directory is watched, and scanned every 2 seconds). SIGHUP\n"
               "reopens the log file (after a rotation) and reloads the profile at once.\n"
               "\n"
               "Options:\n"
               "  --profile FILE   the server mail engine's profile (mail root, users);\n"
               "                   also MAILSTOR_PROFILE. See docs/profile.md.\n"
               "  --workers N      deliver up to N letters at once (1 to 256); default: the\n"
               "                   profile's SERVE :workers.N, else the number of processors\n"
               "  --lmtp ADDR      also take letters from an MTA over LMTP (RFC 2033) on ADDR:\n"
               "                   unix:/path (a UNIX socket), HOST:PORT or [IPV6]:PORT; each\n"
               "                   recipient is answered once its copy is on disk. May be given\n"
               "                   more than once. See docs/mta.md.\n"
               "  --epoch N        serve a cell of a site as the owner of epoch N (mailstor\n"
               "                   node starts it so): the mail root must hold CELL.MARK and\n"
               "                   CELL.EPOCH must say N; it is read again before each claim\n"
               "                   and each copy, and once it says another epoch serve\n"
               "                   writes nothing more and ends (status 3). See\n"
               "                   docs/cluster.md.\n"
               "  --log-file FILE  append the log to FILE instead of standard error\n"
               "  --syslog         send the log to syslog (facility mail)\n"
               "  --log-level N    the lowest level logged: 3 traces every delivery,\n"
               "                   4 warnings (the default), 5 errors only\n"
               "  --help           show this text\n"
               "\n"
               "Exit status: 0 after a stop by signal; 1 when serve cannot start (no\n"
               "profile or mail root, no arrival directory, another serve at work) or\n"
               "the arrival thread ended by itself; 2 for a usage error; 3 when the cell\n"
               "of --epoch has another owner.\n"
               "\n"
               "docs/arrival.md describes the arrival directory and its set-up.\n");
}

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  std::fputs("mailstor serve: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
}

struct Options {
  unsigned workers = 0;           // 0: the profile's, else the number of processors
  std::vector<const char*> lmtp;  // addresses to take LMTP on
  const char* logFile = nullptr;
  bool syslog = false;
  int logLevel = -1;
  std::uint64_t epoch = 0;  // 0: not a cell's serve
};

// The value of the option name at argv[*i], as "--name VALUE" or
// "--name=VALUE" (advancing *i past it); null when argv[*i] is another
// argument. *missing is set when the option came without a value.
const char* option_value(int argc, char** argv, int* i, const char* name, bool* missing) {
  std::string a = argv[*i];
  std::string n = name;
  if (a == n) {
    if (*i + 1 >= argc || !*argv[*i + 1]) {
      *missing = true;
      return nullptr;
    }
    return argv[++*i];
  }
  if (a.rfind(n + "=", 0) == 0 && a.size() > n.size() + 1) return argv[*i] + n.size() + 1;
  return nullptr;
}

// 0, 2 after saying why, or -1 for --help.
int parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    if (ToolIsHelp(argv[i])) return -1;
    bool missing = false;
    if (const char* v = option_value(argc, argv, &i, "--profile", &missing)) {
      g_toolProfilePath = v;
    } else if (const char* v = option_value(argc, argv, &i, "--lmtp", &missing)) {
      o->lmtp.push_back(v);
    } else if (const char* v = option_value(argc, argv, &i, "--log-file", &missing)) {
      o->logFile = v;
    } else if (const char* v = option_value(argc, argv, &i, "--workers", &missing)) {
      char* end = nullptr;
      long n = std::strtol(v, &end, 10);
      if (*end || n < 1 || n > static_cast<long>(MAILSTOR_SERVE_MAX_WORKERS)) {
        say("--workers takes a number from 1 to %u, not '%s'", MAILSTOR_SERVE_MAX_WORKERS, v);
        return 2;
      }
      o->workers = static_cast<unsigned>(n);
    } else if (const char* v = option_value(argc, argv, &i, "--log-level", &missing)) {
      char* end = nullptr;
      long n = std::strtol(v, &end, 10);
      if (*end || n < 0 || n > 9) {
        say("--log-level takes a number from 0 to 9, not '%s'", v);
        return 2;
      }
      o->logLevel = static_cast<int>(n);
    } else if (const char* v = option_value(argc, argv, &i, "--epoch", &missing)) {
      char* end = nullptr;
      errno = 0;
      unsigned long long n = std::strtoull(v, &end, 10);
      if (*v < '1' || *v > '9' || *end || errno) {
        say("--epoch takes a number from 1 up, not '%s'", v);
        return 2;
      }
      o->epoch = n;
    } else if (missing) {
      say("%s needs a value", argv[i]);
      return 2;
    } else if (std::strcmp(argv[i], "--syslog") == 0) {
      o->syslog = true;
    } else {
      say("unknown argument '%s' (try mailstor serve --help)", argv[i]);
      return 2;
    }
  }
  if (o->syslog && o->logFile) {
    say("--syslog and --log-file exclude each other");
    return 2;
  }
  return 0;
}

// Takes the arrival directory's lock, or says why not.
bool lock_arrival_directory(MailStoreArrivalLock* lock, const std::string& arrival) {
  switch (lock->take(arrival.c_str())) {
    case MailStoreArrivalLock::Result::kHeld:
      return true;
    case MailStoreArrivalLock::Result::kNoDirectory:
      say("the arrival directory %s: %s (docs/arrival.md shows how to set it up)", arrival.c_str(),
          std::strerror(lock->error()));
      return false;
    case MailStoreArrivalLock::Result::kCannotOpen:
      say("can't open the lock %s/%s: %s", arrival.c_str(), MAILSTOR_ARRIVAL_LOCK_NAME,
          lock->error() ? std::strerror(lock->error()) : "not a regular file");
      return false;
    case MailStoreArrivalLock::Result::kHeldByAnother:
      if (lock->holder() > 0)
        say("another mailstor serve (pid %ld) is already delivering from %s; only one may work on "
            "an "
            "arrival directory",
            lock->holder(), arrival.c_str());
      else
        say("another mailstor serve is already delivering from %s; only one may work on an arrival "
            "directory",
            arrival.c_str());
      return false;
    case MailStoreArrivalLock::Result::kCannotLock:
      say("can't lock %s/%s: %s", arrival.c_str(), MAILSTOR_ARRIVAL_LOCK_NAME,
          std::strerror(lock->error()));
      return false;
  }
  return false;
}

// sd_notify from Debian's libsystemd, loaded only when serve runs under
// systemd (NOTIFY_SOCKET set). The program is not linked with it: `mailstor
// drop` is started once per letter, and loading libsystemd with the
// libraries it needs would add about a millisecond to every start.
void notify_systemd(const std::string& state) {
  using SdNotify = decltype(&sd_notify);
  static SdNotify fn = []() -> SdNotify {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (!socket || !*socket) return nullptr;
    void* lib = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    auto f = lib ? reinterpret_cast<SdNotify>(::dlsym(lib, "sd_notify")) : nullptr;
    if (!f)
      MS_LOG("SERVE", 4, "mailstor serve: can't load sd_notify from libsystemd.so.0: %s",
             ::dlerror());
    return f;
  }();
  if (fn) fn(0, state.c_str());
}

void apply_log_settings(const Options& o) {
  if (o.logLevel >= 0) LogSetThreshold(o.logLevel);
  if (o.syslog) LogSetSyslog(true);
}

// The signals the main thread waits for. Blocked before any thread exists,
// so that every thread inherits the mask and none of them takes a signal.
sigset_t block_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// Starts the library with the profile and the log as the options say: the
// profile's path (for reloads), or an empty string after saying why not.
std::string start_library(const Options& o) {
  const char* envProfile = std::getenv("MAILSTOR_PROFILE");
  if (!g_toolProfilePath && (!envProfile || !*envProfile)) {
    say("no profile: give --profile FILE or set MAILSTOR_PROFILE");
    return std::string();
  }
  std::string profile = g_toolProfilePath ? g_toolProfilePath : envProfile;
  if (ToolStartLibrary() != 0) return std::string();
  if (o.logFile) {
    if (int e = LogSetFile(o.logFile)) {
      say("can't open the log file %s: %s", o.logFile, std::strerror(e));
      return std::string();
    }
  }
  apply_log_settings(o);
  return profile;
}

// The arrival directory of the profile's mail root, or an empty string
// after saying that the profile names none.
std::string arrival_directory(const std::string& profile) {
  char *root = nullptr, *inbox = nullptr, *nowhere = nullptr;
  MailStoreGetServerBoxes(&root, &inbox, &nowhere);
  bool configured = root != nullptr;
  std::string arrival = inbox ? inbox : "";
  std::free(root);
  std::free(inbox);
  std::free(nowhere);
  if (!configured) {
    say("the profile %s names no mail root (a MAIL line with :directory.); see docs/profile.md",
        profile.c_str());
    return std::string();
  }
  return arrival;
}

// A cell's serve: the mail root is a cell (its mark is there, so this is no
// empty mount point) whose epoch is ours. False after saying why not.
bool take_epoch(std::uint64_t epoch) {
  char *root = nullptr, *inbox = nullptr, *nowhere = nullptr;
  MailStoreGetServerBoxes(&root, &inbox, &nowhere);
  const std::string r = root ? root : "";
  std::free(root);
  std::free(inbox);
  std::free(nowhere);
  if (!MailStoreCellIsMarked(r.c_str())) {
    say("%s is not a cell's mail root (no %s; is its file system mounted?)", r.c_str(),
        MAILSTOR_CELL_MARK_NAME);
    return false;
  }
  MailStoreCellSetEpoch(r.c_str(), epoch);
  if (!MailStoreCellEpochHolds()) {
    std::uint64_t now = 0;
    int err = MailStoreCellReadEpoch(r.c_str(), &now);
    if (err)
      say("can't read %s/%s: %s", r.c_str(), MAILSTOR_CELL_EPOCH_NAME, std::strerror(err));
    else
      say("the cell's epoch is %llu, not %llu: it has another owner",
          static_cast<unsigned long long>(now), static_cast<unsigned long long>(epoch));
    return false;
  }
  return true;
}

// SIGHUP: the log file is reopened (after a rotation) and the profile's
// users reloaded; the mail root stays what it was at the start.
void reload(const Options& o, const std::string& profile) {
  if (o.logFile && LogSetFile(o.logFile) != 0)
    MS_LOG("SERVE", 5, "mailstor serve: can't reopen the log file %s", o.logFile);
  char* error = nullptr;
  if (MEngineLoadServerProfile(profile.c_str(), &error) == 0)
    MS_LOG("SERVE", 3,
           "mailstor serve: profile %s reloaded (a new mail root takes effect at restart)",
           profile.c_str());
  else
    MS_LOG("SERVE", 5, "mailstor serve: profile not reloaded, the one loaded before stays: %s",
           error ? error : "");
  std::free(error);
}

// Waits for signals until one ends serve: 0 after SIGTERM or SIGINT (the
// thread is asked to stop after the letter in progress), 1 when the arrival
// thread ended by itself (it sends SIGUSR1).
int wait_for_signals(const sigset_t& signals, const std::atomic<bool>& ended, const Options& o,
                     const std::string& profile, const std::function<void()>& beforeStop) {
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig == SIGHUP) {
      reload(o, profile);
      continue;
    }
    if (sig == SIGUSR1 && !ended) continue;
    if (sig == SIGUSR1 && MailStoreCellFenced()) {
      MS_LOG("SERVE", 5, "mailstor serve: the cell has another owner; stopping");
      say("the cell has another owner (its epoch is no longer %llu); stopped",
          static_cast<unsigned long long>(MailStoreCellQueryEpoch()));
      beforeStop();
      return 3;
    }
    if (sig == SIGUSR1) {
      MS_LOG("SERVE", 5, "mailstor serve: the arrival thread has ended; stopping");
      say("the arrival thread has ended (the log says why)");
      return 1;
    }
    notify_systemd("STOPPING=1\nSTATUS=Stopping after the letter in progress");
    MS_LOG("SERVE", 3, "mailstor serve: %s received; stopping after the letter in progress",
           strsignal(sig));
    beforeStop();
    MailStoreRequestNewMailThreadStop();
    return 0;
  }
}

int run_serve(int argc, char** argv) {
  Options o;
  int rc = parse(argc, argv, &o);
  if (rc < 0) {
    usage(stdout);
    return 0;
  }
  if (rc) return rc;
  const sigset_t signals = block_signals();
  const std::string profile = start_library(o);
  if (profile.empty()) return 1;
  const std::string arrival = arrival_directory(profile);
  if (arrival.empty()) return 1;
  if (o.epoch && !take_epoch(o.epoch)) return MailStoreCellFenced() ? 3 : 1;
  // Held until serve ends: a second serve on this directory is refused.
  MailStoreArrivalLock lock;
  if (!lock_arrival_directory(&lock, arrival)) return 1;
  // The LMTP addresses are taken now, so that one that cannot be had stops
  // serve at its start; connections wait until the arrival directory is
  // recovered, as the letters they bring are items already claimed.
  std::vector<std::unique_ptr<MailStoreLmtpServer>> lmtp;
  for (const char* address : o.lmtp) {
    auto server = std::make_unique<MailStoreLmtpServer>();
    std::string error;
    if (!server->listen(address, &error)) {
      say("--lmtp %s: %s", address, error.c_str());
      return 1;
    }
    lmtp.push_back(std::move(server));
  }

  MS_LOG("SERVE", 3, "mailstor serve: pid %ld delivering mail from %s",
         static_cast<long>(::getpid()), arrival.c_str());
  std::atomic<bool> ended{false};
  std::thread arrivalThread([&ended, &o, &profile] {
    MailStoreServeSettings settings;
    settings.workers = o.workers;
    settings.pszProfile = profile.c_str();
    MailStoreServe(&settings);
    ended = true;
    ::kill(::getpid(), SIGUSR1);  // the main thread waits for signals only
  });
  std::string status = "Delivering mail from " + arrival;
  if (!lmtp.empty() && !MailStoreWaitNewMailThreadReady(60000))
    MS_LOG("SERVE", 4, "mailstor serve: the arrival thread is not ready after 60 s; LMTP starts");
  for (auto& server : lmtp) {
    std::string error;
    if (!server->start(&error)) {
      say("can't take LMTP on %s: %s", server->boundAddress().c_str(), error.c_str());
      MailStoreRequestNewMailThreadStop();
      arrivalThread.join();
      return 1;
    }
    status += "; LMTP on " + server->boundAddress();
  }
  notify_systemd("READY=1\nSTATUS=" + status + "\nMAINPID=" + std::to_string(::getpid()));
  // The LMTP sessions end first (with the letters they are taking), then
  // the arrival thread.
  int exitStatus = wait_for_signals(signals, ended, o, profile, [&lmtp] {
    for (auto& server : lmtp) server->stop();
  });
  for (auto& server : lmtp) server->stop();
  arrivalThread.join();
  MS_LOG("SERVE", 3, "mailstor serve: stopped");
  return exitStatus;
}

const CommandRegistration kRegistration(
    {"serve", "deliver arriving mail into the users' inboxes (the server's main job)", &run_serve});

}  // namespace
