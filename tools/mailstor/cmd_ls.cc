// mailstor ls: lists a folder of a store as a client session sees it. The
// folder is opened through a session whose root it is; the lines come from
// the entries the session is handed while the folder is listed.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mailstor/base/index.h"
#include "mailstor/base/pipe.h"
#include "mailstor/base/session.h"
#include "mailstor/mailutil/text.h"
#include "mailstor/server/folder_files.h"
#include "mailstor/store/physname.h"
#include "tools/mailstor/client.h"
#include "tools/mailstor/commands.h"

namespace {

void usage(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor ls PATH\n"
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
               "The folder is opened as a client session of the server opens it: when\n"
               "the number of entries recorded for it in its parent folder's index is\n"
               "wrong, that number is corrected. A damaged folder index is never\n"
               "changed: the entries before the damage are listed, and nothing is\n"
               "written (mailstor reindex rebuilds the index from the notes on disk).\n"
               "\n"
               "Exit status: 0 listed; 1 PATH is not a folder of a store, or its index\n"
               "is damaged or can't be read (what could be read is listed); 2 wrong usage.\n");
}

const char* kind_text(std::uint32_t kind) {
  if (kind & 0x00FF0000) {
    if (kind & INDEX_KIND_INBOX) return "inbox";
    if (kind & INDEX_KIND_OUTBOX) return "outbox";
    return "folder";
  }
  switch (kind & 0xFF) {
    case 0:
      break;
    case INDEX_KIND_NEW:
      return "new";
    case INDEX_KIND_READ:
      return "read";
    case INDEX_KIND_SENT:
      return "sent";
    case INDEX_KIND_DRAFT:
      return "draft";
    default:
      return "note";
  }
  if (kind & INDEX_KIND_NOTEPART_MASK) return "part";
  if (kind & INDEX_KIND_ADDRBOOK) return "book";
  return "?";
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

bool is_folder(std::uint32_t kind) { return (kind & 0x00FF0000) != 0; }
bool is_note(std::uint32_t kind) { return !is_folder(kind) && (kind & 0xFF) != 0; }

int run(int argc, char** argv) {
  const char* arg = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (ToolIsHelp(argv[i])) {
      usage(stdout);
      return 0;
    }
    if (argv[i][0] == '-' && argv[i][1] != '\0') {
      std::fprintf(stderr, "mailstor ls: unknown option '%s' (try mailstor ls --help)\n", argv[i]);
      return 2;
    }
    if (arg) {
      std::fprintf(stderr, "mailstor ls: one folder at a time (try mailstor ls --help)\n");
      return 2;
    }
    arg = argv[i];
  }
  if (!arg) {
    usage(stderr);
    return 2;
  }

  const std::string path = ToolAbsolutePath(arg);
  switch (ToolQueryPathKind(path)) {
    case ToolPathKind::Missing:
      std::fprintf(stderr, "mailstor ls: %s: no such folder\n", arg);
      return 1;
    case ToolPathKind::File:
      std::fprintf(stderr, "mailstor ls: %s is a file, not a folder of a store%s\n", arg,
                   path.size() > 4 && strcasecmp(path.c_str() + path.size() - 4, ".ENV") == 0
                       ? " (mailstor show shows a note)"
                       : "");
      return 1;
    case ToolPathKind::PlainDirectory:
      if (ToolFolderPathTooLong(path)) {
        std::fprintf(stderr,
                     "mailstor ls: %s: the path is too long for a folder of a store: its folder "
                     "index %s/QLBOX.NDX would be longer than %u characters, the longest path in "
                     "a store\n",
                     arg, path.c_str(), SFOLDER_PATH_BUFFER - 1);
        return 1;
      }
      std::fprintf(stderr,
                   "mailstor ls: %s is not a folder of a store: it has no folder index "
                   "(QLBOX.NDX; mailstor reindex makes one)\n",
                   arg);
      return 1;
    case ToolPathKind::StoreFolder:
      break;
  }
  if (ToolStartLibraryQuiet() != 0) return 1;

  // The lines are made while the folder is listed and printed after it, so
  // that a slow reader of the output never holds the folder's lock.
  Spool out;
  std::size_t rows = 0;
  bool ok;
  {
    ToolClient client(path);
    if (!client.folder()) {
      std::fprintf(stderr, "mailstor ls: %s: can't open the folder\n", arg);
      return 1;
    }
    Environment* ev = client.ev();
    HANDLE* folder = client.folder();
    // A listing changes nothing it lists: opened without the right to write,
    // its entries are read-only without asking the file system for each.
    folder->HandleSetFlag(ev, HF_WRITABLE, 0);
    std::string sender, subject, size;
    client.setHandler([&](std::uint32_t code, QLOBJ** objects, std::uint32_t count) {
      if (code != SESSION_NOTIFY_CHANGED) return;
      for (std::uint32_t i = 0; i < count; ++i) {
        if (!qorObjIsA(objects[i], INDEXClass())) continue;
        auto* e = static_cast<INDEX*>(objects[i]);
        // The folder's own entry, handed on when its count was corrected,
        // is not one of its entries.
        if (e->ObjQueryHandle(ev) == static_cast<StoreHandle*>(folder)) continue;
        const std::uint32_t kind = e->IndexQueryKind(ev);
        const char* fn = e->IndexQueryFileName(ev);
        const char* file = fn ? fn : "";
        const char* t = e->IndexQueryText(ev, INDEX_TEXT_SENDER);
        sender.assign(t ? t : "");
        t = e->IndexQueryText(ev, INDEX_TEXT_SUBJECT);
        subject.assign(t ? t : "");
        const char* nm = e->ObjQueryName(ev);
        const DATETIME* d = e->IndexQueryDate(ev, INDEX_DATE_SENT);
        if (!d || !is_note(kind)) d = e->IndexQueryDate(ev, INDEX_DATE_RECEIVED);
        if (!d) d = e->IndexQueryDate(ev, INDEX_DATE_CREATED);
        if (!d) d = e->IndexQueryDate(ev, INDEX_DATE_SENT);
        size.clear();
        if (is_folder(kind)) {
          const std::uint32_t children = e->IndexQueryChildCount(ev);
          size = std::to_string(children) + (children == 1 ? " entry" : " entries");
          if (subject.empty()) subject = nm && *nm ? nm : file;
        } else if (MailStoreIsSafeComponent(file)) {
          std::int64_t bytes = e->IndexQuerySize(ev);
          if (bytes < 0) {
            // An entry of an older index, which did not record the size:
            // a note is its envelope and the directory of its parts beside it.
            const std::size_t n = std::strlen(file);
            bytes = static_cast<std::int64_t>(ToolDiskSize(path + "/" + file));
            if (is_note(kind) && n > 4 && strcasecmp(file + n - 4, ".ENV") == 0)
              bytes +=
                  static_cast<std::int64_t>(ToolDiskSize(path + "/" + std::string(file, n - 4)));
          }
          size = MailStoreFormatSize(static_cast<std::uint64_t>(bytes));
          if (subject.empty() && !is_note(kind) && nm) subject = nm;
        }
        char line[64];
        std::snprintf(line, sizeof line, "%-6s  %-16s  ", kind_text(kind),
                      MailStoreFormatDate(d).c_str());
        out += line;
        out += MailStorePrintable(sender, 28, true);
        out += "  ";
        out += MailStorePrintable(subject, 36, true);
        std::snprintf(line, sizeof line, "  %11s  ", size.c_str());
        out += line;
        out += MailStorePrintable(file);
        out += "\n";
        ++rows;
      }
    });
    ok = folder->HandleOpen(ev, client.folderObject()) != nullptr;
  }
  // Whether the listing saw the whole index: the session is handed the
  // entries before any damage, and is not told more.
  const ToolIndexCheck check = ToolCheckIndex(path);
  if (!out.finish()) {
    std::fprintf(stderr, "mailstor ls: %s: no room for the listing in a temporary file\n", arg);
    return 1;
  }
  if (!ok) {
    if (check.openRc == PIPE_ERROR_NOT_AN_INDEX)
      std::fprintf(stderr,
                   "mailstor ls: %s: the folder index (QLBOX.NDX) is damaged or not one this "
                   "build can read; it was left as it is (mailstor reindex %s rebuilds it from "
                   "the notes on disk)\n",
                   arg, arg);
    else
      std::fprintf(stderr, "mailstor ls: %s: the folder index can't be read\n", arg);
    return 1;
  }

  std::printf("%-6s  %-16s  %s  %s  %11s  %s\n", "KIND", "DATE",
              MailStorePrintable("FROM", 28, true).c_str(),
              MailStorePrintable("SUBJECT", 36, true).c_str(), "SIZE", "NAME");
  out.copyTo(stdout);
  std::printf("%zu %s\n", rows, rows == 1 ? "entry" : "entries");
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
