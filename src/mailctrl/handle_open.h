// What the open and the close of handles share: the lock of the open/close
// handover, and the routines of the folder listing and the address-book
// load that tests reach directly.
#pragma once

#include <cstdint>
#include <mutex>

#include "mailstor/mailctrl/handle.h"

class SINDEX;

// Guards the flags word of handles while an open or a close changes it.
//
// A close that comes while an open runs on the same handle (from the
// session's notification callback, or from another thread) is handed to
// that open: the close tests HF_INUSE and sets HF_OBSOLETE in one step
// under this lock, and the open clears HF_INUSE and tests HF_OBSOLETE in one
// step under it, so a close is either carried out by the open or at once.
// Every other change of the flags that the open or the close makes while
// the other may run on the same handle is made under it too, so that no
// read-modify-write of the word loses a bit set by the other thread. It is
// the innermost lock: nothing else is requested while it is held.
std::mutex& HandleFlagsMutex();

inline std::uint32_t HandleQueryFlagLocked(Environment* ev, HANDLE* h, std::uint32_t mask) {
  std::lock_guard<std::mutex> g(HandleFlagsMutex());
  return h->HandleQueryFlag(ev, mask);
}

inline void HandleSetFlagLocked(Environment* ev, HANDLE* h, std::uint32_t mask, std::uint32_t on) {
  std::lock_guard<std::mutex> g(HandleFlagsMutex());
  h->HandleSetFlag(ev, mask, on);
}

// Refreshes the count of kind-1 entries (IndexSetKindCount) of a sub-folder
// entry read from the index of the folder at folderPath: the sub-folder's
// own index is read under its folder lock (taken after the folder's own, in
// the parent-first order). 0 is stored when the count cannot be had.
void HandleCountFolderEntries(Environment* ev, const char* folderPath, SINDEX* entry);

// The background part of the first load of an address book, started by the
// open on its own thread with the book's object state as its argument.
void HandleAddrBookLoadThread(void* objState);
