// Utilities: delays, thread priority, threads, and the file extension of a
// content type.
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <unordered_map>

#include "internal/base/guard.h"
#include "mailstor/base/log.h"
#include "mailstor/base/util.h"

void UtilDelay(std::uint32_t ms) {
  if (ms == 0) {
    // Callers yield once per item of long loops (a listing yields before
    // every record) so that other threads get to run. The scheduler runs
    // them anyway when a time slice ends, and a system call per record
    // would cost more than the record: the processor is given up at most
    // once per tick of the coarse clock (a few milliseconds) per thread.
    thread_local std::int64_t lastTick = -1;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    const std::int64_t tick = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    if (tick != lastTick) {
      ::sched_yield();
      lastTick = tick;
    }
    return;
  }
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

namespace {

// How much nicer than it started a lowered thread runs. The level is fixed, so
// lowering again (every delivery does) changes nothing.
constexpr int kLowered = 10;
thread_local bool t_lowered = false;
thread_local int t_normalNice = 0;

}  // namespace

void UtilSetPriority(int lower) {
  // On Linux a nice value belongs to a thread when it is set by thread id.
  id_t tid = static_cast<id_t>(::syscall(SYS_gettid));
  if (lower == 1) {
    if (t_lowered) return;
    errno = 0;
    int current = ::getpriority(PRIO_PROCESS, tid);
    if (current == -1 && errno) return;
    t_normalNice = current;
    int target = current + kLowered > 19 ? 19 : current + kLowered;
    if (::setpriority(PRIO_PROCESS, tid, target) == 0)
      t_lowered = true;
    else
      MS_LOG("UTIL", 4, "UtilSetPriority: setpriority: errno=%d (%s)", errno, std::strerror(errno));
  } else if (lower == 0 && t_lowered) {
    // Raising it back needs the right to; without it the thread stays lowered.
    if (::setpriority(PRIO_PROCESS, tid, t_normalNice) == 0) t_lowered = false;
  }
}

namespace {

struct Start {
  void (*fn)(void*);
  void* arg;
};

// Set on the threads ThreadBegin started: ThreadEnd ends them by unwinding
// to threadMain, which lets every destructor run and no handler swallow it.
thread_local bool t_startedHere = false;

// The undefined-behaviour checker takes a forced unwind (pthread_exit or a
// cancellation on this thread), which carries no exception object, for a
// reference bound to null where it is caught; catching it is how glibc asks
// for it to be passed on.
__attribute__((no_sanitize("undefined"))) void* threadMain(void* p) {
  std::unique_ptr<Start> s(static_cast<Start*>(p));
  auto fn = s->fn;
  void* arg = s->arg;
  s.reset();
  // An exception must not end the host's process from a thread of ours.
  t_startedHere = true;
  try {
    fn(arg);
  } catch (const UtilThreadExit&) {
    // ThreadEnd: the thread's own end.
  } catch (abi::__forced_unwind&) {
    throw;  // pthread_exit or a cancellation: the unwinding must go on
  } catch (...) {
    UtilLogException("UTIL", "ThreadBegin");
  }
  return nullptr;
}

std::atomic<long> g_threadIds{0};

// The stack sizes that callers ask for were reckoned for a leaner runtime;
// parsing mail here needs more, so no thread gets less than this.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kMinStack = 4u << 20;
#else
constexpr size_t kMinStack = 1u << 20;
#endif

}  // namespace

long ThreadBegin(void (*fn)(void*), std::uint32_t stackSize, void* arg) {
  if (!fn) return -1;
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size_t stack = stackSize;
  if (stack < kMinStack) stack = kMinStack;
  if (stack < static_cast<size_t>(PTHREAD_STACK_MIN)) stack = PTHREAD_STACK_MIN;
  stack = (stack + page - 1) / page * page;

  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return -1;
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, stack);
  auto* start = new (std::nothrow) Start{fn, arg};
  if (!start) return -1;
  pthread_t th;
  int rc = ::pthread_create(&th, &attr, threadMain, start);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    MS_LOG("UTIL", 5, "ThreadBegin: pthread_create: %d (%s)", rc, std::strerror(rc));
    return -1;
  }
  return ++g_threadIds;
}

void ThreadEnd() {
  if (t_startedHere) throw UtilThreadExit{};
  ::pthread_exit(nullptr);
}

namespace {

struct MimeTable {
  std::mutex mutex;
  bool loaded = false;
  std::string path = "/etc/mime.types";
  std::unordered_map<std::string, std::string> map;  // "type/subtype" (lower case) -> EXT
};
MimeTable& mimeTable() {
  static auto* t = new MimeTable();
  return *t;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An extension fit for a file name of the store: [A-Z0-9], 1 to 8 long.
bool fitExtension(const std::string& e, std::string* out) {
  if (e.empty() || e.size() > 8) return false;
  std::string up;
  for (char c : e) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  *out = up;
  return true;
}

void loadMimeTypes(MimeTable& t) {
  t.loaded = true;
  t.map.clear();
  if (t.path.empty()) return;
  std::ifstream in(t.path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string type, ext, fit;
    if (!(words >> type) || type.find('/') == std::string::npos) continue;
    type = lower(type);
    if (t.map.count(type)) continue;
    // The first extension listed that makes a good name.
    while (words >> ext) {
      if (fitExtension(ext, &fit)) {
        t.map.emplace(type, fit);
        break;
      }
    }
  }
}

const char* builtinExtension(const std::string& type) {
  static const std::pair<const char*, const char*> table[] = {
      {"text/plain", "TXT"},
      {"text/html", "HTM"},
      {"text/enriched", "ETX"},
      {"text/richtext", "RTX"},
      {"text/css", "CSS"},
      {"text/csv", "CSV"},
      {"text/calendar", "ICS"},
      {"text/vcard", "VCF"},
      {"text/x-vcard", "VCF"},
      {"text/xml", "XML"},
      {"image/jpeg", "JPG"},
      {"image/pjpeg", "JPG"},
      {"image/png", "PNG"},
      {"image/gif", "GIF"},
      {"image/bmp", "BMP"},
      {"image/tiff", "TIF"},
      {"image/svg+xml", "SVG"},
      {"image/webp", "WEBP"},
      {"audio/mpeg", "MP3"},
      {"audio/wav", "WAV"},
      {"audio/x-wav", "WAV"},
      {"audio/basic", "AU"},
      {"video/mpeg", "MPG"},
      {"video/mp4", "MP4"},
      {"video/quicktime", "MOV"},
      {"application/pdf", "PDF"},
      {"application/octet-stream", "BIN"},
      {"application/zip", "ZIP"},
      {"application/gzip", "GZ"},
      {"application/x-gzip", "GZ"},
      {"application/x-tar", "TAR"},
      {"application/postscript", "PS"},
      {"application/rtf", "RTF"},
      {"application/msword", "DOC"},
      {"application/vnd.ms-excel", "XLS"},
      {"application/vnd.ms-powerpoint", "PPT"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "DOCX"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "XLSX"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "PPTX"},
      {"application/xml", "XML"},
      {"application/json", "JSON"},
      {"application/pgp-signature", "SIG"},
      {"application/pkcs7-signature", "P7S"},
      {"application/ms-tnef", "TNEF"},
      {"message/rfc822", "EML"},
      {"message/delivery-status", "TXT"},
      {"message/disposition-notification", "TXT"},
  };
  for (const auto& [t, e] : table)
    if (type == t) return e;
  return nullptr;
}

char* dup(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace

void IndexSetMimeTypesFile(const char* path) {
  MimeTable& t = mimeTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.path = path ? path : "/etc/mime.types";
  t.loaded = false;
}

char* IndexTypeSubType2Ext(const char* type, const char* subtype) {
  if (!type || !*type || !subtype || !*subtype) return dup("DAT");
  std::string key = lower(std::string(type) + "/" + subtype);
  const char* builtin = builtinExtension(key);
  MimeTable& t = mimeTable();
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    if (!t.loaded) loadMimeTypes(t);
    auto it = t.map.find(key);
    if (it != t.map.end()) return dup(it->second);
  }
  return dup(builtin ? builtin : "DAT");
}

void UtilLogException(const char* module, const char* op) noexcept {
  try {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      MS_LOG(module, 5, "%s: out of memory; the call failed", op);
    } catch (const std::exception& e) {
      MS_LOG(module, 5, "%s: failed: %s", op, e.what());
    } catch (...) {
      MS_LOG(module, 5, "%s: failed on an unknown exception", op);
    }
  } catch (...) {
    // Logging itself failed (no memory left): nothing more can be said.
  }
}
