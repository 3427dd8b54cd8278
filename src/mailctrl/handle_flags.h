// The lock of the open/close handover: what the open and the close of
// handles share.
#pragma once

#include <cstdint>
#include <mutex>

#include "mailstor/mailctrl/handle.h"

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
