/*
 * Turns values into text that other programs can parse: JSON strings, TSV fields and ISO 8601
 * dates, and reads the option that picks the format. The JSON writer goes through its input byte
 * by byte and relies on a strict UTF-8 check to decide what is copied and what is replaced. The
 * functions share no state, so they can be called in any order.
 */
#include "tools/mailstor/output.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

// arg must begin with "--format=", since that length is skipped without a check. *out is left as
// it was when the value is refused.
bool ToolParseFormat(const char* command, const char* arg, ToolFormat* out) {
  const char* value = arg + std::strlen("--format=");
  if (std::strcmp(value, "text") == 0)
    *out = ToolFormat::Text;
  else if (std::strcmp(value, "tsv") == 0)
    *out = ToolFormat::Tsv;
  else if (std::strcmp(value, "json") == 0)
    *out = ToolFormat::Json;
  else {
    std::fprintf(stderr, "mailstor %s: --format is text, tsv or json, not '%s'\n", command, value);
    return false;
  }
  return true;
}

namespace {

// The length of the UTF-8 sequence at s (at most n bytes), or 0 when it is
// not one: overlong forms, surrogates and code points past U+10FFFF count as
// broken.
std::size_t utf8_length(const unsigned char* s, std::size_t n) {
  // Reads s[0] at once, so n must be at least 1.
  const unsigned char c = s[0];
  std::size_t len;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  // Each following byte adds six bits: C3 A9 starts with cp 3 and ends as (3 << 6) | 0x29 = 0xE9.
  for (std::size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // The smallest code point that needs each length, indexed by len. C0 AF decodes to 0x2F, below
  // the 0x80 for two bytes, so it is refused as overlong.
  static const std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string ToolJsonString(const std::string& text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      ++i;
    } else if (std::size_t len = utf8_length(s + i, n - i)) {
      out.append(text, i, len);
      i += len;
    } else {
      // Skips one byte only, so that a good character right after a broken sequence survives: E2
      // 82 41 gives two U+FFFD and then "A".
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
    }
  }
  out += '"';
  return out;
}

// The backslash is escaped too, so a reader can tell a real tab from the two characters \t in the
// text.
std::string ToolTsvField(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string ToolIsoDate(const DATETIME* dt) {
  if (!dt || dt->year == 0) return "";
  // timezone is minutes west of UTC.
  const int east = -dt->timezone;
  // The sign is printed apart, so hours and minutes come from the magnitude: timezone 300 gives
  // east -300 and "-05:00", timezone -330 gives "+05:30".
  const int a = east < 0 ? -east : east;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u%c%02d:%02d", dt->year, dt->month,
                dt->day, dt->hours, dt->minutes, dt->seconds, east < 0 ? '-' : '+', a / 60, a % 60);
  return buf;
}

bool ToolOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
