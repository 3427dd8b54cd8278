// What the burst takes on from one letter at most: the size of a header, the
// number of leaf parts and the depth of nested multiparts. The envelope
// reader keeps to the same limits.
#pragma once

#include <cstdint>

namespace mime {

struct Limits {
  std::uint32_t maxHeaderBytes = 256 * 1024;  // of the letter's header, and of each part's
  std::uint32_t maxParts = 1000;              // leaf parts of one letter
  std::uint32_t maxDepth = 8;                 // multiparts nested in one another
};
Limits LimitsQuery();
void LimitsSet(const Limits& limits);

}  // namespace mime
