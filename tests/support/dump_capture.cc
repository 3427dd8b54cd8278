/*
 * Collects, one character at a time, what the runtime writes through its character output while a
 * DumpCapture exists, and gives it back whole or split into lines.
 */
#include "support/dump_capture.h"

#include <cstdarg>
#include <cstdio>

#include "mailstor/qor.h"

DumpCapture::DumpCapture() { qorSetCharOutput(&DumpCapture::put, this); }

DumpCapture::~DumpCapture() { qorSetCharOutput(nullptr, nullptr); }

void DumpCapture::put(char c, void* self) { static_cast<DumpCapture*>(self)->text_ += c; }

std::vector<std::string> DumpCapture::lines() const {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  // A final newline adds no empty line: "a\nb" and "a\nb\n" both give two.
  while (start < text_.size()) {
    std::string::size_type eol = text_.find('\n', start);
    if (eol == std::string::npos) eol = text_.size();
    out.push_back(text_.substr(start, eol - start));
    start = eol + 1;
  }
  return out;
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[1024];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf reports the full length even when it cut the text, so the length is held to the 1023
  // characters in buf.
  return std::string(buf, n < 0                                      ? 0
                          : static_cast<std::size_t>(n) < sizeof buf ? n
                                                                     : sizeof buf - 1);
}
