// A new folder's directory gets its empty index and its not-sorted mark from
// the index rebuild, which lives in the layer above (MAILUTIL) and registers
// itself here when the library is loaded.
#pragma once

#include <cstdint>

// Makes the index of a new, empty folder directory; 0 when done.
using MailStoreNewFolderIndexFn = std::uint32_t (*)(const char* directory);

// Null unregisters. Without a registered function a new folder has no index
// until the first rebuild of its tree.
void MailStoreRegisterNewFolderIndex(MailStoreNewFolderIndexFn fn);
