// The nickname library: loads an address book (names file) into the names
// container of a nickname database (NICKDB's NickDbQueryNames).
//
// Names file format, a text file of tagged items ":tag.value":
//   :nick.ME
//     :name.Ann Lee
//     :userid.ann
// An item is a colon, a tag name (letters, digits, '_' or '-'), a full stop
// and the value, which runs to the end of the line or to the next item on
// the same line (a blank followed by a colon, a tag name and a full stop);
// blanks around the value are not part of it. Tags are compared without
// regard to case. ":nick." starts an entry; the items after it, up to the
// next ":nick.", belong to that entry. Blank lines are ignored. A line
// ending may be "\n" or "\r\n".
//
// A malformed file loads what is valid: a line that does not start with an
// item, an item before the first entry, a line with a NUL byte, an entry
// with an empty nickname (and the items that follow it) are left out and
// reported (log level 4, and in the report); an entry whose nickname came
// before replaces the earlier one, which is reported too. Nothing outside
// the file's bytes is ever read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mailstor/base/nickdb.h"
#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// Results.
constexpr std::uint32_t NTK_RC_OK = 0;
constexpr std::uint32_t NTK_RC_PARTIAL = 1;    // loaded; some lines were left out (reported)
constexpr std::uint32_t NTK_RC_NOT_FOUND = 2;  // the file does not exist; nothing changed
constexpr std::uint32_t NTK_RC_TOO_LARGE = 8;  // larger than NTK_MAX_FILE_SIZE; nothing changed
constexpr std::uint32_t NTK_RC_BAD_ARGUMENT = 87;
constexpr std::uint32_t NTK_RC_CANCELLED =
    995;  // the caller's cancel test said stop; nothing changed

constexpr std::uint32_t NTK_MAX_FILE_SIZE = 64u * 1024 * 1024;

// Flags of NtkLoadNames.
constexpr std::uint32_t NTK_LOAD_REPLACE = 0;  // the container holds exactly the file's entries
constexpr std::uint32_t NTK_LOAD_MERGE = 1;    // the file's entries are added to what is there

struct NtkProblem {
  std::uint32_t line = 0;  // 1-based line number
  std::string text;        // what is wrong
};

struct NtkLoadReport {
  std::uint32_t entries = 0;         // entries loaded
  std::uint32_t linesLeftOut = 0;    // lines not loaded
  std::vector<NtkProblem> problems;  // every problem, in file order
};

// Loads the names file into the container. The container is changed only
// when the file could be read; the file's other errors are reported, not
// returned: NTK_RC_OK, NTK_RC_PARTIAL or one of the codes above (or the
// code of the file read).
std::uint32_t NtkLoadNames(NickNames* names, const char* path, std::uint32_t flags);

// The same, with a report and a cancel test (called between lines; true
// stops the load before anything is changed).
std::uint32_t NtkLoadNamesEx(NickNames* names, const char* path, std::uint32_t flags,
                             NtkLoadReport* report, const std::function<bool()>& cancelled);

// Reads and parses the names file without storing it anywhere: the codes of
// NtkLoadNamesEx.
std::uint32_t NtkReadNames(const char* path, std::vector<NickEntry>* entries, NtkLoadReport* report,
                           const std::function<bool()>& cancelled);

// Parses the text of a names file. NTK_RC_OK, NTK_RC_PARTIAL or
// NTK_RC_CANCELLED.
std::uint32_t NtkParseNames(std::string_view text, std::vector<NickEntry>* entries,
                            NtkLoadReport* report, const std::function<bool()>& cancelled);

// Puts parsed entries into the container (flags as for NtkLoadNames).
void NtkStoreNames(NickNames* names, std::vector<NickEntry> entries, std::uint32_t flags);

MAILSTOR_API_END
