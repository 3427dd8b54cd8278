// mailstor show: shows a note of a store (its header and its parts), or
// writes the content of one part, as a client session reads them
// (MailStoreDescribeNote, MailStoreWriteNotePart).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mailstor/mailutil/describe.h"
#include "mailstor/mailutil/text.h"
#include "tools/mailstor/client.h"
#include "tools/mailstor/commands.h"
#include "tools/mailstor/output.h"

namespace {

// The caller picks the stream: help that was asked for goes to stdout with status 0, while a call
// without a note gets the same text on stderr with status 2, so a redirected stdout stays empty on
// a wrong call.
void usage(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor show [--format=text|json] PATH [--part N]\n"
               "\n"
               "Shows the note PATH of a store (an envelope such as INBOX/17.ENV in a\n"
               "folder with a folder index): its From, To, Cc, Date and Subject, and its\n"
               "parts, numbered from 1, with their content types, sizes, files and the\n"
               "names their sender gave them. A letter that was cut short on its way\n"
               "(its file ended too soon) is shown as far as it goes, with a note saying so.\n"
               "\n"
               "  --part N  write the content of part N to standard output instead\n"
               "            (decoded, as the store keeps it: mailstor show PATH --part 2\n"
               "            > report.pdf)\n"
               "  --format=json  the description as one JSON object, for programs:\n"
               "            {\"fields\": [[NAME, VALUE], ...], \"cutShortIn\": null or where,\n"
               "             \"parts\": [{\"type\", \"file\", \"name\", \"bytes\"}, ...]}\n"
               "            (bytes null for a missing part file); values whole\n"
               "\n"
               "Exit status: 0 shown; 1 PATH is not a note of a store, or it has no\n"
               "part N, or the part can't be read, or a part file is missing; 2 wrong\n"
               "usage.\n");
}

// Stores a number in n only when the whole string is a decimal number of at least 1; otherwise n
// keeps its value. Null is allowed, since parse_args passes it when --part is the last argument.
// "2" gives 2, while "", "2x", "0" and "-1" are refused.
bool parse_part_number(const char* s, long* n) {
  if (!s || !*s) return false;
  char* end = nullptr;
  // strtol reports overflow through errno and leaves errno alone on success, so an old value has
  // to be cleared first or a good number could be refused.
  errno = 0;
  long v = std::strtol(s, &end, 10);
  // Zero must not get through, because a part of 0 in Args means that no part was asked for. end
  // points at the first character strtol did not take, so "2x" stops at the x and is refused.
  if (errno || *end || v < 1) return false;
  *n = v;
  return true;
}

// The command line as parse_args fills it. note points into argv and stays null until a path is
// seen; format matters just for the description, as run does not pass it to show_part.
struct Args {
  const char* note = nullptr;
  long part = 0;  // 0: the description
  ToolFormat format = ToolFormat::Text;
};

// -1 when the arguments are taken, else the exit status.
int parse_args(int argc, char** argv, Args* args) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (ToolIsHelp(a)) {
      usage(stdout);
      return 0;
    }
    if (std::strcmp(a, "--part") == 0 || std::strncmp(a, "--part=", 7) == 0) {
      // Here a[6] is either '=' or the ending zero, because "--part" has six characters.
      // "--part=3" takes its value from a + 7; "--part 3" takes the next argument and moves i past
      // it, so that it is not read as the note.
      const char* v = a[6] == '=' ? a + 7 : (i + 1 < argc ? argv[++i] : nullptr);
      if (!parse_part_number(v, &args->part)) {
        std::fprintf(stderr, "mailstor show: --part needs a part number (1, 2, ...)\n");
        return 2;
      }
      continue;
    }
    if (std::strncmp(a, "--format=", 9) == 0) {
      if (!ToolParseFormat("show", a, &args->format)) return 2;
      // ToolParseFormat also accepts tsv, which this command has no output for, so it is refused
      // after the parse.
      if (args->format == ToolFormat::Tsv) {
        std::fprintf(stderr, "mailstor show: --format is text or json\n");
        return 2;
      }
      continue;
    }
    // A lone "-" is not an option: it falls through and is taken as the path of the note.
    if (a[0] == '-' && a[1] != '\0') {
      std::fprintf(stderr, "mailstor show: unknown option '%s' (try mailstor show --help)\n", a);
      return 2;
    }
    if (args->note) {
      std::fprintf(stderr, "mailstor show: one note at a time (try mailstor show --help)\n");
      return 2;
    }
    args->note = a;
  }
  if (!args->note) {
    usage(stderr);
    return 2;
  }
  return -1;
}

// The note must be a file in a folder of a store before a session is
// opened on the folder: true when it is, else the reason is printed.
bool is_note_of_a_store(const char* arg, const std::string& path) {
  switch (ToolQueryPathKind(path)) {
    case ToolPathKind::Missing:
      std::fprintf(stderr, "mailstor show: %s: no such note\n", arg);
      return false;
    case ToolPathKind::StoreFolder:
    case ToolPathKind::PlainDirectory:
      std::fprintf(stderr, "mailstor show: %s is a directory, not a note%s\n", arg,
                   ToolQueryPathKind(path) == ToolPathKind::StoreFolder
                       ? " (mailstor ls lists a folder)"
                       : "");
      return false;
    case ToolPathKind::File:
      break;
  }
  // Being a file is not enough. The directory above it must be a store folder, because run opens
  // the session on that directory: for INBOX/17.ENV it is INBOX that is tested.
  if (ToolQueryPathKind(ToolDirectoryOf(path)) != ToolPathKind::StoreFolder) {
    std::fprintf(stderr,
                 "mailstor show: %s is not a note of a store: its directory has no folder "
                 "index (QLBOX.NDX)\n",
                 arg);
    return false;
  }
  return true;
}

// The results that say the path is no note the session can read, printed.
// False for the others.
bool print_not_a_note(const char* arg, std::uint32_t rc) {
  // A result of 0 also reaches the false below, so both callers can ask this first and handle
  // success and their own codes afterwards.
  switch (rc) {
    case MAILSTOR_NOTE_CANT_OPEN:
      std::fprintf(stderr, "mailstor show: %s: can't open the note\n", arg);
      return true;
    case MAILSTOR_NOTE_NOT_BURST:
      std::fprintf(stderr,
                   "mailstor show: %s is a letter that is not burst into the store yet "
                   "(mailstor reindex bursts it)\n",
                   arg);
      return true;
    case MAILSTOR_NOTE_NOT_A_NOTE:
      std::fprintf(stderr, "mailstor show: %s is not a note of a store (not an envelope)\n", arg);
      return true;
  }
  return false;
}

void print_description(const MAILSTORNOTEDESCRIPTION& d) {
  // The label with its colon is padded to 8 characters and followed by a blank, so "To:" gets six
  // blanks in all and "Subject:" just one. The fixed "Note:" line below is spaced to the same nine
  // characters.
  for (const auto& [label, value] : d.fields)
    std::printf("%-8s %s\n", (label + ":").c_str(), MailStorePrintable(value).c_str());
  if (!d.cutShortIn.empty())
    std::printf(
        "Note:    the letter was cut short when it arrived (the file ended inside its %s)\n",
        d.cutShortIn.c_str());
  std::printf("\n%u %s\n", d.partCount, d.partCount == 1 ? "part" : "parts");
  int k = 0;
  for (const MAILSTORNOTEPART& p : d.parts) {
    // The size is read only for a part whose file is present; "missing" fills the 7 characters of
    // the size column exactly.
    std::string size = p.present ? MailStoreFormatSize(p.size) : "missing";
    std::printf("%3d  %s  %7s  %s%s%s\n", ++k, MailStorePrintable(p.type, 28, true).c_str(),
                size.c_str(), MailStorePrintable(p.filename).c_str(), p.name.empty() ? "" : "  ",
                MailStorePrintable(p.name).c_str());
  }
}

// Collects the object in one string and prints it at the end. Values go to ToolJsonString as they
// are, without the MailStorePrintable step of the text form.
void print_json(const MAILSTORNOTEDESCRIPTION& d) {
  std::string out = "{\"fields\":[";
  bool first = true;
  for (const auto& [label, value] : d.fields) {
    // The comma goes before an element rather than after it, so a list with no elements becomes []
    // and no comma is left at the end.
    out += first ? "" : ",";
    out += "[" + ToolJsonString(label) + "," + ToolJsonString(value) + "]";
    first = false;
  }
  out += "],\"cutShortIn\":";
  out += d.cutShortIn.empty() ? "null" : ToolJsonString(d.cutShortIn);
  out += ",\"parts\":[";
  // Must be set again: the loop over the fields leaves it false once it has run, and the parts
  // would then begin with a comma.
  first = true;
  for (const MAILSTORNOTEPART& p : d.parts) {
    out += first ? "" : ",";
    // A missing file gives null for bytes, which a program can tell from an empty file with 0.
    out += "{\"type\":" + ToolJsonString(p.type) + ",\"file\":" + ToolJsonString(p.filename) +
           ",\"name\":" + ToolJsonString(p.name) +
           ",\"bytes\":" + (p.present ? std::to_string(p.size) : std::string("null")) + "}";
    first = false;
  }
  out += "]}\n";
  std::fputs(out.c_str(), stdout);
}

int show_description(ToolClient* client, const char* arg, const std::string& path,
                     ToolFormat format) {
  MAILSTORNOTEDESCRIPTION d;
  std::uint32_t rc = MailStoreDescribeNote(client->ev(), client->folder(), path.c_str(), &d);
  if (print_not_a_note(arg, rc)) return 1;
  if (format == ToolFormat::Json)
    print_json(d);
  else
    print_description(d);
  // The description is already on stdout by now. The message goes to stderr, so JSON output stays
  // one whole object even though the status is 1.
  if (d.missing) {
    std::fprintf(stderr, "mailstor show: %s: %u part %s missing\n", arg, d.missing,
                 d.missing == 1 ? "file is" : "files are");
    return 1;
  }
  return 0;
}

// Called by MailStoreWriteNotePart with the content of the part; gives 0 or an errno value. The
// first argument is the context pointer, which show_part passes as null.
int to_stdout(void*, const char* data, std::size_t n) {
  // A short write has to give something other than 0, so EIO stands in when errno was not set.
  if (std::fwrite(data, 1, n, stdout) != n) return errno ? errno : EIO;
  return 0;
}

int show_part(ToolClient* client, const char* arg, const std::string& path, long part) {
  MAILSTORNOTEPARTWRITE w;
  std::uint32_t rc =
      MailStoreWriteNotePart(client->ev(), client->folder(), path.c_str(),
                             static_cast<std::uint64_t>(part), &to_stdout, nullptr, &w);
  // stdio may still hold the last bytes, so a full disk can show up only at this flush. The
  // failure is turned into a result code that ends in the default case below, where w.err supplies
  // the text.
  if (rc == 0 && std::fflush(stdout) != 0) {
    rc = MAILSTOR_NOTE_PART_NOT_WRITTEN;
    w.err = errno ? errno : EIO;
  }
  if (print_not_a_note(arg, rc)) return 1;
  switch (rc) {
    case 0:
      return 0;
    case MAILSTOR_NOTE_NO_SUCH_PART:
      std::fprintf(stderr, "mailstor show: %s has no part %ld (it has %u)\n", arg, part,
                   w.partCount);
      break;
    case MAILSTOR_NOTE_PART_OUTSIDE:
      std::fprintf(stderr, "mailstor show: %s: part %ld names a file outside its folder\n", arg,
                   part);
      break;
    case MAILSTOR_NOTE_PART_LINKED:
      std::fprintf(stderr,
                   "mailstor show: %s: the file of part %ld (%s) leads through a symbolic link or "
                   "has a second hard link: it is not this note's own; refused\n",
                   arg, part, MailStorePrintable(w.file).c_str());
      break;
    case MAILSTOR_NOTE_PART_MISSING:
      std::fprintf(stderr, "mailstor show: %s: the file of part %ld (%s) is missing\n", arg, part,
                   MailStorePrintable(w.file).c_str());
      break;
    case MAILSTOR_NOTE_PART_UNREADABLE:
      std::fprintf(stderr, "mailstor show: %s: part %ld can't be read\n", arg, part);
      break;
    default:
      std::fprintf(stderr, "mailstor show: %s: part %ld: %s\n", arg, part, std::strerror(w.err));
      break;
  }
  return 1;
}

int run(int argc, char** argv) {
  Args args;
  // -1 means go on and 0 means help was shown, so the test is for 0 or more and not for nonzero.
  if (int status = parse_args(argc, argv, &args); status >= 0) return status;
  const std::string path = ToolAbsolutePath(args.note);
  // The chain stops at the first step that fails. The path is tested first, so the later steps are
  // handed a directory already known to be a store folder.
  if (!is_note_of_a_store(args.note, path) || !ToolRefuseLinks("mailstor show", args.note, path) ||
      !ToolActAsStoreOwner("mailstor show", ToolStoreTopOf(ToolDirectoryOf(path))))
    return 1;
  if (ToolStartLibraryQuiet() != 0) return 1;
  // The note is read through a session whose root is its folder, as a
  // client of the server reads it.
  ToolClient client(ToolDirectoryOf(path));
  // parse_part_number never lets 0 through, so 0 can only be the default of Args, which selects
  // the description.
  return args.part == 0 ? show_description(&client, args.note, path, args.format)
                        : show_part(&client, args.note, path, args.part);
}

// Nothing here calls run by name: this object ties it to the word "show", so it must stay although
// no code reads it.
const CommandRegistration kRegistration(Command{
    "show", "show a note of a store (header, parts) or write one part", &run});

}  // namespace
