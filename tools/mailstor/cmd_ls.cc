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
               "  SIZE     a note's or book's size on disk, a folder's number of entries\n"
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

struct Row {
  std::uint32_t kind = 0;
  std::string file;
  std::string name;
  std::string sender;
  std::string subject;
  std::string date;
  std::uint32_t childCount = 0;
};

std::string text_of(Environment* ev, INDEX* e, int n) {
  const char* t = e->IndexQueryText(ev, n);
  return t ? t : "";
}

const char* kind_text(std::uint32_t kind) {
  if (kind & 0x00FF0000) {
    if (kind & INDEX_KIND_INBOX) return "inbox";
    if (kind & INDEX_KIND_OUTBOX) return "outbox";
    return "folder";
  }
  switch (kind & 0xFF) {
    case 0: break;
    case INDEX_KIND_NEW: return "new";
    case INDEX_KIND_READ: return "read";
    case INDEX_KIND_SENT: return "sent";
    case INDEX_KIND_DRAFT: return "draft";
    default: return "note";
  }
  if (kind & INDEX_KIND_NOTEPART_MASK) return "part";
  if (kind & INDEX_KIND_ADDRBOOK) return "book";
  return "?";
}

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
      std::fprintf(stderr,
                   "mailstor ls: %s is not a folder of a store: it has no folder index "
                   "(QLBOX.NDX; mailstor reindex makes one)\n",
                   arg);
      return 1;
    case ToolPathKind::StoreFolder:
      break;
  }
  if (ToolStartLibraryQuiet() != 0) return 1;

  std::vector<Row> rows;
  bool ok;
  {
    ToolClient client(path);
    if (!client.folder()) {
      std::fprintf(stderr, "mailstor ls: %s: can't open the folder\n", arg);
      return 1;
    }
    Environment* ev = client.ev();
    HANDLE* folder = client.folder();
    client.setHandler([&](std::uint32_t code, QLOBJ** objects, std::uint32_t count) {
      if (code != SESSION_NOTIFY_CHANGED) return;
      for (std::uint32_t i = 0; i < count; ++i) {
        if (!qorObjIsA(objects[i], INDEXClass())) continue;
        auto* e = static_cast<INDEX*>(objects[i]);
        // The folder's own entry, handed on when its count was corrected,
        // is not one of its entries.
        if (e->ObjQueryHandle(ev) == static_cast<StoreHandle*>(folder)) continue;
        Row r;
        r.kind = e->IndexQueryKind(ev);
        const char* fn = e->IndexQueryFileName(ev);
        r.file = fn ? fn : "";
        const char* nm = e->ObjQueryName(ev);
        r.name = nm ? nm : "";
        r.sender = text_of(ev, e, INDEX_TEXT_SENDER);
        r.subject = text_of(ev, e, INDEX_TEXT_SUBJECT);
        const DATETIME* d = e->IndexQueryDate(ev, INDEX_DATE_SENT);
        if (!d || !is_note(r.kind)) d = e->IndexQueryDate(ev, INDEX_DATE_RECEIVED);
        if (!d) d = e->IndexQueryDate(ev, INDEX_DATE_CREATED);
        if (!d) d = e->IndexQueryDate(ev, INDEX_DATE_SENT);
        r.date = ToolFormatDate(d);
        r.childCount = e->IndexQueryChildCount(ev);
        rows.push_back(std::move(r));
      }
    });
    ok = folder->HandleOpen(ev, client.folderObject()) != nullptr;
  }
  // Whether the listing saw the whole index: the session is handed the
  // entries before any damage, and is not told more.
  const ToolIndexCheck check = ToolCheckIndex(path);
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
              ToolPrintable("FROM", 28, true).c_str(), ToolPrintable("SUBJECT", 36, true).c_str(),
              "SIZE", "NAME");
  for (const Row& r : rows) {
    std::string size;
    std::string subject = r.subject;
    if (is_folder(r.kind)) {
      size = std::to_string(r.childCount) + (r.childCount == 1 ? " entry" : " entries");
      if (subject.empty()) subject = r.name.empty() ? r.file : r.name;
    } else if (MailStoreIsSafeComponent(r.file.c_str())) {
      std::uint64_t bytes = ToolDiskSize(path + "/" + r.file);
      // A note is its envelope and the directory of its parts beside it.
      if (is_note(r.kind) && r.file.size() > 4 &&
          strcasecmp(r.file.c_str() + r.file.size() - 4, ".ENV") == 0)
        bytes += ToolDiskSize(path + "/" + r.file.substr(0, r.file.size() - 4));
      size = ToolFormatSize(bytes);
      if (subject.empty() && !is_note(r.kind)) subject = r.name;
    }
    std::printf("%-6s  %-16s  %s  %s  %11s  %s\n", kind_text(r.kind), r.date.c_str(),
                ToolPrintable(r.sender, 28, true).c_str(),
                ToolPrintable(subject, 36, true).c_str(), size.c_str(),
                ToolPrintable(r.file).c_str());
  }
  std::printf("%zu %s\n", rows.size(), rows.size() == 1 ? "entry" : "entries");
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

const CommandRegistration kRegistration(
    Command{"ls", "list a folder of a store, as a client session sees it", &run});

}  // namespace
