// The files of a new note: number, staged part files, envelope.
#include "platform/mime/new_note.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/base/sysio.h"
#include "platform/mime/envelope.h"

namespace mime {

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

NewNote::~NewNote() {
  if (keep_ || !claimed_) return;
  int saved = errno;
  if (envelopeWritten_) sysio::unlink(envelope_.c_str());
  const std::string& where = published_ ? partDir_ : staging_;
  for (const std::string& p : parts_) sysio::unlink((where + "/" + p).c_str());
  sysio::rmdir(where.c_str());
  errno = saved;
}

bool NewNote::Claim(const std::string& dir, const std::function<bool(std::uint32_t*)>& next, std::string* why) {
  dir_ = dir;
  for (int attempt = 0;; ++attempt) {
    std::uint32_t n = 0;
    if (attempt == 1000 || !next(&n)) {
      *why = "can't get a note number for the folder " + dir;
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
      return true;
    }
    if (errno != EEXIST) {
      *why = "can't create " + staging_ + ": " + std::strerror(errno);
      return false;
    }
  }
}

int NewNote::CreatePart(std::size_t k, const std::string& ext, std::string* name, std::string* why) {
  std::string base = std::to_string(k) + (ext.empty() ? "" : "." + ext);
  std::string path = staging_ + "/" + base;
  int fd = sysio::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    *why = "can't create " + path + ": " + std::strerror(errno);
    return -1;
  }
  parts_.push_back(base);
  *name = Stem() + "/" + base;
  return fd;
}

bool NewNote::PublishParts(std::string* why) {
  if (sysio::fsyncDirOf((staging_ + "/.").c_str()) != 0) {
    *why = "can't flush " + staging_ + ": " + std::strerror(errno);
    return false;
  }
  bool taken = exists(partDir_);
  if (taken) errno = EEXIST;
  if (taken || sysio::rename(staging_.c_str(), partDir_.c_str()) != 0) {
    *why = "can't rename " + staging_ + " to " + partDir_ + ": " + std::strerror(errno);
    return false;
  }
  published_ = true;
  if (sysio::fsyncDirOf(partDir_.c_str()) != 0) {
    *why = "can't flush " + dir_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool NewNote::WriteEnvelope(const std::string& text, std::string* why) {
  if (!EnvelopeWriteFile(envelope_, text, why)) return false;
  envelopeWritten_ = true;
  return true;
}

}  // namespace mime
