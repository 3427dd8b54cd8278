// Little-endian fields of the store's binary files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace byte_order {

// Stores and reads unsigned integers low byte first, whatever the machine's own byte order. The
// put functions append to a string; the get functions trust the caller that enough bytes are
// there, and Reader adds that check. Each Reader method first has take() move the position, then
// reads the bytes just behind it. A failure sticks, so a caller can read a run of fields and test
// ok() once at the end.
inline void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
inline void put32(std::string& out, std::uint32_t v) {
  // 0x01020304 is appended as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline std::uint16_t get16(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}
inline std::uint32_t get32(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  // Widened before shifting, because a high byte of 0x80 or more shifted by 24 as an int would
  // reach the sign bit.
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// Reads fields from a byte string without ever reading past its end; a read
// beyond it sets ok to false and gives 0 or nothing.
class Reader {
 public:
  Reader(const char* data, std::size_t size) : p_(data), left_(size) {}
  std::uint16_t u16() {
    if (!take(2)) return 0;
    return get16(p_ - 2);
  }
  std::uint32_t u32() {
    if (!take(4)) return 0;
    return get32(p_ - 4);
  }
  std::uint64_t u64() {
    if (!take(8)) return 0;
    // The low half comes first, at p_ - 8.
    return static_cast<std::uint64_t>(get32(p_ - 8)) | static_cast<std::uint64_t>(get32(p_ - 4))
                                                           << 32;
  }
  std::uint8_t u8() {
    if (!take(1)) return 0;
    return static_cast<std::uint8_t>(p_[-1]);
  }
  // The view points into the reader's own data and is valid only as long as that is; bytes() makes
  // a copy.
  bool view(std::string_view* out, std::size_t n) {
    if (!take(n)) return false;
    *out = std::string_view(p_ - n, n);
    return true;
  }
  bool bytes(std::string* out, std::size_t n) {
    if (!take(n)) return false;
    out->assign(p_ - n, n);
    return true;
  }
  bool ok() const { return ok_; }
  std::size_t left() const { return left_; }

 private:
  // Comparing with left_ avoids forming a pointer past the end, even for a huge n. A failed read
  // does not move: with 3 bytes left, u32() gives 0, and so does a u8() after it, while left()
  // stays 3.
  bool take(std::size_t n) {
    if (!ok_ || n > left_) {
      ok_ = false;
      return false;
    }
    p_ += n;
    left_ -= n;
    return true;
  }
  const char* p_;
  std::size_t left_;
  bool ok_ = true;
};

}  // namespace byte_order
