// The lock of the open/close handover (handle_flags.h).
#include "internal/mailctrl/handle_flags.h"

std::mutex& HandleFlagsMutex() {
  static std::mutex* m = new std::mutex();  // lives until the process ends
  return *m;
}
