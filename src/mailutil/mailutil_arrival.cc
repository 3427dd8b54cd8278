// MAILUTIL: the server's mail directories and the new-mail arrival thread.
//
// Receiving programs drop a mail file and its arrival log (.QLL) into the
// arrival directory and post the event "QLSYSTEM\MAIL". The thread claims
// each log (.QLX), resolves its addressees through the server mail engine's
// profile, sends mail for unknown addressees to the postmaster (or copies it
// to the Nowhere directory) and hands the item to delivery.
//
// An arrival log is outside input: any program that may drop mail can write
// one. The thread takes only a mail file that lies directly in the arrival
// directory, under the log's own stem, as a regular file with one link, and
// opens it without following symbolic links relative to the directory; the
// item is then worked on through that descriptor and the directory's, never
// through the path the log gave. A log that names anything else is refused:
// it is renamed .QLR with the reason, and nothing it names is touched. Mail
// that nobody took stays findable beside a log renamed .QLK (docs/arrival.md,
// "What happens to each log").
#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/guard.h"
#include "internal/base/path.h"
#include "internal/base/replace_file.h"
#include "internal/base/sysio.h"
#include "internal/mailutil/arrival_seen.h"
#include "internal/mailutil/arrival_watch.h"
#include "internal/mailutil/delivery_pool.h"
#include "internal/mailutil/folder_hold.h"
#include "internal/mailutil/mailutil_arrival.h"
#include "internal/mailutil/mailutil_index.h"
#include "internal/mailutil/msg_text.h"
#include "internal/mime/envelope.h"
#include "internal/mime/header.h"
#include "mailstor/base/avp.h"
#include "mailstor/base/datetime.h"
#include "mailstor/base/file.h"
#include "mailstor/base/gmlstr.h"
#include "mailstor/base/index.h"
#include "mailstor/base/log.h"
#include "mailstor/base/mengine.h"
#include "mailstor/base/sem.h"
#include "mailstor/mailutil/arrival.h"
#include "mailstor/mailutil/cell.h"
#include "mailstor/mailutil/mailbox.h"
#include "mailstor/mailutil/recipient.h"
#include "mailstor/module.h"
#include "mailstor/server/sindex.h"
#include "mailstor/server/ssession.h"
#include "mailstor/store/index_entries.h"
#include "mailstor/store/storage.h"

namespace {

constexpr const char* kModule = "MAILUTIL";
constexpr const char* kEventName = MAILSTOR_ARRIVAL_EVENT;
// How often the thread looks into the directory when it has no arrival event.
constexpr int kPollWithoutEventMs = 5000;

// Widths of the arrival protocol (with room for the string's end).
constexpr std::size_t kMaxRecipients = MAILSTOR_ARRIVAL_MAX_RECIPIENTS;
constexpr std::size_t kMailPathWidth = MAILSTOR_ARRIVAL_MAX_PATH + 1;
constexpr std::size_t kUserIdWidth = MAILSTOR_ARRIVAL_MAX_USER_ID + 1;
constexpr std::size_t kRootWidth = 260;

constexpr unsigned kTextThread = 15;
constexpr unsigned kTextStarted = 16;
constexpr unsigned kTextNoRoot = 17;
constexpr unsigned kTextNoUser = 18;
constexpr unsigned kTextNowhere = 19;
constexpr unsigned kTextTerminated = 20;

// A record "%s %s" behind message text 15.
void log_thread(int level, const std::string& what) {
  MS_LOG(kModule, level, "%s %s", MailUtilText(kTextThread), what.c_str());
}

char* copy_string(const std::string& s) { return strdup(s.c_str()); }

// --- Stop requests --------------------------------------------------------
//
// A request may come from a signal handler, so it only sets a flag and posts
// an unnamed semaphore (both async-signal-safe). A small helper thread of
// the running new-mail thread waits on that semaphore and posts the named
// event, which wakes a thread blocked in its wait. The flag is cleared by
// the thread that acted on it, so a request made just before a thread starts
// is not lost.
std::atomic<int> g_stopRequested{0};

// Made when the library is loaded, so that a first request from a signal
// handler initialises nothing.
struct WakeSemaphore {
  sem_t sem;
  WakeSemaphore() { ::sem_init(&sem, 0, 0); }
} g_wake;

sem_t* wake_semaphore() { return &g_wake.sem; }

class StopWaker {
 public:
  explicit StopWaker(HEV hev) : hev_(hev) {
    try {
      thread_ = std::thread([this] {
        for (;;) {
          while (::sem_wait(wake_semaphore()) != 0 && errno == EINTR) {
          }
          if (ending_.load()) return;
          SemPostEventSem(hev_);
        }
      });
    } catch (const std::exception& e) {
      MS_LOG(kModule, 4,
             "MailStoreNewMailThread: no helper thread for stop requests (%s); a stop "
             "takes effect when the next mail arrives",
             e.what());
    }
  }
  ~StopWaker() {
    if (!thread_.joinable()) return;
    ending_.store(true);
    ::sem_post(wake_semaphore());
    thread_.join();
    while (::sem_trywait(wake_semaphore()) == 0) {
    }
  }

 private:
  HEV hev_;
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

bool stop_requested() { return g_stopRequested.load() != 0; }

// --- Reading an arrival log -----------------------------------------------

// A log as the protocol's module reads it: the first line within the
// protocol's widths, then the server's own lines.
using LogContent = MailStoreArrivalLogContent;
using Field = MailStoreArrivalField;

// --- Checking the mail file a log names -----------------------------------

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool has_log_extension(const std::string& name) {
  if (name.size() < 4 || name[name.size() - 4] != '.') return false;
  const char* ext = name.c_str() + name.size() - 3;
  for (const char* e :
       {arrival::kExtWaiting, arrival::kExtClaimed, arrival::kExtKept, arrival::kExtRefused})
    if (strcasecmp(ext, e) == 0) return true;
  return false;
}

// Why the path of the log logName may not be taken, or "" when it may: it
// must name a file directly in the arrival directory whose name is the
// log's with its own extension, and none of the store's own files there.
std::string check_mail_path(const LogContent& c, const std::string& logName, int dirFd,
                            std::string* base) {
  const std::string& path = c.path;
  if (c.pathTooLong) return "the mail file path is longer than 259 characters";
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "the mail file path '" + path + "' is not a full path";
  *base = path.substr(slash + 1);
  const std::string& name = *base;
  if (name.empty() || name == "." || name == "..")
    return "the mail file path '" + path + "' names no file";
  for (unsigned char ch : name)
    if (ch < 0x20 || ch == 0x7F) return "the mail file name holds a control character";
  if (name[0] == '.') return "the mail file name '" + name + "' starts with a dot";
  if (arrival::WithLogExtension(name, arrival::kExtWaiting) !=
          arrival::WithLogExtension(logName, arrival::kExtWaiting) ||
      has_log_extension(name))
    return "the mail file '" + name + "' is not the mail file of the log " + logName;
  if (strncasecmp(name.c_str(), "QLBOX.", 6) == 0)
    return "the mail file '" + name + "' is a file of the store";
  // The directory must be the arrival directory itself, whatever way the
  // path spells it. The path is used for nothing else.
  const std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
  struct stat ds, as;
  if (::stat(dir.c_str(), &ds) != 0 || ::fstat(dirFd, &as) != 0 || !same_file(ds, as))
    return "the mail file '" + path + "' is not in the arrival directory";
  return "";
}

// --- The thread's work ------------------------------------------------------

struct Thread {
  Environment ev;
  MAILSTOR* store = nullptr;
  // serve's workers; null for the one-at-a-time thread, which delivers
  // each item itself before it reads the next log.
  arrival::DeliveryPool* pool = nullptr;
  // serve's: the arrival directory watched and scanned every few seconds
  // whatever the event says, and the profile reloaded when it changes.
  bool watch = false;
  std::string profilePath;
  arrival::FileStamp profileStamp;
  std::string arrivalDir;  // with a trailing '/'
  std::string nowhereDir;

  // The arrival directory without its trailing separator.
  std::string dirName() const {
    std::string d = arrivalDir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
  }
  // The directory's arrival event, or "" when the thread waits on an event
  // of its own (only stop requests post it) and looks every few seconds.
  std::string eventName;

  void locateDirectories();
  bool openEvent(HEV* hev);
  void serve(HEV hev);
  bool waitForMail(HEV hev);
  void reloadProfileIfChanged();
  void recover();
  void removeLeftovers();
  void sweepGoneWriters(bool force);
  std::time_t lastSweep = 0;
  void scan();
  void processLog(const std::string& name);
};

// Lists the files of the arrival directory that match the mask.
std::vector<std::string> list(const std::string& arrivalDir, const char* mask) {
  std::vector<std::string> names;
  const std::string pattern = arrivalDir + mask;
  HDIR hdir = 0;
  char name[kMailPathWidth];
  std::uint32_t size = sizeof name, attr = 0;
  if (FileFindFirst(pattern.c_str(), &hdir, 0, &size, name, &attr) != 0) return names;
  do {
    names.emplace_back(name, size);
    size = sizeof name;
  } while (FileFindNext(hdir, &size, name, &attr) == 0);
  FileFindClose(hdir);
  return names;
}

// The digits of a burst note's name ("17" of "17.ENV" or of the part
// directory "17"), or "" for another name.
std::string burst_number(const std::string& name, bool envelope) {
  std::size_t n = envelope ? name.size() - std::min<std::size_t>(name.size(), 4) : name.size();
  if (n == 0 || n > 10 || (envelope && name.compare(n, 4, ".ENV") != 0)) return "";
  for (std::size_t i = 0; i < n; ++i)
    if (name[i] < '0' || name[i] > '9') return "";
  return name.substr(0, n);
}

// Removes what a delivery cut short by a crash left in the arrival
// directory: the store's temporary files, and notes the server burst there
// that no log names (a letter's burst note is never mail: the letter stays
// until its copies are on disk, and is burst again when it is delivered).
void Thread::removeLeftovers() {
  const std::string dir = dirName();
  // Only this server writes temporaries here, and it has written none yet
  // (it holds the directory's lock): one nobody holds is a crash's, however
  // young.
  MailUtilRemoveStaleTemporaries(dir, 0.0);
  sweepGoneWriters(true);
  std::set<std::string> named;  // notes the logs name, by number
  for (const char* mask : {"*.QLL", "*.QLK", "*.QLR"}) {
    for (const std::string& name : list(arrivalDir, mask)) {
      int fd = sysio::open((arrivalDir + name).c_str(), O_RDONLY | O_NONBLOCK);
      struct stat st;
      LogContent c;
      bool read = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  MailStoreArrivalReadLogFile(fd, &c);
      if (fd >= 0) sysio::close(fd);
      if (!read) continue;
      named.insert(burst_number(FileQueryBaseName(c.path.c_str()), true));
      for (const std::string& b : c.bursts) named.insert(burst_number(b, true));
    }
  }
  int dirFd = sysio::openDir(dir.c_str());
  std::vector<sysio::DirEntry> entries;
  if (dirFd < 0 || sysio::listDir(dirFd, &entries) != 0) {
    if (dirFd >= 0) sysio::close(dirFd);
    return;
  }
  std::vector<std::pair<std::string, bool>> found;  // name, is the envelope
  for (const sysio::DirEntry& e : entries) {
    const std::string& name = e.name;
    struct stat st;
    if (sysio::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_uid != ::geteuid())
      continue;
    std::string n = S_ISREG(st.st_mode)   ? burst_number(name, true)
                    : S_ISDIR(st.st_mode) ? burst_number(name, false)
                                          : std::string();
    if (!n.empty() && !named.count(n)) found.emplace_back(name, S_ISREG(st.st_mode));
  }
  sysio::close(dirFd);
  for (const auto& [name, envelope] : found) {
    const std::string path = dir + "/" + name;
    if (envelope) {
      arrival::RemoveBurstNote(dir, name);
    } else if (!FileQueryExist((path + ".ENV").c_str())) {
      FileDeleteDirectoryTree(path.c_str());
    } else {
      continue;  // it goes with its envelope
    }
    MS_LOG(kModule, 4, "MailStoreNewMailThread: removed %s, left by a delivery cut short",
           path.c_str());
  }
}

void Thread::recover() {
  int dirFd = sysio::openDir(dirName().c_str());
  if (dirFd < 0) return;
  const std::vector<std::string> again = MailStoreArrivalRecover(dirFd, dirName());
  sysio::close(dirFd);
  // Deliveries a crash cut short go first: a second hand-over of the same
  // letter waiting beside one must find the copies it made recorded.
  for (const std::string& name : again) {
    if (stop_requested()) return;
    processLog(name);
  }
}

// The files of receiving programs that are gone, at most once a minute (and
// always when forced).
void Thread::sweepGoneWriters(bool force) {
  const std::time_t now = std::time(nullptr);
  if (!force && now - lastSweep < 60) return;
  lastSweep = now;
  int dirFd = sysio::openDir(dirName().c_str());
  if (dirFd < 0) return;
  MailStoreArrivalSweepLeftovers(dirFd, dirName());
  sysio::close(dirFd);
}

void Thread::scan() {
  sweepGoneWriters(false);
  for (const std::string& name : list(arrivalDir, "*.QLL")) {
    if (stop_requested()) return;
    processLog(name);
  }
}

// How one user ID resolved.
enum class Resolved { Recipient, Unknown, NoRoot };

struct Recipient {
  std::string user, addressee, inbox;
};

// Resolves a user ID through the engine's profile (a null ID: the entry of
// no user is asked for, for the postmaster's), setting up the mailbox on its
// first mail.
Resolved resolve(Thread& t, const std::string& userId, std::string* inbox) {
  char* entry =
      pServerMailEngine ? pServerMailEngine->MEngineQueryUserEntry(&t.ev, userId.c_str()) : nullptr;
  if (!entry) return Resolved::Unknown;
  char root[kRootWidth];
  GmlStrParseValue(entry, "root", root, sizeof root);
  if (!*root) {
    log_thread(4, MailUtilFormatText(512, kTextNoRoot, userId.c_str()));
    std::free(entry);
    return Resolved::NoRoot;
  }
  if (!t.store->MailStoreQueryExist(&t.ev, root)) {
    std::free(entry);
    return Resolved::Unknown;
  }
  if (!t.store->MailStoreQueryIndexExist(&t.ev, pathname::Join(root, "QLBOX.NDX").c_str())) {
    // The mailbox has never been set up: this is its first mail.
    AVPSTR* access = AVPSTRClass()->M_AvpStrCreate(&t.ev, "ACCESS", entry);
    MailStoreCreateUserID(access);
    qorFree(access, &t.ev);
  }
  *inbox = pathname::Join(root, "InBox");
  std::free(entry);
  return Resolved::Recipient;
}

// The postmaster's user ID: the :user. of the entry of no user, or "postmaster".
std::string postmaster_id(Thread& t) {
  std::string id = "postmaster";
  if (char* entry =
          pServerMailEngine ? pServerMailEngine->MEngineQueryUserEntry(&t.ev, nullptr) : nullptr) {
    if (char* user = GmlStrParseValue(entry, "user", nullptr, 0)) {
      if (*user) id = user;
      std::free(user);
    }
    std::free(entry);
  }
  return id;
}

// Copies the open mail file into the Nowhere directory under its own name,
// or a free name made from it: a file there is never replaced. 0, or a code.
std::uint32_t copy_to_nowhere(const std::string& nowhereDir, int mailFd, const std::string& base,
                              std::string* target) {
  if (FileTestPath(nowhereDir.c_str()) != 0) {
    std::uint32_t err = FileMakePath(nowhereDir.c_str());
    if (err != 0) return FileErrorFromErrno(static_cast<int>(err));
  }
  const char* ext = FileQueryExtension(base.c_str());
  std::string stem = *ext ? base.substr(0, base.size() - std::strlen(ext) - 1) : base;
  char* name = FileMakeUniqueName(nowhereDir.c_str(), stem.c_str(), *ext ? ext : nullptr, 0);
  if (!name) return FILE_ERROR_NOT_ENOUGH_MEMORY;
  *target = name;
  std::free(name);
  replace_file::Writer out;
  int err = out.create(*target);
  std::vector<char> buf(256 * 1024);
  for (off_t off = 0; err == 0;) {
    ssize_t n = sysio::pread(mailFd, buf.data(), buf.size(), off);
    if (n < 0) err = errno;
    if (n <= 0) break;
    err = out.write(buf.data(), static_cast<std::size_t>(n));
    off += n;
  }
  // The name was free and only this thread writes here: the rename takes it.
  if (err == 0) err = out.commit();
  return err ? replace_file::codeFromErrno(err, FILE_ERROR_WRITE_FAULT) : 0;
}

// Deletes a file of the arrival directory by its name there; the record of
// a failure as the thread writes it.
void remove_in_arrival(int dirFd, const std::string& path, const std::string& name) {
  // Not flushed: a removal a crash undoes is made again from the log.
  std::uint32_t rc = 0;
  if (name.empty() || dirFd < 0)
    rc = FILE_ERROR_FILE_NOT_FOUND;
  else if (sysio::unlinkat(dirFd, name.c_str(), 0) != 0)
    rc = FileErrorFromErrno(errno);
  if (rc != 0)
    MS_LOG(kModule, 4, "MailStoreNewMailThread: Return code %d removing %s (%s)",
           static_cast<int>(rc), path.c_str(), FileErrorText(rc));
}

// Entries of the inbox's index that are copies of the letter name made by a
// delivery with one of the stamps.
int count_stamped_copies(Environment& ev, MAILSTOR* store, const std::string& inbox,
                         const std::string& name, const std::vector<std::string>& stamps) {
  const std::string index = pathname::Join(inbox, "QLBOX.NDX");
  int n = 0;
  for (INDEX* e : MailStoreIndexEntries(&ev, store, index.c_str())) {
    const char* entryName = e->ObjQueryName(&ev);
    const DATETIME* arrived = e->IndexQueryDate(&ev, INDEX_DATE_RECEIVED);
    if (!entryName || !arrived || name != entryName) continue;
    const std::string stamp = arrival::StampOf(*arrived);
    for (const std::string& s : stamps)
      if (s == stamp) {
        ++n;
        break;
      }
  }
  return n;
}

// Whether a try line's stamp (YYYYMMDDhhmmssHH and the zone) names the
// moment t, to the hundredth.
bool stamp_is(const std::string& stamp, const struct timespec& t) {
  unsigned y, mo, d, h, mi, se, hu;
  int zone;
  char tail;
  if (std::sscanf(stamp.c_str(), "%4u%2u%2u%2u%2u%2u%2u%d%c", &y, &mo, &d, &h, &mi, &se, &hu, &zone,
                  &tail) != 8)
    return false;
  DATETIME dt{};
  dt.year = static_cast<std::uint16_t>(y);
  dt.month = static_cast<std::uint8_t>(mo);
  dt.day = static_cast<std::uint8_t>(d);
  dt.hours = static_cast<std::uint8_t>(h);
  dt.minutes = static_cast<std::uint8_t>(mi);
  dt.seconds = static_cast<std::uint8_t>(se);
  dt.hundredths = static_cast<std::uint8_t>(hu);
  dt.timezone = static_cast<std::int16_t>(zone);
  std::int64_t sec = 0;
  std::int32_t nsec = 0;
  return DateTimeToEpoch(&dt, &sec, &nsec) && sec == static_cast<std::int64_t>(t.tv_sec) &&
         nsec / 10000000 == static_cast<std::int32_t>(t.tv_nsec / 10000000);
}

// One arrival log, from its first reading to its claim and delivery, step by
// step. A step that ends the log's turn refuses it (set aside for a person),
// keeps its mail (set aside with the reason), or leaves it for the next pass.
class LogTurn {
 public:
  LogTurn(Thread& t, const std::string& name) : t_(t), name_(name), logPath_(t.arrivalDir + name) {}
  ~LogTurn() {
    if (item_.seen && reserved_) item_.seen->release(item_.seenKey);
  }
  LogTurn(const LogTurn&) = delete;
  LogTurn& operator=(const LogTurn&) = delete;

  void run() {
    // A log's turn may change the arrival directory and the inboxes before
    // its claim (a set-aside, copies a crash left): only the cell's owner.
    if (!MailStoreCellEpochHolds()) return;
    if (!openLog()) return;
    if (!emptyLog() && !checkMail()) return;
    mailPath_ = emptyLog() ? std::string() : pathname::Join(t_.dirName(), base_.c_str());
    resolveRecipients();
    if (anyUnknown_) sendUnknownsOn();
    if (!openSeen()) return;
    leaveOutServed();
    leaveOutDelivered();
    if (!log_.tries.empty() && item_.mailFd >= 0) removeCutShortCopies();
    if (open_.empty()) return finishServed();
    if (item_.mailFd < 0) return keep("the mail file " + base_ + " does not exist");
    item_.earlierBursts = log_.bursts;
    claimAndDeliver();
  }

 private:
  // An empty log names nothing: the Part's deletion of the empty mail name
  // fails and is logged, and the log goes.
  bool emptyLog() const { return log_.path.empty() && !log_.hasRecipientPart; }

  void refuse(const std::string& why) {
    MS_LOG(kModule, 5, "MailStoreNewMailThread: arrival log %s refused: %s", logPath_.c_str(),
           why.c_str());
    arrival::LogSetAside(item_.dirFd, t_.dirName(), name_, item_.logFd, arrival::kExtRefused, why);
  }
  void keep(const std::string& why) {
    MS_LOG(kModule, 4, "MailStoreNewMailThread: mail of %s kept in the arrival directory: %s",
           logPath_.c_str(), why.c_str());
    arrival::LogSetAside(item_.dirFd, t_.dirName(), name_, item_.logFd, arrival::kExtKept, why);
  }

  // Reads the log, without following a link and without blocking on a pipe,
  // and keeps it open for the progress of its delivery when it may be
  // written. False when its turn ends here.
  bool openLog() {
    item_.dirFd = sysio::openDir(t_.dirName().c_str());
    if (item_.dirFd < 0) return false;  // tried again on the next pass
    int fd = sysio::openat(item_.dirFd, name_.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0 && errno == EACCES)
      fd = sysio::openat(item_.dirFd, name_.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
      if (errno == ELOOP)
        arrival::LogSetAside(item_.dirFd, t_.dirName(), name_, -1, arrival::kExtRefused,
                             "the arrival log is a symbolic link");
      return false;  // it stays .QLL and is tried again on the next pass
    }
    struct stat ls;
    if (::fstat(fd, &ls) == 0) sender_ = ls.st_uid;
    if (::fstat(fd, &ls) != 0 || !S_ISREG(ls.st_mode)) {
      sysio::close(fd);
      arrival::LogSetAside(item_.dirFd, t_.dirName(), name_, -1, arrival::kExtRefused,
                           "the arrival log is not a regular file");
      return false;
    }
    // A second name of a log would let whoever made it change what the
    // log says after the server read it.
    if (ls.st_nlink != 1) {
      sysio::close(fd);
      arrival::LogSetAside(item_.dirFd, t_.dirName(), name_, -1, arrival::kExtRefused,
                           "the arrival log has other links");
      return false;
    }
    logOwner_ = ls.st_uid;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!MailStoreArrivalReadLogFile(fd, &log_)) {
      sysio::close(fd);
      return false;  // tried again on the next pass
    }
    if ((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR) {
      item_.logFd = fd;
    } else {
      sysio::close(fd);
      MS_LOG(kModule, 4,
             "MailStoreNewMailThread: can't write progress into %s; a crash while it "
             "is delivered can deliver it twice",
             logPath_.c_str());
    }
    return true;
  }

  // The mail file the log names: in the arrival directory, a regular file
  // with no other links, opened without following a link. A missing one is
  // no fault yet (its copies may all be made). False when the log is
  // refused or its mail kept.
  bool checkMail() {
    std::string why = check_mail_path(log_, name_, item_.dirFd, &base_);
    if (why.empty() && log_.fieldCount > kMaxRecipients)
      why = "the log names " + std::to_string(log_.fieldCount) + " recipients; at most " +
            std::to_string(kMaxRecipients) + " are taken";
    if (!why.empty()) {
      refuse(why);
      return false;
    }
    item_.mailFd = sysio::openat(item_.dirFd, base_.c_str(), O_RDONLY | O_NONBLOCK);
    if (item_.mailFd < 0) {
      int err = errno;
      if (err == ELOOP) {
        refuse("the mail file " + base_ + " is a symbolic link");
        return false;
      }
      if (err != ENOENT) {
        keep("can't open the mail file " + base_ + ": " + std::strerror(err));
        return false;
      }
      return true;
    }
    struct stat ms;
    if (::fstat(item_.mailFd, &ms) != 0 || !S_ISREG(ms.st_mode)) {
      refuse("the mail file " + base_ + " is not a regular file");
      return false;
    }
    if (ms.st_nlink != 1) {
      refuse("the mail file " + base_ + " has other links");
      return false;
    }
    // A letter is handed over by the one who wrote it: a log of one sender
    // never sends another sender's letter anywhere.
    if (ms.st_uid != logOwner_) {
      refuse("the mail file " + base_ + " and its log have different owners");
      return false;
    }
    ::fcntl(item_.mailFd, F_SETFL, ::fcntl(item_.mailFd, F_GETFL) & ~O_NONBLOCK);
    return true;
  }

  void unknown(const std::string& id) {
    log_thread(4, MailUtilFormatText(512, kTextNoUser, id.c_str()));
    anyUnknown_ = true;
    lastUnknown_ = id;
  }

  // The recipients in the order the log names them; an unknown one is
  // remembered for the postmaster.
  void resolveRecipients() {
    for (const Field& f : log_.fields) {
      if (f.tooLong) {
        MS_LOG(kModule, 4,
               "MailStoreNewMailThread: user ID '%s...' in %s is longer than %d "
               "characters; it is taken as unknown",
               f.id.c_str(), logPath_.c_str(), static_cast<int>(kUserIdWidth - 1));
        unknown(f.id);
        continue;
      }
      std::string inbox;
      // An address's extension ("alice+lists") names its user.
      const std::string id = MailStoreRecipientUser(f.id);
      switch (resolve(t_, id, &inbox)) {
        case Resolved::Recipient:
          recipients_.push_back({id, id, inbox});
          break;
        case Resolved::NoRoot:
          anyDropped_ = true;
          break;
        case Resolved::Unknown:
          unknown(f.id);
          break;
      }
    }
  }

  // Mail for unknown recipients goes to the postmaster, or, without one, is
  // copied into the Nowhere directory (once: the log records it).
  void sendUnknownsOn() {
    const std::string pm = postmaster_id(t_);
    std::string inbox;
    switch (resolve(t_, pm, &inbox)) {
      case Resolved::Recipient:
        recipients_.push_back({pm, lastUnknown_, inbox});
        break;
      case Resolved::NoRoot:
        anyDropped_ = true;
        break;
      case Resolved::Unknown:
        log_thread(4, MailUtilFormatText(512, kTextNoUser, pm.c_str()));
        log_thread(4,
                   MailUtilFormatText(512, kTextNowhere, mailPath_.c_str(), t_.nowhereDir.c_str()));
        copyToNowhere();
        break;
    }
  }

  void copyToNowhere() {
    if (log_.nowhereDone) {
      MS_LOG(kModule, 3, "MailStoreNewMailThread: %s is in %s already", mailPath_.c_str(),
             t_.nowhereDir.c_str());
      nowhereCopied_ = true;
      return;
    }
    std::string target;
    std::uint32_t rc = item_.mailFd < 0
                           ? FILE_ERROR_FILE_NOT_FOUND
                           : copy_to_nowhere(t_.nowhereDir, item_.mailFd, base_, &target);
    if (rc != 0) {
      MS_LOG(kModule, 5, "MailStoreNewMailThread: Copy source='%s' target='%s' rc=%d (%s)",
             mailPath_.c_str(), t_.nowhereDir.c_str(), static_cast<int>(rc), FileErrorText(rc));
      item_.nowhereFailed = true;
    } else {
      MS_LOG(kModule, 3, "MailStoreNewMailThread: copied %s to %s", mailPath_.c_str(),
             target.c_str());
      nowhereCopied_ = true;
      if (item_.logFd >= 0) arrival::LogAppendLine(item_.logFd, MAILSTOR_ARRIVAL_LINE_NOWHERE);
    }
  }

  // The recipients still to serve: those a delivery of this log before a
  // crash served are left out, by the log's records and then by the copies
  // in their inboxes that a crash took the record of.
  void leaveOutServed() {
    std::vector<bool> used(log_.served.size(), false);
    std::map<std::string, int> servedIn;  // copies recorded, by inbox
    for (Recipient& r : recipients_) {
      bool done = false;
      for (std::size_t i = 0; i < log_.served.size() && !done; ++i)
        if (!used[i] && log_.served[i].user == r.user && log_.served[i].addressee == r.addressee)
          used[i] = done = true;
      if (done) {
        ++servedIn[r.inbox];
        MS_LOG(kModule, 3, "MailStoreNewMailThread: %s got %s before; not delivered again",
               r.user.c_str(), mailPath_.c_str());
      } else {
        open_.push_back(r);
      }
    }
    if (!open_.empty() && !log_.tries.empty()) leaveOutUnrecorded(servedIn);
    servedBefore_ = recipients_.size() > open_.size();
  }

  // Copies an earlier delivery made whose record a crash took: entries of
  // the letter's name in the inbox stamped by one of the log's deliveries,
  // beyond those the log records.
  void leaveOutUnrecorded(std::map<std::string, int>& servedIn) {
    std::map<std::string, int> found;  // by inbox
    for (const Recipient& r : open_)
      if (!found.count(r.inbox))
        found[r.inbox] =
            count_stamped_copies(t_.ev, t_.store, r.inbox, base_, log_.tries) - servedIn[r.inbox];
    std::vector<Recipient> still;
    for (Recipient& r : open_) {
      int& copies = found[r.inbox];
      if (copies <= 0) {
        still.push_back(std::move(r));
        continue;
      }
      --copies;
      MS_LOG(kModule, 3,
             "MailStoreNewMailThread: %s has %s from a delivery cut short; not "
             "delivered again",
             r.user.c_str(), mailPath_.c_str());
      if (item_.logFd >= 0)
        arrival::LogAppendLine(item_.logFd, MailStoreArrivalLineServed(r.user, r.addressee));
      if (item_.seen) item_.seen->add(item_.seenKey, r.user, r.addressee, item_.seenStem);
    }
    open_.swap(still);
  }

  // What a delivery of this log that a crash cut short left in the inboxes
  // still to serve: a copy whose index entry was never written (a complete
  // envelope the index does not list: a rebuild would list the letter
  // twice) and its envelope being written, known as this letter's by the
  // letter's header they carry and by no writer still holding their part
  // directory (its lock); part directories without an envelope and copies'
  // staging that no writer holds. None of them is ever the only copy of a
  // letter: its source goes only once the copy's index entry is written.
  // The letter is then copied again to each.
  void removeCutShortCopies() {
    // The letter's header as its burst note has it: a copy carries the same
    // (the postmaster's with another subject).
    std::vector<mime::HeaderField> header;
    for (auto b = log_.bursts.rbegin(); b != log_.bursts.rend() && header.empty(); ++b) {
      mime::Envelope env;
      std::string why;
      if (burst_number(*b, true).empty()) continue;
      if (mime::EnvelopeRead(pathname::Join(t_.dirName(), *b), &env, &why))
        header = std::move(env.header);
    }
    // Every inbox the log names: a copy staged for a recipient whose copy
    // was then found made is left over too.
    std::set<std::string> done;
    for (const Recipient& r : recipients_) {
      if (!done.insert(r.inbox).second) continue;
      // Workers may be copying other letters into the inbox: the cleaning
      // waits until the copies handed over before are over and holds back
      // those handed over after, and takes the inbox's lock against other
      // programs, so that it never takes another copy in flight for a
      // leftover. An inbox that cannot be held is left as it is (what is
      // left over there is never mail's only copy).
      std::unique_ptr<arrival::InboxTurnstile::ItemTickets> held;
      if (t_.pool && !(held = t_.pool->holdInboxes({r.inbox}))) continue;
      FolderHold locked(r.inbox);
      removeCutShortCopiesIn(r.inbox, header);
    }
  }

  // Whether two headers are one letter's, the subject aside.
  static bool same_letter(const std::vector<mime::HeaderField>& a,
                          const std::vector<mime::HeaderField>& b) {
    auto next = [](const std::vector<mime::HeaderField>& h, std::size_t i) {
      while (i < h.size() && strcasecmp(h[i].name.c_str(), "Subject") == 0) ++i;
      return i;
    };
    std::size_t i = next(a, 0), j = next(b, 0);
    for (; i < a.size() && j < b.size(); i = next(a, i + 1), j = next(b, j + 1))
      if (strcasecmp(a[i].name.c_str(), b[j].name.c_str()) != 0 || a[i].raw != b[j].raw)
        return false;
    return i >= a.size() && j >= b.size() && !a.empty();
  }

  void removeCutShortCopiesIn(const std::string& inbox,
                              const std::vector<mime::HeaderField>& header) {
    int dirFd = sysio::openDir(inbox.c_str());
    std::vector<sysio::DirEntry> entries;
    if (dirFd < 0 || sysio::listDir(dirFd, &entries) != 0) {
      if (dirFd >= 0) sysio::close(dirFd);
      return;
    }
    std::set<std::string> listed;
    for (INDEX* e :
         MailStoreIndexEntries(&t_.ev, t_.store, pathname::Join(inbox, "QLBOX.NDX").c_str()))
      if (qorObjIsA(e, SINDEXClass()))
        if (const char* f = static_cast<SINDEX*>(e)->SIndexQueryFileName(&t_.ev)) listed.insert(f);
    std::set<std::string> names;
    for (const sysio::DirEntry& e : entries) names.insert(e.name);
    // Whether the envelope file is a copy of this letter: it bears the
    // stamp of one of the log's deliveries as its time (every copy does),
    // or the letter's header as its burst note has it.
    auto copyOfLetter = [&](const std::string& name) {
      struct stat es;
      if (sysio::fstatat(dirFd, name.c_str(), &es, AT_SYMLINK_NOFOLLOW) == 0)
        for (const std::string& s : log_.tries)
          if (stamp_is(s, es.st_mtim)) return true;
      mime::Envelope env;
      std::string why;
      return !header.empty() && mime::EnvelopeRead(pathname::Join(inbox, name), &env, &why) &&
             same_letter(env.header, header);
    };
    auto isParts = [&](const std::string& dir) {
      struct stat ps;
      return sysio::fstatat(dirFd, (dir + "/" + std::string(mime::kPartsMarker)).c_str(), &ps,
                            AT_SYMLINK_NOFOLLOW) == 0 &&
             S_ISREG(ps.st_mode);
    };
    // A directory nobody holds: its writer's lock is gone with it (or it is
    // gone itself, removed as a leftover a moment ago). The lock taken to
    // find that out is kept until the entry is done with, so that no writer
    // takes the directory up in between.
    std::vector<int> probes;
    auto unheld = [&](const std::string& dir) {
      int fd = sysio::openat(dirFd, dir.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 && errno == ENOENT) return true;
      bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (free)
        probes.push_back(fd);
      else if (fd >= 0)
        sysio::close(fd);
      return free;
    };
    auto letGo = [&] {
      for (int fd : probes) sysio::close(fd);
      probes.clear();
    };
    auto gone = [&](const std::string& name, bool dir) {
      const std::string path = pathname::Join(inbox, name);
      bool ok = dir ? FileDeleteDirectoryTree(path.c_str()) == 0
                    : sysio::unlinkat(dirFd, name.c_str(), 0) == 0;
      if (ok)
        MS_LOG(kModule, 4, "MailStoreNewMailThread: removed %s, left by a delivery of %s cut short",
               path.c_str(), mailPath_.c_str());
    };
    for (const sysio::DirEntry& e : entries) {
      letGo();
      const std::string& n = e.name;
      struct stat st;
      if (sysio::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string num = n.size() > 4 ? n.substr(0, n.size() - 4) : std::string();
      if (S_ISREG(st.st_mode) && !num.empty() && burst_number(n, true) == num && !listed.count(n)) {
        // An envelope the index does not list, of this letter, that no
        // writer is still at (its part directory is not held).
        if ((names.count(num) && !unheld(num)) || !copyOfLetter(n)) continue;
        if (names.count(num)) gone(num, true);
        gone(n, false);
      } else if (S_ISREG(st.st_mode) && n[0] == '.' && n.size() > 8 &&
                 n.compare(n.size() - 4, 4, ".tmp") == 0 && n.find(".ENV.") != std::string::npos) {
        // The envelope of a copy being written, whole, of this letter,
        // whose writer is gone (its part directory is not held).
        std::size_t at = n.find(".ENV."), from = at;
        while (from > 0 && n[from - 1] >= '0' && n[from - 1] <= '9') --from;
        const std::string number = n.substr(from, at - from);
        // One cut short while it was written is no envelope at all: it is
        // never a letter's only copy (the letter waits in the arrival
        // directory until every recipient is served), so it goes too.
        mime::Envelope partial;
        std::string why;
        if ((number.empty() || !names.count(number) || unheld(number)) &&
            (copyOfLetter(n) || !mime::EnvelopeRead(pathname::Join(inbox, n), &partial, &why)))
          gone(n, false);
      } else if (S_ISDIR(st.st_mode) && !burst_number(n, false).empty() &&
                 !names.count(n + ".ENV")) {
        // A part directory without its envelope (the marker tells it from a
        // folder) that no writer holds: its parts are never the only copy
        // of a letter, since a note's source goes only once its envelope is
        // in place.
        if (isParts(n) && unheld(n)) gone(n, true);
      } else if (S_ISDIR(st.st_mode) && n.size() > 7 && n[0] == '.' &&
                 n.compare(n.size() - 6, 6, ".parts") == 0) {
        // A copy's staging (the store's own temporary name) that no writer
        // holds; its marker may not be written yet.
        if (unheld(n)) gone(n, true);
      }
    }
    letGo();
    sysio::close(dirFd);
    MailUtilRemoveStaleTemporaries(inbox);
  }

  // The record of delivered hand-overs, when the profile keeps one: the
  // hand-over is known by its sender and the MTA's queue ID, else the
  // letter's digest. What this log served before a crash is in it too.
  // False when another delivery of the same hand-over is in progress: the
  // log waits for a later pass.
  bool openSeen() {
    item_.seenDecided = true;
    if (emptyLog() || recipients_.empty() || item_.mailFd < 0) return true;
    const long window = arrival::SeenWindow();
    if (window <= 0) return true;
    const std::string digest =
        log_.queueId.empty() ? arrival::FileDigest(item_.mailFd) : std::string();
    const std::string key =
        arrival::HandoverKey(arrival::HandoverSender(sender_, log_.peer), log_.queueId, digest);
    arrival::SeenHandovers* seen =
        key.empty() ? nullptr : arrival::SeenHandovers::Of(item_.dirFd, t_.dirName(), window);
    if (!seen) return true;
    if (!seen->reserve(key)) {
      MS_LOG(kModule, 3,
             "MailStoreNewMailThread: the same hand-over as %s is being delivered; it is taken "
             "on a later pass",
             logPath_.c_str());
      return false;
    }
    reserved_ = true;
    item_.seen = seen;
    item_.seenKey = key;
    item_.seenStem = name_.size() > 4 ? name_.substr(0, name_.size() - 4) : name_;
    for (const MailStoreArrivalServedCopy& c : log_.served)
      seen->add(key, c.user, c.addressee, item_.seenStem);
    return true;
  }

  // Recipients who got this hand-over through another log (the MTA handed
  // the letter over again) are not served twice.
  void leaveOutDelivered() {
    if (!item_.seen) return;
    std::vector<Recipient> still;
    for (Recipient& r : open_) {
      if (!item_.seen->has(item_.seenKey, r.user, r.addressee, item_.seenStem)) {
        still.push_back(std::move(r));
        continue;
      }
      MS_LOG(kModule, 3,
             "MailStoreNewMailThread: %s got %s in an earlier hand-over (%s); not delivered "
             "again",
             r.user.c_str(), mailPath_.c_str(), item_.seenKey.c_str());
      servedBefore_ = true;
    }
    open_.swap(still);
  }

  // Nothing left to deliver: the mail goes with its log, unless it would
  // then be nowhere at all.
  void finishServed() {
    if (item_.seen) item_.seen->flush();
    if (item_.nowhereFailed) return keep("the copy to the Nowhere directory failed");
    if (!servedBefore_ && !nowhereCopied_ && anyDropped_)
      return keep("no recipient could take it (a user without a root directory)");
    // A delivery before a crash may have made every copy: the mail goes,
    // with what that delivery burst it into.
    for (const std::string& b : log_.bursts) arrival::RemoveBurstNote(t_.dirName(), b);
    remove_in_arrival(item_.dirFd, emptyLog() ? std::string() : mailPath_, base_);
    if (item_.logFd >= 0) {
      sysio::close(item_.logFd);
      item_.logFd = -1;
    }
    remove_in_arrival(item_.dirFd, logPath_, name_);
  }

  // The log is claimed (renamed, so a second server passes it over and
  // recovery knows it was begun), then the mail is delivered to the
  // recipients still open.
  void claimAndDeliver() {
    const std::string claimed = arrival::WithLogExtension(name_, arrival::kExtClaimed);
    int err = 0;
    if (!MailStoreCellEpochHolds()) return;
    // A letter whose claim failed is not delivered: its writer may have
    // taken it back (and told its sender so), or the name could not be
    // changed, and a delivery nobody claimed could be made twice. The log is
    // taken again on a later pass if it is still there.
    if (MailStoreArrivalClaim(item_.dirFd, name_, &err) != MailStoreArrivalClaimResult::kClaimed) {
      MS_LOG(kModule, 4, "MailStoreNewMailThread: Return code %d trying to rename %s to %s",
             static_cast<int>(FileErrorFromErrno(err)), logPath_.c_str(),
             (t_.arrivalDir + claimed).c_str());
      return;
    }
    auto* d = static_cast<DELIVERY*>(std::calloc(1, sizeof(DELIVERY)));
    if (!d) return keep("out of memory");
    d->cRecipients = static_cast<std::int32_t>(open_.size());
    d->apszUsers = static_cast<char**>(std::calloc(2 * open_.size(), sizeof(char*)));
    d->apszInboxes = static_cast<char**>(std::calloc(open_.size(), sizeof(char*)));
    d->pszMailFile = copy_string(mailPath_);
    for (std::size_t i = 0; d->apszUsers && d->apszInboxes && i < open_.size(); ++i) {
      d->apszUsers[2 * i] = copy_string(open_[i].user);
      d->apszUsers[2 * i + 1] = copy_string(open_[i].addressee);
      d->apszInboxes[i] = copy_string(open_[i].inbox);
    }
    auto job = std::make_unique<arrival::Job>();
    job->delivery = d;
    // The hand-over stays reserved until the worker has delivered it.
    item_.seenReserved = reserved_;
    reserved_ = false;
    job->item = arrival::TakeItem(item_);
    if (!t_.pool || !t_.pool->submit(job)) arrival::DeliverJob(*job);
  }

  Thread& t_;
  const std::string name_, logPath_;
  arrival::Item item_;
  LogContent log_;
  std::string base_;      // the mail file's name in the arrival directory
  uid_t logOwner_ = 0;    // who wrote the log
  std::string mailPath_;  // and its path ("" for an empty log)
  std::vector<Recipient> recipients_;
  std::vector<Recipient> open_;  // those still to serve
  std::string lastUnknown_;
  bool anyUnknown_ = false, anyDropped_ = false, nowhereCopied_ = false, servedBefore_ = false;
  uid_t sender_ = 0;  // the owner of the log
  bool reserved_ = false;
};

void Thread::processLog(const std::string& name) { LogTurn(*this, name).run(); }

// The arrival and Nowhere directories of the engine's profile; without
// them, those of the working directory.
void Thread::locateDirectories() {
  char* root = nullptr;
  char* inbox = nullptr;
  char* nowhere = nullptr;
  MailStoreGetServerBoxes(&root, &inbox, &nowhere);
  if (root && inbox && nowhere) {
    arrivalDir = std::string(inbox) + "/";
    nowhereDir = nowhere;
  } else {
    MS_LOG(kModule, 4,
           "MailStoreNewMailThread: can't get server directories; assuming current "
           "directory for arrival directory");
    arrivalDir = "InBox/";
    nowhereDir = "Nowhere";
  }
  std::free(root);
  std::free(inbox);
  std::free(nowhere);
  // Not an error: the thread waits, and mail arrives once the directory is made.
  if (FileTestPath(dirName().c_str()) != 0)
    MS_LOG(kModule, 4,
           "MailStoreNewMailThread: the arrival directory %s does not exist; no mail "
           "can arrive until it does",
           dirName().c_str());
}

// Whether a new-mail thread has recovered the arrival directory and takes
// mail (MailStoreWaitNewMailThreadReady).
struct ReadyState {
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
};
ReadyState& ready_state() {
  static ReadyState* s = new ReadyState;  // outlives threads at exit
  return *s;
}
struct ReadyMark {
  ReadyMark() { set(true); }
  ~ReadyMark() { set(false); }
  static void set(bool ready) {
    ReadyState& s = ready_state();
    std::lock_guard<std::mutex> g(s.mutex);
    s.ready = ready;
    s.changed.notify_all();
  }
};

// What a crash left is mended first; then the directory is scanned at once
// (mail may have arrived while no thread ran) and after each post of the
// event, until a stop is asked for.
void Thread::serve(HEV hev) {
  StopWaker waker(hev);
  // A serve started under an epoch that is no longer the cell's mends
  // nothing: what is claimed is the new owner's to recover.
  if (!MailStoreCellEpochHolds()) return;
  std::unique_ptr<arrival::ArrivalWatch> watcher;
  if (watch) watcher = std::make_unique<arrival::ArrivalWatch>(dirName(), hev);
  if (!profilePath.empty()) profileStamp = arrival::StampFile(profilePath);
  recover();
  // The burst notes of the logs recovered are named only by their claimed
  // logs while workers deliver them: what is left over is told apart only
  // once they are delivered.
  if (pool) pool->drain();
  removeLeftovers();
  ReadyMark ready;
  for (bool first = true; !stop_requested(); first = false) {
    if (!first && !waitForMail(hev)) continue;
    // Between items: a user added to the profile is known to the next log.
    reloadProfileIfChanged();
    scan();
  }
}

// The profile file replaced or changed since it was loaded: loaded again
// (the engine swaps the whole profile at once; a profile that does not
// load leaves the one before in use).
void Thread::reloadProfileIfChanged() {
  if (profilePath.empty()) return;
  arrival::FileStamp now = arrival::StampFile(profilePath);
  if (now == profileStamp || !now.exists) return;
  profileStamp = now;
  char* error = nullptr;
  if (MEngineLoadServerProfile(profilePath.c_str(), &error) == 0)
    MS_LOG(kModule, 3, "MailStoreServe: profile %s changed; reloaded", profilePath.c_str());
  else
    MS_LOG(kModule, 5,
           "MailStoreServe: profile %s changed but does not load (%s); the one before stays",
           profilePath.c_str(), error ? error : "");
  std::free(error);
}

// The arrival event of the directory, derived from it so that two sites
// never share one. The event is a wake-up and nothing more: when it cannot
// be had (no directory yet, a stale event of another user in the way) the
// thread makes an event of its own, which stop requests post, and looks
// into the directory every few seconds instead. False only when no event
// at all can be made.
bool Thread::openEvent(HEV* hev) {
  eventName = MailStoreArrivalEventName(dirName().c_str());
  if (!eventName.empty()) {
    std::uint32_t rc = SemCreateEventSem(eventName.c_str(), hev, 0, 0);
    if (rc == 0) return true;
    MS_LOG(kModule, 4,
           "MailStoreNewMailThread: can't open the arrival event %s (rc=%d); looking for mail "
           "every %d s instead",
           eventName.c_str(), static_cast<int>(rc), kPollWithoutEventMs / 1000);
  }
  eventName.clear();
  std::uint32_t rc = SemCreateEventSem(nullptr, hev, 0, 0);
  if (rc == 0) return true;
  char what[128];
  std::snprintf(what, sizeof what, "SemCreateEventSem (%s): rc=%d", kEventName,
                static_cast<int>(rc));
  log_thread(5, what);
  return false;
}

// Waits for the arrival event and takes its posts. False when there is no
// mail to look for: a stop was asked for, or the wait failed (and is made
// again).
bool Thread::waitForMail(HEV hev) {
  MS_LOG(kModule, 3, "MailStoreNewMailThread: waiting for mail in %s", arrivalDir.c_str());
  std::uint32_t rc =
      SemWaitEventSem(hev, watch ? arrival::kRescanMilliseconds
                                 : (eventName.empty() ? kPollWithoutEventMs : SEM_INDEFINITE_WAIT));
  if (stop_requested()) return false;
  // serve scans every few seconds whatever it heard (a post can be lost),
  // and a thread without the directory's event looks every few seconds.
  if (rc == SEM_ERROR_TIMEOUT && (watch || eventName.empty())) return true;
  if (rc != 0) {
    char what[128];
    std::snprintf(what, sizeof what, "SemWaitEventSem (%s): rc=%d", eventName.c_str(),
                  static_cast<int>(rc));
    log_thread(5, what);
    return false;
  }
  std::uint32_t posts = 0;
  SemResetEventSem(hev, &posts);
  MS_LOG(kModule, 3, "MailStoreNewMailThread: %d Mail item(s) arrived", static_cast<int>(posts));
  return true;
}

}  // namespace

// --- Exported ---------------------------------------------------------------

bool MailStoreWaitNewMailThreadReady(int timeoutMs) {
  ReadyState& s = ready_state();
  std::unique_lock<std::mutex> g(s.mutex);
  return s.changed.wait_for(g, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                            [&s] { return s.ready; });
}

void MailStoreRequestNewMailThreadStop() {
  g_stopRequested.store(1);
  ::sem_post(wake_semaphore());
}

void MailStoreNewMailThread(void*) try { arrival::RunArrivalThread(nullptr, nullptr); }
MAILSTOR_CATCH_AT_EDGE("MAILUTIL", "MailStoreNewMailThread", return )

void arrival::RunArrivalThread(arrival::DeliveryPool* pool, const ServeWatch* serveWatch) {
  // The thread needs no window-system session or message queue here; its
  // error environment and storage object are set up first.
  Thread t;
  t.pool = pool;
  if (serveWatch) {
    t.watch = true;
    t.profilePath = serveWatch->profilePath;
  }
  t.store = SSESSIONClass()->M_SSessionQueryMailStore(&t.ev, nullptr);
  log_thread(3, std::string(MailUtilText(kTextStarted)));

  HEV hev = 0;
  if (!t.store) {
    log_thread(5, "MailStoreNewMailThread: no storage object");
  } else {
    t.locateDirectories();
    if (t.openEvent(&hev)) {
      t.serve(hev);
      SemCloseEventSem(hev);
      // One server per arrival directory: the event goes with it, and
      // the next server makes it anew.
      if (!t.eventName.empty()) SemUnlinkEventSem(t.eventName.c_str());
    }
    g_stopRequested.store(0);
  }
  // What was handed to the workers is delivered before the thread ends.
  if (pool) pool->drain();
  log_thread(3, std::string(MailUtilText(kTextTerminated)));
  qorFree(t.store, &t.ev);
}

// --- Shared with delivery -----------------------------------------------------

namespace arrival {

Item::~Item() {
  if (seen && seenReserved) seen->release(seenKey);
  if (mailFd >= 0) sysio::close(mailFd);
  if (logFd >= 0) sysio::close(logFd);
  if (dirFd >= 0) sysio::close(dirFd);
}

std::unique_ptr<Item> TakeItem(Item& from) {
  auto to = std::make_unique<Item>();
  std::swap(to->dirFd, from.dirFd);
  std::swap(to->mailFd, from.mailFd);
  std::swap(to->logFd, from.logFd);
  to->nowhereFailed = from.nowhereFailed;
  to->earlierBursts = std::move(from.earlierBursts);
  to->keptReason = std::move(from.keptReason);
  to->fenced = from.fenced;
  to->copies = std::move(from.copies);
  std::swap(to->turns, from.turns);
  std::swap(to->seen, from.seen);
  to->seenKey = std::move(from.seenKey);
  to->seenStem = std::move(from.seenStem);
  std::swap(to->seenReserved, from.seenReserved);
  to->seenDecided = from.seenDecided;
  return to;
}

}  // namespace arrival
