// Fuzz target of the IMAP command reader: the bytes of a connection, cut
// into chunks as a network would, go through the framer, and every command
// it gives goes to a session, once before login and once in a folder
// selected read-only (a folder of notes that are not on disk, under an
// empty root of the fuzzer's own). The same bytes, read as a message, go
// through the structure FETCH shows (BODYSTRUCTURE, ENVELOPE, sections).
// Nothing may crash, hang, leak or read
// out of bounds, and every answer ends with a line end.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/imap/imap_mime.h"
#include "internal/imap/imap_parser.h"
#include "internal/imap/imap_session.h"
#include "mailstor/base/log.h"
#include "mailstor/module.h"

namespace {

std::string g_root;

void remove_root() {
  std::error_code ec;
  if (!g_root.empty()) std::filesystem::remove_all(g_root, ec);
}

void init() {
  static bool done = false;
  if (done) return;
  done = true;
  MailStoreModuleInitTerm(0, 0);
  MAILSTOR_QORInitModule(0, 0);
  LogSetThreshold(7);
  char tmpl[] = "/tmp/mailstor-imap-fuzz.XXXXXX";
  if (::mkdtemp(tmpl)) g_root = tmpl;
  std::atexit(remove_root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  init();
  imap::ServerShared shared;
  imap::ConnectionInfo info;
  info.loopback = true;
  imap::Session fresh(&shared, info);
  imap::Session selected(&shared, info);
  imap::FolderState folder;
  for (std::uint32_t uid : {1u, 2u, 5u, 9u}) {
    imap::NoteInfo n;
    n.uid = uid;
    n.flags = uid == 2 ? imap::kFlagSeen : 0;
    folder.notes.push_back(n);
  }
  folder.uidNext = 10;
  selected.enterSelectedForFuzzing(g_root, g_root + "/InBox", folder);

  imap::CommandFramer framer(1024, 4096);
  std::size_t at = 0;
  int commands = 0;
  while (at < size && commands < 64) {
    // The first byte of each chunk says how long it is.
    std::size_t n = 1 + data[at] % 64;
    ++at;
    std::string in(reinterpret_cast<const char*>(data) + at, std::min(n, size - at));
    at += in.size();
    for (auto e = framer.feed(&in); e != imap::CommandFramer::Event::None; e = framer.feed(&in)) {
      std::string cmd = framer.take();
      if (e != imap::CommandFramer::Event::Command) continue;
      ++commands;
      for (imap::Session* s : {&fresh, &selected}) {
        imap::Reply r;
        s->command(cmd, &r);
        if (!r.out.empty() && r.out.back() != '\n') std::abort();
      }
    }
  }
  const std::string text =
      imap::ImapCrlf(std::string_view(reinterpret_cast<const char*>(data), size));
  auto root = imap::MimeParse(text, 8);
  (void)imap::MimeBodyStructure(text, *root, true);
  (void)imap::MimeEnvelope(text, *root);
  std::string out;
  bool noPart = false;
  for (auto what : {imap::MimeSection::What::All, imap::MimeSection::What::Header,
                    imap::MimeSection::What::Text, imap::MimeSection::What::Mime}) {
    imap::MimeSection s{{1, 2}, what, {}};
    imap::MimeSectionText(text, *root, s, &out);
    imap::MimeDecodedBody(text, *root, s, &out, &noPart);
    s.parts = {1};
    imap::MimeSectionText(text, *root, s, &out);
  }
  imap::MimeSection fields{{}, imap::MimeSection::What::HeaderFieldsNot, {"SUBJECT"}};
  imap::MimeSectionText(text, *root, fields, &out);
  return 0;
}
