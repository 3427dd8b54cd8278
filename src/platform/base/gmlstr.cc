// Tagged values (":tag.value") of profile entries and address books.
//
// A tag starts at a ':' followed by letters or digits and a '.'; a ':' that is
// not followed so (as in "E:\SRV" or "http://host") is part of a value.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mailstor/base/gmlstr.h"
#include "mailstor/base/log.h"

namespace {

// Length of the tag name that starts at text[i] (a ':'), or 0 when none does.
size_t tagAt(const char* text, size_t i) {
  if (text[i] != ':') return 0;
  size_t n = 0;
  while (std::isalnum(static_cast<unsigned char>(text[i + 1 + n]))) ++n;
  return n > 0 && text[i + 1 + n] == '.' ? n : 0;
}

bool sameTag(const char* a, const std::string& b, size_t n) {
  if (n != b.size()) return false;
  for (size_t k = 0; k < n; ++k)
    if (std::toupper(static_cast<unsigned char>(a[k])) !=
        std::toupper(static_cast<unsigned char>(b[k])))
      return false;
  return true;
}

}  // namespace

char* GmlStrParseValue(const char* text, const char* tag, char* buffer, std::uint32_t size) {
  if (buffer && size > 0) buffer[0] = '\0';
  if (!text || !tag || (buffer && size == 0)) return nullptr;
  std::string name(tag);
  if (!name.empty() && name.front() == ':') name.erase(0, 1);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return nullptr;

  const char* value = nullptr;
  for (size_t i = 0; text[i]; ++i) {
    size_t n = tagAt(text, i);
    if (n && sameTag(text + i + 1, name, n)) {
      value = text + i + 1 + n + 1;
      break;
    }
    i += n;  // a tag's own name holds no ':'
  }
  if (!value) return nullptr;

  size_t len = 0;
  while (value[len] && value[len] != '\r' && value[len] != '\n' && !tagAt(value, len)) ++len;
  while (len > 0 && (value[len - 1] == ' ' || value[len - 1] == '\t')) --len;

  if (!buffer) {
    char* out = static_cast<char*>(std::malloc(len + 1));
    if (!out) return nullptr;
    std::memcpy(out, value, len);
    out[len] = '\0';
    return out;
  }
  size_t keep = len;
  if (keep > size - 1) {
    keep = size - 1;
    // Do not leave half a UTF-8 character at the end.
    while (keep > 0 && (static_cast<unsigned char>(value[keep]) & 0xC0) == 0x80) --keep;
    MS_LOG("GMLSTR", 4, "GmlStrParseValue: value of tag '%s' is %zu bytes long, cut to %zu",
           name.c_str(), len, keep);
  }
  std::memcpy(buffer, value, keep);
  buffer[keep] = '\0';
  return buffer;
}
