// Name comparison and case folding.
#include <cstring>

#include "mailstor/base/file.h"

namespace {
struct FoldTable {
  unsigned char t[256];
  constexpr FoldTable() : t() {
    for (int i = 0; i < 256; ++i)
      t[i] = static_cast<unsigned char>(i >= 'a' && i <= 'z' ? i - 'a' + 'A' : i);
  }
};
constexpr FoldTable kFold;
}  // namespace

const unsigned char QlCaseFoldTable[256] = {
#define R(i) kFold.t[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) \
  R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

// Linux file systems compare names byte for byte; ignoring case here would let
// two directories that differ only in case share one object state.
int FileQueryEqualNames(const char* a, const char* b) {
  if (!a || !b) return 0;
  return std::strcmp(a, b) == 0 ? 1 : 0;
}
