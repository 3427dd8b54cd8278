// Whole-file operations: copy, move, rename, delete, directory trees, names
// for new files, and the queries on a path.
//
// Files that replace others are written to a temporary name in the target's
// directory, flushed, and then given their name, so that a failure at any point
// leaves the old file whole. Nothing here replaces an existing file unless the
// call's purpose is to replace it (FileCopy onto a file, FileWriteMemoryToFile).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/base/file_internal.h"
#include "internal/base/path.h"
#include "internal/base/remove_tree.h"
#include "internal/base/replace_file.h"
#include "internal/base/sysio.h"
#include "mailstor/base/file.h"
#include "mailstor/base/log.h"

namespace fileimpl {

// Logs the failure and returns its code, so a caller can report and return in one statement. The
// error comes in as a value, because the logging itself may change errno. An err of 0 maps to
// FILE_NO_ERROR, so a caller must pass a real error or its failure reads as success.
std::uint32_t fail(const char* op, const char* path, int err) {
  std::uint32_t code = FileErrorFromErrno(err);
  int level = (err == ENOENT || err == EEXIST || err == ENOTDIR) ? 4 : 5;
  MS_LOG("FILE", level, "%s: %s: errno=%d (%s), rc=%u", op, path ? path : "(null)", err,
         std::strerror(err), code);
  return code;
}

// stat follows links, so a link to a directory counts as one. A null path, or one that can't be
// examined, answers false and logs nothing.
bool isDirectory(const char* path) {
  struct stat st;
  return path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string tempBaseName() {
  // Distinct counters give distinct names: multiplying by an odd number and
  // adding a per-process salt are both one-to-one on 40 bits, and eight
  // base-32 digits hold 40 bits. The salt keeps processes apart.
  static const std::uint64_t salt = [] {
    std::random_device rd;
    std::uint64_t s = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    s ^= static_cast<std::uint64_t>(::getpid()) << 20;
    s ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return s;
  }();
  // Shared by all threads: fetch_add hands each call its own number without a lock.
  static std::atomic<std::uint64_t> counter{0};
  constexpr std::uint64_t mask = (std::uint64_t{1} << 40) - 1;
  std::uint64_t n = counter.fetch_add(1);
  // The product may wrap at 64 bits, which does no harm, since only the low 40 bits are kept.
  std::uint64_t v = ((n * 0x9E3779B97Full) + salt) & mask;
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  std::string s(8, '0');
  // Filled from the last digit back, five bits at a time: a v of 33 gives 1, then 1, then zeros,
  // so "00000011".
  for (int i = 7; i >= 0; --i) {
    s[static_cast<size_t>(i)] = digits[v & 31];
    v >>= 5;
  }
  return s;
}

// On success the data is only in the writer's temporary file, and the target is untouched until
// commit is called on the same writer. A failed create is logged against the directory, since that
// is where the file could not be made.
std::uint32_t writeTemp(const char* op, const std::string& target, const void* data,
                        std::uint64_t size, replace_file::Writer* out) {
  if (int e = out->create(target, replace_file::TempName::Anonymous))
    return fail(op, pathname::ContainingDirectory(target).c_str(), e);
  if (int e = out->write(data, size)) {
    std::uint32_t code = fail(op, out->temp().c_str(), e);
    out->discard();
    return code;
  }
  return FILE_NO_ERROR;
}

// Like writeTemp, but the data comes from another file. The source is opened and checked before
// the temporary is created, so a bad source leaves nothing to clean up but its descriptor.
std::uint32_t copyToTemp(const char* op, const char* from, const std::string& target,
                         replace_file::Writer* out) {
  int in = sysio::open(from, O_RDONLY);
  if (in < 0) return fail(op, from, errno);
  struct stat st;
  // Opening for reading succeeds on a directory too, so the type is checked, on the descriptor and
  // not on the name. Only a regular file is copied.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = errno;
    sysio::close(in);
    return fail(op, from, S_ISDIR(st.st_mode) ? EISDIR : e ? e : EINVAL);
  }
  if (int e = out->create(target, replace_file::TempName::Anonymous)) {
    sysio::close(in);
    return fail(op, pathname::ContainingDirectory(target).c_str(), e);
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t r = sysio::read(in, buf.data(), buf.size());
    if (r == 0) break;
    const char* failedPath = nullptr;
    int e = 0;
    // failedPath both marks the failure and says which side to log: the source for a read, the
    // temporary for a write. errno is saved at once, before another call can change it.
    if (r < 0) {
      failedPath = from;
      e = errno;
    } else if ((e = out->write(buf.data(), static_cast<size_t>(r))) != 0) {
      failedPath = out->temp().c_str();
    }
    if (failedPath) {
      // The failure is logged before discard, because failedPath may point into the writer's own
      // string.
      std::uint32_t code = fail(op, failedPath, e);
      sysio::close(in);
      out->discard();
      return code;
    }
  }
  sysio::close(in);
  return FILE_NO_ERROR;
}

std::uint32_t commit(const char* op, replace_file::Writer* w, bool replace) {
  // The name is copied first, so that the message after a failure does not depend on what the
  // commit leaves in the writer.
  std::string target = w->target();
  int e = replace ? w->commit() : w->commitNoReplace();
  return e ? fail(op, target.c_str(), e) : FILE_NO_ERROR;
}

}  // namespace fileimpl

using fileimpl::fail;

// Several errno values share one code, so the code alone can't tell EACCES from EROFS; fail logs
// the number for that reason. A value with no case of its own becomes FILE_ERROR_GEN_FAILURE.
std::uint32_t FileErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return FILE_NO_ERROR;
    case ENOENT:
      return FILE_ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
      return FILE_ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
      return FILE_ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case EBUSY:
    case ETXTBSY:
      return FILE_ERROR_ACCESS_DENIED;
    case EBADF:
      return FILE_ERROR_INVALID_HANDLE;
    case ENOMEM:
      return FILE_ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV:
      return FILE_ERROR_NOT_SAME_DEVICE;
    case EIO:
      return FILE_ERROR_WRITE_FAULT;
    case EEXIST:
      return FILE_ERROR_FILE_EXISTS;
    case EINVAL:
    case EFAULT:
      return FILE_ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return FILE_ERROR_DISK_FULL;
    case EOVERFLOW:
      return FILE_ERROR_BUFFER_OVERFLOW;
    case ENAMETOOLONG:
      return FILE_ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY:
      return FILE_ERROR_DIRECTORY_NOT_EMPTY;
    default:
      return FILE_ERROR_GEN_FAILURE;
  }
}

// The texts are constants that must not be freed, and an unknown code gets a text too, so the
// result is never null.
const char* FileErrorText(std::uint32_t code) {
  switch (code) {
    case FILE_NO_ERROR:
      return "no error";
    case FILE_ERROR_FILE_NOT_FOUND:
      return "file not found";
    case FILE_ERROR_PATH_NOT_FOUND:
      return "path not found";
    case FILE_ERROR_TOO_MANY_OPEN_FILES:
      return "too many open files";
    case FILE_ERROR_ACCESS_DENIED:
      return "access denied";
    case FILE_ERROR_INVALID_HANDLE:
      return "invalid handle";
    case FILE_ERROR_NOT_ENOUGH_MEMORY:
      return "not enough memory";
    case FILE_ERROR_INVALID_DATA:
      return "invalid data";
    case FILE_ERROR_NOT_SAME_DEVICE:
      return "not the same device";
    case FILE_ERROR_NO_MORE_FILES:
      return "no more files";
    case FILE_ERROR_WRITE_FAULT:
      return "write fault";
    case FILE_ERROR_READ_FAULT:
      return "read fault";
    case FILE_ERROR_GEN_FAILURE:
      return "general failure";
    case FILE_ERROR_FILE_EXISTS:
      return "file exists";
    case FILE_ERROR_INVALID_PARAMETER:
      return "invalid parameter";
    case FILE_ERROR_BUFFER_OVERFLOW:
      return "buffer overflow";
    case FILE_ERROR_DISK_FULL:
      return "disk full";
    case FILE_ERROR_DIRECTORY_NOT_EMPTY:
      return "directory not empty";
    case FILE_ERROR_FILENAME_EXCED_RANGE:
      return "file name too long";
    default:
      return "unknown error";
  }
}

namespace {

char* dupString(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// lstat sees a link whose target is gone, so such a name counts as in use. So does a name that
// can't be examined, say for EACCES: only a plain ENOENT makes it free.
bool existsNoFollow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Without a directory the bare name is returned, relative to the working directory. A directory
// that ends in a slash gets no second one: "/" and "x" give "/x".
std::string joinPath(const char* dir, const std::string& name) {
  if (!dir || !*dir) return name;
  std::string d(dir);
  if (d.back() == '/') return d + name;
  return d + "/" + name;
}

// Names handed out by FileMakeUniqueName that may not exist yet: kept for a
// few seconds, so that two threads asking at once (each then creating the
// name) do not get the same one. Once a name exists on disk its existence
// guards it; a name given out and never created is free again soon after.
struct Reserved {
  // Guards both containers. The methods do not lock it themselves: the caller holds it over the
  // whole sequence of expire, taken and reserve.
  std::mutex mutex;
  // Holds the same names as order: the set answers lookups, the queue knows their age. An entry
  // must enter and leave both together.
  std::unordered_set<std::string> names;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> order;

  void expire() {
    auto now = std::chrono::steady_clock::now();
    // Names are appended as they are reserved, so the front is the oldest and the loop can stop at
    // the first one still young. Beyond 4096 entries the oldest go even before their five seconds
    // are up, which bounds the memory.
    while (!order.empty() &&
           (now - order.front().first > std::chrono::seconds(5) || order.size() > 4096)) {
      names.erase(order.front().second);
      order.pop_front();
    }
  }
  bool taken(const std::string& name) const { return names.count(name) != 0; }
  void reserve(const std::string& name) {
    // A name already held is not queued again. With two entries, the expiry of the older would
    // free the name while the younger still stood for it.
    if (names.insert(name).second) order.emplace_back(std::chrono::steady_clock::now(), name);
  }
};
Reserved& reserved() {
  // Never deleted, so it stays usable by threads that still run while static objects are destroyed
  // at exit.
  static auto* r = new Reserved();
  return *r;
}

}  // namespace

// Returns only a name, from malloc, and creates no file. Nothing is reserved either: the names of
// one process differ by tempBaseName's counter. Null means that no free name was found or memory
// ran out.
char* FileMakeTempName(const char* dir, const char* ext) {
  std::string suffix = ext && *ext ? std::string(".") + ext : std::string();
  for (int tries = 0; tries < 64; ++tries) {
    std::string path = joinPath(dir, fileimpl::tempBaseName() + suffix);
    if (!existsNoFollow(path)) return dupString(path);
  }
  MS_LOG("FILE", 5, "FileMakeTempName: no free name in %s", dir ? dir : ".");
  return nullptr;
}

// Tries the plain name first and then numbers it: "a" with "txt" gives a.txt, a1.txt, a2.txt and
// so on up to a99999.txt. Without a name it falls back to a temporary one. The last parameter is
// ignored, and the result comes from malloc.
char* FileMakeUniqueName(const char* dir, const char* name, const char* ext, std::uint32_t) {
  if (!name || !*name) return FileMakeTempName(dir, ext);
  std::string suffix = ext && *ext ? std::string(".") + ext : std::string();
  Reserved& r = reserved();
  // Held from the look at the disk to the reservation; otherwise two threads could both find the
  // same name free.
  std::lock_guard<std::mutex> lock(r.mutex);
  r.expire();
  for (unsigned n = 0; n < 100000; ++n) {
    std::string path = joinPath(dir, std::string(name) + (n ? std::to_string(n) : "") + suffix);
    if (!existsNoFollow(path) && !r.taken(path)) {
      r.reserve(path);
      return dupString(path);
    }
  }
  MS_LOG("FILE", 5, "FileMakeUniqueName: no free name for %s in %s", name, dir ? dir : ".");
  return nullptr;
}

std::uint32_t FileDelete(const char* path) {
  if (!path || !*path) return fail("FileDelete", path, ENOENT);
  if (sysio::unlink(path) != 0) return fail("FileDelete", path, errno);
  return FILE_NO_ERROR;
}

std::uint32_t FileReplace(const char* from, const char* to) {
  if (!from || !to || !*from || !*to) return fail("FileReplace", from, EINVAL);
  // rename swaps the target in one step, so others see either the old file or the new one. It does
  // not work across file systems: that fails with EXDEV and leaves both files as they were.
  if (sysio::rename(from, to) != 0) return fail("FileReplace", to, errno);
  // The replacement is done and can't be undone: a directory that will not
  // flush is worth a record, not a failure that would make the caller
  // repair what is no longer there.
  if (sysio::fsyncDirOf(to) != 0) fail("FileReplace", to, errno);
  return FILE_NO_ERROR;
}

std::uint32_t FileRename(const char* from, const char* to) {
  if (!from || !to || !*from || !*to) return fail("FileRename", from, EINVAL);
  struct stat st;
  // lstat, so that a link is renamed itself and not judged by its target. This comes before the
  // comparison of the names, so renaming a missing file to itself still fails.
  if (::lstat(from, &st) != 0) return fail("FileRename", from, errno);
  if (std::strcmp(from, to) == 0) return FILE_NO_ERROR;
  // Directories can't be hard-linked, so they go straight to the rename below.
  if (!S_ISDIR(st.st_mode)) {
    // A hard link fails when the target exists, so nothing is replaced.
    if (sysio::link(from, to) == 0) {
      // For a moment the file has both names. If the old one can't be removed, the new one is
      // taken back, so that a failed call leaves the file under its old name; errno is saved first
      // because that unlink may change it.
      if (sysio::unlink(from) != 0) {
        int e = errno;
        sysio::unlink(to);
        return fail("FileRename", from, e);
      }
      sysio::fsyncDirOf(to);
      return FILE_NO_ERROR;
    }
    int e = errno;
    // These errors say that a hard link can't be made here, not that the target is bad, so a plain
    // rename is tried. Others, EEXIST among them, are final.
    if (e != EPERM && e != ENOTSUP && e != EOPNOTSUPP && e != EMLINK)
      return fail("FileRename", to, e);
  }
  // rename would silently replace an existing file, so the target is looked for first. lstat makes
  // a dangling link count as existing.
  if (::lstat(to, &st) == 0) return fail("FileRename", to, EEXIST);
  if (sysio::rename(from, to) != 0) return fail("FileRename", to, errno);
  sysio::fsyncDirOf(to);
  return FILE_NO_ERROR;
}

namespace {

// The target of a copy or move: into a directory it keeps the base name.
std::string targetPath(const char* from, const char* to, bool* intoDir) {
  *intoDir = fileimpl::isDirectory(to);
  if (!*intoDir) return to;
  // "/a/b.txt" copied to the directory "/d" becomes "/d/b.txt".
  return joinPath(to, FileQueryBaseName(from));
}

}  // namespace

// Copies the contents alone: the source's mode and times are not carried over. The source is read
// to its end before the target changes, so a failed read leaves an old target whole.
std::uint32_t FileCopy(const char* from, const char* to) {
  if (!from || !to || !*from || !*to) return fail("FileCopy", from, EINVAL);
  bool intoDir = false;
  std::string target = targetPath(from, to, &intoDir);
  replace_file::Writer out;
  std::uint32_t rc = fileimpl::copyToTemp("FileCopy", from, target, &out);
  if (rc != FILE_NO_ERROR) return rc;
  // Into a directory the copy never replaces a file of the same name.
  return fileimpl::commit("FileCopy", &out, !intoDir);
}

std::uint32_t FileMove(const char* from, const char* to) {
  if (!from || !to || !*from || !*to) return fail("FileMove", from, EINVAL);
  bool intoDir = false;
  std::string target = targetPath(from, to, &intoDir);
  struct stat st;
  if (::lstat(from, &st) != 0) return fail("FileMove", from, errno);
  // FileRename moves a link itself, while the copy below would open the file it points to. A
  // directory is only ever renamed, so moving one to another file system fails.
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return FileRename(from, target.c_str());
  // As in FileRename, the link fails when the target exists, so a move never replaces a file.
  if (sysio::link(from, target.c_str()) == 0) {
    if (sysio::unlink(from) != 0) {
      int e = errno;
      sysio::unlink(target.c_str());
      return fail("FileMove", from, e);
    }
    sysio::fsyncDirOf(target.c_str());
    return FILE_NO_ERROR;
  }
  int e = errno;
  if (e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == EMLINK)
    return FileRename(from, target.c_str());
  // Only EXDEV leads on to the copy; an existing target, for one, is reported here.
  if (e != EXDEV) return fail("FileMove", target.c_str(), e);
  // Across file systems: a durable copy under the new name, then the old one goes.
  replace_file::Writer out;
  std::uint32_t rc = fileimpl::copyToTemp("FileMove", from, target, &out);
  if (rc != FILE_NO_ERROR) return rc;
  rc = fileimpl::commit("FileMove", &out, false);
  if (rc != FILE_NO_ERROR) return rc;
  // The old name goes only after the commit, so the contents always exist under at least one name.
  // If this fails, both files remain and the call reports an error.
  if (sysio::unlink(from) != 0) return fail("FileMove", from, errno);
  return FILE_NO_ERROR;
}

std::uint32_t FileDeleteDirectoryTree(const char* dir) {
  if (!dir || !*dir) return fail("FileDeleteDirectoryTree", dir, ENOENT);
  std::string d(dir);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  struct stat st;
  // The trailing slashes are gone by now: with one, lstat would follow a link to its directory. So
  // a link to a directory is seen as a link and refused below, and its target's contents stay.
  if (::lstat(d.c_str(), &st) != 0) {
    int e = errno;
    std::uint32_t rc = fail("FileDeleteDirectoryTree", dir, e);
    // A missing tree is a missing path to the caller, not the missing file that ENOENT otherwise
    // maps to.
    return e == ENOENT ? FILE_ERROR_PATH_NOT_FOUND : rc;
  }
  if (!S_ISDIR(st.st_mode)) return fail("FileDeleteDirectoryTree", dir, ENOTDIR);
  // Everything is removed, across mounts too, each failure recorded; the
  // code is the first failure's.
  struct Remover : remove_tree::Remover {
    std::uint32_t first = FILE_NO_ERROR;
    void failed(const std::string& path, int err) override {
      std::uint32_t rc = fail("FileDeleteDirectoryTree", path.c_str(), err);
      if (first == FILE_NO_ERROR) first = rc;
    }
  } r;
  r.limits.oneFileSystem = false;
  int fd = sysio::open(d.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fail("FileDeleteDirectoryTree", d.c_str(), errno);
  r.contents(fd, d);
  sysio::close(fd);
  std::uint32_t first = r.first;
  // Tried even after failures inside. It then most likely fails as well, but first keeps the
  // earlier code, which is nearer the cause.
  if (sysio::rmdir(d.c_str()) != 0) {
    std::uint32_t rc = fail("FileDeleteDirectoryTree", d.c_str(), errno);
    if (first == FILE_NO_ERROR) first = rc;
  }
  return first;
}

// Unlike its neighbours this returns an errno value, not a FILE_ERROR code, and 0 on success.
// Directories it makes are open to their owner only, and those made before a failure stay.
std::uint32_t FileMakePath(const char* dir) {
  if (!dir || !*dir) {
    fail("FileMakePath", dir, ENOENT);
    return ENOENT;
  }
  std::string path(dir);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (fileimpl::isDirectory(path.c_str())) return 0;
  // Every prefix that ends before a separator, then the whole path.
  for (size_t pos = 1;; ++pos) {
    pos = path.find('/', pos);
    std::string prefix = pos == std::string::npos ? path : path.substr(0, pos);
    if (!prefix.empty() && sysio::mkdir(prefix.c_str(), 0700) != 0) {
      int e = errno;
      // An existing directory is fine, also one that another process made just now. Anything else
      // of that name blocks the path and is reported as ENOTDIR.
      if (e != EEXIST || !fileimpl::isDirectory(prefix.c_str())) {
        fail("FileMakePath", prefix.c_str(), e == EEXIST ? ENOTDIR : e);
        return static_cast<std::uint32_t>(e == EEXIST ? ENOTDIR : e);
      }
    }
    if (pos == std::string::npos) break;
  }
  sysio::fsyncDirOf(path.c_str());
  return 0;
}

// A query, so nothing is logged. A path that exists but is no directory gives the same code as a
// missing one.
std::uint32_t FileTestPath(const char* dir) {
  if (!dir || !*dir) return FILE_ERROR_PATH_NOT_FOUND;
  struct stat st;
  if (::stat(dir, &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? FILE_ERROR_PATH_NOT_FOUND
                                               : FileErrorFromErrno(errno);
  }
  return S_ISDIR(st.st_mode) ? FILE_NO_ERROR : FILE_ERROR_PATH_NOT_FOUND;
}

// On success the caller owns the buffer and releases it with free. Past the argument check both
// outputs are cleared first, so a later failure leaves null and 0.
std::uint32_t FileLoadIntoMemory(const char* path, void** data, std::uint32_t* size) {
  if (!path || !data || !size) return FILE_ERROR_INVALID_PARAMETER;
  *data = nullptr;
  *size = 0;
  int fd = sysio::open(path, O_RDONLY);
  if (fd < 0) return fail("FileLoadIntoMemory", path, errno);
  std::string content;
  std::vector<char> buf(1 << 16);
  // Reads until the end instead of relying on a size asked for beforehand, so a file that grows
  // meanwhile is still handled.
  for (;;) {
    ssize_t r = sysio::read(fd, buf.data(), buf.size());
    if (r == 0) break;
    if (r < 0) {
      int e = errno;
      sysio::close(fd);
      return fail("FileLoadIntoMemory", path, e);
    }
    // Checked before the append. The limit is one below the largest 32-bit value, so the length
    // with its terminator still fits 32 bits.
    if (content.size() + static_cast<size_t>(r) > 0xFFFFFFFEu) {
      sysio::close(fd);
      MS_LOG("FILE", 5, "FileLoadIntoMemory: %s does not fit 32 bits", path);
      return FILE_ERROR_BUFFER_OVERFLOW;
    }
    content.append(buf.data(), static_cast<size_t>(r));
  }
  sysio::close(fd);
  // The extra byte gives even an empty file a non-null buffer, and lets text be used as a C
  // string. It is not counted in the size.
  char* p = static_cast<char*>(std::malloc(content.size() + 1));
  if (!p) return fail("FileLoadIntoMemory", path, ENOMEM);
  std::memcpy(p, content.data(), content.size());
  p[content.size()] = '\0';
  *data = p;
  *size = static_cast<std::uint32_t>(content.size());
  return FILE_NO_ERROR;
}

// The target changes only at the commit, so a failed write leaves the old file whole. Null data
// with size 0 is allowed and makes an empty file. The last parameter is ignored.
std::uint32_t FileWriteMemoryToFile(const char* path, const void* data, std::uint32_t size,
                                    std::uint32_t) {
  if (!path || !*path || (!data && size)) return FILE_ERROR_INVALID_PARAMETER;
  replace_file::Writer out;
  std::uint32_t rc = fileimpl::writeTemp("FileWriteMemoryToFile", path, data, size, &out);
  if (rc != FILE_NO_ERROR) return rc;
  return fileimpl::commit("FileWriteMemoryToFile", &out, true);
}

// Follows links, so a dangling one answers 0. So does a path that can't be reached: 0 does not
// prove that the name is free.
int FileQueryExist(const char* path) {
  struct stat st;
  return path && *path && ::stat(path, &st) == 0 ? 1 : 0;
}

std::uint32_t FileQuerySize(const char* path, std::uint32_t* size) {
  if (!path || !size) return FILE_ERROR_INVALID_PARAMETER;
  struct stat st;
  if (::stat(path, &st) != 0) return fail("FileQuerySize", path, errno);
  // 4294967295 bytes is the largest size that can be told; one more gives the overflow code and
  // leaves the caller's variable unchanged.
  if (static_cast<std::uint64_t>(st.st_size) > 0xFFFFFFFFu) {
    MS_LOG("FILE", 4, "FileQuerySize: %s: size %lld does not fit 32 bits", path,
           static_cast<long long>(st.st_size));
    return FILE_ERROR_BUFFER_OVERFLOW;
  }
  *size = static_cast<std::uint32_t>(st.st_size);
  return FILE_NO_ERROR;
}

// Looks at the owner's write bit alone, not at whether this process may write. A missing file
// answers 0, the same as a writable one.
int FileQueryReadonly(const char* path) {
  struct stat st;
  if (!path || ::stat(path, &st) != 0) return 0;
  return (st.st_mode & S_IWUSR) ? 0 : 1;
}

std::uint32_t FileSetReadonly(const char* path, int readonly) {
  if (!path || !*path) return FILE_ERROR_INVALID_PARAMETER;
  struct stat st;
  if (::stat(path, &st) != 0) return fail("FileSetReadonly", path, errno);
  mode_t mode = st.st_mode & 07777;
  // Setting clears write permission for everyone, clearing gives it back to the owner only. The
  // two are not inverses: 0664 becomes 0444 and then 0644.
  mode = readonly ? (mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
  if (::chmod(path, mode) != 0) return fail("FileSetReadonly", path, errno);
  return FILE_NO_ERROR;
}
