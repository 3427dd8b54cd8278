// MAILUTIL: a note's letter as it arrived, and a letter appended to a
// folder (mailstor/mailutil/letter.h).
#include "mailstor/mailutil/letter.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "internal/base/path.h"
#include "internal/base/sysio.h"
#include "internal/mailutil/folder_sessions.h"
#include "internal/mailutil/mailutil_import.h"
#include "internal/mime/letter.h"
#include "mailstor/base/log.h"
#include "mailstor/base/session.h"
#include "mailstor/mailutil/mailutil.h"

namespace {

constexpr const char* kModule = "MAILUTIL";

char* heap(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

bool is_envelope_name(const std::string& path) {
  std::string base = pathname::BaseName(path);
  return base.size() > 4 && strcasecmp(base.c_str() + base.size() - 4, ".ENV") == 0;
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = sysio::write(fd, p, n);
    if (w < 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The folder's hidden file for a letter on its way in: named as the
// import's are, so that one a crash leaves is known and cleared by the
// index rebuild; held locked while it is open.
int make_temporary(int folderFd, std::string* name) {
  auto fresh = [](void*) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static thread_local std::mt19937 random{std::random_device{}()};
    std::string n = ".import-";
    for (int i = 0; i < 6; ++i) n += kLetters[random() % (sizeof kLetters - 1)];
    return n;
  };
  return sysio::createFresh(folderFd, fresh, nullptr, name);
}

// The bytes, or what fd holds from its offset on, into out.
bool copy_in(const void* pv, std::size_t cb, int fd, int out, std::string* why) {
  if (pv) {
    if (write_all(out, static_cast<const char*>(pv), cb)) return true;
    *why = std::string("can't write the letter: ") + std::strerror(errno);
    return false;
  }
  std::string buf(64 * 1024, '\0');
  for (;;) {
    ssize_t n = sysio::read(fd, buf.data(), buf.size());
    if (n == 0) return true;
    if (n < 0) {
      *why = std::string("can't read the letter: ") + std::strerror(errno);
      return false;
    }
    if (!write_all(out, buf.data(), static_cast<std::size_t>(n))) {
      *why = std::string("can't write the letter: ") + std::strerror(errno);
      return false;
    }
  }
}

}  // namespace

struct MAILSTORLETTER {
  mime::LetterReader reader;
};

int MailStoreLetterOpenIn(int folderFd, const char* pszEnvelope, MAILSTORLETTER** ppLetter) {
  if (ppLetter) *ppLetter = nullptr;
  if (!pszEnvelope || !*pszEnvelope || !ppLetter || !is_envelope_name(pszEnvelope)) return EINVAL;
  auto* letter = new (std::nothrow) MAILSTORLETTER;
  if (!letter) return ENOMEM;
  std::string why;
  errno = 0;
  if (!letter->reader.Open(pszEnvelope, &why, folderFd)) {
    int e = errno;
    delete letter;
    struct stat st {};
    if (::lstat(pszEnvelope, &st) != 0 && errno == ENOENT) return ENOENT;
    MS_LOG(kModule, 4, "MailStoreLetterOpen: can't read the note %s: %s", pszEnvelope, why.c_str());
    return e == ENOMEM ? ENOMEM : EIO;
  }
  *ppLetter = letter;
  return 0;
}

int MailStoreLetterOpen(const char* pszEnvelope, MAILSTORLETTER** ppLetter) {
  return MailStoreLetterOpenIn(-1, pszEnvelope, ppLetter);
}

int MailStoreLetterFolderOpen(const char* pszFolder) {
  if (!pszFolder || !*pszFolder) {
    errno = EINVAL;
    return -1;
  }
  return sysio::openDirBase(pszFolder);
}

void MailStoreLetterFolderClose(int folderFd) {
  if (folderFd >= 0) sysio::close(folderFd);
}

std::uint64_t MailStoreLetterSize(const MAILSTORLETTER* pLetter) {
  return pLetter ? pLetter->reader.Size() : 0;
}

int MailStoreLetterIsExact(const MAILSTORLETTER* pLetter) {
  return pLetter && pLetter->reader.Exact() ? 1 : 0;
}

std::int64_t MailStoreLetterRead(MAILSTORLETTER* pLetter, std::uint64_t offset, void* pv,
                                 std::size_t cb) {
  if (!pLetter || (!pv && cb)) {
    errno = EINVAL;
    return -1;
  }
  return pLetter->reader.Read(offset, static_cast<char*>(pv), cb);
}

void MailStoreLetterClose(MAILSTORLETTER* pLetter) { delete pLetter; }

std::uint32_t MailStoreAppendLetter(const char* pszFolder, const void* pv, std::size_t cb, int fd,
                                    const MAILSTORAPPEND* pAppend, std::uint32_t* pulNumber,
                                    char** ppszWhy) {
  if (pulNumber) *pulNumber = 0;
  if (ppszWhy) *ppszWhy = nullptr;
  auto fail = [&](std::uint32_t rc, const std::string& why, int err) {
    if (ppszWhy) *ppszWhy = heap(why);
    errno = err;
    return rc;
  };
  if (!pszFolder || !*pszFolder || pszFolder[0] != '/' || (!pv && fd < 0))
    return fail(MAILSTOR_IMPORT_NOT_WRITTEN, "no folder or no letter", EINVAL);
  std::string folder = pszFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  int dirFd = sysio::openDir(folder.c_str());
  if (dirFd < 0)
    return fail(MAILSTOR_IMPORT_NOT_WRITTEN,
                "can't open the folder " + folder + ": " + std::strerror(errno), errno);
  std::string name;
  int tmp = make_temporary(dirFd, &name);
  if (tmp < 0) {
    int e = errno;
    sysio::close(dirFd);
    return fail(MAILSTOR_IMPORT_NOT_WRITTEN,
                "can't make a file in the folder " + folder + ": " + std::strerror(e), e);
  }
  // The letter is burst from the hidden file and the file goes again,
  // whatever came of it.
  struct Temporary {
    int dirFd, fd;
    std::string name;
    ~Temporary() {
      sysio::unlinkat(dirFd, name.c_str(), 0);
      sysio::close(fd);
      sysio::close(dirFd);
    }
  } temporary{dirFd, tmp, name};
  std::string why;
  if (!copy_in(pv, cb, fd, tmp, &why)) return fail(MAILSTOR_IMPORT_NOT_WRITTEN, why, errno);

  const std::uint32_t marks = pAppend ? pAppend->marks : 0;
  const DATETIME* received = pAppend ? pAppend->received : nullptr;
  char* envelope = nullptr;
  char* importWhy = nullptr;
  const std::string path = folder + "/" + name;
  std::uint32_t rc = MailStoreImportLetterReceived(folder.c_str(), path.c_str(), marks, received,
                                                   nullptr, nullptr, &envelope, &importWhy);
  int err = errno;
  std::string importReason = importWhy ? importWhy : "";
  std::free(importWhy);
  if (rc != MAILSTOR_IMPORT_DONE) {
    std::free(envelope);
    return fail(rc, importReason.empty() ? "the store could not write it" : importReason, err);
  }
  std::string base = pathname::BaseName(envelope ? envelope : "");
  std::free(envelope);
  std::uint32_t number = static_cast<std::uint32_t>(std::strtoul(base.c_str(), nullptr, 10));
  if (pulNumber) *pulNumber = number;
  MS_LOG(kModule, 3, "MailStoreAppendLetter: note %u appended to %s", number, folder.c_str());
  // The sessions of this process that have the folder open see the note at once.
  Environment ev;
  MailUtilTellFolderSessions(&ev, folder, nullptr, SESSION_NOTIFY_CHANGED, {base});
  return MAILSTOR_IMPORT_DONE;
}
