// mailstor-drop (and `mailstor drop`, the same command): the receiving
// program's side of the arrival protocol, for an MTA's local delivery (a
// Postfix pipe transport or mailbox_command, an Exim pipe transport). The
// library's writer of the protocol (mailstor/mailutil/arrival_protocol.h)
// puts the letter into the arrival directory with its log and posts the
// arrival event; this command reads the command line and the letter, and
// turns the outcome into an exit status. mailstor-drop links the writer and
// the base services only, so that a hand-over starts about as fast as a
// process can.
//
// Installed set-group-ID to the arrival directory's group (docs/arrival.md),
// it works with its caller's own rights and takes the group's only for the
// hand-over itself: the letter FILE and the profile are opened as the
// caller, so the group's rights never read a file the caller could not.
//
// The exit status is what an MTA acts on: 0 once the letter and its log are
// on disk under the names the server takes (a signal after that changes
// nothing: the letter will be delivered, and a failure would make the MTA
// hand it over again), and never before; 64 for a command line that cannot be
// parsed and 66 for a named FILE that does not exist (the MTA bounces both);
// 75 for every other failure (the MTA keeps the letter and tries again), so
// nothing an admin can mend makes a letter bounce or get lost.
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mailstor/base/log.h"
#include "mailstor/base/mengine.h"
#include "mailstor/mailutil/arrival_protocol.h"
#include "tools/drop/drop_command.h"

namespace {

const char* g_program = "mailstor-drop";  // in messages

void usage(FILE* out, const char* program) {
  std::fprintf(out,
               "Usage: %s [--profile FILE] --to USER [--to USER...] [--queue-id ID]\n"
               "       [FILE]\n",
               program);
  std::fprintf(out,
               "\n"
               "Hands a letter over to the mail store: reads it from FILE (or standard\n"
               "input when FILE is missing or '-'), puts it into the server's arrival\n"
               "directory with an arrival log that names the recipients, and tells\n"
               "'mailstor serve', which delivers it into every recipient's inbox. Made\n"
               "for an MTA's local delivery, for example in Postfix's master.cf:\n"
               "\n"
               "  mailstor  unix  -  n  n  -  -  pipe\n"
               "    flags=R user=mailstor-pipe argv=/usr/bin/mailstor-drop\n"
               "    --profile /etc/mailstor/mailstor.profile\n"
               "    --queue-id=${queue_id} --to=${user}\n"
               "\n"
               "(docs/mta.md has the whole set-up, and the others.)\n"
               "\n"
               "Options:\n"
               "  --to USER, --to=USER  a recipient's user ID (at least one; repeat it for\n"
               "                        more). At most 67 characters, no blanks or control\n"
               "                        characters. An ID that is not a user of the profile\n"
               "                        is delivered to the postmaster.\n"
               "  --queue-id ID         the MTA's ID of this hand-over (Postfix ${queue_id},\n"
               "                        Exim $message_exim_id): a recipient who got the\n"
               "                        letter under it gets no second copy when the MTA\n"
               "                        hands it over again. Without it the letter's\n"
               "                        digest is used.\n"
               "  --profile FILE        the server mail engine's profile (mail root); also\n"
               "                        MAILSTOR_PROFILE. See docs/profile.md.\n"
               "  --help                show this text\n"
               "\n"
               "Exit status (as MTAs act on it):\n"
               "  0   the letter and its log are on disk in the arrival directory\n"
               "  64  the command line cannot be parsed (the MTA bounces the letter)\n"
               "  66  FILE does not exist (bounced)\n"
               "  75  any other failure: no profile, no arrival directory, no space, an\n"
               "      interruption... (the MTA keeps the letter and tries again later)\n"
               "\n"
               "'mailstor drop' and 'mailstor-drop' are the same command; mailstor-drop\n"
               "starts faster and may be installed set-group-ID to the arrival\n"
               "directory's group, so that senders need not be members of it.\n"
               "docs/arrival.md describes the arrival directory and its permissions.\n");
}

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  std::fprintf(stderr, "%s: ", g_program);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
}

volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void on_signal(int) { g_interrupted = 1; }

struct Args {
  std::vector<std::string> to;
  std::string queueId;
  const char* file = nullptr;
  const char* profile = nullptr;
};

bool is_help(const std::string& a) { return a == "-h" || a == "--help"; }

// The rights of the group the program is installed with, taken only for the
// hand-over (setegid back and forth: the saved set-group-ID keeps it).
struct Rights {
  gid_t handover = ::getegid();
  bool setId = ::getauxval(AT_SECURE) != 0;
  void asCaller() const {
    if (handover != ::getgid()) (void)::setegid(::getgid());
  }
  bool forHandover() const { return handover == ::getegid() || ::setegid(handover) == 0; }
};

// 0 with the arguments, EX_USAGE after saying why, or -1 for --help.
int parse(int argc, char** argv, Args* args) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!optionsEnded && a.size() > 1 && a[0] == '-') {
      if (is_help(a)) return -1;
      if (a == "--") {
        optionsEnded = true;
      } else if (a == "--to" || a == "--profile" || a == "--queue-id") {
        if (i + 1 >= argc) {
          say("%s needs a value (try --help)", a.c_str());
          return EX_USAGE;
        }
        if (a == "--to")
          args->to.push_back(argv[++i]);
        else if (a == "--queue-id")
          args->queueId = argv[++i];
        else
          args->profile = argv[++i];
      } else if (a.rfind("--queue-id=", 0) == 0) {
        args->queueId = a.substr(11);
      } else if (a.rfind("--to=", 0) == 0) {
        args->to.push_back(a.substr(5));
      } else if (a.rfind("--profile=", 0) == 0 && a.size() > 10) {
        args->profile = argv[i] + 10;
      } else {
        say("unknown option '%s' (try --help)", a.c_str());
        return EX_USAGE;
      }
      continue;
    }
    if (args->file) {
      say("one letter only ('%s' and '%s')", args->file, argv[i]);
      return EX_USAGE;
    }
    args->file = argv[i];
  }
  if (args->to.empty()) {
    say("no recipient: give --to USER (try --help)");
    return EX_USAGE;
  }
  for (const std::string& id : args->to)
    if (const char* fault = MailStoreArrivalRecipientFault(id)) {
      say("the recipient '%s' %s", id.c_str(), fault);
      return EX_USAGE;
    }
  if (const char* fault = MailStoreArrivalQueueIdFault(args->queueId)) {
    say("the queue ID '%s' %s", args->queueId.c_str(), fault);
    return EX_USAGE;
  }
  if (args->file && std::strcmp(args->file, "-") == 0) args->file = nullptr;
  return 0;
}

// The letter to hand over: the named file or standard input. 0, or the exit
// status after saying why not (a file that is not there is bounced).
int open_letter(const Args& args, MailStoreArrivalLetter* letter) {
  letter->fd = STDIN_FILENO;
  letter->name = args.file ? args.file : "standard input";
  if (args.file) {
    letter->fd = MailStoreArrivalOpenLetter(args.file);
    if (letter->fd < 0) {
      int e = errno;
      say("%s: %s", args.file, std::strerror(e));
      return e == ENOENT || e == ENOTDIR ? EX_NOINPUT : EX_TEMPFAIL;
    }
  }
  struct stat st {};
  if (::fstat(letter->fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    say("%s: is a directory", letter->name);
    return EX_TEMPFAIL;
  }
  return 0;
}

// Loads the profile, and only it: drop is started once per letter, and
// starts faster without the rest of the library (classes, MIME). 0, or the
// exit status after saying why not.
int load_profile(const Args& args) {
  const char* envProfile = std::getenv("MAILSTOR_PROFILE");
  if (!args.profile && (!envProfile || !*envProfile)) {
    say("no profile: give --profile FILE or set MAILSTOR_PROFILE");
    return EX_TEMPFAIL;
  }
  // What the store logs reaches the MTA (which puts it into its report) as
  // a plain message, unless the environment set up a log.
  if (!::secure_getenv("MAILSTOR_LOG_FILE"))
    LogSetSink([](const LogRecord& r) {
      if (r.level >= LogQueryThreshold()) say("%s", r.text.c_str());
    });
  LogConfigureFromEnvironment();
  char* error = nullptr;
  if (MEngineLoadServerProfile(args.profile ? args.profile : envProfile, &error) != 0) {
    say("%s", error ? error : "can't load the profile");
    std::free(error);
    return EX_TEMPFAIL;
  }
  return 0;
}

// A full file system or a size limit is an error to report, not a signal
// that ends the program; a signal from the MTA ends the drop cleanly.
void catch_signals() {
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a blocked read returns
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

int drop(const Args& args, const Rights& rights) {
  MailStoreArrivalLetter letter;
  rights.asCaller();
  if (int rc = open_letter(args, &letter)) return rc;
  int rc = load_profile(args);
  std::string error;
  if (rc == 0 && !rights.forHandover()) {
    say("can't take the rights of group %ld back: %s", static_cast<long>(rights.handover),
        std::strerror(errno));
    rc = EX_TEMPFAIL;
  }
  MailStoreArrivalDropOptions options;
  options.queueId = args.queueId;
  if (rc == 0 && !MailStoreArrivalDrop(letter, args.to, &options, &error, &g_interrupted)) {
    say("%s", error.c_str());
    rc = EX_TEMPFAIL;
  }
  if (args.file) ::close(letter.fd);
  return rc;
}

}  // namespace

int MailStoreDropCommand(int argc, char** argv, const char* program, const char* profile) {
  g_program = program;
  Rights rights;
  rights.asCaller();  // nothing before the hand-over needs the group
  Args args;
  args.profile = profile;
  int rc = parse(argc, argv, &args);
  if (rc < 0) {
    usage(stdout, program);
    return 0;
  }
  if (rc) return rc;
  catch_signals();
  return drop(args, rights);
}
