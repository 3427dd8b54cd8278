// mailstor drop: the receiving program's side of the arrival protocol, for an
// MTA's local delivery (a Postfix pipe transport or mailbox_command, an Exim
// pipe transport). The letter goes into the arrival directory under a name of
// its own, its arrival log is written complete under a temporary name and
// renamed to .QLL, the directory is flushed, and the arrival event posted.
//
// The exit status is what an MTA acts on: 0 only once the letter and its log
// are on disk and the server was told; 64 for a command line that cannot be
// parsed and 66 for a named FILE that does not exist (the MTA bounces both);
// 75 for every other failure (the MTA keeps the letter and tries again), so
// nothing an admin can mend makes a letter bounce or get lost.
#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "mailstor/base/log.h"
#include "mailstor/base/mengine.h"
#include "mailstor/base/sem.h"
#include "mailstor/mailutil/arrival.h"
#include "tools/mailstor/commands.h"

namespace {

// Widths of the arrival log: a mail file path of at most 259 characters, user
// IDs of at most 67, at most 200 recipients a log (more go into further
// items, each with a copy of the letter).
constexpr std::size_t kMaxMailPath = 259;
constexpr std::size_t kMaxUserId = 67;
constexpr std::size_t kMaxRecipientsPerLog = 200;
constexpr const char* kArrivalEvent = "QLSYSTEM\\MAIL";

void usage(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor drop [--profile FILE] --to USER [--to USER...] [FILE]\n"
               "\n"
               "Hands a letter over to the mail store: reads it from FILE (or standard\n"
               "input when FILE is missing or '-'), puts it into the server's arrival\n"
               "directory with an arrival log that names the recipients, and tells\n"
               "'mailstor serve', which delivers it into every recipient's inbox. Made\n"
               "for an MTA's local delivery, for example in Postfix's master.cf:\n"
               "\n"
               "  mailstor unix - n n - - pipe flags=q user=mail argv=/usr/bin/mailstor\n"
               "    drop --profile /etc/mailstor.profile --to=${user}\n"
               "\n"
               "Options:\n"
               "  --to USER, --to=USER  a recipient's user ID (at least one; repeat it for\n"
               "                        more). At most 67 characters, no blanks or control\n"
               "                        characters. An ID that is not a user of the profile\n"
               "                        is delivered to the postmaster.\n"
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
               "docs/arrival.md describes the arrival directory and how to share it\n"
               "between the MTA's user and the server's through a group.\n");
}

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  std::fputs("mailstor drop: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
}

volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void on_signal(int) { g_interrupted = 1; }

// A user ID goes into the log line as one field: bytes that end a field
// (blank, CR, LF) or any other control character would change what the log
// says, so they are refused, and so is anything wider than the log's field.
const char* recipient_fault(const std::string& id) {
  if (id.empty()) return "is empty";
  if (id.size() > kMaxUserId) return "is longer than 67 characters";
  for (unsigned char c : id)
    if (c <= 0x20 || c == 0x7F) return "holds a blank or a control character";
  return nullptr;
}

struct Args {
  std::vector<std::string> to;
  const char* file = nullptr;
};

// 0 with the arguments, EX_USAGE after saying why, or -1 for --help.
int parse(int argc, char** argv, Args* args) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!optionsEnded && a.size() > 1 && a[0] == '-') {
      if (ToolIsHelp(argv[i])) return -1;
      if (a == "--") {
        optionsEnded = true;
      } else if (a == "--to" || a == "--profile") {
        if (i + 1 >= argc) {
          say("%s needs a value (try mailstor drop --help)", a.c_str());
          return EX_USAGE;
        }
        if (a == "--to")
          args->to.push_back(argv[++i]);
        else
          g_toolProfilePath = argv[++i];
      } else if (a.rfind("--to=", 0) == 0) {
        args->to.push_back(a.substr(5));
      } else if (a.rfind("--profile=", 0) == 0 && a.size() > 10) {
        g_toolProfilePath = argv[i] + 10;
      } else {
        say("unknown option '%s' (try mailstor drop --help)", a.c_str());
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
    say("no recipient: give --to USER (try mailstor drop --help)");
    return EX_USAGE;
  }
  for (const std::string& id : args->to)
    if (const char* fault = recipient_fault(id)) {
      say("the recipient '%s' %s", id.c_str(), fault);
      return EX_USAGE;
    }
  if (args->file && std::strcmp(args->file, "-") == 0) args->file = nullptr;
  return 0;
}

// One mail item in the arrival directory: the letter STEM.EML and its log,
// first STEM.QLT (being written), then STEM.QLL (waiting for delivery).
struct Item {
  std::string stem;
  std::vector<const std::string*> to;
  bool mailWritten = false;
  bool tempLog = false;
  bool published = false;
  int mailFd = -1;  // open until flushed
  int logFd = -1;
  std::string mail() const { return stem + ".EML"; }
  std::string tempLogName() const { return stem + ".QLT"; }
  std::string log() const { return stem + ".QLL"; }
};

class Drop {
 public:
  ~Drop() {
    if (dir_ >= 0) ::close(dir_);
  }
  int run(const Args& args);

 private:
  int openArrivalDirectory();
  bool createMailFile(Item* item, int* fd);
  bool copyLetter(int in, int out, const char* what);
  bool writeTempLog(Item& item);
  bool flush(std::vector<Item>& items, bool sync);
  bool publish(Item* item);
  void withdraw(std::vector<Item>& items);
  void fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  std::string arrival_;  // the arrival directory, as the server names it
  int dir_ = -1;
  mode_t mode_ = 0600;  // 0660 when a group shares the directory
  std::mt19937_64 random_{std::random_device{}()};
};

void Drop::fail(const char* fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  char text[1024];
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  say("%s", text);
}

int Drop::openArrivalDirectory() {
  char *root = nullptr, *inbox = nullptr, *nowhere = nullptr;
  MailStoreGetServerBoxes(&root, &inbox, &nowhere);
  bool configured = root != nullptr;
  arrival_ = inbox ? inbox : "";
  std::free(root);
  std::free(inbox);
  std::free(nowhere);
  if (!configured) {
    fail("the profile names no mail root (a MAIL line with :directory.); see docs/profile.md");
    return EX_TEMPFAIL;
  }
  while (arrival_.size() > 1 && arrival_.back() == '/') arrival_.pop_back();
  if (arrival_.empty() || arrival_[0] != '/') {
    fail(
        "the arrival directory '%s' is not an absolute path: give the MAIL line an absolute "
        ":directory.",
        arrival_.c_str());
    return EX_TEMPFAIL;
  }
  // The log names the letter by its full path up to the first blank.
  for (unsigned char c : arrival_)
    if (c <= 0x20 || c == 0x7F) {
      fail(
          "the arrival directory '%s' holds a blank or a control character, which an arrival log "
          "cannot name",
          arrival_.c_str());
      return EX_TEMPFAIL;
    }
  dir_ = ::open(arrival_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_ < 0) {
    fail("the arrival directory %s: %s", arrival_.c_str(), std::strerror(errno));
    return EX_TEMPFAIL;
  }
  struct stat st {};
  if (::fstat(dir_, &st) != 0) {
    fail("the arrival directory %s: %s", arrival_.c_str(), std::strerror(errno));
    return EX_TEMPFAIL;
  }
  // A set-group-ID arrival directory is shared with the server through its
  // group: the files get that group from it, and the rights to match.
  if (st.st_mode & S_ISGID) {
    mode_ = 0660;
    SemSetEventGroup(static_cast<long>(st.st_gid));
  }
  return 0;
}

// A new letter file: a name nobody has used (time, process, a random number)
// that ends in a three-character extension, as the log's name replaces the
// last four characters.
bool Drop::createMailFile(Item* item, int* fd) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char stem[64];
    std::snprintf(stem, sizeof stem, "%llx.%lx.%x.%08llx",
                  static_cast<unsigned long long>(now.tv_sec),
                  static_cast<long>(now.tv_nsec / 1000), static_cast<unsigned>(::getpid()),
                  static_cast<unsigned long long>(random_() & 0xFFFFFFFFu));
    item->stem = stem;
    if (arrival_.size() + 1 + item->mail().size() > kMaxMailPath) {
      fail(
          "the arrival directory's path %s is too long: an arrival log names the letter in at most "
          "%zu "
          "characters",
          arrival_.c_str(), kMaxMailPath);
      return false;
    }
    *fd = ::openat(dir_, item->mail().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0600);
    if (*fd >= 0) {
      item->mailWritten = true;
      if (mode_ != 0600 && ::fchmod(*fd, mode_) != 0) {
        fail("%s/%s: %s", arrival_.c_str(), item->mail().c_str(), std::strerror(errno));
        return false;
      }
      return true;
    }
    if (errno != EEXIST) {
      fail("can't create a letter in the arrival directory %s: %s", arrival_.c_str(),
           std::strerror(errno));
      return false;
    }
  }
  fail("can't find a free name in the arrival directory %s", arrival_.c_str());
  return false;
}

bool Drop::copyLetter(int in, int out, const char* what) {
  std::vector<char> buffer(1 << 17);
  for (;;) {
    if (g_interrupted) {
      fail("interrupted while reading the letter");
      return false;
    }
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("can't read %s: %s", what, std::strerror(errno));
      return false;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR && !g_interrupted) continue;
        fail("can't write the letter into the arrival directory %s: %s", arrival_.c_str(),
             g_interrupted ? "interrupted" : std::strerror(errno));
        return false;
      }
      done += w;
    }
  }
  ::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);  // flushed with the log (flush())
  return true;
}

// The log's one line: the letter's full path, then each recipient.
bool Drop::writeTempLog(Item& item) {
  std::string line = arrival_ + "/" + item.mail();
  for (const std::string* id : item.to) line += " " + *id;
  line += "\n";
  int fd = ::openat(dir_, item.tempLogName().c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    fail("can't create the arrival log %s/%s: %s", arrival_.c_str(), item.tempLogName().c_str(),
         std::strerror(errno));
    return false;
  }
  bool ok = (mode_ == 0600 || ::fchmod(fd, mode_) == 0);
  for (std::size_t done = 0; ok && done < line.size();) {
    ssize_t w = ::write(fd, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0)
      ok = false;
    else
      done += static_cast<std::size_t>(w);
  }
  if (!ok) {
    int e = errno;
    ::close(fd);
    ::unlinkat(dir_, item.tempLogName().c_str(), 0);
    fail("can't write the arrival log %s/%s: %s", arrival_.c_str(), item.tempLogName().c_str(),
         std::strerror(e));
    return false;
  }
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  item.logFd = fd;
  return true;
}

// Every letter and log on disk before any log takes its name. Their write-out
// was started as each was written, so the flushes wait on it together and
// the file system commits its journal for all of them at once. Without sync
// (after a failure) the files are only closed. Whether all are on disk.
bool Drop::flush(std::vector<Item>& items, bool sync) {
  bool ok = sync;
  for (Item& item : items)
    for (int* fd : {&item.mailFd, &item.logFd}) {
      if (*fd < 0) continue;
      if (ok && ::fdatasync(*fd) != 0) {
        fail("can't flush %s in the arrival directory %s: %s",
             fd == &item.mailFd ? "the letter" : "the arrival log", arrival_.c_str(),
             std::strerror(errno));
        ok = false;
      }
      ::close(*fd);
      *fd = -1;
    }
  return ok;
}

// The log takes its .QLL name only when complete, and never over another.
bool Drop::publish(Item* item) {
  if (::renameat2(dir_, item->tempLogName().c_str(), dir_, item->log().c_str(), RENAME_NOREPLACE) !=
      0) {
    fail("can't rename the arrival log %s/%s to %s: %s", arrival_.c_str(),
         item->tempLogName().c_str(), item->log().c_str(), std::strerror(errno));
    return false;
  }
  item->tempLog = false;
  item->published = true;
  return true;
}

// Takes back what a failed drop left, so the MTA's next try is the only
// copy. A published log is first renamed away from its .QLL name: when that
// fails because the server has already claimed it, the letter is the
// server's now and stays.
void Drop::withdraw(std::vector<Item>& items) {
  for (Item& item : items) {
    if (item.published) {
      if (::renameat2(dir_, item.log().c_str(), dir_, item.tempLogName().c_str(),
                      RENAME_NOREPLACE) != 0)
        continue;
      item.tempLog = true;
    }
    if (item.tempLog) ::unlinkat(dir_, item.tempLogName().c_str(), 0);
    if (item.mailWritten) ::unlinkat(dir_, item.mail().c_str(), 0);
  }
  ::fsync(dir_);
}

int Drop::run(const Args& args) {
  int in = STDIN_FILENO;
  if (args.file) {
    in = ::open(args.file, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      int e = errno;
      say("%s: %s", args.file, std::strerror(e));
      return e == ENOENT || e == ENOTDIR ? EX_NOINPUT : EX_TEMPFAIL;
    }
  }
  struct stat st {};
  if (::fstat(in, &st) == 0 && S_ISDIR(st.st_mode)) {
    say("%s: is a directory", args.file ? args.file : "standard input");
    return EX_TEMPFAIL;
  }

  const char* envProfile = std::getenv("MAILSTOR_PROFILE");
  if (!g_toolProfilePath && (!envProfile || !*envProfile)) {
    say("no profile: give --profile FILE or set MAILSTOR_PROFILE");
    return EX_TEMPFAIL;
  }
  // What the store logs reaches the MTA (which puts it into its report) as
  // a plain message, unless the environment set up a log.
  if (!std::getenv("MAILSTOR_LOG_FILE"))
    LogSetSink([](const LogRecord& r) {
      if (r.level >= LogQueryThreshold()) say("%s", r.text.c_str());
    });
  // Only the profile is needed, not the whole library (classes, MIME):
  // drop is started once per letter, and starts faster without them.
  LogConfigureFromEnvironment();
  char* error = nullptr;
  if (MEngineLoadServerProfile(g_toolProfilePath ? g_toolProfilePath : envProfile, &error) != 0) {
    say("%s", error ? error : "can't load the profile");
    std::free(error);
    return EX_TEMPFAIL;
  }
  if (int rc = openArrivalDirectory()) return rc;

  std::vector<Item> items((args.to.size() + kMaxRecipientsPerLog - 1) / kMaxRecipientsPerLog);
  for (std::size_t i = 0; i < args.to.size(); ++i)
    items[i / kMaxRecipientsPerLog].to.push_back(&args.to[i]);

  bool ok = true;
  for (std::size_t i = 0; ok && i < items.size(); ++i) {
    int out = -1;
    ok = createMailFile(&items[i], &out);
    if (ok) {
      // The first copy comes from the input, further ones from the first.
      int from = in;
      if (i > 0) from = ::openat(dir_, items[0].mail().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      ok = from >= 0 && copyLetter(from, out, args.file ? args.file : "standard input");
      if (i > 0 && from >= 0) ::close(from);
    }
    items[i].mailFd = out;
    ok = ok && writeTempLog(items[i]);
    if (ok) items[i].tempLog = true;
  }
  ok = flush(items, ok);
  for (std::size_t i = 0; ok && i < items.size(); ++i) ok = publish(&items[i]);
  if (ok && ::fsync(dir_) != 0) {
    fail("can't flush the arrival directory %s: %s", arrival_.c_str(), std::strerror(errno));
    ok = false;
  }
  if (ok && g_interrupted) {
    fail("interrupted");
    ok = false;
  }
  // The server learns of each item; a letter nobody told it about could wait
  // for ever, so a failed post takes the drop back.
  for (std::size_t i = 0; ok && i < items.size(); ++i) {
    std::uint32_t rc = SemPostEventSemByName(kArrivalEvent);
    if (rc != 0) {
      fail("can't post the arrival event (code %u)", rc);
      ok = false;
    }
  }
  if (args.file) ::close(in);
  if (ok) return 0;
  withdraw(items);
  return EX_TEMPFAIL;
}

int run_drop(int argc, char** argv) {
  Args args;
  int rc = parse(argc, argv, &args);
  if (rc < 0) {
    usage(stdout);
    return 0;
  }
  if (rc) return rc;
  // A full file system or a size limit is an error to report, not a signal
  // that ends the program; a signal from the MTA ends the drop cleanly.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a blocked read returns
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  Drop drop;
  return drop.run(args);
}

const CommandRegistration kRegistration(
    {"drop", "hand a letter over for delivery (an MTA's local delivery command)", &run_drop});

}  // namespace
