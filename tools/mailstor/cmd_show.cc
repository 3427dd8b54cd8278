// mailstor show: shows a note of a store (its header and its parts), or
// writes the content of one part, as a client session reads them: the note
// is opened through its handle under its folder's, a part through the
// part's handle under the note's.
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "internal/mime/envelope.h"
#include "mailstor/base/avp.h"
#include "mailstor/base/note.h"
#include "mailstor/mailutil/text.h"
#include "mailstor/store/physname.h"
#include "tools/mailstor/client.h"
#include "tools/mailstor/commands.h"

namespace {

void usage(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor show PATH [--part N]\n"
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
               "\n"
               "Exit status: 0 shown; 1 PATH is not a note of a store, or it has no\n"
               "part N, or the part can't be read, or a part file is missing; 2 wrong\n"
               "usage.\n");
}

template <class T>
using Owned = std::unique_ptr<T, QorDeleter>;

std::string param(Environment* ev, NPHEADER* h, const char* name) {
  AVPSTR* p = h->NpHeaderQueryParameter(ev, name);
  const char* v = p ? p->AvpStrQueryValue(ev) : nullptr;
  return v ? v : "";
}

std::string str(const char* s) { return s ? s : ""; }

// Copies the file to standard output: 0, or an errno.
int copy_to_stdout(const std::string& path) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return errno ? errno : EIO;
  char buf[64 * 1024];
  int rc = 0;
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;)
    if (std::fwrite(buf, 1, n, stdout) != n) {
      rc = errno ? errno : EIO;
      break;
    }
  if (!rc && std::ferror(in)) rc = EIO;
  std::fclose(in);
  if (!rc && std::fflush(stdout) != 0) rc = errno ? errno : EIO;
  return rc;
}

bool parse_part_number(const char* s, long* n) {
  if (!s || !*s) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno || *end || v < 1) return false;
  *n = v;
  return true;
}

int run(int argc, char** argv) {
  const char* arg = nullptr;
  long partNo = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (ToolIsHelp(a)) {
      usage(stdout);
      return 0;
    }
    if (std::strcmp(a, "--part") == 0 || std::strncmp(a, "--part=", 7) == 0) {
      const char* v = a[6] == '=' ? a + 7 : (i + 1 < argc ? argv[++i] : nullptr);
      if (!parse_part_number(v, &partNo)) {
        std::fprintf(stderr, "mailstor show: --part needs a part number (1, 2, ...)\n");
        return 2;
      }
      continue;
    }
    if (a[0] == '-' && a[1] != '\0') {
      std::fprintf(stderr, "mailstor show: unknown option '%s' (try mailstor show --help)\n", a);
      return 2;
    }
    if (arg) {
      std::fprintf(stderr, "mailstor show: one note at a time (try mailstor show --help)\n");
      return 2;
    }
    arg = a;
  }
  if (!arg) {
    usage(stderr);
    return 2;
  }

  const std::string path = ToolAbsolutePath(arg);
  const std::string dir = ToolDirectoryOf(path);
  switch (ToolQueryPathKind(path)) {
    case ToolPathKind::Missing:
      std::fprintf(stderr, "mailstor show: %s: no such note\n", arg);
      return 1;
    case ToolPathKind::StoreFolder:
    case ToolPathKind::PlainDirectory:
      std::fprintf(stderr, "mailstor show: %s is a directory, not a note%s\n", arg,
                   ToolQueryPathKind(path) == ToolPathKind::StoreFolder
                       ? " (mailstor ls lists a folder)"
                       : "");
      return 1;
    case ToolPathKind::File:
      break;
  }
  if (ToolQueryPathKind(dir) != ToolPathKind::StoreFolder) {
    std::fprintf(stderr,
                 "mailstor show: %s is not a note of a store: its directory has no folder "
                 "index (QLBOX.NDX)\n",
                 arg);
    return 1;
  }
  if (ToolStartLibraryQuiet() != 0) return 1;

  ToolClient client(dir);
  Environment* ev = client.ev();
  HANDLE* noteHandle =
      client.folder() ? client.folder()->HandleMakeChild(ev, path.c_str(), HT_NOTE) : nullptr;
  if (!noteHandle) {
    std::fprintf(stderr, "mailstor show: %s: can't open the note\n", arg);
    return 1;
  }
  Owned<SNOTE> note(qorNew<SNOTE>(SNOTEClass(), ev));
  note->ObjSetHandle(ev, noteHandle);
  noteHandle->HandleOpen(ev, note.get());

  int status = 0;
  if (!note->ObjQueryParsed(ev)) {
    if (note->NpHeaderQueryField(ev, NPH_FIELD_FROM) ||
        note->NpHeaderQueryField(ev, NPH_FIELD_DATE))
      std::fprintf(stderr,
                   "mailstor show: %s is a letter that is not burst into the store yet "
                   "(mailstor reindex bursts it)\n",
                   arg);
    else
      std::fprintf(stderr, "mailstor show: %s is not a note of a store (not an envelope)\n", arg);
    status = 1;
  } else if (partNo == 0) {
    const struct {
      const char* label;
      int field;
    } lines[] = {{"From", NPH_FIELD_FROM},
                 {"To", NPH_FIELD_TO},
                 {"Cc", NPH_FIELD_CC},
                 {"Date", NPH_FIELD_DATE},
                 {"Subject", NPH_FIELD_SUBJECT}};
    for (const auto& l : lines)
      if (const char* v = note->NpHeaderQueryField(ev, l.field))
        std::printf("%-8s %s\n", (std::string(l.label) + ":").c_str(),
                    MailStorePrintable(v).c_str());
    // The burst's record of a letter cut short on its way.
    mime::Envelope env;
    std::string why;
    if (mime::EnvelopeRead(path, &env, &why))
      if (const mime::HeaderField* cut = mime::HeaderFind(env.header, mime::kTruncatedName))
        std::printf(
            "Note:    the letter was cut short when it arrived (the file ended inside its %s)\n",
            mime::HeaderUnfold(cut->raw) == "header" ? "header"
                                                     : "multipart, before its closing boundary");
    std::uint32_t n = note->NoteQueryPartCount(ev);
    std::printf("\n%u %s\n", n, n == 1 ? "part" : "parts");
    int k = 0;
    int missing = 0;
    for (QLOBJ* o = note->ObjQueryFirstItem(ev); o; o = note->ObjQueryNextItem(ev, o)) {
      auto* part = static_cast<NPDATA*>(o);
      std::string type = str(part->NpDataQueryType(ev)) + "/" + str(part->NpDataQuerySubtype(ev));
      std::string file = str(part->ObjQueryName(ev));
      // A part file that is not there is said to be missing, not empty.
      struct stat st;
      bool present = MailStoreIsPathInside(dir.c_str(), file.c_str()) &&
                     ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      std::string size =
          present ? MailStoreFormatSize(static_cast<std::uint64_t>(st.st_size)) : "missing";
      if (!present) ++missing;
      std::string name = param(ev, part, "name");
      std::printf("%3d  %s  %7s  %s%s%s\n", ++k, MailStorePrintable(type, 28, true).c_str(),
                  size.c_str(), MailStorePrintable(param(ev, part, "filename")).c_str(),
                  name.empty() ? "" : "  ", MailStorePrintable(name).c_str());
    }
    if (missing) {
      std::fprintf(stderr, "mailstor show: %s: %d part %s missing\n", arg, missing,
                   missing == 1 ? "file is" : "files are");
      status = 1;
    }
  } else {
    QLOBJ* o = note->ObjQueryFirstItem(ev);
    for (long k = 1; o && k < partNo; ++k) o = note->ObjQueryNextItem(ev, o);
    const std::uint32_t count = note->NoteQueryPartCount(ev);
    const std::string file = o ? str(o->ObjQueryName(ev)) : "";
    if (!o) {
      std::fprintf(stderr, "mailstor show: %s has no part %ld (it has %u)\n", arg, partNo, count);
      status = 1;
    } else if (!MailStoreIsPathInside(dir.c_str(), file.c_str())) {
      std::fprintf(stderr, "mailstor show: %s: part %ld names a file outside its folder\n", arg,
                   partNo);
      status = 1;
    } else if (struct stat st; ::lstat(file.c_str(), &st) != 0 && errno == ENOENT) {
      std::fprintf(stderr, "mailstor show: %s: the file of part %ld (%s) is missing\n", arg, partNo,
                   MailStorePrintable(file).c_str());
      status = 1;
    } else {
      HANDLE* partHandle = noteHandle->HandleMakeChild(ev, file.c_str(), HT_NOTEPART);
      Owned<SNPDATA> data(qorNew<SNPDATA>(SNPDATAClass(), ev));
      data->ObjSetHandle(ev, partHandle);
      QLOBJ* read =
          partHandle ? static_cast<QLOBJ*>(partHandle->HandleOpen(ev, data.get())) : nullptr;
      const char* content = data->NpDataQueryData(ev);
      int rc = 0;
      if (!read || !content) {
        std::fprintf(stderr, "mailstor show: %s: part %ld can't be read\n", arg, partNo);
        status = 1;
      } else if (data->NpDataQueryFormat(ev) == NPDATA_FORMAT_FILE) {
        rc = copy_to_stdout(content);
      } else {
        const std::uint32_t len = data->NpDataQueryDataLength(ev);
        if (std::fwrite(content, 1, len, stdout) != len || std::fflush(stdout) != 0)
          rc = errno ? errno : EIO;
      }
      if (rc) {
        std::fprintf(stderr, "mailstor show: %s: part %ld: %s\n", arg, partNo, std::strerror(rc));
        status = 1;
      }
      if (partHandle) partHandle->HandleClose(ev);
    }
  }
  // The note's handle stays under the open folder until the folder's close
  // frees it with the session.
  noteHandle->HandleClose(ev);
  return status;
}

const CommandRegistration kRegistration(Command{
    "show", "show a note of a store (header, parts) or write one part", &run});

}  // namespace
