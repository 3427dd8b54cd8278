// MAILUTIL: the mail store's own utilities on whole trees of folders. This
// header holds the index rebuild.
//
// MailStoreMakeIndex rebuilds the folder index (QLBOX.NDX) of every
// directory of a tree from what lies on disk: one entry for each sub-folder,
// address book (*.HNM) and mail file. Raw letters are burst into the store's
// envelope form on the way. Each rebuilt folder is marked as not sorted (the
// extended-information item "$SORTED ", value 0). An index is written to a
// temporary file and replaces the old one only when it is complete, so a
// reader sees the old index or the new one, never a half-written one.
//
// Console output (the warnings, the verbose progress listing and the error
// lines) goes to the standard output and error streams, or to the streams
// set with MailStoreSetConsoleStreams.
#pragma once

#include <cstdint>
#include <cstdio>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// Rebuilds the indexes of the tree under pszDirectory. pszUserID is the
// tree's owner (or null): the owner's own notes are told from received ones
// by it. fVerbose prints the overwrite warning and a progress listing;
// fDeleteUnburst prints the burst warning, and letters burst on the way are
// deleted when it is exactly 1 (any other value keeps them beside their new
// envelopes, and a later rebuild bursts them again). The result is the
// number of entries written into the index of pszDirectory itself.
std::uint32_t MailStoreMakeIndex(const char* pszDirectory, const char* pszUserID,
                                 std::uint32_t fVerbose, std::uint32_t fDeleteUnburst);

// What a rebuild did, for callers that report on it (mailstor reindex). The
// counters add up over the whole tree.
struct MAILSTORINDEXSTATS {
  std::uint32_t directories = 0;     // directories whose index the rebuild tried to write
  std::uint32_t entries = 0;         // entries written, in all the indexes
  std::uint32_t folders = 0;         // of them folder entries
  std::uint32_t books = 0;           // address-book entries
  std::uint32_t letters = 0;         // note entries
  std::uint32_t burst = 0;           // raw letters burst into new envelopes
  std::uint32_t unburstDeleted = 0;  // burst letters deleted afterwards
  std::uint32_t unrecognized = 0;    // files that are not valid mail files (left alone)
  std::uint32_t indexErrors = 0;     // indexes that could not be opened or put in place
  std::uint32_t entryErrors = 0;     // entries that could not be written
  std::uint32_t listingErrors = 0;   // directory listings that failed or ended early
  std::uint32_t otherErrors = 0;     // burst letters that could not be deleted, objects not made,
                                     // folders whose extended information (.XTR) was not written
  std::uint32_t burstErrors =
      0;  // letters that could not be burst (no space, no access): left as they are
  std::uint32_t alreadyBurst =
      0;  // letters found burst already (a crash came before their deletion): deleted
  std::uint32_t unsettled = 0;  // letters still being written: left for a later rebuild
  std::uint32_t orphansRemoved =
      0;  // part directories without envelope whose letter is still there: removed
  std::uint32_t orphansSetAside =
      0;  // other part directories without envelope: renamed to .N.set-aside
  std::uint32_t temporariesRemoved = 0;  // stale temporary files of the store removed

  // Called after each directory entry has been handled, with the directory
  // it is in (optional).
  void (*progress)(void* context, const MAILSTORINDEXSTATS* stats, const char* directory) = nullptr;
  void* progressContext = nullptr;
};

// MailStoreMakeIndex that also counts into *stats (which may be null; the
// counters are added to, not reset). The same result, output and files.
std::uint32_t MailStoreMakeIndexWithStats(const char* pszDirectory, const char* pszUserID,
                                          std::uint32_t fVerbose, std::uint32_t fDeleteUnburst,
                                          MAILSTORINDEXSTATS* stats);

// A rebuild that deletes burst letters (fDeleteUnburst 1) leaves alone a
// letter changed within the last `seconds` seconds, which may still be being
// written: the next rebuild takes it. The same age keeps the store's
// temporary files from being taken for stale ones. Process-wide; 3 seconds
// unless set.
void MailStoreSetIndexSettleTime(std::uint32_t seconds);
std::uint32_t MailStoreQueryIndexSettleTime();

// The streams the rebuild writes its console output to; null restores
// stdout or stderr. Process-wide; set it before a rebuild starts.
void MailStoreSetConsoleStreams(std::FILE* out, std::FILE* err);

// Puts the mail file pszLetter (a raw letter, which stays as it is) into the
// folder directory pszFolder as a new note, the way delivery puts mail into
// an inbox: the letter is burst into a new envelope and body-part directory
// (part files, directory and envelope flushed to disk), then its entry is
// appended to the folder's index (flushed). ulMarks are the note's marks
// (NOTE_FLAG_READ, _ANSWERED, _DRAFT) from the mailbox the letter comes
// from; a letter never gives itself marks.
// pfnAccept, when given, is asked with the new envelope's path before the
// entry is made: answering 0 removes the new note again (a caller that
// finds it to be a copy of a note the folder holds).
// Results (MAILSTOR_IMPORT_*, below): DONE the note is in the folder
// (*ppszEnvelope, when asked for, is its envelope's path: a new heap string
// the caller frees); NOT_MAIL the file is not a valid mail file; NOT_WRITTEN
// the store could not write the note or its entry; REFUSED pfnAccept refused
// it. Whatever the result but DONE, the folder is as it was (no half-made
// note is left), and *ppszWhy, when asked for, says why (a heap string, or
// null for REFUSED). These are results of their own, not file codes.
constexpr std::uint32_t MAILSTOR_IMPORT_DONE = 0;
constexpr std::uint32_t MAILSTOR_IMPORT_NOT_MAIL = 1;
constexpr std::uint32_t MAILSTOR_IMPORT_NOT_WRITTEN = 2;
constexpr std::uint32_t MAILSTOR_IMPORT_REFUSED = 3;
std::uint32_t MailStoreImportLetter(const char* pszFolder, const char* pszLetter,
                                    std::uint32_t ulMarks,
                                    int (*pfnAccept)(void* context, const char* pszEnvelope),
                                    void* context, char** ppszEnvelope, char** ppszWhy);

// Removes a note that no index names yet (its envelope first, then its part
// files and body-part directory), without following symbolic links. 0, or
// an errno (strerror describes it), unlike the file codes of the functions
// above.
int MailStoreRemoveUnindexedNote(const char* pszEnvelope);

MAILSTOR_API_END
