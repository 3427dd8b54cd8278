// The module's message texts for MAILUTIL (msg_text.h).
#include "internal/mailutil/msg_text.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "mailstor/module.h"

// Looks up message texts by number and formats them, with an empty string standing in for a text
// that is not there.
const char* MailUtilText(unsigned k) {
  const char* t = MailStoreQueryMsgText(k);
  return t ? t : "";
}

std::string MailUtilFormatText(std::size_t width, unsigned k, ...) {
  // One byte at least, so that width 0 yields an empty string.
  std::vector<char> buf(width ? width : 1);
  va_list ap;
  va_start(ap, k);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(buf.data(), buf.size(), MailUtilText(k), ap);
#pragma GCC diagnostic pop
  va_end(ap);
  return buf.data();
}
