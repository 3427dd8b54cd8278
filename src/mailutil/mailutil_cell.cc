// MAILUTIL: the cell's mark and epoch (mailstor/mailutil/cell.h).
//
// The epoch check is the fencing token of a site of several hosts: the lease
// that made a host the owner of a cell may lapse while the host is stalled
// (stopped, swapping, cut off from the lock service) and another host takes
// the cell; when the first one wakes up its next claim or copy reads the new
// epoch and it writes nothing more. The file is read every time, never
// cached: the point is to see what another host wrote.
#include "mailstor/mailutil/cell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "internal/base/path.h"
#include "internal/base/replace_file.h"
#include "internal/base/sysio.h"
#include "mailstor/base/log.h"
#include "mailstor/mailutil/arrival.h"

namespace {

constexpr const char* kModule = "MAILUTIL";

struct EpochState {
  std::mutex mutex;  // guards root
  std::string root;
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<bool> fenced{false};
};

EpochState& state() {
  static EpochState* s = new EpochState;  // outlives threads at exit
  return *s;
}

std::string in_root(const char* root, const char* name) {
  return pathname::Join(root ? root : "", name);
}

// Reads a small file whole: 0 or an errno.
int read_small(const std::string& path, std::string* text) {
  int fd = sysio::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st;
  int bad = ::fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : 0;
  if (bad) {
    sysio::close(fd);
    return bad;
  }
  char buf[64];
  ssize_t n = sysio::read(fd, buf, sizeof buf);
  int err = n < 0 ? errno : 0;
  sysio::close(fd);
  if (err) return err;
  text->assign(buf, static_cast<std::size_t>(n));
  return 0;
}

}  // namespace

int MailStoreCellReadEpoch(const char* pszRoot, std::uint64_t* pEpoch) {
  if (!pszRoot || !*pszRoot || !pEpoch) return EINVAL;
  std::string text;
  if (int err = read_small(in_root(pszRoot, MAILSTOR_CELL_EPOCH_NAME), &text)) return err;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty() || text.size() > 20) return EINVAL;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return EINVAL;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return EINVAL;
    v = v * 10 + d;
  }
  if (v == 0) return EINVAL;
  *pEpoch = v;
  return 0;
}

int MailStoreCellWriteEpoch(const char* pszRoot, std::uint64_t epoch) {
  if (!pszRoot || !*pszRoot || epoch == 0) return EINVAL;
  const std::string text = std::to_string(epoch) + "\n";
  return replace_file::replace(in_root(pszRoot, MAILSTOR_CELL_EPOCH_NAME), text.data(),
                               text.size());
}

bool MailStoreCellIsMarked(const char* pszRoot) {
  if (!pszRoot || !*pszRoot) return false;
  struct stat st;
  return ::lstat(in_root(pszRoot, MAILSTOR_CELL_MARK_NAME).c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

int MailStoreCellWriteMark(const char* pszRoot, const char* pszCell) {
  if (!pszRoot || !*pszRoot || !pszCell || !*pszCell) return EINVAL;
  if (MailStoreCellIsMarked(pszRoot)) return 0;
  const std::string text = std::string("cell ") + pszCell + "\n";
  return replace_file::replace(in_root(pszRoot, MAILSTOR_CELL_MARK_NAME), text.data(), text.size());
}

void MailStoreCellSetEpoch(const char* pszRoot, std::uint64_t epoch) {
  EpochState& s = state();
  std::string root;
  if (pszRoot) {
    root = pszRoot;
  } else if (epoch) {
    char *r = nullptr, *inbox = nullptr, *nowhere = nullptr;
    MailStoreGetServerBoxes(&r, &inbox, &nowhere);
    root = r ? r : "";
    std::free(r);
    std::free(inbox);
    std::free(nowhere);
  }
  std::lock_guard<std::mutex> g(s.mutex);
  s.root = root;
  s.epoch = epoch;
  s.fenced = false;
}

std::uint64_t MailStoreCellQueryEpoch() { return state().epoch.load(); }

bool MailStoreCellFenced() { return state().fenced.load(); }

bool MailStoreCellEpochHolds() {
  EpochState& s = state();
  const std::uint64_t mine = s.epoch.load();
  if (mine == 0) return true;
  if (s.fenced.load()) return false;
  std::string root;
  {
    std::lock_guard<std::mutex> g(s.mutex);
    root = s.root;
  }
  std::uint64_t now = 0;
  int err = root.empty() ? ENOENT : MailStoreCellReadEpoch(root.c_str(), &now);
  if (err == 0 && now == mine) return true;
  if (!s.fenced.exchange(true)) {
    if (err)
      MS_LOG(kModule, 5,
             "the cell's epoch %s/%s can't be read (%s); this process (epoch %llu) writes "
             "nothing more into the cell",
             root.c_str(), MAILSTOR_CELL_EPOCH_NAME, std::strerror(err),
             static_cast<unsigned long long>(mine));
    else
      MS_LOG(kModule, 5,
             "the cell %s has a new owner (epoch %llu; this process has %llu): it writes "
             "nothing more into the cell",
             root.c_str(), static_cast<unsigned long long>(now),
             static_cast<unsigned long long>(mine));
    MailStoreRequestNewMailThreadStop();
  }
  return false;
}
