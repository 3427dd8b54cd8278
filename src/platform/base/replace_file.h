// Whole-file replacement for the files the base classes write (folder
// indexes, extended information, saved note parts): the new content goes to
// a temporary file in the target's directory, which is flushed to disk and
// renamed over the target, so a crash leaves the old file or the new one,
// never a torn one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace replace_file {

// The store's code (file.h FILE_ERROR_*) for an errno; fallback for the rest.
std::uint32_t codeFromErrno(int err, std::uint32_t fallback);

// Creates a new temporary file beside path, open for writing (0600). The fd,
// or -1 with errno set; *tempName receives its name.
int createTemp(const std::string& path, std::string* tempName);

// Flushes and closes fd (the temporary file tempName) and renames it over
// path, then flushes the directory. 0, or an errno; on failure the temporary
// file is removed and path is left as it was. fd is closed in every case.
int commit(int fd, const std::string& tempName, const std::string& path);

// Closes fd and removes the temporary file.
void discard(int fd, const std::string& tempName);

// Replaces path with the data (or creates it). 0, or an errno.
int replace(const std::string& path, const void* data, std::size_t size);

}  // namespace replace_file
