// Logging of the base services library.
//
// Every record is written in three calls: CheckSeverity(level), and only when
// that answers nonzero, xprintf(format, ...) and LogWritePrintf(module, line,
// level). A record is one line: time, level, module, line and text. Records go
// to standard error by default, or to a file or syslog by setting. Levels: 3
// traces of normal work, 4 warnings and repairs, 5 errors, 6 per-entry results
// of the index rebuild. The default threshold is 4. Thread-safe.
#pragma once

#include <functional>
#include <string>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

int CheckSeverity(int level);
// Formats the text of the calling thread's next record.
void xprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes the record formatted by the calling thread's last xprintf.
void LogWritePrintf(const char* module, int line, int level);

// Settings.
void LogSetThreshold(int level);
int LogQueryThreshold();
// Records go to this file (appended), or back to standard error with null.
// Returns 0, or an errno when the file cannot be opened.
int LogSetFile(const char* path);
void LogSetSyslog(bool on);
// Reads MAILSTOR_LOG_LEVEL and MAILSTOR_LOG_FILE from the environment.
void LogConfigureFromEnvironment();

// A record as a sink receives it.
struct LogRecord {
  int level = 0;
  std::string module;
  int line = 0;
  std::string text;
};
using LogSinkFn = std::function<void(const LogRecord&)>;
// Replaces the output by a sink (tests capture records this way); an empty
// function restores the configured output.
void LogSetSink(LogSinkFn sink);

// The three calls in one statement, for the library's own records.
#define MS_LOG(module, level, ...)                 \
  do {                                             \
    if (CheckSeverity(level)) {                    \
      xprintf(__VA_ARGS__);                        \
      LogWritePrintf((module), __LINE__, (level)); \
    }                                              \
  } while (0)

MAILSTOR_API_END
