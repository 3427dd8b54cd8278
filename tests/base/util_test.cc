// Delays, thread priority, threads, and file extensions of content types.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <thread>

#include "mailstor/base/log.h"
#include "mailstor/base/util.h"
#include "support/temp_dir.h"

namespace {

// Checks the delay, priority, thread and file extension helpers. Facts about a thread are measured
// on that thread itself, here by giving its kernel thread id to getpriority, since Linux keeps a
// nice value per thread, and reach the test through promises. The extension tests choose a table
// with IndexSetMimeTypesFile and undo that with nullptr, because the setting outlasts the call.
int niceOfThisThread() {
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

TEST(Util, DelayWaitsAtLeastAndZeroOnlyYields) {
  auto t0 = std::chrono::steady_clock::now();
  UtilDelay(0);
  UtilDelay(15);
  // Checks a lower bound alone, as a loaded machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(15));
}

TEST(Util, LoweringPriorityTouchesOnlyTheCallingThreadAndOnlyOnce) {
  int mainBefore = niceOfThisThread();
  std::promise<std::pair<int, int>> result;
  // Uses a thread of its own because raising priority again normally needs privilege. A new thread
  // inherits its creator's nice value, so mainBefore also stands for its starting point.
  std::thread t([&] {
    int before = niceOfThisThread();
    UtilSetPriority(1);
    int lowered = niceOfThisThread();
    UtilSetPriority(1);  // every delivery calls it again
    int again = niceOfThisThread();
    result.set_value({lowered - before, again - lowered});
  });
  auto [first, second] = result.get_future().get();
  t.join();
  // Nice values end at 19, so the step of 10 may be cut: from 0 it is 10, from 15 it is 4.
  EXPECT_EQ(first, std::min(10, 19 - mainBefore));
  EXPECT_EQ(second, 0);
  EXPECT_EQ(niceOfThisThread(), mainBefore);
}

struct Probe {
  std::promise<size_t> stack;
  bool pastEnd = false;
};

void probeThread(void* p) {
  auto* probe = static_cast<Probe*>(p);
  pthread_attr_t attr;
  size_t size = 0;
  // Reads the attributes of the running thread, so the size is what it really got, not what was
  // asked for.
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  // Must come before ThreadEnd, which does not return; the test blocks on this value.
  probe->stack.set_value(size);
  ThreadEnd();
  probe->pastEnd = true;  // never reached
}

TEST(Util, ThreadsRunDetachedWithEnoughStack) {
  for (std::uint32_t asked : {0u, 8192u, 3u << 20}) {
    Probe probe;
    auto got = probe.stack.get_future();
    long id = ThreadBegin(probeThread, asked, &probe);
    ASSERT_GT(id, 0);
    size_t stack = got.get();
    // Requests of 0 and 8192 must be raised to at least 65536 bytes, while 3 MiB must be met in
    // full.
    EXPECT_GE(stack, std::max<size_t>(asked, 64 * 1024));
    EXPECT_FALSE(probe.pastEnd);
  }
  EXPECT_EQ(ThreadBegin(nullptr, 0, nullptr), -1);
}

// The returned string belongs to the caller and is released with free, so it is copied first.
std::string ext(const char* type, const char* subtype) {
  char* e = IndexTypeSubType2Ext(type, subtype);
  std::string s = e;
  std::free(e);
  return s;
}

TEST(IndexTypeSubType2Ext, BuiltInTable) {
  IndexSetMimeTypesFile("");
  const char* cases[][3] = {
      {"text", "plain", "TXT"},
      {"TEXT", "HTML", "HTM"},
      {"image", "jpeg", "JPG"},
      {"image", "png", "PNG"},
      {"image", "gif", "GIF"},
      {"application", "pdf", "PDF"},
      {"application", "octet-stream", "BIN"},
      {"message", "rfc822", "EML"},
      {"x-unknown", "thing", "DAT"},
  };
  // Types match in either case, and a pair without an entry falls back to DAT, as does a null part
  // below.
  for (auto& c : cases) EXPECT_EQ(ext(c[0], c[1]), c[2]) << c[0] << "/" << c[1];
  EXPECT_EQ(ext(nullptr, "plain"), "DAT");
  EXPECT_EQ(ext("text", nullptr), "DAT");
  IndexSetMimeTypesFile(nullptr);
}

TEST(IndexTypeSubType2Ext, SystemTableFirstFittingExtensionThenBuiltIn) {
  TempDir tmp;
  std::string table = tmp.write("mime.types",
                                "# comment line\n"
                                "text/html\t\t\thtml htm shtml\n"
                                "text/x-c++src\t\tc++ cpp cxx\n"
                                "application/x-long\tverylongext lng\n"
                                "application/x-none\n"
                                "Image/X-Odd\t\todd\n");
  IndexSetMimeTypesFile(table.c_str());
  EXPECT_EQ(ext("text", "html"), "HTML");
  // The first extension that fits wins: "c++" is passed over for its plus signs and gives CPP, and
  // "verylongext", with 11 characters, gives way to LNG.
  EXPECT_EQ(ext("text", "x-c++src"), "CPP");
  EXPECT_EQ(ext("application", "x-long"), "LNG");
  EXPECT_EQ(ext("image", "x-odd"), "ODD");
  EXPECT_EQ(ext("text", "plain"), "TXT");  // not in this table: built-in
  EXPECT_EQ(ext("application", "x-none"), "DAT");
  IndexSetMimeTypesFile(nullptr);
  // The machine's own table, whatever it lists, gives names that fit.
  for (auto [t, s] : {std::pair{"text", "plain"}, {"image", "jpeg"}, {"application", "pdf"}}) {
    std::string e = ext(t, s);
    EXPECT_FALSE(e.empty());
    EXPECT_LE(e.size(), 8u);
    EXPECT_EQ(e.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos) << e;
  }
}

}  // namespace

namespace {
void throwingThread(void*) { throw std::bad_alloc(); }
}  // namespace

// An exception in a thread the library started ends that thread with a
// record, never the host's process.
TEST(UtilThread, AnExceptionEndsOnlyItsThreadWithARecord) {
  std::promise<std::string> logged;
  // A promise takes a value once and throws on a second, so the exchange lets just the first
  // matching record through.
  std::atomic<bool> once{false};
  LogSetSink([&](const LogRecord& r) {
    if (r.text.find("ThreadBegin") != std::string::npos && !once.exchange(true))
      logged.set_value(std::to_string(r.level) + " " + r.text);
  });
  ASSERT_GT(ThreadBegin(throwingThread, 0, nullptr), 0);
  EXPECT_EQ(logged.get_future().get(), "5 ThreadBegin: out of memory; the call failed");
  // The sink refers to the locals above and must be removed before they go out of scope.
  LogSetSink(nullptr);
}
