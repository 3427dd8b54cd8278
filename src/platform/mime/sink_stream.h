// A write-only GMime stream that writes to a file descriptor through the
// system-call seam, with a buffer, and remembers the first error.
#pragma once

#include <gmime/gmime.h>

namespace mime {

// A new stream writing to fd (which stays the caller's to flush and close).
GMimeStream* SinkStreamNew(int fd);
// Writes out what is buffered. 0, or -1 with errno set (also for an earlier
// write that failed).
int SinkStreamFinish(GMimeStream* sink);
// The errno of the first failed write, or 0.
int SinkStreamError(GMimeStream* sink);

}  // namespace mime
