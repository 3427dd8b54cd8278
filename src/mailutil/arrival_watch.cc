// MAILUTIL: serve's watch on the arrival directory (arrival_watch.h).
#include "internal/mailutil/arrival_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "internal/base/sysio.h"
#include "mailstor/base/log.h"
#include "mailstor/mailutil/arrival_protocol.h"

namespace arrival {

namespace {

// Posts an event semaphore from a thread of its own when a waiting log appears in a directory. The
// constructor opens an inotify descriptor and an eventfd and starts run, which polls both; the
// destructor signals the eventfd, joins the thread and closes them. If the setup fails there is no
// thread, and the object does nothing. StampFile is separate and takes a snapshot for comparing
// files.
constexpr const char* kModule = "MAILUTIL";

// A waiting log's name: STEM.QLL.
bool is_waiting_log(const char* name, std::size_t len) {
  // inotify may pad names with null bytes, so len can exceed the name. A bare ".QLL" has no stem
  // and is refused.
  const std::size_t n = strnlen(name, len);
  return n > 4 && name[n - 4] == '.' && strcasecmp(name + n - 3, MAILSTOR_ARRIVAL_EXT_WAITING) == 0;
}

}  // namespace

ArrivalWatch::ArrivalWatch(const std::string& dir, HEV hev) : hev_(hev) {
  inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // A log is published by a rename (or written in place by an older
  // writer); a log made by a link is found by the next rescan.
  if (inotifyFd_ >= 0 &&
      ::inotify_add_watch(inotifyFd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
    // The close may change errno, which the record below prints.
    int err = errno;
    sysio::close(inotifyFd_);
    inotifyFd_ = -1;
    errno = err;
  }
  if (inotifyFd_ >= 0) stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (inotifyFd_ < 0 || stopFd_ < 0) {
    MS_LOG(kModule, 4,
           "MailStoreServe: can't watch %s (%s); new mail is found by the next post or "
           "by a scan every %d s",
           dir.c_str(), std::strerror(errno), kRescanMilliseconds / 1000);
    return;
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::exception& e) {
    MS_LOG(kModule, 4, "MailStoreServe: no thread to watch %s (%s)", dir.c_str(), e.what());
  }
}

ArrivalWatch::~ArrivalWatch() {
  if (thread_.joinable()) {
    ::eventfd_write(stopFd_, 1);
    thread_.join();
  }
  // Closed only after the join, since run uses both until it ends.
  if (stopFd_ >= 0) sysio::close(stopFd_);
  if (inotifyFd_ >= 0) sysio::close(inotifyFd_);
}

void ArrivalWatch::run() {
  // Events are read in place, so the buffer needs their alignment.
  alignas(struct inotify_event) char buf[16 * 1024];
  for (;;) {
    struct pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    bool newLog = false;
    // Reads until nothing is left, so a burst of logs gives one post.
    for (;;) {
      ssize_t n = ::read(inotifyFd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<struct inotify_event*>(p);
        // An overflow lost events: a scan finds what they said.
        if ((e->mask & IN_Q_OVERFLOW) || (e->len && is_waiting_log(e->name, e->len))) newLog = true;
        // Events vary in length, as the name follows the fixed part.
        p += sizeof(struct inotify_event) + e->len;
      }
    }
    if (newLog) SemPostEventSem(hev_);
  }
}

FileStamp StampFile(const std::string& path) {
  FileStamp s;
  struct stat st;
  // A missing file gives the default stamp, so two stamps of it are equal.
  if (path.empty() || sysio::fstatat(AT_FDCWD, path.c_str(), &st, 0) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = static_cast<unsigned long long>(st.st_size);
  s.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  s.ctimeNs = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  return s;
}

}  // namespace arrival
