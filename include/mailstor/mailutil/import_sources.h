// MAILUTIL: letters from where they live today (mbox files, maildirs,
// single .eml files, directories of them) put into a folder of a store,
// each as delivery puts mail into an inbox (MailStoreImportLetter): burst,
// entered in the folder's index, flushed. The sources are only read.
//
// A letter the folder holds already is passed over, so an import run twice
// adds nothing the second time: the folder's notes are known by their
// Message-ID, Date, From and Subject fields, and a letter with the same
// four is burst and compared part by part (types and decoded bytes) with
// those notes; when one is the same, the new copy is removed before it is
// entered.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// What an import did; the counters add up over the sources.
struct MAILSTORIMPORTSTATS {
  std::size_t read = 0;     // letters read from the sources
  std::size_t taken = 0;    // of them put into the folder
  std::size_t already = 0;  // passed over: the folder holds them already
  std::size_t failed = 0;   // letters and sources that could not be taken

  // Each letter or source not taken: what names it (a path, or a path and
  // the letter's number and offset in an mbox) and why.
  void (*notTaken)(void* context, const char* what, const char* why) = nullptr;
  // A maildir whose own folders (Maildir++: .Work, .Work.Old) were left
  // out: how many, and the first of them by name.
  void (*subFoldersLeftOut)(void* context, const char* maildir, std::size_t count,
                            const char* first) = nullptr;
  // After each letter read.
  void (*letterRead)(void* context, const MAILSTORIMPORTSTATS* stats) = nullptr;
  void* context = nullptr;
};

// Results of MailStoreImportSources, beside 0 (every source was gone
// through; stats->failed counts what was not taken).
constexpr std::uint32_t MAILSTOR_IMPORT_INDEX_UNREADABLE = 1;  // the folder index can't be read
                                                               // to its end: nothing imported
constexpr std::uint32_t MAILSTOR_IMPORT_NO_TEMPORARY = 2;      // no temporary file could be made in
                                                               // the folder (errno says why)

// Imports each of the count sources (paths) into the folder pszFolder (an
// absolute path of a folder of a store), in order. A source is an mbox file
// (Status: R marks a letter read, X-Status: A answered, X-Status: T
// draft), a maildir (the letters in cur/ and new/; the flags S, R and D of
// cur/ mark them read, answered and draft), a file of one letter, or a
// directory of such files (one level). Letters of an mbox are written one
// at a time to a hidden temporary file of the folder, which is removed
// again.
std::uint32_t MailStoreImportSources(const char* pszFolder, const char* const* sources,
                                     std::size_t count, MAILSTORIMPORTSTATS* stats);

MAILSTOR_API_END
