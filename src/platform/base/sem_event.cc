// Event semaphores shared between processes: a receiving program posts, the
// new-mail thread of the server waits, resets and learns how many posts came.
//
// Each event is a POSIX named semaphore whose value is the number of posts
// since the last reset. Posting adds one; resetting takes the value down to 0
// and reports what it took; waiting takes one and gives it straight back, so a
// wait leaves the event posted (the one waiter of an event is the thread that
// also resets it, so nobody sees the value one short in between).
//
// Names: "QLSYSTEM\MAIL" becomes "/mailstor-QLSYSTEM.MAIL", or with the
// namespace NS "/mailstor-NS-QLSYSTEM.MAIL". A backslash becomes '.', letters,
// digits and '_' stay, any other byte is written %XX, so different names never
// meet.
//
// Access: a named event is private to the user that creates it (0600) unless
// a group is set (SemSetEventGroup). Then the event is made 0660 and given to
// that group, so a receiving program that runs as another user of the group
// can post the event the server waits on. Never world-accessible.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/sysio.h"
#include "mailstor/base/log.h"
#include "mailstor/base/sem.h"

namespace {

struct Event {
  sem_t* sem = nullptr;
  bool named = false;
  sem_t local;  // the semaphore of an unnamed event
  std::string name;
  ~Event() {
    if (!sem) return;
    if (named)
      ::sem_close(sem);
    else
      ::sem_destroy(sem);
  }
};

std::mutex g_mutex;
// Shared, so that a close on one thread cannot free an event that another is
// still waiting on.
std::map<HEV, std::shared_ptr<Event>>& events() {
  static auto* m = new std::map<HEV, std::shared_ptr<Event>>();
  return *m;
}
HEV g_next = 1;
long g_group = -1;  // the sharing group, or -1

std::string& nameSpace() {
  static auto* ns = [] {
    // Not from the environment of a set-ID program: its caller is not the
    // one who set the program's rights.
    const char* env = ::secure_getenv("MAILSTOR_EVENT_NAMESPACE");
    return new std::string(env ? env : "");
  }();
  return *ns;
}

std::string escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == '\\') {
      out.push_back('.');
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The system's name of an event, or "" when it would be too long.
std::string systemName(const char* name) {
  std::string ns;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    ns = nameSpace();
  }
  std::string n = "/mailstor-";
  if (!ns.empty()) n += escape(ns) + "-";
  n += escape(name);
  // The system puts "sem." before the name, within NAME_MAX.
  if (n.size() > NAME_MAX - 4) return std::string();
  return n;
}

std::shared_ptr<Event> lookup(HEV h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = events().find(h);
  return it == events().end() ? nullptr : it->second;
}

std::uint32_t fromErrno(int err) {
  switch (err) {
    case ENOMEM:
    case ENOSPC:
    case EMFILE:
    case ENFILE:
      return SEM_ERROR_NOT_ENOUGH_MEMORY;
    case EACCES:
    case EPERM:
      return SEM_ERROR_ACCESS_DENIED;
    default:
      return SEM_ERROR_INVALID_PARAMETER;
  }
}

long sharingGroup() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_group;
}

// Gives an event this user owns to the sharing group, mode 0660 (the mode
// sem_open used was cut by the umask). The system keeps named semaphores as
// files "sem.NAME" in /dev/shm. An event that another user owns is left as it
// is: its owner shared it, or opening it would have failed.
void shareWithGroup(const std::string& sysName, long gid) {
  std::string path = "/dev/shm/sem." + sysName.substr(1);
  int fd = sysio::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    int e = errno;
    MS_LOG("SEM", 4, "SemCreateEventSem: can't share %s with group %ld: errno=%d (%s)",
           path.c_str(), gid, e, std::strerror(e));
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
      (st.st_gid != static_cast<gid_t>(gid) || (st.st_mode & 07777) != 0660)) {
    if (::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0 ||
        ::fchmod(fd, 0660) != 0) {
      int e = errno;
      MS_LOG("SEM", 4, "SemCreateEventSem: can't share %s with group %ld: errno=%d (%s)",
             path.c_str(), gid, e, std::strerror(e));
    }
  }
  sysio::close(fd);
}

sem_t* openNamed(const std::string& sysName, unsigned initial) {
  long gid = sharingGroup();
  sem_t* sem = ::sem_open(sysName.c_str(), O_CREAT, gid >= 0 ? 0660 : 0600, initial);
  if (sem != SEM_FAILED && gid >= 0) shareWithGroup(sysName, gid);
  return sem;
}

int postOne(sem_t* sem) {
  // At the largest count the event is posted all the same; the count stays.
  if (::sem_post(sem) != 0 && errno != EOVERFLOW) return -1;
  return 0;
}

}  // namespace

void SemSetEventNamespace(const char* ns) {
  std::lock_guard<std::mutex> lock(g_mutex);
  nameSpace() = ns ? ns : "";
}

void SemSetEventGroup(long gid) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_group = gid < 0 ? -1 : gid;
}

std::uint32_t SemCreateEventSem(const char* name, HEV* phev, std::uint32_t, int posted) {
  if (!phev) return SEM_ERROR_INVALID_PARAMETER;
  *phev = 0;
  auto ev = std::make_shared<Event>();
  if (name) {
    std::string sysName = systemName(name);
    if (sysName.empty() || !*name) {
      MS_LOG("SEM", 5, "SemCreateEventSem: invalid event name '%s'", name);
      return SEM_ERROR_INVALID_PARAMETER;
    }
    sem_t* sem = openNamed(sysName, posted ? 1 : 0);
    if (sem == SEM_FAILED) {
      int e = errno;
      MS_LOG("SEM", 5, "SemCreateEventSem: %s: errno=%d (%s)", sysName.c_str(), e,
             std::strerror(e));
      return fromErrno(e);
    }
    ev->sem = sem;
    ev->named = true;
    ev->name = name;
  } else {
    if (::sem_init(&ev->local, 0, posted ? 1 : 0) != 0) return fromErrno(errno);
    ev->sem = &ev->local;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  HEV h = g_next++;
  if (g_next == 0) g_next = 1;
  events()[h] = std::move(ev);
  *phev = h;
  return SEM_NO_ERROR;
}

std::uint32_t SemPostEventSem(HEV hev) {
  std::shared_ptr<Event> ev = lookup(hev);
  if (!ev) return SEM_ERROR_INVALID_HANDLE;
  if (postOne(ev->sem) != 0) return fromErrno(errno);
  return SEM_NO_ERROR;
}

std::uint32_t SemPostEventSemByName(const char* name) {
  if (!name || !*name) return SEM_ERROR_INVALID_PARAMETER;
  std::string sysName = systemName(name);
  if (sysName.empty()) return SEM_ERROR_INVALID_PARAMETER;
  sem_t* sem = openNamed(sysName, 0);
  if (sem == SEM_FAILED) {
    int e = errno;
    MS_LOG("SEM", 5, "SemPostEventSemByName: %s: errno=%d (%s)", sysName.c_str(), e,
           std::strerror(e));
    return fromErrno(e);
  }
  int rc = postOne(sem);
  int e = errno;
  ::sem_close(sem);
  return rc == 0 ? SEM_NO_ERROR : fromErrno(e);
}

std::uint32_t SemPostExistingEventSem(const char* name) {
  if (!name || !*name) return SEM_ERROR_INVALID_PARAMETER;
  std::string sysName = systemName(name);
  if (sysName.empty()) return SEM_ERROR_INVALID_PARAMETER;
  sem_t* sem = ::sem_open(sysName.c_str(), 0);
  if (sem == SEM_FAILED) return errno == ENOENT ? SEM_ERROR_SEM_NOT_FOUND : fromErrno(errno);
  int rc = postOne(sem);
  int e = errno;
  ::sem_close(sem);
  return rc == 0 ? SEM_NO_ERROR : fromErrno(e);
}

std::uint32_t SemResetEventSem(HEV hev, std::uint32_t* postCount) {
  std::shared_ptr<Event> ev = lookup(hev);
  if (postCount) *postCount = 0;
  if (!ev) return SEM_ERROR_INVALID_HANDLE;
  std::uint32_t n = 0;
  while (::sem_trywait(ev->sem) == 0) ++n;
  if (postCount) *postCount = n;
  return n ? SEM_NO_ERROR : SEM_ERROR_ALREADY_RESET;
}

std::uint32_t SemWaitEventSem(HEV hev, std::int32_t timeoutMs) {
  std::shared_ptr<Event> ev = lookup(hev);
  if (!ev) return SEM_ERROR_INVALID_HANDLE;
  int rc;
  if (timeoutMs < 0) {
    do rc = ::sem_wait(ev->sem);
    while (rc != 0 && errno == EINTR);
  } else if (timeoutMs == 0) {
    rc = ::sem_trywait(ev->sem);
    if (rc != 0 && errno == EAGAIN) errno = ETIMEDOUT;
  } else {
    timespec deadline;
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    do rc = ::sem_clockwait(ev->sem, CLOCK_MONOTONIC, &deadline);
    while (rc != 0 && errno == EINTR);
  }
  if (rc != 0) return errno == ETIMEDOUT ? SEM_ERROR_TIMEOUT : fromErrno(errno);
  ::sem_post(ev->sem);  // give back what the wait took: the event stays posted
  return SEM_NO_ERROR;
}

std::uint32_t SemCloseEventSem(HEV hev) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The semaphore is closed when the last user lets go of it.
  return events().erase(hev) ? SEM_NO_ERROR : SEM_ERROR_INVALID_HANDLE;
}

std::uint32_t SemUnlinkEventSem(const char* name) {
  if (!name || !*name) return SEM_ERROR_INVALID_PARAMETER;
  std::string sysName = systemName(name);
  if (sysName.empty()) return SEM_ERROR_INVALID_PARAMETER;
  if (::sem_unlink(sysName.c_str()) != 0 && errno != ENOENT) return fromErrno(errno);
  return SEM_NO_ERROR;
}
