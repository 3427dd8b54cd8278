// MAILUTIL: the proof that the store keeps letters whole. A letter is burst
// into a scratch folder as delivery bursts it and written out again as
// `mailstor export` writes it, which must be the letter byte for byte; and
// rebuilt from its parts alone, which is parsed with GMime beside the letter
// and compared: the header fields (names, order, decoded values), the MIME
// tree (types, nesting, charset, the part's file name and disposition) and
// the decoded bytes of every leaf (text in LF line ends, the form of the
// rebuild's file).
// docs/store-format.md lists the kinds of difference that a letter's own
// damage explains.
#pragma once

#include <cstdint>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// What a round trip found; the counters add up over every call.
struct MAILSTORROUNDTRIPSTATS {
  std::uint32_t letters = 0;  // letters found
  std::uint32_t same = 0;     // the same after the round trip
  std::uint32_t differ = 0;   // that differ
  std::uint32_t failed = 0;   // that can't be burst or rebuilt, and paths that can't be read
  std::uint32_t notMail = 0;  // files that are not letters the store keeps

  // Leaves out the report lines of files that are not letters.
  bool quiet = false;
  // Called with each line of the report (without its line end): a letter
  // that differs, then each of its differences indented by two blanks; a
  // letter or path that can't be burst, rebuilt or read. Without it the
  // lines are not reported.
  void (*report)(void* context, const char* line) = nullptr;
  void* reportContext = nullptr;
};

// Round-trips every letter under pszPath: a letter, an mbox file (each of
// its letters), or a directory searched through for them (names that begin
// with a dot, and a maildir's tmp, are passed over). The notes are made in
// a scratch folder of the temporary directory that is removed again.
// 0 when no letter differs or failed; 1 when some did; 2 when no scratch
// folder could be made (errno says why; nothing was read then).
std::uint32_t MailStoreRoundTrip(const char* pszPath, MAILSTORROUNDTRIPSTATS* stats);

MAILSTOR_API_END
