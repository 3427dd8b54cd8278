// The files of a new note: number, staged part files, envelope.
#include "internal/mime/new_note.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/sysio.h"
#include "internal/mime/envelope.h"

namespace mime {

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

NewNote::~NewNote() {
  int saved = errno;
  if (stagingFd_ >= 0) sysio::close(stagingFd_);
  errno = saved;
  if (keep_ || !claimed_) return;
  if (envelopeWritten_) sysio::unlink(envelope_.c_str());
  const std::string& where = published_ ? partDir_ : staging_;
  for (const std::string& p : parts_) sysio::unlink((where + "/" + p).c_str());
  sysio::rmdir(where.c_str());
  errno = saved;
}

bool NewNote::Claim(const std::string& dir, const std::function<bool(std::uint32_t*)>& next,
                    std::string* why) {
  dir_ = dir;
  for (int attempt = 0;; ++attempt) {
    std::uint32_t n = 0;
    errno = 0;
    if (attempt == 1000 || !next(&n)) {
      int e = errno;
      *why = "can't get a note number for the folder " + dir +
             (e ? std::string(": ") + std::strerror(e) : "");
      errno = e;
      return false;
    }
    std::string stem = std::to_string(n);
    envelope_ = dir + "/" + stem + ".ENV";
    partDir_ = dir + "/" + stem;
    staging_ = dir + "/." + stem + ".parts";
    if (exists(envelope_) || exists(partDir_)) continue;  // left by a crash or by hand
    if (sysio::mkdir(staging_.c_str(), 0700) == 0) {
      number_ = n;
      claimed_ = true;
      // The lock tells a rebuild that the staging directory is in use (a
      // crash releases it); the marker that its files are a note's parts.
      stagingFd_ = sysio::open(staging_.c_str(), O_RDONLY | O_DIRECTORY);
      // A cleaner that looks whether the directory is held takes the lock
      // for a moment: the writer waits that moment out (a bounded time)
      // rather than write in a directory it does not hold.
      for (int tries = 0; stagingFd_ >= 0 && ::flock(stagingFd_, LOCK_EX | LOCK_NB) != 0 &&
                          errno == EWOULDBLOCK && tries < 1000;
           ++tries)
        ::usleep(1000);
      std::string marker = marker_.empty() ? PartsMarkerText("", "") : marker_;
      std::string markerPath = staging_ + "/" + std::string(kPartsMarker);
      int fd = sysio::open(markerPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      bool ok = fd >= 0 && sysio::write(fd, marker.data(), marker.size()) >= 0;
      int err = errno;
      if (fd >= 0) {
        parts_.push_back(std::string(kPartsMarker));
        if (sysio::close(fd) != 0 && ok) {
          ok = false;
          err = errno;
        }
      }
      if (!ok) {
        *why = "can't write " + markerPath + ": " + std::strerror(err);
        errno = err;
        return false;
      }
      return true;
    }
    if (errno != EEXIST) {
      *why = "can't create " + staging_ + ": " + std::strerror(errno);
      return false;
    }
  }
}

int NewNote::CreatePart(std::size_t k, const std::string& ext, std::string* name,
                        std::string* why) {
  std::string base = std::to_string(k) + (ext.empty() ? "" : "." + ext);
  int fd = CreateFile(base, why);
  if (fd >= 0) *name = Stem() + "/" + base;
  return fd;
}

std::string NewNote::StagedPath(const std::string& name) const {
  std::size_t slash = name.rfind('/');
  return staging_ + "/" + (slash == std::string::npos ? name : name.substr(slash + 1));
}

int NewNote::CreateFile(const std::string& base, std::string* why) {
  std::string path = staging_ + "/" + base;
  // Readable too: the burst compares what it wrote with the letter.
  int fd = sysio::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    *why = "can't create " + path + ": " + std::strerror(errno);
    return -1;
  }
  parts_.push_back(base);
  return fd;
}

bool NewNote::PublishParts(std::string* why) {
  // The part files and their names are on disk before any envelope can
  // name them: an envelope a crash of the machine leaves never names parts
  // that are not all there.
  std::vector<sysio::FlushRequest> files;
  std::vector<int> opened;
  auto close_all = [&] {
    int saved = errno;
    for (int fd : opened) sysio::close(fd);
    errno = saved;
  };
  const std::string marker(kPartsMarker);
  for (const std::string& p : parts_) {
    if (p == marker) continue;  // needed only until the envelope is there
    int fd = stagingFd_ >= 0 ? sysio::openat(stagingFd_, p.c_str(), O_RDONLY)
                             : sysio::open((staging_ + "/" + p).c_str(), O_RDONLY);
    if (fd < 0) {
      *why = "can't open " + staging_ + "/" + p + " to flush it: " + std::strerror(errno);
      close_all();
      return false;
    }
    opened.push_back(fd);
    files.push_back({fd, true});
  }
  int dirFd = stagingFd_ >= 0 ? stagingFd_ : sysio::open(staging_.c_str(), O_RDONLY | O_DIRECTORY);
  if (dirFd < 0) {
    *why = "can't open " + staging_ + " to flush it: " + std::strerror(errno);
    close_all();
    return false;
  }
  if (dirFd != stagingFd_) opened.push_back(dirFd);
  files.push_back({dirFd, false});
  if (sysio::flushAll(files) != 0) {
    *why = "can't flush " + staging_ + ": " + std::strerror(errno);
    close_all();
    return false;
  }
  close_all();
  bool taken = exists(partDir_);
  if (taken) errno = EEXIST;
  if (taken || sysio::rename(staging_.c_str(), partDir_.c_str()) != 0) {
    *why = "can't rename " + staging_ + " to " + partDir_ + ": " + std::strerror(errno);
    return false;
  }
  published_ = true;
  return true;
}

bool NewNote::WriteEnvelope(const std::string& text, std::string* why,
                            const struct timespec* modified) {
  if (!EnvelopeWriteFileUnflushed(envelope_, text, why, modified)) return false;
  // Recovery reads a copy's modification time: only fsync promises it.
  envelopeTimed_ = modified != nullptr;
  envelopeWritten_ = true;
  return true;
}

bool NewNote::Flush(std::string* why) {
  // The envelope and the names of the part directory and the envelope (one
  // flush of the folder for both renames).
  int env = sysio::open(envelope_.c_str(), O_RDONLY);
  if (env < 0) {
    *why = "can't open " + envelope_ + " to flush it: " + std::strerror(errno);
    return false;
  }
  const bool ok =
      sysio::flushAll({{env, !envelopeTimed_}}) == 0 && sysio::fsyncDirOf(envelope_.c_str()) == 0;
  sysio::close(env);
  if (!ok) {
    *why = "can't flush the note " + envelope_ + ": " + std::strerror(errno);
    return false;
  }
  // With its envelope on disk the part directory is known for what it is:
  // the marker has done its work (one a crash leaves here is harmless).
  const std::string marker(kPartsMarker);
  if (sysio::unlink((partDir_ + "/" + marker).c_str()) == 0) std::erase(parts_, marker);
  return true;
}

}  // namespace mime
