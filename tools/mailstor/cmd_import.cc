// mailstor import: letters from where they live today (mbox files,
// maildirs, single .eml files) put into a folder of a store
// (MailStoreImportSources); the sources are only read.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mailstor/mailutil/import_sources.h"
#include "mailstor/mailutil/text.h"
#include "tools/mailstor/client.h"
#include "tools/mailstor/commands.h"

namespace {

// Puts letters from mail files into one store folder: run parses the arguments, checks the target
// folder, starts the library and passes the sources to MailStoreImportSources. That one call does
// the importing; the code here supplies callbacks and turns the result into messages and an exit
// status. The callbacks share a Console through the context pointer of the statistics struct, and
// the same struct carries the counts that the summary prints. The folder checks and the switch to
// the store's owner come before the library is started, so a refused folder ends the command
// early.
void usage(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor import --to FOLDER SOURCE... [--progress SECONDS]\n"
               "\n"
               "Puts the letters of each SOURCE into the folder FOLDER of a store (a\n"
               "directory with a folder index, QLBOX.NDX), each as a new note: burst into\n"
               "the store's form, entered in the folder's index and flushed to disk, as\n"
               "delivery does. A SOURCE is\n"
               "\n"
               "  an mbox file      every letter in it; Status: R marks it read, X-Status: A\n"
               "                    answered, X-Status: T draft\n"
               "  a maildir         the letters in its cur/ and new/; the flags S, R and D\n"
               "                    mark them read, answered and draft\n"
               "  a letter          a file of one letter (.eml)\n"
               "  a directory       each file in it, as a letter or an mbox file\n"
               "\n"
               "The sources are only read: a letter that can't be taken is named, with\n"
               "the reason, and stays where it is; nothing of it goes into the folder. A\n"
               "letter the folder already holds (same Message-ID, Date, From and Subject,\n"
               "and the same parts) is passed over, so importing a source twice adds\n"
               "nothing the second time.\n"
               "\n"
               "An mbox file is read as mboxrd: a body line that begins with one or more\n"
               "'>' and \"From \" loses one '>' (export writes them so).\n"
               "docs/store-format.md says what that makes of files written by mboxo\n"
               "writers (Python's mailbox).\n"
               "\n"
               "On a terminal a progress line shows the count as it goes. Elsewhere (a\n"
               "script, a log) a plain line tells it at most every 30 seconds, so a long\n"
               "import shows it is alive and a short one says only its summary:\n"
               "  --progress SECONDS  how often off a terminal (0: after every letter)\n"
               "\n"
               "Exit status: 0 every letter is in the folder; 1 some letter was not taken\n"
               "(each is named), or FOLDER is not a folder of a store; 2 wrong usage.\n");
}

struct Args {
  // Points into argv, so it needs no owner; null means --to was not given, which parse_args
  // refuses.
  const char* to = nullptr;
  unsigned progressSeconds = 30;
  std::vector<std::string> sources;
};

// -1 when the arguments are taken, else the exit status.
int parse_args(int argc, char** argv, Args* args) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (ToolIsHelp(argv[i])) {
      usage(stdout);
      return 0;
    }
    if (a == "--to" || a.rfind("--to=", 0) == 0) {
      // More than four characters means the "--to=" form, whose value starts at offset 5; a bare
      // "--to" consumes the next argument by advancing i. The pointer is taken from argv, not from
      // a, because a dies at the end of this pass while args->to is used later. "--to=" gives an
      // empty string and is refused below.
      const char* v = a.size() > 4 ? argv[i] + 5 : (i + 1 < argc ? argv[++i] : nullptr);
      if (!v || !*v) {
        std::fprintf(stderr, "mailstor import: --to needs a folder\n");
        return 2;
      }
      args->to = v;
      continue;
    }
    if (a == "--progress" || a.rfind("--progress=", 0) == 0) {
      // "--progress" has 10 characters, so a longer match is the "=" form with its value at offset
      // 11. A missing value becomes an empty string, which the check below refuses without a null
      // test.
      const char* v = a.size() > 10 ? argv[i] + 11 : (i + 1 < argc ? argv[++i] : "");
      char* end = nullptr;
      unsigned long n = std::strtoul(v, &end, 10);
      // strtoul alone is too lenient: it skips blanks and accepts signs, so the first character
      // must be a digit, which turns away "-1" and "+5". *end refuses a tail, as in "30s". A
      // number too big for unsigned long comes back as ULONG_MAX and fails the upper bound, which
      // also makes the cast to unsigned lossless.
      if (!*v || *end || !std::isdigit(static_cast<unsigned char>(*v)) || n > 86400) {
        std::fprintf(stderr,
                     "mailstor import: --progress needs a number of seconds (0 to 86400)\n");
        return 2;
      }
      args->progressSeconds = static_cast<unsigned>(n);
      continue;
    }
    // A lone "-" has size 1 and falls through to the sources. "--" is not an end-of-options mark
    // here; it is refused as unknown.
    if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "mailstor import: unknown option '%s' (try mailstor import --help)\n",
                   a.c_str());
      return 2;
    }
    // Options and sources may be mixed in any order; the sources keep the order of the command
    // line.
    args->sources.push_back(a);
  }
  if (!args->to || args->sources.empty()) {
    usage(stderr);
    return 2;
  }
  return -1;
}

// True when the folder is a folder of a store, else the reason is printed.
bool is_store_folder(const char* to, const std::string& folder) {
  switch (ToolQueryPathKind(folder)) {
    case ToolPathKind::StoreFolder:
      return true;
    case ToolPathKind::Missing:
      std::fprintf(stderr, "mailstor import: %s: no such folder\n", to);
      return false;
    default:
      // Takes every kind other than StoreFolder and Missing, so an ordinary file given as the
      // target gets this message too.
      std::fprintf(stderr,
                   "mailstor import: %s is not a folder of a store: it has no folder index "
                   "(QLBOX.NDX; mailstor reindex makes one)\n",
                   to);
      return false;
  }
}

// On a terminal a progress line is rewritten in place; every message
// clears it first. Elsewhere a plain line now and then.
struct Console {
  bool progress = false;
  std::chrono::seconds every{30};
  // start is the base for the letters per second; last is when a plain line was last printed, and
  // run sets both to the same moment.
  std::chrono::steady_clock::time_point start{}, last{};
  // Carriage return plus the terminal's erase-to-end-of-line sequence. Off a terminal it is empty,
  // so logs get no control characters.
  const char* clear() const { return progress ? "\r\033[K" : ""; }
};

// Callback for a refused letter. Both texts pass through MailStorePrintable before they reach the
// terminal; the temporary strings live until fprintf returns, so their c_str() pointers stay
// valid.
void print_not_taken(void* context, const char* what, const char* why) {
  std::fprintf(stderr, "%smailstor import: %s: not taken: %s\n",
               static_cast<Console*>(context)->clear(), MailStorePrintable(what).c_str(),
               MailStorePrintable(why).c_str());
}

// Only the first sub-folder's name is passed in, so with a count above 1 the list ends in ", ...":
// a count of 3 reads "3 sub-folders (first, ...)".
void print_sub_folders(void* context, const char* maildir, std::size_t count, const char* first) {
  std::fprintf(stderr,
               "%smailstor import: %s has %zu sub-folder%s (%s%s) left out: name each as a SOURCE "
               "to import it into a folder of its own\n",
               static_cast<Console*>(context)->clear(), MailStorePrintable(maildir).c_str(), count,
               count == 1 ? "" : "s", MailStorePrintable(first).c_str(), count > 1 ? ", ..." : "");
}

void print_progress(void* context, const MAILSTORIMPORTSTATS* s) {
  auto* console = static_cast<Console*>(context);
  if (console->progress) {
    // Redraws at letter 1, so the line appears at once, then at 16, 32, 48 and so on, which keeps
    // terminal output from slowing the import.
    if (s->read != 1 && s->read % 16 != 0) return;
    std::fprintf(stderr,
                 "\r\033[Kimporting: %zu letters read, %zu imported, %zu already there, %zu not "
                 "taken",
                 s->read, s->taken, s->already, s->failed);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // Because last begins at the start of the run, an import shorter than the interval prints no
  // such line. With --progress 0 the difference is never below the interval, so each call prints.
  if (now - console->last < console->every) return;
  console->last = now;
  const double seconds = std::chrono::duration<double>(now - console->start).count();
  // The rate is the average since the start, not since the previous line; the test on seconds
  // avoids dividing by zero when no time has measurably passed.
  std::fprintf(stderr,
               "mailstor import: so far %zu letters read, %zu imported, %zu already there, %zu "
               "not taken (%.0f letters/s)\n",
               s->read, s->taken, s->already, s->failed,
               seconds > 0 ? static_cast<double>(s->read) / seconds : 0.0);
}

void print_summary(const char* to, const Console& console, const MAILSTORIMPORTSTATS& s) {
  // Wipes the unfinished progress line, which has no line end of its own; otherwise the summary
  // would be written onto it.
  std::fprintf(stderr, "%s", console.clear());
  std::fprintf(stderr, "mailstor import: %zu %s read: %zu imported into %s, %zu already there",
               s.read, s.read == 1 ? "letter" : "letters", s.taken, to, s.already);
  if (s.failed)
    std::fprintf(stderr, ", %zu not taken (named above; they stay where they are)", s.failed);
  std::fprintf(stderr, "\n");
}

int run(int argc, char** argv) {
  Args args;
  // parse_args uses -1 for "go on", so 0 after --help also ends the command here.
  if (int status = parse_args(argc, argv, &args); status >= 0) return status;
  const std::string folder = ToolAbsolutePath(args.to);
  // The order matters through short-circuiting: each check runs only if the one before it passed,
  // and each failure ends with status 1. Messages use the folder as the user typed it, the checks
  // use the absolute path.
  if (!is_store_folder(args.to, folder) || !ToolRefuseLinks("mailstor import", args.to, folder) ||
      !ToolActAsStoreOwner("mailstor import", ToolStoreTopOf(folder)))
    return 1;
  if (ToolStartLibraryQuiet() != 0) return 1;

  Console console;
  // Tests descriptor 2, since progress and messages go to standard error; redirecting standard
  // output changes nothing.
  console.progress = ::isatty(2);
  console.every = std::chrono::seconds(args.progressSeconds);
  console.start = console.last = std::chrono::steady_clock::now();
  MAILSTORIMPORTSTATS stats;
  stats.notTaken = &print_not_taken;
  stats.subFoldersLeftOut = &print_sub_folders;
  stats.letterRead = &print_progress;
  stats.context = &console;
  // The call takes C strings, so this array borrows pointers from args.sources, which must not be
  // changed or destroyed until the call returns.
  std::vector<const char*> sources;
  for (const std::string& s : args.sources) sources.push_back(s.c_str());
  switch (MailStoreImportSources(folder.c_str(), sources.data(), sources.size(), &stats)) {
    case 0:
      break;
    case MAILSTOR_IMPORT_INDEX_UNREADABLE:
      std::fprintf(stderr,
                   "mailstor import: %s: the folder index can't be read to its end (mailstor "
                   "reindex rebuilds it); nothing was imported\n",
                   args.to);
      return 1;
    default:
      // errno is read as an argument, before fprintf itself runs and could alter it. Keep other
      // calls from coming between the import and this line.
      std::fprintf(stderr, "mailstor import: can't make a temporary file in %s: %s\n", args.to,
                   std::strerror(errno));
      return 1;
  }
  print_summary(args.to, console, stats);
  // Letters already in the folder don't count as failures: 10 read with 10 already there still
  // gives 0, while one not taken gives 1.
  return stats.failed ? 1 : 0;
}

// The only use of run: the registration object receives the command's name, its short description
// and the function to call.
const CommandRegistration kRegistration(Command{
    "import", "put letters from mbox files, maildirs or .eml files into a folder", &run});

}  // namespace
