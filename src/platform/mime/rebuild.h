// A note rebuilt as the RFC 5322 message it was burst from: the header
// lines of its envelope in their order, and a MIME body that GMime writes
// from the part files (the multipart nesting of the envelope's `multipart`
// paths, each part's type, charset, name, disposition and transfer
// encoding). The store's own header fields (X-Mailstor-...) are left out.
#pragma once

#include <gmime/gmime.h>

#include <cstdint>
#include <string>

namespace mime {

// What an exporter needs to know of a note beside its text.
struct RebuiltNote {
  std::uint32_t marks = 0;  // NOTE flag bits of the envelope (X-Mailstor-Flags)
  std::string sender;       // the first From address ("" when none), for an mbox From line
  std::string date;         // the Date field, unfolded ("" when none)
  bool truncated = false;   // the letter was cut short when it arrived
};

// Writes the note whose envelope is envelopePath to out. Part files are
// opened without following symbolic links, inside the envelope's
// directory. False when the envelope can't be read, a part file is missing
// or unreadable, or a write fails (*why says which); out may hold a part of
// the message then.
// A note burst with its letter file (letter.h) is written as the letter
// arrived, byte for byte; any other is rebuilt from its parts.
bool RebuildMessage(const std::string& envelopePath, GMimeStream* out, RebuiltNote* note,
                    std::string* why);
// The rebuild from the parts alone, whatever the note keeps beside them.
bool RebuildFromParts(const std::string& envelopePath, GMimeStream* out, RebuiltNote* note,
                      std::string* why);

}  // namespace mime
