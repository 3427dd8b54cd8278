// CRC-32C, slicing by eight (about 2 GB/s without special instructions,
// far more than the index files need).
#include "mailstor/base/crc32c.h"

#include <array>
#include <cstring>

namespace {

// Computes the checksum eight bytes at a time from tables built at compile time, then finishes the
// tail bytewise. Entry t[s][b] is the effect of byte b followed by s zero bytes. Crc32c inverts
// the value on entry and exit, so a result can be passed back in to continue over the next piece.
struct Tables {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  constexpr Tables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    // Needs t[0] complete, hence a second loop.
    for (std::uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};
constexpr Tables kTables;

}  // namespace

std::uint32_t Crc32c(std::uint32_t crc, const void* data, std::size_t length) {
  const auto& t = kTables.t;
  const auto* p = static_cast<const unsigned char*>(data);
  crc = ~crc;
  while (length >= 8) {
    std::uint32_t lo = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                       static_cast<std::uint32_t>(p[2]) << 16 |
                       static_cast<std::uint32_t>(p[3]) << 24;
    // The running value only overlaps the first four bytes. p[0] has seven bytes after it, so it
    // uses t[7]; p[7] uses t[0].
    lo ^= crc;
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    length -= 8;
  }
  while (length--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return ~crc;
}
