// The burst: a raw letter becomes an envelope D/n.ENV and a body-part
// directory D/n/ with one file per leaf part holding its decoded content.
// A file that already is an envelope is checked and left where it is.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/mime/envelope.h"
#include "internal/mime/limits.h"

namespace mime {

struct BurstResult {
  int count = -1;      // leaf parts; negative: not a valid mail file (or nothing could be written)
  bool burst = false;  // a new envelope was written
  std::string envelope;  // the envelope's path (the file itself when it already was one)
  std::string why;       // for a negative count: what is wrong, for the log
  bool ioError = false;  // the letter is valid, but its note could not be written
  int err = 0;           // with ioError: the errno of the failure, when known
  bool changed = false;  // the file changed while it was burst: nothing was written
  // So that the caller need not read the envelope again: an envelope that
  // was parsed in place as read (envelopeRead), a new one as written.
  bool envelopeRead = false;
  Envelope note;
  std::string envelopeText;
  std::int64_t size = -1;  // bytes of the envelope and its part files
};

// Gives the next note number of the folder (the folder's sequence number).
using NoteNumberFn = std::function<bool(std::uint32_t* n)>;

// Bursts the letter at path into the folder directory dir. The letter's
// identity (inode, size, modification time) is taken when it is opened and
// checked again before its envelope is written: a letter that changed in
// between is not burst (changed), since what was read may be cut short. A letter whose
// first line is the envelope marker is checked as an envelope instead and
// keeps its name. Nothing is written for a file that is not a valid mail
// file, and the file itself is never changed. A letter cut short is
// kept as far as it goes; its envelope records it (X-Mailstor-Truncated). Numbers whose envelope or
// part directory already exists are passed over.
// knownEnvelope: the caller has just scanned the file's header and found a
// valid header beginning with the envelope marker; it is not scanned again.
// extra: what the store adds to the new note (marks the importer took from
// the letter's old mailbox).
struct BurstExtra {
  std::uint32_t marks = 0;  // NOTE flag bits, written as X-Mailstor-Flags
};
BurstResult BurstFile(const std::string& path, const std::string& dir, const NoteNumberFn& next,
                      bool knownEnvelope = false, const BurstExtra& extra = BurstExtra{});

// The same for an envelope whose whole text the caller has read from path:
// checked from that text, which is not read again.
BurstResult BurstTakeEnvelopeText(const std::string& path, std::string_view text);

}  // namespace mime
