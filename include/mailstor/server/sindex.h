// SINDEX: a folder index entry on the server, which reads and changes its
// own record in the folder index file (QLBOX.NDX) where it belongs.
//
// Where an entry belongs:
//   - bound to a handle (ObjSetHandle) with a physical name N: the index of
//     the folder that holds N (the directory of N), under the entry's file
//     name, or the last component of N when the entry has none;
//   - otherwise, with a parent handle (ObjSetParentHandle) whose physical
//     name is the folder's directory P: the index of P, under the entry's
//     file name.
// SIndexAddEntry puts the entry into the index of the folder named by its
// parent handle (or, without one, the folder that holds its handle's name).
//
// Every change runs under the folder lock of that index and leaves the
// index whole whatever happens to the process: an added entry is appended
// as one checksummed record; a change or a removal writes the new index to
// a temporary file in the folder, flushes it and renames it over the index.
// Reading takes no lock, because an index is only ever appended to by whole
// records or replaced by a rename: a reader sees the index as it was before
// or after a change, never half of one. That also keeps the child-count
// check of a folder listing (which reads the folder's entry in its parent's
// index while it holds the folder's own lock) free of a lock taken against
// the parent-first order; the write that may follow it waits at most the
// out-of-order limit of the folder lock (folder_files.h) and then fails.
//
// Results: 0 done; 2 no such entry (nothing changed); 87 the entry has no
// place (no handle or parent handle with a physical name, no file name);
// 640 the folder lock could not be had; 13 the index is damaged before the
// end (a change is refused, so that only a rebuild drops what cannot be
// read); otherwise the code of the failing index operation.
#pragma once

#include <cstdint>

#include "mailstor/base/file.h"
#include "mailstor/base/index.h"
#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// The codes are file.h's, but for the lock's.
constexpr std::uint32_t SINDEX_RC_NOT_FOUND = FILE_ERROR_FILE_NOT_FOUND;
constexpr std::uint32_t SINDEX_RC_NO_PLACE = FILE_ERROR_INVALID_PARAMETER;
constexpr std::uint32_t SINDEX_RC_DAMAGED = FILE_ERROR_INVALID_DATA;
constexpr std::uint32_t SINDEX_RC_LOCK = 640;

class SINDEX : public INDEX {
 public:
  // Reads the entry's record into it (all record fields; bindings stay).
  // An old-version record is read like any other: 0.
  std::uint32_t SIndexReadEntry(Environment* ev);
  // Replaces the entry's record by the entry's fields (first record of that
  // file name; the file name is kept).
  std::uint32_t SIndexWriteEntry(Environment* ev);
  // Appends the entry to the index of its parent folder (created when the
  // folder has no index yet). The entry must have a file name.
  std::uint32_t SIndexAddEntry(Environment* ev);
  // Removes every record of the entry's file name.
  std::uint32_t SIndexDeleteEntry(Environment* ev);
  // Adds n (which may be negative; the count stops at 0) to the child count
  // recorded for the folder whose handle is bound to the entry. The entry
  // then holds that folder's record.
  std::uint32_t SIndexAdjustChildCount(Environment* ev, std::int32_t n);
  // The entry's file name: the last component of the name given (a path is
  // cut to its last component, so an entry never names anything outside its
  // folder). Null clears it.
  std::uint32_t SIndexSetFileName(Environment* ev, const char* name);
  const char* SIndexQueryFileName(Environment* ev) const { return ObjQueryFileName(ev); }
};

QOR_DECLARE_CLASS(SINDEX, M_INDEX)

MAILSTOR_API_END
