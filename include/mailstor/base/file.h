// File primitives of the base services library.
//
// Paths are in the host's syntax ('/' separates components). Functions that
// return a code give 0 for success and one of the FILE_ERROR_* codes below
// otherwise (FileMakePath gives an errno instead, which strerror describes).
// The errno behind a failure is logged once, where the code is decided.
// Every system call goes through the seam of sysio.h, so tests can make the
// Nth write, rename or fsync fail.
#pragma once

#include <cstdint>
#include <cstdio>

// Codes (the host system's numbers).
constexpr std::uint32_t FILE_NO_ERROR = 0;
constexpr std::uint32_t FILE_ERROR_FILE_NOT_FOUND = 2;
constexpr std::uint32_t FILE_ERROR_PATH_NOT_FOUND = 3;
constexpr std::uint32_t FILE_ERROR_ACCESS_DENIED = 5;
constexpr std::uint32_t FILE_ERROR_INVALID_HANDLE = 6;
constexpr std::uint32_t FILE_ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr std::uint32_t FILE_ERROR_NO_MORE_FILES = 18;
constexpr std::uint32_t FILE_ERROR_WRITE_FAULT = 29;
constexpr std::uint32_t FILE_ERROR_READ_FAULT = 30;
constexpr std::uint32_t FILE_ERROR_FILE_EXISTS = 80;
constexpr std::uint32_t FILE_ERROR_INVALID_PARAMETER = 87;
constexpr std::uint32_t FILE_ERROR_DISK_FULL = 112;
constexpr std::uint32_t FILE_ERROR_BUFFER_OVERFLOW = 111;
constexpr std::uint32_t FILE_ERROR_FILENAME_EXCED_RANGE = 206;
constexpr std::uint32_t FILE_ERROR_DIRECTORY_NOT_EMPTY = 145;

// Maps an errno to one of the codes above.
std::uint32_t FileErrorFromErrno(int err);

// An open file is a stdio stream; FILE_INVALID ((FILE*)-1) means the open failed.
using HFILE = std::FILE*;
extern HFILE const FILE_INVALID;

// mode: "r", "w", "a", with an optional "b" or "+". Files are created 0600.
HFILE FileOpen(const char* path, const char* mode);
std::uint32_t FileClose(HFILE file);
// count 1: reads one line, at most size - 1 characters and the terminator
// (a longer line comes back in pieces); the buffer always ends in a zero.
// Returns nonzero when data was read, 0 at the end of the file.
// count 0: reads up to size bytes as they are; returns the number read.
std::uint32_t FileRead(HFILE file, void* buffer, std::uint32_t size, std::uint32_t count);
std::uint32_t FileWrite(HFILE file, const void* data, std::uint32_t length);
// Nonzero when the stream has an error indicator set.
std::uint32_t FileError(HFILE file);
// fseek: offset and origin (SEEK_SET, SEEK_CUR, SEEK_END).
std::uint32_t FilePosition(HFILE file, std::int32_t offset, std::int32_t origin);
// Flushes a stream's data to disk (fflush and fsync).
std::uint32_t FileSync(HFILE file);

// New names (malloc'd, the caller frees them), or null.
// A temporary name: a name that does not exist yet in dir (the current
// directory when null), with the extension when given (without a dot).
char* FileMakeTempName(const char* dir, const char* ext);
// A name that does not exist yet in dir, made from name: name itself (with
// the extension) when it is free, else name with a number added. The flags
// are ignored.
char* FileMakeUniqueName(const char* dir, const char* name, const char* ext, std::uint32_t flags);

// Directory listing. pattern is a directory, '/', and a mask: "*.*" lists
// every entry, "*.EXT" the files with that extension (any case). Attribute
// mask FILE_ATTR_DIRECTORY lists directories too. On return *nameSize holds the
// name's length; *attr has FILE_ATTR_DIRECTORY_BIT set for a directory.
using HDIR = std::uint32_t;
constexpr std::uint32_t FILE_ATTR_DIRECTORY = 0x10;     // in the attribute mask
constexpr std::uint32_t FILE_ATTR_DIRECTORY_BIT = 0x01; // in the returned attribute word
std::uint32_t FileFindFirst(const char* pattern, HDIR* hdir, std::uint32_t attrMask,
                            std::uint32_t* nameSize, char* name, std::uint32_t* attr);
// 0: the next entry; 18 (FILE_ERROR_NO_MORE_FILES): none is left.
std::uint32_t FileFindNext(HDIR hdir, std::uint32_t* nameSize, char* name, std::uint32_t* attr);
std::uint32_t FileFindClose(HDIR hdir);

std::uint32_t FileDeleteDirectoryTree(const char* dir);
// Creates the directory and every missing one above it (0700). 0, or an errno.
std::uint32_t FileMakePath(const char* dir);
// 0 when the directory exists, else a code.
std::uint32_t FileTestPath(const char* dir);
std::uint32_t FileDelete(const char* path);
std::uint32_t FileRename(const char* from, const char* to);
// Moves a file, across file systems too; into a directory target it keeps its
// base name. Never replaces an existing file.
std::uint32_t FileMove(const char* from, const char* to);
// Copies a file; into a directory target it keeps its base name and never
// overwrites an existing file there (FILE_ERROR_FILE_EXISTS). A file target
// is replaced whole: the copy is written to a temporary name and renamed.
std::uint32_t FileCopy(const char* from, const char* to);
// Reads a whole file into a malloc'd buffer (*data, *size); the caller frees it.
std::uint32_t FileLoadIntoMemory(const char* path, void** data, std::uint32_t* size);
// Writes data to a file, replacing it whole (temporary name, flush, rename).
std::uint32_t FileWriteMemoryToFile(const char* path, const void* data, std::uint32_t size,
                                    std::uint32_t flags);
int FileQueryExist(const char* path);
std::uint32_t FileQuerySize(const char* path, std::uint32_t* size);
int FileQueryReadonly(const char* path);
std::uint32_t FileSetReadonly(const char* path, int readonly);

// The standard information record (level 1), 24 bytes. Dates and times are
// FAT-packed words: date = day | month << 5 | (year - 1980) << 9; time =
// seconds / 2 | minutes << 5 | hours << 11. On Linux the creation fields map
// to the file's modification time (which can be set), the last-access fields
// to its access time, and the last-write fields to the modification time.
struct FILESTATUS {
  std::uint16_t fdateCreation;
  std::uint16_t ftimeCreation;
  std::uint16_t fdateLastAccess;
  std::uint16_t ftimeLastAccess;
  std::uint16_t fdateLastWrite;
  std::uint16_t ftimeLastWrite;
  std::uint32_t cbFile;
  std::uint32_t cbFileAlloc;
  std::uint32_t attrFile;
};
static_assert(sizeof(FILESTATUS) == 24);
constexpr std::uint32_t FIL_STANDARD = 1;
std::uint32_t FileQueryPathInfo(const char* path, std::uint32_t level, void* info,
                                std::uint32_t size);
// Sets the dates of a file or directory from a level 1 record; zero date and
// time words leave that date unchanged.
std::uint32_t FileSetPathInfo(const char* path, std::uint32_t level, const void* info,
                              std::uint32_t size, std::uint32_t flags);

// Name helpers.
// Pointer into path after its last separator (path itself when it has none).
const char* FileQueryBaseName(const char* path);
// New string: path up to its last separator (excluded); "" when it has none.
char* FileGetPathName(const char* path);
// New string: path without the extension of its last component.
char* FileGetNameWithoutExt(const char* path);
// Pointer into path after the dot of its last component's extension; "" when none.
const char* FileQueryExtension(const char* path);
// Nonzero when the two names name the same file, compared as the host file
// system compares names (on Linux byte for byte).
int FileQueryEqualNames(const char* a, const char* b);

// The runtime library's case-folding table, used where names are folded
// (the registry's bucket function): maps a byte to its upper case.
extern const unsigned char QlCaseFoldTable[256];
