// The steps of the index rebuild inside the library: the walk of one
// directory and the entry of each thing found in it. MailStoreMakeIndex
// (mailstor/mailutil/mailutil.h) is the way in; these are here for it and for
// the tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "mailstor/base/datetime.h"
#include "mailstor/mailutil/mailutil.h"

class MAILSTOR;
class NPHEADER;
class PIPE;

// Walks one directory: writes its index anew (its sub-folders first, each
// rebuilt by a recursive call while this folder's lock is held), marks the
// folder as not sorted, and returns the number of entries written into its
// index. level is 0 for the root and only appears in messages.
std::uint32_t TraverseDir(std::uint32_t level, const char* pszDirectory, const char* pszUserID,
                          std::uint32_t fVerbose, std::uint32_t fDeleteUnburst,
                          const DATETIME* startTime, MAILSTOR* store);

// Removes the store's temporary files a crash left in the directory (hidden
// staging directories and temporary files that nobody holds, older than the
// settle time, or than minAge seconds when it is not negative), as the walk
// does in each folder. The count removed.
std::uint32_t MailUtilRemoveStaleTemporaries(const std::string& dir, double minAge = -1);

// The entry of the sub-folder pszName of pszDirectory, whose own index got
// childCount entries. 1 when the entry was written, else 0.
std::uint32_t ProcessDir(const char* pszDirectory, const char* pszName, std::uint32_t childCount,
                         PIPE* pipe, MAILSTOR* store);

// The entry of the address book pszName of pszDirectory. 1 when written, else 0.
std::uint32_t ProcessAddressBook(const char* pszDirectory, const char* pszName, PIPE* pipe,
                                 MAILSTOR* store);

// The entry of the mail file pszName of pszDirectory: parses it (a raw letter
// is burst into a new envelope, and deleted afterwards when fDeleteUnburst is
// exactly 1) and writes the note's entry. 1 when written; 0 for a file that is
// not a valid mail file (nothing is written or deleted then).
std::uint32_t ProcessFile(const char* pszDirectory, const char* pszName, const char* pszUserID,
                          PIPE* pipe, std::uint32_t fDeleteUnburst, const DATETIME* startTime,
                          MAILSTOR* store);

// 1 when an address of header list `list` of the note has the user ID
// pszUserID (compared without regard to case), else 0. Addresses without a
// user ID are passed over.
int AddressListHasUser(NPHEADER* note, int list, const char* pszUserID);
