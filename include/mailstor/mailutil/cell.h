// MAILUTIL: a cell, one mail root of a site of several hosts that exactly
// one host serves at a time (docs/cluster.md). Its root holds, beside the
// ordinary mail profile and tree:
//   CELL.MARK   written when the cell is made; a root without it (an empty
//               mount point, a file system not mounted) is never served
//   CELL.EPOCH  the epoch of the cell's current owner, a decimal number,
//               written and flushed by a new owner before it starts serve
// A process that serves a cell under an epoch (MailStoreCellSetEpoch) reads
// CELL.EPOCH before each claim of an arrival log and before each
// recipient's copy. Where the file says another epoch, or cannot be read,
// the process writes nothing more into the cell: the item in hand stays as
// it is (claimed) for the new owner's recovery, and the new-mail thread is
// asked to stop. So an owner that stalled past its lease cannot write
// after another host took the cell over.
#pragma once

#include <cstdint>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

inline constexpr const char* MAILSTOR_CELL_MARK_NAME = "CELL.MARK";
inline constexpr const char* MAILSTOR_CELL_EPOCH_NAME = "CELL.EPOCH";

// The epoch in pszRoot/CELL.EPOCH: 0 with *pEpoch set, or an errno value
// (ENOENT: no epoch written; EINVAL: not a decimal number from 1 up; what the
// file system answered otherwise, EIO or ESHUTDOWN for a fenced client).
int MailStoreCellReadEpoch(const char* pszRoot, std::uint64_t* pEpoch);

// Replaces pszRoot/CELL.EPOCH with epoch (from 1 up): a temporary file
// beside it, flushed, renamed over it, the directory flushed. 0 or an errno.
int MailStoreCellWriteEpoch(const char* pszRoot, std::uint64_t epoch);

// Whether pszRoot holds CELL.MARK as a regular file (not a link).
bool MailStoreCellIsMarked(const char* pszRoot);

// Writes pszRoot/CELL.MARK naming the cell (flushed); an existing mark is
// left as it is. 0 or an errno.
int MailStoreCellWriteMark(const char* pszRoot, const char* pszCell);

// The epoch under which this process writes into the cell whose mail root
// is pszRoot (null: the mail root of the loaded profile, MAIL
// :directory.). 0 turns the check off (the default: a single-host site).
// Set it before serve starts; it also clears an earlier fencing.
void MailStoreCellSetEpoch(const char* pszRoot, std::uint64_t epoch);
// The epoch set, 0 for none.
std::uint64_t MailStoreCellQueryEpoch();

// Reads CELL.EPOCH now. True while it holds this process's epoch, and
// always when no epoch is set. False once it does not (another epoch, no
// file, an error reading it), and from then on for good: the cell is
// another owner's, and the process is fenced. The first such answer is a
// level 5 record and asks the new-mail thread to stop. Safe from any
// thread.
bool MailStoreCellEpochHolds();
// Whether a check found this process fenced (without reading the file).
bool MailStoreCellFenced();

MAILSTOR_API_END
