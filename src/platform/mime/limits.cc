// The limits of the burst (limits.h).
#include "internal/mime/limits.h"

#include <mutex>

namespace mime {

namespace {

std::mutex g_limitsMutex;
Limits g_limits;

}  // namespace

Limits LimitsQuery() {
  std::lock_guard<std::mutex> lock(g_limitsMutex);
  return g_limits;
}

void LimitsSet(const Limits& limits) {
  std::lock_guard<std::mutex> lock(g_limitsMutex);
  g_limits = limits;
  if (g_limits.maxParts == 0) g_limits.maxParts = 1;
  if (g_limits.maxParts > 32767) g_limits.maxParts = 32767;  // the count is 16 bits
  if (g_limits.maxDepth == 0) g_limits.maxDepth = 1;
  if (g_limits.maxHeaderBytes < 1024) g_limits.maxHeaderBytes = 1024;
}

}  // namespace mime
