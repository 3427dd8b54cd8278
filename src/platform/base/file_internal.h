// Helpers shared by the file primitives (file_*.cc).
#pragma once

#include <cstdint>
#include <string>

namespace fileimpl {

// Logs a failure once, where it is decided, and gives its code: level 4 for
// what callers meet in normal work (a missing file, an existing target),
// level 5 for the rest.
std::uint32_t fail(const char* op, const char* path, int err);

// Writes data to a new temporary file in dir, flushed to disk; on success
// *tempPath names it. On failure nothing is left behind.
std::uint32_t writeTemp(const char* op, const std::string& dir, const void* data,
                        std::uint64_t size, std::string* tempPath);

// Copies the file from into a new temporary file in dir, flushed to disk.
std::uint32_t copyToTemp(const char* op, const char* from, const std::string& dir,
                         std::string* tempPath);

// Gives temp the name to without ever replacing an existing file: a hard link
// (which fails when to exists) and an unlink of temp. Where the file system has
// no hard links, a checked rename. On failure temp is removed.
std::uint32_t publishNoReplace(const char* op, const std::string& temp, const char* to);

// A fresh name of eight characters [A-Z0-9], never the same twice in a process.
std::string tempBaseName();

bool isDirectory(const char* path);

}  // namespace fileimpl
