/*
 * Keeps log records in memory by installing a process-wide sink and threshold for the object's
 * lifetime. The sink and the readers share one mutex, so records can arrive from other threads
 * while a test looks at them.
 */
#include "support/log_capture.h"

LogCapture::LogCapture(int threshold) : oldThreshold_(LogQueryThreshold()) {
  LogSetThreshold(threshold);
  LogSetSink([this](const LogRecord& r) {
    std::lock_guard<std::mutex> g(mutex_);
    records_.push_back(r);
  });
}

LogCapture::~LogCapture() {
  // The sink captured this object, so it is removed before the members go.
  LogSetSink(nullptr);
  LogSetThreshold(oldThreshold_);
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard<std::mutex> g(mutex_);
  return records_;
}

int LogCapture::count(const std::string& fragment, int level) const {
  std::lock_guard<std::mutex> g(mutex_);
  int n = 0;
  for (const auto& r : records_)
    if ((level < 0 || r.level == level) && r.text.find(fragment) != std::string::npos) ++n;
  return n;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> g(mutex_);
  records_.clear();
}

std::string LogCapture::dump() const {
  std::lock_guard<std::mutex> g(mutex_);
  std::string out;
  for (const auto& r : records_)
    out += std::to_string(r.level) + " " + r.module + ": " + r.text + "\n";
  return out;
}
