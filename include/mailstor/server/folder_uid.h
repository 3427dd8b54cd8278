// A folder's UIDVALIDITY and next number: what a mail client relies on to
// know that the numbers of a folder's notes still mean what they meant.
//
// A note's number in its folder (the n of its envelope n.ENV, handed out by
// the folder's sequence number, folder_files.h) is never changed and never
// given twice, so it serves as the note's IMAP UID. The folder's UIDVALIDITY
// is kept in "QLBOX.UID" in the folder's directory (docs/store-format.md)
// and changes only when numbers may have been lost:
//   - the sequence file QLBOX.SEQ was missing or held no valid slot while
//     the folder had a UIDVALIDITY: numbering starts again above the notes
//     that are there, and the numbers of notes removed from the top could
//     come again;
//   - an index rebuild could not read the folder's old index (missing or
//     damaged), so the marks and order it held are gone;
//   - QLBOX.UID itself was missing or damaged.
// A new value is the time in seconds, and always above the value it
// replaces. Every change of QLBOX.UID is made under the lock of the
// folder's sequence file and written whole (a temporary file renamed over
// it), so a crash leaves the old value or the new one.
#pragma once

#include <cstdint>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

constexpr const char* SFOLDER_UID_FILE_NAME = "QLBOX.UID";

// The UIDVALIDITY of the folder directory. A folder without one (or whose
// file is damaged) is given one now; before it is written the folder's
// sequence file is made when missing (above the highest note there), so that
// a later missing sequence file means a lost one. 0 when none could be had.
std::uint32_t SFolderQueryUidValidity(const char* directory);

// Gives the folder a new UIDVALIDITY, above the one it had: the numbers of
// its notes may have been lost (the caller knows why and logs it). The new
// value, or 0 when it could not be written.
std::uint32_t SFolderRenewUidValidity(const char* directory);

// The number the folder's next note will take (its UIDNEXT): one above the
// last number handed out, read without handing one out. Where the sequence
// file is missing or damaged, one above the highest note found in the
// folder. 0 when the folder's numbers are exhausted or it has no directory.
std::uint32_t SFolderQueryUidNext(const char* directory);

MAILSTOR_API_END
