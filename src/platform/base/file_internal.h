// Helpers shared by the file primitives (file_*.cc).
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/replace_file.h"

namespace fileimpl {

// Logs a failure once, where it is decided, and gives its code: level 4 for
// what callers meet in normal work (a missing file, an existing target),
// level 5 for the rest.
std::uint32_t fail(const char* op, const char* path, int err);

// Writes data to a new temporary file beside target, open in out (to be
// committed by the caller). On failure nothing is left behind.
std::uint32_t writeTemp(const char* op, const std::string& target, const void* data,
                        std::uint64_t size, replace_file::Writer* out);

// Copies the file from into a new temporary file beside target, open in out.
std::uint32_t copyToTemp(const char* op, const char* from, const std::string& target,
                         replace_file::Writer* out);

// Commits out (replacing its target or, when !replace, never replacing it)
// and logs a failure under op. 0 or a code.
std::uint32_t commit(const char* op, replace_file::Writer* out, bool replace);

// A fresh name of eight characters [A-Z0-9], never the same twice in a process.
std::string tempBaseName();

bool isDirectory(const char* path);

}  // namespace fileimpl
