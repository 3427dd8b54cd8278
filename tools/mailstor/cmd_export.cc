// mailstor export: writes notes of a store out as the messages they were
// burst from: one note, or every note of a folder in the order of its
// index, to an mbox file, a maildir, a directory of .eml files, or standard
// output (MailStoreListFolderNotes, MailStoreExporter).
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mailstor/mailutil/export_notes.h"
#include "mailstor/mailutil/text.h"
#include "tools/mailstor/client.h"
#include "tools/mailstor/commands.h"

namespace {

// Turns one note, or the notes listed in a folder's index, back into messages by passing their
// paths one at a time to an exporter. The arguments are sorted out first, then the source path is
// classified, and after that the library is started and the output opened. Failures come back
// through a callback during the writing; the Console it shares with the write loop holds the state
// of the progress line and the news that standard output has lost its reader. The output is closed
// before the summary, so a failed flush is reported instead of a success.
void usage(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor export NOTE|FOLDER [--mbox FILE | --maildir DIR | --eml DIR]\n"
               "\n"
               "Writes the note NOTE (an envelope such as INBOX/17.ENV), or every note of\n"
               "the folder FOLDER in the order of its index, as the messages they were\n"
               "burst from: the header lines as the letter had them and the MIME\n"
               "structure rebuilt from the part files.\n"
               "\n"
               "  --mbox FILE    append them to the mbox file FILE (made when missing)\n"
               "  --maildir DIR  put them into the maildir DIR (made when missing), in cur/,\n"
               "                 with the note's marks as maildir flags (S read, R answered,\n"
               "                 D draft)\n"
               "  --eml DIR      write each as DIR/N.eml (the note's number; DIR is made when\n"
               "                 missing; a file already there is never overwritten)\n"
               "\n"
               "Without one, the message (for a NOTE) or an mbox of them (for a FOLDER)\n"
               "goes to standard output. In an mbox, marks are Status and X-Status lines.\n"
               "The mbox is mboxrd: a line that begins with one or more '>' and \"From \"\n"
               "(or with \"From \" itself) gets one more '>', which import takes away again.\n"
               "Every file written is flushed to disk.\n"
               "\n"
               "Exit status: 0 every note written; 1 some note could not be written (each\n"
               "is named) or PATH is not a note or folder of a store; 2 wrong usage.\n");
}

struct Args {
  // Points into argv, so nothing is copied or freed; null means no operand has been seen yet.
  const char* source = nullptr;
  std::uint32_t target = MAILSTOR_EXPORT_STDOUT;
  std::string path;
};

// -1 when the arguments are taken, else the exit status.
int parse_args(int argc, char** argv, Args* args) {
  // Counts the options given, not the different ones, so `--mbox a --mbox b` is refused too. The
  // test waits until after the loop, which lets a later --help still be answered.
  int targets = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (ToolIsHelp(argv[i])) {
      usage(stdout);
      return 0;
    }
    std::uint32_t t = MAILSTOR_EXPORT_STDOUT;
    if (a == "--mbox") t = MAILSTOR_EXPORT_MBOX;
    if (a == "--maildir") t = MAILSTOR_EXPORT_MAILDIR;
    if (a == "--eml") t = MAILSTOR_EXPORT_EML;
    // MAILSTOR_EXPORT_STDOUT doubles as "not a target option" here, since no option selects it.
    if (t != MAILSTOR_EXPORT_STDOUT) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "mailstor export: %s needs a path\n", a.c_str());
        return 2;
      }
      args->target = t;
      // The next argument is taken as the path whatever it looks like: after --mbox, even `--help`
      // is a file name.
      args->path = argv[++i];
      ++targets;
      continue;
    }
    // A lone "-" is too short for this test and falls through to be taken as the source.
    if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "mailstor export: unknown option '%s' (try mailstor export --help)\n",
                   a.c_str());
      return 2;
    }
    if (args->source) {
      std::fprintf(stderr,
                   "mailstor export: one note or folder at a time (try mailstor export --help)\n");
      return 2;
    }
    args->source = argv[i];
  }
  if (!args->source) {
    usage(stderr);
    return 2;
  }
  if (targets > 1) {
    std::fprintf(stderr, "mailstor export: one of --mbox, --maildir and --eml at a time\n");
    return 2;
  }
  return -1;
}

// What the path is: a folder of a store (true in *folder) or a note in one
// (added to *notes). False when it is neither, with the reason printed.
bool take_source(const char* arg, const std::string& path, bool* folder,
                 std::vector<std::string>* notes) {
  switch (ToolQueryPathKind(path)) {
    case ToolPathKind::Missing:
      std::fprintf(stderr, "mailstor export: %s: no such note or folder\n", arg);
      return false;
    case ToolPathKind::PlainDirectory:
      std::fprintf(stderr,
                   "mailstor export: %s is not a folder of a store: it has no folder index "
                   "(QLBOX.NDX; mailstor reindex makes one)\n",
                   arg);
      return false;
    case ToolPathKind::StoreFolder:
      *folder = true;
      return true;
    case ToolPathKind::File:
      // The length test stands before the pointer arithmetic, so size() - 4 can't wrap below zero.
      // Five characters is the least that leaves a name before the suffix: for "7.ENV" the
      // comparison starts at offset 1. Case is ignored, so 17.env passes as well.
      if (ToolQueryPathKind(ToolDirectoryOf(path)) != ToolPathKind::StoreFolder ||
          path.size() < 5 || strcasecmp(path.c_str() + path.size() - 4, ".ENV") != 0) {
        std::fprintf(
            stderr,
            "mailstor export: %s is not a note of a store (an envelope n.ENV in a folder)\n", arg);
        return false;
      }
      notes->push_back(path);
      return true;
  }
  return false;
}

// On a terminal a progress line is rewritten in place; every message
// clears it first.
struct Console {
  bool progress = false;
  bool readerGone = false;  // standard output is a pipe nobody reads any more
};

// A pipe whose reader has closed it reports an error on the writing end:
// `export | head` then ends quietly, as cat does, rather than naming every
// note left.
bool stdout_reader_gone() {
  // No events are asked for, because poll reports POLLERR regardless, and the timeout of 0 makes
  // it return at once. A standard output without an error gives a result of 0 and so false.
  struct pollfd p = {STDOUT_FILENO, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

// Called by the exporter through MAILSTOREXPORTSTATS, with the Console of run() as its context.
void print_not_written(void* context, const char* envelope, const char* why) {
  auto* console = static_cast<Console*>(context);
  // The assignment inside the condition is meant: once the reader is found gone the flag stays
  // set, later calls return without polling, and write_notes ends its loop.
  if (console->readerGone || (console->readerGone = stdout_reader_gone())) return;
  std::fprintf(stderr, "%smailstor export: %s: not written: %s\n",
               console->progress ? "\r\033[K" : "", MailStorePrintable(envelope).c_str(),
               MailStorePrintable(why).c_str());
}

// The Console is const here but still changes during the loop: Write can reach print_not_written,
// which sets readerGone through its own pointer. The flag must therefore be read afresh on each
// round, while progress is fixed by now and can be copied.
void write_notes(MailStoreExporter* exporter, const std::vector<std::string>& notes,
                 const Console& console) {
  const bool progress = console.progress;
  for (std::size_t i = 0; i < notes.size() && !console.readerGone; ++i) {
    exporter->Write(notes[i].c_str());
    // Redraws on every sixteenth note and on the last: with 40 notes the line shows 1, 17, 33 and
    // 40.
    if (progress && (i % 16 == 0 || i + 1 == notes.size()))
      std::fprintf(stderr, "\r\033[Kexporting: %zu of %zu", i + 1, notes.size());
  }
  if (progress) std::fprintf(stderr, "\r\033[K");
}

void print_summary(const Args& args, const MAILSTOREXPORTSTATS& s) {
  // One line may be built by two prints. With failures the first leaves out its newline and the
  // second adds it: "3 notes written to out.mbox, 1 not written (named above)". An export to
  // standard output without failures prints nothing.
  if (args.target != MAILSTOR_EXPORT_STDOUT || s.failed)
    std::fprintf(stderr, "mailstor export: %zu %s written%s%s%s", s.written,
                 s.written == 1 ? "note" : "notes",
                 args.target == MAILSTOR_EXPORT_STDOUT ? "" : " to ",
                 MailStorePrintable(args.path).c_str(), s.failed ? "" : "\n");
  if (s.failed) std::fprintf(stderr, ", %zu not written (named above)\n", s.failed);
}

int run(int argc, char** argv) {
  Args args;
  // Zero is a real exit status (help was printed), so -1 is the value that means carry on.
  if (int status = parse_args(argc, argv, &args); status >= 0) return status;
  const std::string path = ToolAbsolutePath(args.source);
  bool folder = false;
  std::vector<std::string> notes;
  if (!take_source(args.source, path, &folder, &notes) ||
      !ToolRefuseLinks("mailstor export", args.source, path))
    return 1;
  if (ToolStartLibraryQuiet() != 0) return 1;
  bool damaged = false;
  // A damaged index is not a failure of this call: it returns true with the entries before the
  // damage. Those are still exported, and the flag turns the exit status into 1 at the end.
  if (folder && !MailStoreListFolderNotes(path.c_str(), &notes, &damaged)) {
    std::fprintf(stderr, "mailstor export: %s: the folder index can't be read\n", args.source);
    return 1;
  }
  if (damaged)
    std::fprintf(
        stderr,
        "mailstor export: %s: the folder index is damaged after entry %zu: the notes before it "
        "are written, the rest are not (mailstor reindex rebuilds the index)\n",
        args.source, notes.size());

  // Console and stats are declared before the exporter, so they are destroyed after it and the
  // pointers it was given stay valid for its whole life.
  Console console;
  MAILSTOREXPORTSTATS stats;
  stats.notWritten = &print_not_written;
  stats.context = &console;
  MailStoreExporter exporter(args.target, args.path, folder, &stats);
  if (!exporter.Open()) {
    std::fprintf(stderr, "mailstor export: can't open %s: %s\n", args.path.c_str(),
                 std::strerror(errno));
    return 1;
  }
  // Set after Open, just before the loop. Descriptor 2 is tested because the progress line goes to
  // standard error; a single note gets none.
  console.progress = args.target != MAILSTOR_EXPORT_STDOUT && ::isatty(2) && notes.size() > 1;
  write_notes(&exporter, notes, console);
  // Leaves without a summary or a message, but with status 1, as not all notes were delivered.
  if (console.readerGone) return 1;
  if (!exporter.Close()) {
    std::fprintf(stderr, "mailstor export: can't flush %s: %s\n", args.path.c_str(),
                 std::strerror(errno));
    return 1;
  }
  print_summary(args, stats);
  return stats.failed || damaged ? 1 : 0;
}

const CommandRegistration kRegistration(Command{
    "export", "write notes out as messages (mbox, maildir, .eml files)", &run});

}  // namespace
