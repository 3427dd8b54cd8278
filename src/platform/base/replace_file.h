// The store's one crash-safe way to write a whole file: the content goes to
// a new temporary file beside the target, which is flushed to disk and then
// given the target's name (a rename over it, or a link that never replaces
// it), and the directory is flushed. A crash leaves the old file or the new
// one, never a torn one; a failure at any step leaves the target as it was
// and no temporary file behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace replace_file {

// The store's code (file.h FILE_ERROR_*) for an errno; fallback for the rest.
std::uint32_t codeFromErrno(int err, std::uint32_t fallback);

// The two shapes of a temporary file's name. Both start with a dot, so that
// folder listings pass over them, and the index rebuild knows both as
// leftovers of a crash.
enum class TempName {
  Beside,     // ".NAME.xxxxxx.tmp" for the target NAME: a file being replaced
  Anonymous,  // ".tmp-XXXXXXXX": a file being copied or created
};

class Writer {
 public:
  Writer() = default;
  // An uncommitted temporary file is removed.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Creates the temporary file (0600, open for writing) in the directory of
  // target, a path. 0, or an errno.
  int create(const std::string& target, TempName shape = TempName::Beside);
  // The same for target, a name in the directory dirFd, which the caller
  // keeps open until the writer is done.
  int createAt(int dirFd, const std::string& target, TempName shape = TempName::Beside);

  int fd() const { return fd_; }
  // The temporary file's path (its name in dirFd for createAt).
  const std::string& temp() const { return temp_; }
  const std::string& target() const { return target_; }

  // Writes all of data. 0, or an errno (the file stays until discard or the
  // destructor).
  int write(const void* data, std::size_t size);

  // Flushes and closes the file, renames it over the target and flushes the
  // directory. 0, or an errno; on failure the temporary file is gone.
  int commit();
  // The same, but the target is never replaced: a hard link (EEXIST when the
  // name is taken) and the removal of the temporary name; where the file
  // system has no hard links, a checked rename.
  int commitNoReplace();
  // The same as commit without a flush of the file or the directory, for a
  // file that its caller flushes later with others (sysio::flushAll) before
  // anything relies on it: until then a crash may leave the name with less
  // than the whole content. Only for a new name, never one that replaces a
  // file in use.
  int commitUnflushed();
  // Closes and removes the temporary file; errno is kept.
  void discard();
  // The step that failed last ("create", "write", "flush", "close",
  // "rename", "link"), for a message; empty when none did.
  const char* failedStep() const { return failed_; }

 private:
  int finish();
  void syncDir();

  int fail(const char* step, int err);

  int dirFd_ = -1;  // AT_FDCWD when the names are paths
  const char* failed_ = "";
  int fd_ = -1;
  std::string temp_, target_;
};

// Replaces path with the data (or creates it). 0, or an errno.
int replace(const std::string& path, const void* data, std::size_t size);

}  // namespace replace_file
