// MAILUTIL: serve, the arrival thread with delivery workers
// (mailstor/mailutil/serve.h), and the hand-over of items that a receiving
// server of the process has claimed itself.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/guard.h"
#include "internal/base/sysio.h"
#include "internal/mailutil/delivery_pool.h"
#include "internal/mailutil/mailutil_arrival.h"
#include "mailstor/base/avp.h"
#include "mailstor/base/file.h"
#include "mailstor/base/gmlstr.h"
#include "mailstor/base/log.h"
#include "mailstor/base/mengine.h"
#include "mailstor/mailutil/arrival_protocol.h"
#include "mailstor/mailutil/serve.h"
#include "mailstor/module.h"

namespace {

constexpr const char* kModule = "MAILUTIL";

// The workers of the MailStoreServe that runs in this process, for items
// that other threads hand over; null while none runs.
std::mutex g_poolMutex;
// Read and written under g_poolMutex. MailStoreServe sets it before the arrival thread runs and
// clears it afterwards.
std::shared_ptr<arrival::DeliveryPool> g_pool;

// Hands out a share of its own, so a caller can go on using the pool after MailStoreServe has
// cleared g_pool.
std::shared_ptr<arrival::DeliveryPool> running_pool() {
  std::lock_guard<std::mutex> g(g_poolMutex);
  return g_pool;
}

// The claimed log and directory of an item that a receiving server hands
// over: the log beside the letter, opened without following a link.
std::unique_ptr<arrival::Item> item_of(const DELIVERY* d) {
  auto item = std::make_unique<arrival::Item>();
  const std::string mail = d->pszMailFile ? d->pszMailFile : "";
  // The item is returned even when nothing could be opened; a name under four characters has no
  // room for an extension to exchange.
  if (mail.size() < 4) return item;
  char* dirName = FileGetPathName(mail.c_str());
  // A bare file name has no directory part and means the current directory.
  const std::string dir = dirName && *dirName ? dirName : ".";
  std::free(dirName);
  item->dirFd = sysio::openDir(dir.c_str());
  if (item->dirFd < 0) return item;
  const std::string log =
      arrival::WithLogExtension(FileQueryBaseName(mail.c_str()), arrival::kExtClaimed);
  // O_NONBLOCK keeps the open from hanging on a pipe or device that bears the log's name. Once the
  // file is known to be a regular one, the flag is taken off again.
  int fd = sysio::openat(item->dirFd, log.c_str(), O_RDWR | O_NONBLOCK);
  struct stat st;
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    sysio::close(fd);
    fd = -1;
  }
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  item->logFd = fd;
  return item;
}

}  // namespace

// The CPUs this process may run on count first: pinned to 4 of 64, it gets 4 workers, within the
// maximum. The hardware count is the fallback, and as it may be 0 when unknown, the clamp makes it
// at least 1.
unsigned MailStoreServeDefaultWorkers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return std::min<unsigned>(static_cast<unsigned>(n), MAILSTOR_SERVE_MAX_WORKERS);
  }
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp<unsigned>(n, 1, MAILSTOR_SERVE_MAX_WORKERS);
}

// Returns the worker count from the server's profile, or 0 for "not given", which sends
// MailStoreServe on to its default. A missing engine, profile, pair or tag gives 0 without a log
// entry; a bad value gives 0 with one.
unsigned MailStoreServeProfileWorkers() try {
  Environment ev;
  AVPLIST* profile = pServerMailEngine ? pServerMailEngine->MEngineQueryProfile(&ev) : nullptr;
  AVP* pair = profile ? profile->AvpListFind(&ev, MAILSTOR_SERVE_PROFILE_PAIR) : nullptr;
  // The class is checked before the cast, because a pair of this name may hold another kind of
  // value.
  const char* value = pair && qorObjIsA(pair, AVPSTRClass())
                          ? static_cast<AVPSTR*>(pair)->AvpStrQueryValue(&ev)
                          : nullptr;
  char* workers = value ? GmlStrParseValue(value, MAILSTOR_SERVE_WORKERS_TAG, nullptr, 0) : nullptr;
  if (!workers) return 0;
  const std::string text = workers;
  std::free(workers);
  char* end = nullptr;
  long n = std::strtol(text.c_str(), &end, 10);
  // The whole text must be a number: "8" passes, while "8x" leaves end at the x and is refused. A
  // number too large for long comes back as LONG_MAX and fails the upper bound.
  if (text.empty() || *end || n < 1 || n > static_cast<long>(MAILSTOR_SERVE_MAX_WORKERS)) {
    MS_LOG(kModule, 4,
           "MailStoreServe: the profile's %s :%s. value '%s' is no number from 1 to %u; it is "
           "not used",
           MAILSTOR_SERVE_PROFILE_PAIR, MAILSTOR_SERVE_WORKERS_TAG, text.c_str(),
           MAILSTOR_SERVE_MAX_WORKERS);
    return 0;
  }
  return static_cast<unsigned>(n);
}
MAILSTOR_CATCH_AT_EDGE("MAILUTIL", "MailStoreServeProfileWorkers", return 0)

void MailStoreServe(const MailStoreServeSettings* pSettings) try {
  // The settings win over the profile, and the profile over the default, with 0 meaning "not
  // given" at each step. The min afterwards matters for the settings, the one source not yet
  // bounded.
  unsigned workers = pSettings ? pSettings->workers : 0;
  if (workers == 0) workers = MailStoreServeProfileWorkers();
  if (workers == 0) workers = MailStoreServeDefaultWorkers();
  workers = std::min(workers, MAILSTOR_SERVE_MAX_WORKERS);
  auto pool = std::make_shared<arrival::DeliveryPool>(workers);
  MS_LOG(kModule, 3, "MailStoreServe: %u delivery workers", pool->workers());
  {
    std::lock_guard<std::mutex> g(g_poolMutex);
    g_pool = pool;
  }
  arrival::ServeWatch watch;
  if (pSettings && pSettings->pszProfile) watch.profilePath = pSettings->pszProfile;
  arrival::RunArrivalThread(pool.get(), &watch);
  {
    // Cleared before the drain, so that later callers of MailStoreServeDeliver find no pool and
    // deliver on their own thread. Callers that took their share earlier keep the pool alive.
    std::lock_guard<std::mutex> g(g_poolMutex);
    g_pool.reset();
  }
  // Items other threads handed over meanwhile are delivered before the
  // workers end (the last holder of the pool ends them).
  pool->drain();
}
MAILSTOR_CATCH_AT_EDGE("MAILUTIL", "MailStoreServe", return )

int MailStoreServeDeliver(DELIVERY* pDelivery, unsigned char* pResults) try {
  if (!pDelivery) return 1;
  // The job refers to these locals from a worker thread, so this function must not return before
  // done has run; the wait below sees to that.
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::vector<unsigned char> copies;
  auto job = std::make_unique<arrival::Job>();
  job->delivery = pDelivery;
  // The DELIVERY stays the caller's, and its recipients are read again after the job is done.
  job->ownsDelivery = false;
  job->item = item_of(pDelivery);
  job->done = [&](arrival::Job& j) {
    std::lock_guard<std::mutex> g(m);
    // Copied out because the item belongs to the job, which this thread no longer holds after a
    // successful submit.
    copies = j.item ? j.item->copies : std::vector<unsigned char>();
    finished = true;
    // Notified with the mutex held: the waiter can't wake, return and destroy cv while this call
    // is still using it.
    cv.notify_all();
  };
  std::shared_ptr<arrival::DeliveryPool> pool = running_pool();
  // Without a pool, or when it refuses the job, the letter is delivered right here. A refused
  // submit must leave job in place, since the other branch uses it.
  if (pool && pool->submit(job)) {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return finished; });
  } else {
    arrival::DeliverJob(*job);
  }
  // Success means every recipient's copy is on disk, and no recipients at all is a failure. With 3
  // recipients and 2 entries in copies, the third counts as not made and the result is 1. pResults
  // needs room for cRecipients bytes.
  int rc = pDelivery->cRecipients > 0 ? 0 : 1;
  for (std::int32_t i = 0; i < pDelivery->cRecipients; ++i) {
    unsigned char c = static_cast<std::size_t>(i) < copies.size()
                          ? copies[i]
                          : static_cast<unsigned char>(MAILSTOR_COPY_NOT_MADE);
    if (pResults) pResults[i] = c;
    if (c != MAILSTOR_COPY_ON_DISK) rc = 1;
  }
  return rc;
}
MAILSTOR_CATCH_AT_EDGE("MAILUTIL", "MailStoreServeDeliver", return 1)

int MailStoreServeTakeBack(const char* pszMailFile, char** ppszKeptReason) try {
  // Cleared first, so the early returns don't leave the caller with a stale pointer.
  if (ppszKeptReason) *ppszKeptReason = nullptr;
  const std::string mail = pszMailFile ? pszMailFile : "";
  if (mail.size() < 4) return 1;
  char* dirName = FileGetPathName(mail.c_str());
  const std::string dir = dirName && *dirName ? dirName : ".";
  std::free(dirName);
  const std::string base = FileQueryBaseName(mail.c_str());
  int dirFd = sysio::openDir(dir.c_str());
  if (dirFd < 0) return 1;
  // Closes the directory on each way out from here on, exceptions included.
  struct CloseDir {
    int fd;
    ~CloseDir() { sysio::close(fd); }
  } closeDir{dirFd};
  std::string keptReason;
  bool left = false;
  // The log first (what recovery acts on), then what it names.
  for (const char* ext : {arrival::kExtKept, arrival::kExtClaimed}) {
    const std::string log = arrival::WithLogExtension(base, ext);
    int fd = sysio::openat(dirFd, log.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
      // A log that isn't there is no failure, as the letter need not have both. Any other error
      // means something may remain, which makes the result 1.
      if (errno != ENOENT) left = true;
      continue;
    }
    MailStoreArrivalLogContent content;
    struct stat st;
    bool read =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && MailStoreArrivalReadLogFile(fd, &content);
    sysio::close(fd);
    if (!read) {
      left = true;
      continue;
    }
    if (!content.kept.empty()) keptReason = content.kept;
    // The notes are removed only after their log is gone. If the log can't be removed, they stay,
    // so that a log left behind doesn't name notes that have vanished.
    if (sysio::unlinkat(dirFd, log.c_str(), 0) != 0 && errno != ENOENT) {
      MS_LOG(kModule, 5, "MailStoreServeTakeBack: can't remove %s/%s: %s", dir.c_str(), log.c_str(),
             std::strerror(errno));
      left = true;
      continue;
    }
    for (const std::string& b : content.bursts) arrival::RemoveBurstNote(dir, b);
  }
  if (sysio::unlinkat(dirFd, base.c_str(), 0) != 0 && errno != ENOENT) left = true;
  // Without this flush a crash could bring the removed names back, so a failed flush also counts
  // as something left.
  if (sysio::fsync(dirFd) != 0) {
    MS_LOG(kModule, 5, "MailStoreServeTakeBack: can't flush %s: %s", dir.c_str(),
           std::strerror(errno));
    left = true;
  }
  // The reason is allocated with strdup and the caller must free it. It is handed over even when
  // the result is 1.
  if (ppszKeptReason && !keptReason.empty()) *ppszKeptReason = strdup(keptReason.c_str());
  return left ? 1 : 0;
}
MAILSTOR_CATCH_AT_EDGE("MAILUTIL", "MailStoreServeTakeBack", return 1)
