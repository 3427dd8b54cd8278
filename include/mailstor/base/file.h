// File primitives of the base services library.
//
// Paths are in the host's syntax ('/' separates components). Functions that
// return a code give 0 for success and one of the FILE_ERROR_* codes below
// otherwise (FileMakePath gives an errno instead, which strerror describes).
// A code of this domain is described by FileErrorText, never by strerror: the
// numbers are the host's, not errno's (5, access denied, is EIO there).
// The errno behind a failure is logged once, where the code is decided.
// Every system call goes through the seam of sysio.h, so tests can make the
// Nth write, rename or fsync fail.
#pragma once

#include <cstdint>
#include <cstdio>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// Codes (the host system's numbers).
constexpr std::uint32_t FILE_NO_ERROR = 0;
constexpr std::uint32_t FILE_ERROR_FILE_NOT_FOUND = 2;
constexpr std::uint32_t FILE_ERROR_PATH_NOT_FOUND = 3;
constexpr std::uint32_t FILE_ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr std::uint32_t FILE_ERROR_ACCESS_DENIED = 5;
constexpr std::uint32_t FILE_ERROR_INVALID_HANDLE = 6;
constexpr std::uint32_t FILE_ERROR_NOT_ENOUGH_MEMORY = 8;
// A file whose content is not what it should hold: not a folder index, a
// damaged record or header, a line that can't be read.
constexpr std::uint32_t FILE_ERROR_INVALID_DATA = 13;
constexpr std::uint32_t FILE_ERROR_NOT_SAME_DEVICE = 17;
constexpr std::uint32_t FILE_ERROR_NO_MORE_FILES = 18;
constexpr std::uint32_t FILE_ERROR_WRITE_FAULT = 29;
constexpr std::uint32_t FILE_ERROR_READ_FAULT = 30;
constexpr std::uint32_t FILE_ERROR_GEN_FAILURE = 31;
constexpr std::uint32_t FILE_ERROR_FILE_EXISTS = 80;
constexpr std::uint32_t FILE_ERROR_INVALID_PARAMETER = 87;
constexpr std::uint32_t FILE_ERROR_DISK_FULL = 112;
constexpr std::uint32_t FILE_ERROR_BUFFER_OVERFLOW = 111;
constexpr std::uint32_t FILE_ERROR_FILENAME_EXCED_RANGE = 206;
constexpr std::uint32_t FILE_ERROR_DIRECTORY_NOT_EMPTY = 145;

// Maps an errno to one of the codes above.
std::uint32_t FileErrorFromErrno(int err);

// What a code above means, as a short text ("access denied"); "unknown
// error" for a number that is none of them. The text is static.
const char* FileErrorText(std::uint32_t code);

// An open file is a stdio stream; FILE_INVALID ((FILE*)-1) means the open failed.
using HFILE = std::FILE*;
extern HFILE const FILE_INVALID;

// mode: "r", "w", "a", with an optional "b", "t" or "+", and "x" (create
// exclusively: fails when the file exists). Files are created 0600. Reads and
// writes of the stream go through the system-call seam.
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

// Durability. The store flushes every file it writes or replaces, and the
// directory that holds it, before it reports success: a delivered letter or a
// rewritten index survives a crash. FileSetFlushing(false) turns every such
// flush off for the whole process, and a crash may then lose or tear mail; it
// is for test programs and benchmarks on scratch stores, never for a server.
// Flushing is on when the library loads, and nothing but this call (no
// environment variable, no profile setting) turns it off.
void FileSetFlushing(bool on);
bool FileQueryFlushing();

// New names (malloc'd, the caller frees them), or null.
// A temporary name: dir/XXXXXXXX[.ext] (just XXXXXXXX[.ext] when dir is null),
// eight characters of [A-Z0-9] that name nothing yet. Only the name is made,
// no file: callers open it themselves (with "x" to be sure) or use it as a
// label. No two calls in one process give the same name.
char* FileMakeTempName(const char* dir, const char* ext);
// A name that does not exist yet in dir, made from name: dir/name[.ext] when
// that is free, else dir/nameN[.ext] with the smallest free N from 1 on. A
// name handed out in the last few seconds is not handed out again within the
// process, so concurrent callers that then create it get distinct names. Null
// name: a temporary name. The flags are ignored.
char* FileMakeUniqueName(const char* dir, const char* name, const char* ext, std::uint32_t flags);

// Directory listing. pattern is a directory, '/', and a mask: "*" or "*.*"
// lists every entry, "*.EXT" the entries with that extension; masks are
// matched without regard to case. Without FILE_ATTR_DIRECTORY in the attribute
// mask only regular files are listed; with it directories too, "." and ".."
// among them. Other kinds (symbolic links, devices) and names that begin with
// a dot (the store's temporary files among them) are never listed. The
// listing is the directory's content when FileFindFirst ran: entries created
// while it is walked are not listed. *nameSize holds the buffer's size on the
// way in (260 when null) and the name's length on the way out; *attr has
// FILE_ATTR_DIRECTORY_BIT set for a directory, else 0. An entry whose name
// does not fit the buffer is passed over (and logged). On a nonzero result
// no handle is left open (*hdir is 0).
using HDIR = std::uint32_t;
constexpr std::uint32_t FILE_ATTR_DIRECTORY = 0x10;      // in the attribute mask
constexpr std::uint32_t FILE_ATTR_DIRECTORY_BIT = 0x01;  // in the returned attribute word
std::uint32_t FileFindFirst(const char* pattern, HDIR* hdir, std::uint32_t attrMask,
                            std::uint32_t* nameSize, char* name, std::uint32_t* attr);
// 0: the next entry; 18 (FILE_ERROR_NO_MORE_FILES): none is left.
std::uint32_t FileFindNext(HDIR hdir, std::uint32_t* nameSize, char* name, std::uint32_t* attr);
std::uint32_t FileFindClose(HDIR hdir);

// Removes the directory and everything in it (symbolic links are removed,
// never followed). Goes on past failures and returns the first one.
std::uint32_t FileDeleteDirectoryTree(const char* dir);
// Creates the directory and every missing one above it (0700). 0, or an errno.
std::uint32_t FileMakePath(const char* dir);
// 0 when the directory exists, else a code.
std::uint32_t FileTestPath(const char* dir);
// Deletes a file (not a directory).
std::uint32_t FileDelete(const char* path);
// Renames a file or directory within its file system. Never replaces an
// existing target (FILE_ERROR_FILE_EXISTS), so a rename cannot destroy a file.
std::uint32_t FileRename(const char* from, const char* to);
// Puts the file from in the place of the file to, in one step that a crash
// cannot tear: a rename within the directory, then a flush of the directory.
// Afterwards to is the new file whole, or (on failure, with a code) the old
// one as it was and from still there; a directory flush that fails after the
// rename is logged, and the result is 0. For a file the caller has written
// and flushed under a temporary name beside to.
std::uint32_t FileReplace(const char* from, const char* to);
// Moves a file, across file systems too; into a directory target it keeps its
// base name. Never replaces an existing file.
std::uint32_t FileMove(const char* from, const char* to);
// Copies a file; into a directory target it keeps its base name and never
// overwrites an existing file there (FILE_ERROR_FILE_EXISTS). A file target
// is replaced whole: the copy is written to a temporary name and renamed.
std::uint32_t FileCopy(const char* from, const char* to);
// Reads a whole file into a malloc'd buffer (*data, *size); the caller frees
// it. The buffer holds one zero byte past the data, so text can be used as a
// string.
std::uint32_t FileLoadIntoMemory(const char* path, void** data, std::uint32_t* size);
// Writes data to a file, replacing it whole (temporary name, flush, rename):
// on any failure the old file stays as it was. The flags are ignored.
std::uint32_t FileWriteMemoryToFile(const char* path, const void* data, std::uint32_t size,
                                    std::uint32_t flags);
// Nonzero when path names an existing file or directory.
int FileQueryExist(const char* path);
// Size of a file; FILE_ERROR_BUFFER_OVERFLOW when it does not fit 32 bits.
std::uint32_t FileQuerySize(const char* path, std::uint32_t* size);
// Nonzero when the owner may not write the file.
int FileQueryReadonly(const char* path);
// Takes away (readonly nonzero) or gives back the owner's write permission.
std::uint32_t FileSetReadonly(const char* path, int readonly);

// The standard information record (level 1), 24 bytes. Dates and times are
// FAT-packed words: date = day | month << 5 | (year - 1980) << 9; time =
// seconds / 2 | minutes << 5 | hours << 11. On Linux the creation fields map
// to the file's modification time (which can be set), the last-access fields
// to its access time, and the last-write fields to the modification time.
// Dates are local time, clamped to 1980..2107. attrFile: 0x10 for a
// directory, 0x01 when the owner may not write.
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
// Sets the dates of a file or directory from a level 1 record: the creation
// pair sets the modification time (the last-write pair does when the creation
// date is 0), the last-access pair the access time. A pair whose date word is
// 0 leaves that time unchanged. The flags are ignored.
std::uint32_t FileSetPathInfo(const char* path, std::uint32_t level, const void* info,
                              std::uint32_t size, std::uint32_t flags);

// Name helpers.
// Pointer into path after its last separator (path itself when it has none).
const char* FileQueryBaseName(const char* path);
// New string: path up to its last separator (excluded); "" when it has none,
// "/" for a name in the root directory.
char* FileGetPathName(const char* path);
// New string: path without the extension of its last component (a dot that
// begins the component starts no extension).
char* FileGetNameWithoutExt(const char* path);
// Pointer into path after the dot of its last component's extension; "" when none.
const char* FileQueryExtension(const char* path);
// Nonzero when the two names name the same file, compared as the host file
// system compares names (on Linux byte for byte).
int FileQueryEqualNames(const char* a, const char* b);

// The runtime library's case-folding table, used where names are folded
// (the registry's bucket function): maps a byte to its upper case.
extern const unsigned char QlCaseFoldTable[256];

MAILSTOR_API_END
