// Logging: thread-safe records to standard error, a file, syslog or a sink.
#include "mailstor/base/log.h"

#include <syslog.h>

#include <sys/time.h>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {

// The mutex guards the other members. A sink takes precedence over syslog, and syslog over the
// file.
struct LogState {
  std::mutex mutex;
  FILE* file = nullptr;  // null: standard error
  bool useSyslog = false;
  LogSinkFn sink;
};
LogState& state() {
  // Never destroyed, so destructors of static objects can still log while the process ends.
  static LogState* s = new LogState();
  return *s;
}
std::atomic<int> g_threshold{4};
// Carries the text from xprintf to LogWritePrintf, which must therefore follow on the same thread.
thread_local std::string t_text;

}  // namespace

int CheckSeverity(int level) {
  return level >= g_threshold.load(std::memory_order_relaxed) ? 1 : 0;
}

void xprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char small[512];
  va_list copy;
  // The first vsnprintf uses up its argument list; ap stays fresh for a second pass when the text
  // does not fit.
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) {
    t_text.assign("(bad log format)");
  } else if (static_cast<std::size_t>(n) < sizeof small) {
    t_text.assign(small, static_cast<std::size_t>(n));
  } else {
    // A text of 600 characters needs 601 bytes for the closing NUL, and is then resized to 600.
    t_text.assign(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(t_text.data(), t_text.size(), fmt, ap);
    t_text.resize(static_cast<std::size_t>(n));
  }
  va_end(ap);
}

void LogWritePrintf(const char* module, int line, int level) {
  LogState& s = state();
  std::string text;
  // Taking the text by swap leaves the thread's slot empty, so it can't appear in a second record.
  text.swap(t_text);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::lock_guard<std::mutex> g(s.mutex);
  if (s.sink) {
    LogRecord r;
    r.level = level;
    r.module = module ? module : "";
    r.line = line;
    r.text = std::move(text);
    // The sink runs with the mutex held, so it must not log or change the sink, file or syslog
    // setting itself: the mutex is not recursive.
    s.sink(r);
    return;
  }
  if (s.useSyslog) {
    int prio = level >= 5 ? LOG_ERR : level == 4 ? LOG_WARNING : LOG_DEBUG;
    syslog(prio, "%s:%d: %s", module ? module : "", line, text.c_str());
    return;
  }
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  FILE* out = s.file ? s.file : stderr;
  // Microseconds become three-digit milliseconds: 45678 prints as 045.
  std::fprintf(out, "%s.%03ld %d %s:%d %s\n", stamp, static_cast<long>(tv.tv_usec / 1000), level,
               module ? module : "", line, text.c_str());
  std::fflush(out);
}

void LogSetThreshold(int level) { g_threshold.store(level); }
int LogQueryThreshold() { return g_threshold.load(); }

int LogSetFile(const char* path) {
  LogState& s = state();
  FILE* f = nullptr;
  if (path) {
    // Opened before the current file is closed, so a failure returns errno and leaves logging as
    // it was. A null path goes back to standard error.
    f = std::fopen(path, "a");
    if (!f) return errno;
  }
  std::lock_guard<std::mutex> g(s.mutex);
  if (s.file) std::fclose(s.file);
  s.file = f;
  return 0;
}

void LogSetSyslog(bool on) {
  LogState& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  if (on && !s.useSyslog) openlog("mailstor", LOG_PID, LOG_MAIL);
  s.useSyslog = on;
}

// A set-ID program (the set-group-ID drop) takes no log file from its
// caller, who could make it write where only its group may.
void LogConfigureFromEnvironment() {
  // Text that is not a number becomes 0 in atoi, a threshold that level 0 and above pass.
  if (const char* lvl = ::secure_getenv("MAILSTOR_LOG_LEVEL")) LogSetThreshold(std::atoi(lvl));
  if (const char* file = ::secure_getenv("MAILSTOR_LOG_FILE")) LogSetFile(file);
}

void LogSetSink(LogSinkFn sink) {
  LogState& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  s.sink = std::move(sink);
}
