// MAILUTIL: store data as text for people (mailstor/mailutil/text.h).
#include "mailstor/mailutil/text.h"

#include <cstdio>

#include "mailstor/base/datetime.h"

namespace {

// U+061C, U+200E, U+200F, U+202A..U+202E and U+2066..U+2069: they reorder
// the text that follows them on a terminal.
bool is_direction_control(const unsigned char* c, std::size_t len) {
  if (len == 2) return c[0] == 0xD8 && c[1] == 0x9C;
  if (len != 3 || c[0] != 0xE2) return false;
  if (c[1] == 0x80) return c[2] == 0x8E || c[2] == 0x8F || (c[2] >= 0xAA && c[2] <= 0xAE);
  return c[1] == 0x81 && c[2] >= 0xA6 && c[2] <= 0xA9;
}

// The byte length of the code point at s[i]: 1 for a byte that does not
// begin a whole UTF-8 sequence (*bad is set then, unless it is ASCII).
std::size_t code_point_length(const unsigned char* s, std::size_t i, std::size_t n, bool* bad) {
  std::size_t len = 1;
  if (s[i] >= 0xC2 && s[i] < 0xE0)
    len = 2;
  else if (s[i] >= 0xE0 && s[i] < 0xF0)
    len = 3;
  else if (s[i] >= 0xF0 && s[i] < 0xF5)
    len = 4;
  *bad = s[i] >= 0x80 && len == 1;  // a stray continuation or an invalid lead byte
  for (std::size_t k = 1; k < len && !*bad; ++k) *bad = i + k >= n || (s[i + k] & 0xC0) != 0x80;
  return *bad ? 1 : len;
}

}  // namespace

std::string MailStorePrintable(const std::string& text, std::size_t width, bool pad) {
  // Code points, each kept as its bytes; control characters replaced.
  std::string out;
  std::size_t columns = 0;
  std::size_t cutAt = std::string::npos;  // byte length after width - 1 columns
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    bool bad = false;
    const std::size_t len = code_point_length(s, i, n, &bad);
    const bool control = bad || (s[i] < 0x20 && s[i] != '\t') || s[i] == 0x7F ||
                         (len == 2 && s[i] == 0xC2 && s[i + 1] <= 0x9F) ||
                         is_direction_control(s + i, len);
    if (width && columns == width - 1) cutAt = out.size();
    if (s[i] == '\t')
      out += ' ';
    else if (control)
      out += '?';
    else
      out.append(text, i, len);
    ++columns;
    i += len;
  }
  if (width && columns > width) {
    out.resize(cutAt);
    out += "\xE2\x80\xA6";  // …
    columns = width;
  }
  if (pad)
    while (columns < width) {
      out += ' ';
      ++columns;
    }
  return out;
}

std::string MailStoreFormatSize(std::uint64_t bytes) {
  char buf[32];
  if (bytes < 10000) {
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(bytes));
  } else {
    const char* units = "KMGT";
    double v = static_cast<double>(bytes) / 1024;
    int u = 0;
    while (v >= 1000 && u < 3) {
      v /= 1024;
      ++u;
    }
    std::snprintf(buf, sizeof buf, v < 100 ? "%.1f%c" : "%.0f%c", v, units[u]);
  }
  return buf;
}

std::string MailStoreFormatByteCount(std::uint64_t bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char buf[64];
  if (u == 0)
    std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(bytes));
  else
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

std::string MailStoreFormatDate(const DATETIME* dt) {
  if (!dt || dt->year == 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u", dt->year, dt->month, dt->day,
                dt->hours, dt->minutes);
  return buf;
}
