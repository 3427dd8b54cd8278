// Folder files of the server: the name of a folder's index file, the folder
// lock, and the folder's note sequence number (QLBOX.SEQ).
//
// Folder lock. SFolderLockFileName(null, name) takes the lock of the folder
// that holds the file name (in practice a folder's "QLBOX.NDX") and returns
// a token; SFolderLockFileName(token, null) releases it. The lock excludes
// other threads of this process (a lock table) and other processes (an
// advisory flock on the folder's directory, which adds no file to the
// folder). It is re-entrant for the thread that holds it: the folder is free
// again after as many releases as takes. Names that reach one directory,
// however they are written, share one lock.
//
// Lock order: a thread takes the locks of several folders parent first
// (precisely: in the byte order of their directory paths, in which a parent
// always comes before everything below it). A thread that asks for a lock out
// of that order — for example the lock of a folder's parent while it holds
// the folder's own lock — does not wait for ever: it gives up after the
// out-of-order wait limit (SFolderLockSetWaitLimit) and receives null, so two
// threads or processes that take the same two locks in opposite orders never
// deadlock. Reading an index needs no lock (see sindex.h).
#pragma once

#include <cstdint>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

class StoreHandle;

constexpr const char* SFOLDER_INDEX_FILE_NAME = "QLBOX.NDX";
constexpr const char* SFOLDER_SEQUENCE_FILE_NAME = "QLBOX.SEQ";
// The file whose lock is the folder lock between processes and hosts; it
// holds nothing and is never mail.
constexpr const char* SFOLDER_LOCK_FILE_NAME = "QLBOX.LCK";
constexpr std::uint32_t SFOLDER_PATH_BUFFER = 260;

// Turns the buffer, which holds a folder's directory path, into the path of
// that folder's index file, in place: the directory, '/', "QLBOX.NDX" (one
// trailing '/' of the directory is not doubled). size is the size of the
// buffer, terminator included. 0 when done; when the result would not fit
// (206) or the buffer is null or empty (87) the buffer is left as an empty
// string, so that nothing is ever opened under a half-made name.
std::uint32_t SFolderMakeIndexFileName(char* buffer, std::uint32_t size);

// Opaque token of a held folder lock.
struct SFolderLock;

// (null, name): takes the lock of the folder that holds name; the token, or
// null when the lock could not be had (an out-of-order request that reached
// the wait limit, or a null name). (token, anything): releases the lock;
// null. A token is released once; a stale token is ignored.
SFolderLock* SFolderLockFileName(SFolderLock* token, const char* name);

// How long an out-of-order lock request waits before it gives up (default
// 3000 ms). Returns the previous limit.
std::uint32_t SFolderLockSetWaitLimit(std::uint32_t ms);

// Number of folder locks this process holds or waits for, and of threads
// that wait for one (tests).
std::uint32_t SFolderLockQueryTableSize();
std::uint32_t SFolderLockQueryWaiting();

// Adds the increment (at least 1) to the note sequence number of the folder
// whose handle is given and returns the number the new note takes: the
// folder's physical name is its directory, the number is kept in "QLBOX.SEQ"
// there. Callers in this and other processes get distinct numbers, and a
// number handed out is never handed out again, even after a crash of the
// machine: a reservation of numbers is on disk before one of them is
// returned (docs/store-format.md). A missing or damaged file starts
// above the highest note number (n.ENV) or body-part directory (n) found in
// the folder. 0 when no number could be given (no physical name, an
// increment below 1, the file cannot be written); a number is never 0.
std::uint32_t SFolderAdjustSequenceNumber(StoreHandle* folder, std::int32_t increment);

// The same for a folder directory given by path.
std::uint32_t SFolderAdjustSequenceNumberOfDirectory(const char* directory, std::int32_t increment);

MAILSTOR_API_END
