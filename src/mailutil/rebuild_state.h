// What the steps of an index rebuild share while it runs: its console
// streams and settle time (set by the host, mailutil.h), and, per thread,
// the counters it was asked to keep and the pass over the folder being
// walked. The walk (mailutil_index.cc) sets them; the entry of each file
// (mailutil_process_file.cc) reads them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "mailstor/base/datetime.h"

#include "mailstor/mailutil/mailutil.h"

// The console streams of the rebuild (standard output and error unless the
// host set others).
std::FILE* MailUtilQueryConsoleOut();
std::FILE* MailUtilQueryConsoleErr();

// Where a note's flags live in its index entry (docs/store-format.md): the
// marks 0x10 read, 0x20 answered and 0x02000000 draft of the note flags
// (NOTE_FLAG_*) in the entry's address flags, \Flagged and \Deleted beside
// them, a bit that says the marks were set by a client (before, the kind
// word alone said whether a note was read), and the keywords in a text field.
constexpr std::uint32_t kMailUtilFlagged = 0x04000000;
constexpr std::uint32_t kMailUtilDeleted = 0x08000000;
constexpr std::uint32_t kMailUtilMarksKept = 0x10000000;
constexpr std::uint32_t kMailUtilMarkBits =
    0x10 | 0x20 | 0x02000000 | kMailUtilFlagged | kMailUtilDeleted | kMailUtilMarksKept;
constexpr int kMailUtilKeywordsText = 3;

// What the folder's old index said of an entry, which the rebuild keeps:
// its place, its marks and keywords, and when it arrived.
struct MailUtilOldEntry {
  std::size_t position = 0;
  std::uint32_t kind = 0;
  std::uint32_t addressFlags = 0;
  std::optional<std::string> keywords;
  std::optional<DATETIME> received;
};

// What ProcessFile learns of a folder while TraverseDir walks it: the
// source identities recorded in the envelopes entered so far, by which a
// raw letter that was burst already is known; and the entries of the old
// index by file name.
struct MailUtilFolderPass {
  std::unordered_set<std::string> sources;
  std::unordered_map<std::string, MailUtilOldEntry> old;
};

class INDEX;
struct Environment;
// Gives the entry of a note what the old index of the folder being walked
// said of its file name: its marks (kind and mark bits), keywords and
// arrival date. Nothing for a file the old index did not name.
void MailUtilKeepOldEntry(Environment* ev, INDEX* entry);
// The pass of the directory being walked on this thread, or null.
MailUtilFolderPass* MailUtilQueryFolderPass();
// Makes pass this thread's pass; answers the one it replaces.
MailUtilFolderPass* MailUtilSetFolderPass(MailUtilFolderPass* pass);

// The counters of the rebuild running on this thread, or null when it was
// not asked to count.
MAILSTORINDEXSTATS* MailUtilQueryIndexStats();
// Makes stats this thread's counters; answers the ones it replaces.
MAILSTORINDEXSTATS* MailUtilSetIndexStats(MAILSTORINDEXSTATS* stats);
