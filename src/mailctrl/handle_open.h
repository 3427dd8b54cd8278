// The routines of the open that tests reach directly: the count of a
// folder listing's sub-folder entries and the address-book load.
#pragma once

#include <cstdint>

#include "internal/mailctrl/handle_flags.h"
#include "mailstor/mailctrl/handle.h"

class SINDEX;

// Refreshes the count of kind-1 entries (IndexSetKindCount) of a sub-folder
// entry read from the index of the folder at folderPath: the sub-folder's
// own index is read under its folder lock (taken after the folder's own, in
// the parent-first order). 0 is stored when the count cannot be had.
void HandleCountFolderEntries(Environment* ev, const char* folderPath, SINDEX* entry);

// The background part of the first load of an address book, started by the
// open on its own thread with the book's object state as its argument.
void HandleAddrBookLoadThread(void* objState);
