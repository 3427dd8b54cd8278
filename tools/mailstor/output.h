// Output that other programs read (--format=tsv|json): every field whole,
// numbers as numbers, dates in ISO 8601.
#pragma once

#include <cstdint>
#include <string>

#include "mailstor/base/datetime.h"

enum class ToolFormat { Text, Tsv, Json };

// Reads "--format=X" (text, tsv or json). False, with the reason printed for
// the command, when X is none of them.
bool ToolParseFormat(const char* command, const char* arg, ToolFormat* out);

// A JSON string, quotes included. Bytes that are not UTF-8 become U+FFFD, so
// the output is always valid JSON whatever a letter's header held.
std::string ToolJsonString(const std::string& text);

// A TSV field: a tab, a line end or a backslash is written as \t, \n, \r or
// \\, so one record stays one line.
std::string ToolTsvField(const std::string& text);

// "2026-12-31T18:05:00+01:00", or "" for no date.
std::string ToolIsoDate(const DATETIME* dt);

// True when standard output is a terminal: only there are fields cut to the
// width of a column.
bool ToolOutputIsTerminal();
