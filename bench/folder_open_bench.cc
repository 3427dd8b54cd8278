// Opening a folder: a session opens a folder of n entries (its index is read
// entry by entry, a child handle is made for each and the entries reach the
// session in batches), then closes it (the child handles are freed). Against
// it, the same index read through the index pipe alone, in the same run.
//
// Prints entries per second, the ratio of the open to the bare read (the
// target is at most 3), and how the time per entry grows from 10,000 to
// 100,000 entries (linear growth keeps it near 1).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "mailstor/base/file.h"
#include "mailstor/base/folder.h"
#include "mailstor/base/index.h"
#include "mailstor/mailctrl/globalst.h"
#include "mailstor/mailctrl/handle.h"
#include "mailstor/module.h"
#include "mailstor/server/sobjects.h"
#include "mailstor/server/ssession.h"
#include "mailstor/store/storage.h"

namespace {

std::string g_root;
std::map<int, double> g_firstSeconds;  // the first open, list and close of a folder of n

std::string folder_of(int n) { return g_root + "/F" + std::to_string(n); }

// A folder of n notes: the index and an envelope file per entry (the open
// asks the file system whether each entry's file is read-only).
void make_folder(int n) {
  Environment ev;
  const std::string dir = folder_of(n);
  if (std::filesystem::exists(dir + "/QLBOX.NDX")) return;
  std::filesystem::create_directories(dir);
  MSFILE* fs = qorNew<MSFILE>(MSFILEClass(), &ev);
  PIPE* pipe = fs->MailStoreOpenIndex(&ev, (dir + "/QLBOX.NDX").c_str(), 'W');
  INDEX* e = qorNew<INDEX>(INDEXClass(), &ev);
  DATETIME d{12, 30, 0, 0, 1, 6, 2024, 0, 1};
  for (int i = 1; i <= n; ++i) {
    std::string name = std::to_string(i) + ".ENV";
    e->IndexClear(&ev);
    e->IndexSetKind(&ev, INDEX_KIND_NEW);
    e->IndexSetFileName(&ev, name.c_str());
    e->IndexSetChildCount(&ev, 2);
    e->IndexSetDate(&ev, INDEX_DATE_SENT, &d);
    e->IndexSetDate(&ev, INDEX_DATE_RECEIVED, &d);
    e->IndexSetText(&ev, INDEX_TEXT_SENDER, "Ann Lee <ann@example.org>");
    e->IndexSetText(&ev, INDEX_TEXT_RECIPIENTS, "bob@example.org, carol@example.org");
    e->IndexSetText(&ev, INDEX_TEXT_SUBJECT, "Minutes of the meeting on Tuesday");
    fs->MailStoreWriteIndex(&ev, pipe, e);
    int fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) ::close(fd);
  }
  qorFree(e, &ev);
  if (fs->MailStoreCloseIndex(&ev, pipe) != 0) std::abort();
  qorFree(fs, &ev);
}

// What a client does with a batch: it copies what it shows.
std::uint32_t take(void* sum, SESSION*, std::uint32_t, QLOBJ** objects, std::uint32_t count,
                   std::uint32_t) {
  Environment ev;
  for (std::uint32_t i = 0; i < count; ++i) {
    const char* s = static_cast<INDEX*>(objects[i])->IndexQueryText(&ev, INDEX_TEXT_SUBJECT);
    *static_cast<std::size_t*>(sum) += s ? std::string(s).size() : 0;
  }
  return 0;
}

void BM_OpenListClose(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  make_folder(n);
  Environment ev;
  std::size_t sum = 0;
  SSESSION* session = qorNew<SSESSION>(SSESSIONClass(), &ev);
  session->SessionSetRootPath(&ev, folder_of(n).c_str());
  session->SessionSetNotificationHandler(&ev, &take, &sum);
  SFOLDER* folder = qorNew<SFOLDER>(SFOLDERClass(), &ev);
  folder->FolderSetFlags(&ev, FOLDER_EXISTING);
  folder->ObjSetName(&ev, folder_of(n).c_str());
  // The first listing of a process also builds the registry's tables for
  // the names; it is timed apart (printed below), the runs after it are.
  auto once = [&] {
    HANDLE* h = HANDLEClass()->HandleCreate(&ev, nullptr, folder, session);
    h->HandleOpen(&ev, folder);
    h->HandleClose(&ev);
  };
  if (!g_firstSeconds.count(n)) {
    auto t0 = std::chrono::steady_clock::now();
    once();
    g_firstSeconds[n] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  for (auto _ : state) {
    HANDLE* h = HANDLEClass()->HandleCreate(&ev, nullptr, folder, session);
    void* list = h->HandleOpen(&ev, folder);
    if (!list || h->HandleQueryItemCount(&ev, HI_CHILDREN) != static_cast<std::uint32_t>(n))
      state.SkipWithError("the folder was not listed whole");
    h->HandleClose(&ev);
  }
  benchmark::DoNotOptimize(sum);
  qorFree(folder, &ev);
  qorFree(session, &ev);
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_PipeRead(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  make_folder(n);
  Environment ev;
  MSFILE* fs = qorNew<MSFILE>(MSFILEClass(), &ev);
  const std::string index = folder_of(n) + "/QLBOX.NDX";
  INDEX* e = qorNew<INDEX>(INDEXClass(), &ev);
  for (auto _ : state) {
    PIPE* pipe = fs->MailStoreOpenIndex(&ev, index.c_str(), 'R');
    int read = 0;
    while (fs->MailStoreReadIndex(&ev, pipe, e) == 0) ++read;
    fs->MailStoreCloseIndex(&ev, pipe);
    if (read != n) state.SkipWithError("the index was not read whole");
  }
  qorFree(e, &ev);
  qorFree(fs, &ev);
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_PipeRead)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenListClose)
    ->Arg(10000)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OpenListClose)
    ->Arg(100000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;  // per iteration
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred)
        seconds[r.benchmark_name()] = r.GetAdjustedRealTime() / 1e3;
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string t = (std::filesystem::temp_directory_path() / "mailstor-bench-XXXXXX").string();
  g_root = mkdtemp(t.data());
  FileSetFlushing(false);  // the disk's flush time is not what is measured
  MailStoreModuleInitTerm(0, 0);
  MAILSTOR_QORInitModule(0, 0);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto per_entry = [&](const char* name, int n) {
    const std::string prefix = std::string(name) + "/" + std::to_string(n) + "/";
    for (const auto& [run, sec] : reporter.seconds)
      if (run.compare(0, prefix.size(), prefix) == 0) return sec / n;
    return 0.0;
  };
  const double open10 = per_entry("BM_OpenListClose", 10000);
  const double open100 = per_entry("BM_OpenListClose", 100000);
  const double pipe100 = per_entry("BM_PipeRead", 100000);
  if (open100 > 0 && pipe100 > 0) {
    std::printf("\nopen, list and close of 100,000 entries: %.0f entries/s\n", 1 / open100);
    std::printf("index read through the pipe alone:     %.0f entries/s\n", 1 / pipe100);
    std::printf("ratio open/pipe: %.2f (target: at most 3)\n", open100 / pipe100);
  }
  for (auto [n, sec] : g_firstSeconds)
    std::printf("first open, list and close of %d entries in the process: %.0f entries/s\n", n,
                n / sec);
  if (open10 > 0 && open100 > 0)
    std::printf("time per entry, 100,000 against 10,000 entries: %.2f (linear: about 1)\n",
                open100 / open10);
  std::filesystem::remove_all(g_root);
  return 0;
}
