// mailstor ls: lists a folder of a store as a client session sees it. The
// folder is opened through a session whose root it is; the lines come from
// the entries the session is handed while the folder is listed
// (MailStoreDescribeEntry).
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mailstor/base/index.h"
#include "mailstor/base/pipe.h"
#include "mailstor/base/session.h"
#include "mailstor/mailutil/describe.h"
#include "mailstor/mailutil/text.h"
#include "mailstor/server/folder_files.h"
#include "tools/mailstor/client.h"
#include "tools/mailstor/commands.h"
#include "tools/mailstor/output.h"

namespace {

void usage(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor ls [--format=text|tsv|json] PATH\n"
               "\n"
               "Lists the folder PATH of a store (a directory with a folder index,\n"
               "QLBOX.NDX), one line per entry, in the order of the index:\n"
               "\n"
               "  KIND     new, read, sent, draft (notes), folder, inbox, outbox, part, book\n"
               "  DATE     when a note was sent (received or made for the others)\n"
               "  FROM     the sender of a note\n"
               "  SUBJECT  the subject of a note, the name of a folder or book\n"
               "  SIZE     a note's or book's size on disk (as recorded in the index),\n"
               "           a folder's number of entries\n"
               "  NAME     the entry's file in the folder (for mailstor show PATH/NAME)\n"
               "\n"
               "On a terminal the sender and subject are cut to their columns; in a pipe\n"
               "or a file they are whole. For programs:\n"
               "  --format=tsv   a heading, then one line an entry, fields split by tabs:\n"
               "                 kind, date (ISO 8601), from, subject, bytes, entries,\n"
               "                 name; bytes (notes, books) and entries (folders) are\n"
               "                 numbers or empty; a tab, line end or backslash in a\n"
               "                 field is written \\t, \\n, \\r or \\\\\n"
               "  --format=json  one JSON array, an object an entry with the same\n"
               "                 fields (null where there is none)\n"
               "Neither prints the count of entries at the end.\n"
               "\n"
               "The folder is opened as a client session of the server opens it: when\n"
               "the number of entries recorded for it in its parent folder's index is\n"
               "wrong, that number is corrected. A damaged folder index (or one that\n"
               "ends in a record cut short) is never changed: the entries before the\n"
               "damage are listed, and nothing is written (mailstor reindex rebuilds\n"
               "the index from the notes on disk).\n"
               "\n"
               "Exit status: 0 listed; 1 PATH is not a folder of a store, or its index\n"
               "is damaged or can't be read (what could be read is listed); 2 wrong usage.\n");
}

// Lines kept for later: in an unnamed temporary file, so that a folder of
// any size lists in little memory, or in memory when no temporary file can
// be made.
class Spool {
 public:
  Spool() : file_(std::tmpfile()) {}
  ~Spool() {
    if (file_) std::fclose(file_);
  }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  Spool& operator+=(const std::string& text) { return add(text.data(), text.size()); }
  Spool& operator+=(const char* text) { return add(text, std::strlen(text)); }
  // Ends the writing: false when a line could not be kept (the temporary
  // file is full).
  bool finish() {
    if (file_ && (std::fflush(file_) != 0 || std::ferror(file_))) ok_ = false;
    return ok_;
  }
  void copyTo(FILE* to) {
    if (!file_) {
      std::fwrite(memory_.data(), 1, memory_.size(), to);
      return;
    }
    std::rewind(file_);
    char buf[64 * 1024];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) std::fwrite(buf, 1, n, to);
  }

 private:
  Spool& add(const char* text, std::size_t n) {
    if (!file_)
      memory_.append(text, n);
    else if (std::fwrite(text, 1, n, file_) != n)
      ok_ = false;
    return *this;
  }
  FILE* file_;
  std::string memory_;
  bool ok_ = true;
};

// -1 when the arguments are taken (*arg the folder), else the exit status.
int parse_args(int argc, char** argv, const char** arg, ToolFormat* format) {
  for (int i = 1; i < argc; ++i) {
    if (ToolIsHelp(argv[i])) {
      usage(stdout);
      return 0;
    }
    if (std::strncmp(argv[i], "--format=", 9) == 0) {
      if (!ToolParseFormat("ls", argv[i], format)) return 2;
      continue;
    }
    if (argv[i][0] == '-' && argv[i][1] != '\0') {
      std::fprintf(stderr, "mailstor ls: unknown option '%s' (try mailstor ls --help)\n", argv[i]);
      return 2;
    }
    if (*arg) {
      std::fprintf(stderr, "mailstor ls: one folder at a time (try mailstor ls --help)\n");
      return 2;
    }
    *arg = argv[i];
  }
  if (!*arg) {
    usage(stderr);
    return 2;
  }
  return -1;
}

// True when the path is a folder of a store, else the reason is printed.
bool is_store_folder(const char* arg, const std::string& path) {
  switch (ToolQueryPathKind(path)) {
    case ToolPathKind::Missing:
      std::fprintf(stderr, "mailstor ls: %s: no such folder\n", arg);
      return false;
    case ToolPathKind::File:
      std::fprintf(stderr, "mailstor ls: %s is a file, not a folder of a store%s\n", arg,
                   path.size() > 4 && strcasecmp(path.c_str() + path.size() - 4, ".ENV") == 0
                       ? " (mailstor show shows a note)"
                       : "");
      return false;
    case ToolPathKind::PlainDirectory:
      if (ToolFolderPathTooLong(path)) {
        std::fprintf(stderr,
                     "mailstor ls: %s: the path is too long for a folder of a store: its folder "
                     "index %s/QLBOX.NDX would be longer than %u characters, the longest path in "
                     "a store\n",
                     arg, path.c_str(), SFOLDER_PATH_BUFFER - 1);
        return false;
      }
      std::fprintf(stderr,
                   "mailstor ls: %s is not a folder of a store: it has no folder index "
                   "(QLBOX.NDX; mailstor reindex makes one)\n",
                   arg);
      return false;
    case ToolPathKind::StoreFolder:
      break;
  }
  return true;
}

// The sender's and subject's columns; on a terminal they are cut to fit,
// elsewhere a field is whole (and then only padded).
struct Columns {
  bool cut = ToolOutputIsTerminal();
  std::string field(const std::string& text, std::size_t width) const {
    if (cut) return MailStorePrintable(text, width, true);
    std::string whole = MailStorePrintable(text);
    if (whole.size() < width) whole.append(width - whole.size(), ' ');
    return whole;
  }
};

std::string number_or(std::int64_t n, const char* none) {
  return n < 0 ? std::string(none) : std::to_string(n);
}

// One line of the listing, in the columns of the heading.
std::string text_line(const MAILSTORENTRYDESCRIPTION& d, const Columns& columns) {
  std::string line;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%-6s  %-16s  ", d.kind, MailStoreFormatDate(d.date).c_str());
  line += buf;
  line += columns.field(d.sender, 28);
  line += "  ";
  line += columns.field(d.subject, 36);
  std::snprintf(buf, sizeof buf, "  %11s  ", d.size.c_str());
  line += buf;
  line += MailStorePrintable(d.file);
  line += "\n";
  return line;
}

std::string tsv_line(const MAILSTORENTRYDESCRIPTION& d) {
  return ToolTsvField(d.kind) + '\t' + ToolIsoDate(d.date) + '\t' + ToolTsvField(d.sender) + '\t' +
         ToolTsvField(d.subject) + '\t' + number_or(d.bytes, "") + '\t' + number_or(d.entries, "") +
         '\t' + ToolTsvField(d.file) + '\n';
}

std::string json_line(const MAILSTORENTRYDESCRIPTION& d, bool first) {
  const std::string date = ToolIsoDate(d.date);
  return std::string(first ? "" : ",\n") + "{\"kind\":" + ToolJsonString(d.kind) +
         ",\"date\":" + (date.empty() ? "null" : ToolJsonString(date)) +
         ",\"from\":" + ToolJsonString(d.sender) + ",\"subject\":" + ToolJsonString(d.subject) +
         ",\"bytes\":" + number_or(d.bytes, "null") +
         ",\"entries\":" + number_or(d.entries, "null") + ",\"name\":" + ToolJsonString(d.file) +
         "}";
}

std::string entry_line(const MAILSTORENTRYDESCRIPTION& d, ToolFormat format, const Columns& columns,
                       bool first) {
  switch (format) {
    case ToolFormat::Tsv:
      return tsv_line(d);
    case ToolFormat::Json:
      return json_line(d, first);
    case ToolFormat::Text:
      break;
  }
  return text_line(d, columns);
}

// What the listing gathered.
struct Listing {
  ToolFormat format = ToolFormat::Text;
  Columns columns;
  Spool lines;
  std::size_t rows = 0;
  bool opened = false;  // the folder was opened and its entries handed on
};

// Opens the folder through a session whose root it is and keeps a line for
// each entry the session is handed. The lines are printed after the
// listing, so that a slow reader of the output never holds the folder's
// lock. False when the folder can't be opened at all.
bool list_folder(const std::string& path, Listing* out) {
  ToolClient client(path);
  if (!client.folder()) return false;
  Environment* ev = client.ev();
  HANDLE* folder = client.folder();
  // A listing changes nothing it lists: opened without the right to write,
  // its entries are read-only without asking the file system for each.
  folder->HandleSetFlag(ev, HF_WRITABLE, 0);
  client.setHandler([&](std::uint32_t code, QLOBJ** objects, std::uint32_t count) {
    if (code != SESSION_NOTIFY_CHANGED) return;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!qorObjIsA(objects[i], INDEXClass())) continue;
      auto* e = static_cast<INDEX*>(objects[i]);
      // The folder's own entry, handed on when its count was corrected,
      // is not one of its entries.
      if (e->ObjQueryHandle(ev) == static_cast<StoreHandle*>(folder)) continue;
      MAILSTORENTRYDESCRIPTION d;
      MailStoreDescribeEntry(ev, e, path.c_str(), &d);
      out->lines += entry_line(d, out->format, out->columns, out->rows == 0);
      ++out->rows;
    }
  });
  out->opened = folder->HandleOpen(ev, client.folderObject()) != nullptr;
  return true;
}

// Why the folder index could not be listed at all.
void print_unreadable(const char* arg, const ToolIndexCheck& check) {
  if (check.openRc == PIPE_ERROR_NOT_AN_INDEX)
    std::fprintf(stderr,
                 "mailstor ls: %s: the folder index (QLBOX.NDX) is damaged or not one this "
                 "build can read; it was left as it is (mailstor reindex %s rebuilds it from "
                 "the notes on disk)\n",
                 arg, arg);
  else
    std::fprintf(stderr, "mailstor ls: %s: the folder index can't be read\n", arg);
}

void print_listing(Listing* listing) {
  switch (listing->format) {
    case ToolFormat::Tsv:
      std::printf("kind\tdate\tfrom\tsubject\tbytes\tentries\tname\n");
      listing->lines.copyTo(stdout);
      return;
    case ToolFormat::Json:
      std::printf("[");
      listing->lines.copyTo(stdout);
      std::printf("]\n");
      return;
    case ToolFormat::Text:
      break;
  }
  std::printf("%-6s  %-16s  %s  %s  %11s  %s\n", "KIND", "DATE",
              MailStorePrintable("FROM", 28, true).c_str(),
              MailStorePrintable("SUBJECT", 36, true).c_str(), "SIZE", "NAME");
  listing->lines.copyTo(stdout);
  std::printf("%zu %s\n", listing->rows, listing->rows == 1 ? "entry" : "entries");
}

int run(int argc, char** argv) {
  const char* arg = nullptr;
  Listing listing;
  if (int status = parse_args(argc, argv, &arg, &listing.format); status >= 0) return status;
  const std::string path = ToolAbsolutePath(arg);
  if (!is_store_folder(arg, path) || !ToolRefuseLinks("mailstor ls", arg, path) ||
      !ToolActAsStoreOwner("mailstor ls", ToolStoreTopOf(path)))
    return 1;
  if (ToolStartLibraryQuiet() != 0) return 1;

  if (!list_folder(path, &listing)) {
    std::fprintf(stderr, "mailstor ls: %s: can't open the folder\n", arg);
    return 1;
  }
  // Whether the listing saw the whole index: the session is handed the
  // entries before any damage, and is not told more.
  const ToolIndexCheck check = ToolCheckIndex(path);
  if (!listing.lines.finish()) {
    std::fprintf(stderr, "mailstor ls: %s: no room for the listing in a temporary file\n", arg);
    return 1;
  }
  if (!listing.opened) {
    print_unreadable(arg, check);
    return 1;
  }
  print_listing(&listing);
  if (check.torn) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "mailstor ls: %s: the folder index ends in a record cut short after entry %u "
                 "(a write that did not finish, or a file cut short): entries behind it may be "
                 "lost, and nothing was changed (mailstor reindex %s rebuilds the index from the "
                 "notes on disk)\n",
                 arg, check.entries, arg);
    return 1;
  }
  if (check.openRc != 0 || check.lastRc != INDEX_RC_END) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "mailstor ls: %s: the folder index is damaged after entry %u: the entries "
                 "behind the damage are not listed, and nothing was changed (mailstor reindex "
                 "%s rebuilds the index from the notes on disk)\n",
                 arg, check.entries, arg);
    return 1;
  }
  return 0;
}

const CommandRegistration kRegistration(Command{
    "ls", "list a folder of a store, as a client session sees it", &run});

}  // namespace
