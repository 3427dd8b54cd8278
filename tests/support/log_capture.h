// Captures log records for the lifetime of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "mailstor/base/log.h"

class LogCapture {
 public:
  // Captures every record at or above the threshold (traces included by default).
  explicit LogCapture(int threshold = 0);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Number of records whose text contains the fragment (and of that level, when given).
  int count(const std::string& fragment, int level = -1) const;
  bool contains(const std::string& fragment, int level = -1) const {
    return count(fragment, level) > 0;
  }
  void clear();
  // All texts, one a line, for failure messages.
  std::string dump() const;

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
  int oldThreshold_;
};
