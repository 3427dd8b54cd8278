// mailstor reindex: rebuilds the folder indexes of a directory tree.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "mailstor/base/log.h"
#include "mailstor/mailutil/mailutil.h"
#include "tools/mailstor/client.h"
#include "tools/mailstor/commands.h"

namespace {

// Runs the folder index rebuild from the command line: it checks the arguments, hands the tree to
// MailStoreMakeIndexWithStats and reports the outcome. run_reindex drives the steps in order:
// arguments, directory and link checks, ToolActAsStoreOwner, library start, console log sink,
// settle time, then the rebuild. One MAILSTORINDEXSTATS ties the rest together: rebuild hangs the
// progress callback on it, and the summary and the exit status are both read from its counters.
// Progress and log messages go to standard error, the summary to standard output.
void usage(FILE* out) {
  std::fprintf(
      out,
      "Usage: mailstor reindex DIR [--user ID] [--verbose] [--delete-unburst] [--settle SECONDS]\n"
      "\n"
      "Rebuilds the folder index (QLBOX.NDX) of DIR and of every folder below it\n"
      "from what lies on disk: one entry for each sub-folder, each address book\n"
      "(*.HNM) and each mail file. Every index under DIR is overwritten, but what\n"
      "the old index says of a note that is still there stays: its place in the\n"
      "folder, its flags (read, answered, flagged, deleted, draft), keywords and\n"
      "arrival date; notes it did not name follow in the order of their numbers.\n"
      "Where the old index is missing or can't be read to its end, the folder\n"
      "gets a new UIDVALIDITY (QLBOX.UID), so that mail clients read it afresh.\n"
      "Each folder\n"
      "is marked as not sorted in its extended information, the file named by\n"
      "the folder with .XTR appended beside it: for DIR itself that is DIR.XTR\n"
      "in DIR's parent directory, which must be writable too. Files that are not\n"
      "mail are left alone and named in the summary. A session that lists a\n"
      "folder while it is rebuilt sees the old index or the new one, never a\n"
      "half-written one.\n"
      "\n"
      "Raw letters (mail files that are not yet in the store's envelope form) are\n"
      "burst into a new note: an envelope N.ENV and a body-part directory N.\n"
      "\n"
      "Options:\n"
      "  --user ID         the tree's owner: mail from ID is entered as the\n"
      "                    owner's own (sent, or a draft); mail to or copied to\n"
      "                    ID is marked as such. Compared without regard to case.\n"
      "  --verbose         warn before overwriting and list every directory and\n"
      "                    entry on standard output as it is handled.\n"
      "  --delete-unburst  delete each raw letter once it is burst. Without it\n"
      "                    the letter stays beside its new note, and every later\n"
      "                    rebuild bursts it again into another note. A letter\n"
      "                    changed in the last few seconds (see --settle) may\n"
      "                    still be being written: it is left for the next\n"
      "                    rebuild, and so is one that changes while it is burst.\n"
      "  --settle SECONDS  how long a letter must have been left unchanged before\n"
      "                    --delete-unburst takes it, and a temporary file of the\n"
      "                    store before a rebuild takes it for one a crash left\n"
      "                    (default 3).\n"
      "  --help            show this text\n"
      "\n"
      "A rebuild also mends what a crash of an earlier one (or of a delivery) left:\n"
      "a letter whose note is complete is deleted instead of being burst again; a\n"
      "note's part directory without its envelope is removed when its letter is\n"
      "still there, else set aside as .N.set-aside; temporary files of the store\n"
      "that nobody uses are removed.\n"
      "\n"
      "Without --verbose, a rebuild shows a progress line on a terminal. It ends\n"
      "with a summary on standard output: entries written, letters burst, files\n"
      "not recognised, errors and the time taken, and what it mended or left for\n"
      "later. Warnings and errors of the store's log are shown on standard error:\n"
      "the first ten, and how many more there were (--verbose shows every one).\n"
      "MAILSTOR_LOG_LEVEL and MAILSTOR_LOG_FILE give the whole log instead, with\n"
      "a record for every entry (level 6).\n"
      "\n"
      "Exit status: 0 when every index was written and every file recognised;\n"
      "1 when an index, an entry or a folder's .XTR could not be written, a\n"
      "directory could not be listed, a letter could not be burst (a full disk)\n"
      "or a burst letter not deleted, or some files are not mail;\n"
      "2 for a usage error, a DIR that is not a directory, or one that leads\n"
      "through a symbolic link inside a store (links in a store are not followed).\n");
}

// Callers pass both forms, since adding an s would not turn entry into entries. Zero takes the
// plural: 0 gives "0 files", 1 gives "1 file".
std::string counted(std::uint32_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The progress line on a terminal: rewritten in place a few times a second.
struct Progress {
  // Set by rebuild. show_progress does not look at it, as the callback is installed only when this
  // is true.
  bool on = false;
  std::chrono::steady_clock::time_point last{};
  // Until a line has been drawn, last means nothing and no waiting time applies. rebuild reads
  // this flag at the end to know whether there is a line to erase.
  bool shown = false;
};

// The context is the Progress that rebuild stored in progressContext. A null directory is shown as
// an empty name.
void show_progress(void* context, const MAILSTORINDEXSTATS* s, const char* directory) {
  auto* p = static_cast<Progress*>(context);
  auto now = std::chrono::steady_clock::now();
  // The first call draws at once; later ones are dropped until 200 ms have passed since the last
  // line drawn. Of calls at 0, 150 and 210 ms, the first and the third draw.
  if (p->shown && now - p->last < std::chrono::milliseconds(200)) return;
  p->last = now;
  p->shown = true;
  std::string dir = directory ? directory : "";
  constexpr std::size_t kWidth = 40;
  // Keeps the end of a long path, the part that differs between folders of one tree. A path of 50
  // characters becomes "..." and its last 37, so 40 in all. The limit matters because a line that
  // wraps could not be erased whole by the next call.
  if (dir.size() > kWidth) dir = "..." + dir.substr(dir.size() - (kWidth - 3));
  // The carriage return and the erase sequence clear the old line first, so a shorter text leaves
  // no tail of a longer one. No newline is written, which keeps the cursor on the line for the
  // next call.
  std::fprintf(stderr, "\r\033[K%s, %s, %u burst: %s",
               counted(s->entries, "entry", "entries").c_str(),
               counted(s->directories, "folder", "folders").c_str(), s->burst, dir.c_str());
  std::fflush(stderr);
}

// Unless the environment set the log up, a rebuild on the console shows the
// warnings and errors of the log as plain messages and leaves out its
// per-entry records (level 6): the summary and the verbose listing tell the
// same. Without --verbose only the first few are shown, since a rebuild of
// a large tree can say one for each of thousands of letters (each deleted
// with --delete-unburst, each left for later); the summary counts them all.
constexpr unsigned kConsoleRecords = 10;
// State shared by the log sink and say_left_out. Both counters are touched under the mutex only;
// verbose is written once, before the sink is installed.
struct ConsoleLog {
  std::mutex mutex;
  bool verbose = false;
  unsigned shown = 0;
  unsigned leftOut = 0;
};
// The sink captures nothing and stays installed after console_log has returned, so its state has
// to outlive that call.
ConsoleLog g_console;

void console_log(bool verbose) {
  // Presence alone counts: a variable set to an empty value also keeps this sink out. The counters
  // then stay 0 and say_left_out prints nothing.
  if (std::getenv("MAILSTOR_LOG_LEVEL") || std::getenv("MAILSTOR_LOG_FILE")) return;
  g_console.verbose = verbose;
  LogSetSink([](const LogRecord& r) {
    // Filtered before either counter moves, so records hidden here neither use up the ten places
    // nor show in the number that say_left_out gives.
    if (r.level == 6 || r.level < LogQueryThreshold()) return;
    std::lock_guard<std::mutex> lock(g_console.mutex);
    // shown stops at the limit and the rest go to leftOut: 13 warnings print 10 lines and leave 3
    // for say_left_out. With verbose set, leftOut stays 0.
    if (!g_console.verbose && g_console.shown == kConsoleRecords) {
      ++g_console.leftOut;
      return;
    }
    ++g_console.shown;
    std::fprintf(stderr, "mailstor reindex: %s\n", r.text.c_str());
  });
}

// The count of the log's messages that were not shown, when there are any.
void say_left_out() {
  std::lock_guard<std::mutex> lock(g_console.mutex);
  if (!g_console.leftOut) return;
  std::fprintf(stderr,
               "mailstor reindex: %u more message%s of the log left out (--verbose shows every "
               "one)\n",
               g_console.leftOut, g_console.leftOut == 1 ? "" : "s");
}

struct Args {
  const char* dir = nullptr;
  const char* user = nullptr;
  bool verbose = false;
  bool deleteUnburst = false;
  std::uint32_t settle = 0;
};

// The value of --settle: seconds, 0 to a day. False when it is not one.
bool parse_settle(const std::string& v, std::uint32_t* settle) {
  char* end = nullptr;
  errno = 0;
  unsigned long n = std::strtoul(v.c_str(), &end, 10);
  // The first character must be a digit because strtoul alone would accept leading blanks and a
  // sign, and would wrap "-1" to a huge value. *end refuses a tail as in "5s", errno a number too
  // large for the type. The cast is needed as isdigit is undefined for negative char values. On
  // failure *settle keeps its old value.
  if (v.empty() || !std::isdigit(static_cast<unsigned char>(v[0])) || *end || errno || n > 86400)
    return false;
  *settle = static_cast<std::uint32_t>(n);
  return true;
}

// One option at argv[*i] (moved past its value). -1 when taken, else the
// exit status.
int parse_option(int argc, char** argv, int* i, Args* args) {
  const std::string a = argv[*i];
  if (ToolIsHelp(argv[*i])) {
    usage(stdout);
    return 0;
  }
  if (a == "--verbose" || a == "-v") {
    args->verbose = true;
  } else if (a == "--delete-unburst") {
    args->deleteUnburst = true;
  } else if (a == "--user") {
    if (*i + 1 >= argc || !*argv[*i + 1]) {
      std::fprintf(stderr, "mailstor reindex: --user needs a user ID\n");
      return 2;
    }
    args->user = argv[++*i];
  } else if (a == "--settle" || a.rfind("--settle=", 0) == 0) {
    // With --settle as the last argument the value becomes empty, which parse_settle refuses, so a
    // missing number and a bad one share one message. In the joined form, substr(9) skips
    // "--settle=".
    std::string v = a == "--settle" ? (*i + 1 < argc ? argv[++*i] : "") : a.substr(9);
    if (!parse_settle(v, &args->settle)) {
      std::fprintf(stderr, "mailstor reindex: --settle needs a number of seconds (0 to 86400)\n");
      return 2;
    }
  } else if (a.rfind("--user=", 0) == 0 && a.size() > 7) {
    // Points into argv itself, not into the local copy a, which is gone when this function
    // returns. A bare "--user=" fails the size test and ends as an unknown option.
    args->user = argv[*i] + 7;
  } else {
    std::fprintf(stderr, "mailstor reindex: unknown option '%s' (try mailstor reindex --help)\n",
                 a.c_str());
    return 2;
  }
  return -1;
}

// -1 when the arguments are taken, else the exit status.
int parse_args(int argc, char** argv, Args* args) {
  // Starts from the library's own settle time, so that without --settle run_reindex sets back the
  // value that was in force.
  args->settle = MailStoreQueryIndexSettleTime();
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A lone "-" is too short to be an option and is taken as DIR. After "--" this test is off, so
    // a directory named "-old" can be given.
    if (!optionsEnded && a.size() > 1 && a[0] == '-') {
      if (a == "--") {
        optionsEnded = true;
      } else if (int status = parse_option(argc, argv, &i, args); status >= 0) {
        // Zero has to end the run too: it is the status of --help, while a bad option gives 2.
        // Only -1 lets the loop go on, from where parse_option left i.
        return status;
      }
      continue;
    }
    if (args->dir) {
      std::fprintf(stderr, "mailstor reindex: one directory only ('%s' and '%s')\n", args->dir,
                   argv[i]);
      return 2;
    }
    args->dir = argv[i];
  }
  // An empty DIR counts as none. Past this point args->dir is neither null nor empty, which the
  // checks in run_reindex rely on.
  if (!args->dir || !*args->dir) {
    usage(stderr);
    return 2;
  }
  return -1;
}

// True when DIR is a directory, else the reason is printed.
bool is_directory(const char* dir) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory passes here; run_reindex calls
  // ToolRefuseLinks after this check.
  if (::stat(dir, &st) != 0) {
    std::fprintf(stderr, "mailstor reindex: %s: %s\n", dir, std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "mailstor reindex: %s: not a directory\n", dir);
    return false;
  }
  return true;
}

// The rebuild, with the progress line on a terminal unless the listing of
// --verbose is shown instead. Its time in seconds.
double rebuild(const Args& args, MAILSTORINDEXSTATS* stats) {
  Progress progress;
  progress.on = !args.verbose && ::isatty(STDERR_FILENO);
  if (progress.on) {
    stats->progress = &show_progress;
    // The pointer is to a local of this function, so the callback must not be called through stats
    // once rebuild has returned. print_summary and errors_of read counters only.
    stats->progressContext = &progress;
  }
  // The steady clock keeps the time taken right when the system clock is set during a long
  // rebuild.
  auto start = std::chrono::steady_clock::now();
  MailStoreMakeIndexWithStats(args.dir, args.user, args.verbose ? 1 : 0, args.deleteUnburst ? 1 : 0,
                              stats);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Wipes the last progress line, so that what is printed next starts on an empty line.
  if (progress.shown) {
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
  }
  return seconds;
}

// Used for both the summary and the exit status, so the two agree. Unrecognised files are not in
// the sum; run_reindex tests them separately.
std::uint32_t errors_of(const MAILSTORINDEXSTATS& s) {
  return s.indexErrors + s.entryErrors + s.listingErrors + s.otherErrors + s.burstErrors;
}

// What was mended or left for later, only when there is something to say.
std::string mended_text(const MAILSTORINDEXSTATS& stats) {
  std::string mended;
  auto say = [&mended](std::uint32_t n, const char* one, const char* many, const char* what) {
    // Each part brings its own leading "; " because print_summary puts the text straight after
    // "not recognised". Two unsettled letters and one temporary file give "; 2 letters still
    // changing, left for later; 1 stale temporary file removed"; with all counts 0 the text is
    // empty.
    if (n) mended += "; " + counted(n, one, many) + " " + what;
  };
  say(stats.alreadyBurst, "letter", "letters", "found burst already");
  say(stats.unsettled, "letter", "letters", "still changing, left for later");
  say(stats.orphansRemoved, "part directory", "part directories", "without envelope removed");
  say(stats.orphansSetAside, "part directory", "part directories", "without envelope set aside");
  say(stats.temporariesRemoved, "stale temporary file", "stale temporary files", "removed");
  return mended;
}

void print_summary(const MAILSTORINDEXSTATS& stats, double seconds) {
  std::printf(
      "mailstor reindex: %s written in %s (%s, %s, %s); %s burst, %u deleted; %s not "
      "recognised%s; %s; %.2f s\n",
      counted(stats.entries, "entry", "entries").c_str(),
      counted(stats.directories, "folder", "folders").c_str(),
      counted(stats.letters, "note", "notes").c_str(),
      counted(stats.folders, "sub-folder", "sub-folders").c_str(),
      counted(stats.books, "address book", "address books").c_str(),
      counted(stats.burst, "letter", "letters").c_str(), stats.unburstDeleted,
      counted(stats.unrecognized, "file", "files").c_str(), mended_text(stats).c_str(),
      counted(errors_of(stats), "error", "errors").c_str(), seconds);
  std::fflush(stdout);
}

int run_reindex(int argc, char** argv) {
  Args args;
  if (int status = parse_args(argc, argv, &args); status >= 0) return status;
  // The order matters: the link check is reached only for a DIR that exists and is a directory.
  // Either refusal gives status 2, as for a usage error.
  if (!is_directory(args.dir) ||
      !ToolRefuseLinks("mailstor reindex", args.dir, ToolAbsolutePath(args.dir)))
    return 2;
  if (!ToolActAsStoreOwner("mailstor reindex", ToolAbsolutePath(args.dir))) return 1;
  if (ToolStartLibrary() != 0) return 2;
  console_log(args.verbose);
  // Has to come before rebuild, which does not pass the settle time on itself.
  MailStoreSetIndexSettleTime(args.settle);
  MAILSTORINDEXSTATS stats;
  const double seconds = rebuild(args, &stats);
  say_left_out();
  print_summary(stats, seconds);
  // Letters left for later and things mended do not change the status; a single unrecognised file
  // does, even without errors.
  return errors_of(stats) == 0 && stats.unrecognized == 0 ? 0 : 1;
}

const CommandRegistration kRegistration({"reindex",
                                         "rebuild the folder indexes of a directory tree from disk",
                                         &run_reindex});

}  // namespace
