// Captures what dumps write through the runtime's character output.
#pragma once

#include <string>
#include <vector>

class DumpCapture {
 public:
  DumpCapture();
  ~DumpCapture();
  DumpCapture(const DumpCapture&) = delete;
  DumpCapture& operator=(const DumpCapture&) = delete;

  const std::string& text() const { return text_; }
  std::vector<std::string> lines() const;
  void clear() { text_.clear(); }

 private:
  static void put(char c, void* self);
  std::string text_;
};

// printf into a std::string, for building the expected lines of a dump.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
