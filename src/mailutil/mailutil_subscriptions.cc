// MAILUTIL: the folders a user subscribed to (mailstor/mailutil/subscriptions.h).
#include "mailstor/mailutil/subscriptions.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/replace_file.h"
#include "internal/base/sysio.h"
#include "mailstor/base/log.h"
#include "mailstor/mailutil/folders.h"
#include "mailstor/server/folder_files.h"

namespace {

// Keeps the folder names a user subscribed to in one text file under the mailbox root, a name per
// line. Reading takes no lock and goes straight to the file. Subscribing and renaming check their
// arguments, then hand a small edit to change, which locks, reads, edits, sorts and replaces the
// file. Names come back in sorted order, not in the order they were added.
constexpr const char* kModule = "MAILUTIL";
constexpr std::size_t kMaxFile = 4u << 20;

// Trailing slashes go first, so "/u/ann/" and "/u/ann" give the same path and therefore ask for
// the same lock.
std::string file_of(const char* root) {
  std::string r = root ? root : "";
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r + "/" MAILSTOR_SUBSCRIPTIONS_FILE_NAME;
}

bool good_name(const char* name) { return name && *name && MailStoreCheckFolderName(name) == 0; }

// The names of the file; a line the store would not take as a folder name
// (a hand-edited file) is passed over.
std::uint32_t read_names(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  int fd = sysio::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // No file yet means no subscriptions, which is a success with an empty list.
  if (fd < 0) return errno == ENOENT ? 0 : MAILSTOR_FOLDER_FAILED;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = sysio::read(fd, buf, sizeof buf);
    // The size is tested before the end of the file is, so a last block that takes the text past
    // the limit is still refused.
    if (n < 0 || text.size() > kMaxFile) {
      // close may overwrite errno, which change puts in its log record.
      const int err = n < 0 ? errno : EFBIG;
      sysio::close(fd);
      errno = err;
      return MAILSTOR_FOLDER_FAILED;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  sysio::close(fd);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A last line without a newline still counts; at then lands past the end and stops the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (good_name(line.c_str())) names->push_back(std::move(line));
  }
  std::sort(names->begin(), names->end());
  names->erase(std::unique(names->begin(), names->end()), names->end());
  return 0;
}

// Reads the names, lets change edit them, and writes them back when they
// changed, all under the root's folder lock, so that two sessions of one
// user never lose each other's change.
std::uint32_t change(const char* root, const char* call,
                     const std::function<std::uint32_t(std::vector<std::string>*)>& edit) {
  const std::string path = file_of(root);
  SFolderLock* lock = SFolderLockFileName(nullptr, path.c_str());
  if (!lock) return MAILSTOR_FOLDER_BUSY;
  // Gives the lock back on every return below, the failing ones included.
  struct Release {
    SFolderLock* l;
    ~Release() { SFolderLockFileName(l, nullptr); }
  } release{lock};
  std::vector<std::string> names;
  if (std::uint32_t rc = read_names(path, &names)) {
    MS_LOG(kModule, 5, "%s: can't read %s (errno=%d)", call, path.c_str(), errno);
    return rc;
  }
  // Already sorted and free of duplicates, so the comparison below sees a changed set of names and
  // not a changed order.
  const std::vector<std::string> before = names;
  if (std::uint32_t rc = edit(&names)) return rc;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // Subscribing twice, or dropping a name that is not there, ends here without touching the file.
  if (names == before) return 0;
  if (names.size() > MAILSTOR_SUBSCRIPTIONS_MAX) return MAILSTOR_SUBSCRIPTIONS_FULL;
  std::string text;
  for (const std::string& n : names) text += n + "\n";
  if (int err = replace_file::replace(path, text.data(), text.size())) {
    MS_LOG(kModule, 5, "%s: can't write %s (errno=%d)", call, path.c_str(), err);
    return MAILSTOR_FOLDER_FAILED;
  }
  return 0;
}

}  // namespace

std::uint32_t MailStoreReadSubscriptions(const char* root, std::vector<std::string>* names) {
  return read_names(file_of(root), names);
}

std::uint32_t MailStoreSubscribe(const char* root, const char* name, int on) {
  if (!good_name(name)) return MAILSTOR_FOLDER_BAD_NAME;
  const std::string n = name;
  // The edit may append at the end or leave duplicates, since change sorts and removes them
  // afterwards.
  return change(root, "MailStoreSubscribe", [&](std::vector<std::string>* names) {
    if (on)
      names->push_back(n);
    else
      names->erase(std::remove(names->begin(), names->end(), n), names->end());
    return 0u;
  });
}

std::uint32_t MailStoreRenameSubscriptions(const char* root, const char* from, const char* to) {
  if (!good_name(from) || !good_name(to)) return MAILSTOR_FOLDER_BAD_NAME;
  const std::string f = from, t = to;
  // Subfolders move along: from "Work" to "Jobs", "Work/Old" becomes "Jobs/Old", while "Workshop"
  // stays because 'h' and not '/' follows the prefix.
  return change(root, "MailStoreRenameSubscriptions", [&](std::vector<std::string>* names) {
    for (std::string& n : *names)
      if (n == f || (n.size() > f.size() && n.compare(0, f.size(), f) == 0 && n[f.size()] == '/'))
        n = t + n.substr(f.size());
    return 0u;
  });
}
