// What the steps of an index rebuild share while it runs: its console
// streams and settle time (set by the host, mailutil.h), and, per thread,
// the counters it was asked to keep and the pass over the folder being
// walked. The walk (mailutil_index.cc) sets them; the entry of each file
// (mailutil_process_file.cc) reads them.
#pragma once

#include <cstdio>
#include <string>
#include <unordered_set>

#include "mailstor/mailutil/mailutil.h"

// The console streams of the rebuild (standard output and error unless the
// host set others).
std::FILE* MailUtilQueryConsoleOut();
std::FILE* MailUtilQueryConsoleErr();

// What ProcessFile learns of a folder while TraverseDir walks it: the
// source identities recorded in the envelopes entered so far, by which a
// raw letter that was burst already is known.
struct MailUtilFolderPass {
  std::unordered_set<std::string> sources;
};
// The pass of the directory being walked on this thread, or null.
MailUtilFolderPass* MailUtilQueryFolderPass();
// Makes pass this thread's pass; answers the one it replaces.
MailUtilFolderPass* MailUtilSetFolderPass(MailUtilFolderPass* pass);

// The counters of the rebuild running on this thread, or null when it was
// not asked to count.
MAILSTORINDEXSTATS* MailUtilQueryIndexStats();
// Makes stats this thread's counters; answers the ones it replaces.
MAILSTORINDEXSTATS* MailUtilSetIndexStats(MAILSTORINDEXSTATS* stats);
