// Folder index records: how fast a folder's entries are written whole and
// listed, and what one appended entry costs.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "mailstor/base/file.h"
#include "mailstor/base/index.h"
#include "mailstor/base/pipe.h"

namespace {

// A scratch directory that lives as long as its object: each benchmark holds one as a local, so
// the index inside goes when the benchmark function returns. A copy would remove the same
// directory a second time, and too early for the other holder.
struct Dir {
  std::string path;
  Dir() {
    // mkdtemp fills in the XXXXXX in place, so it needs this writable string, not a temporary's
    // constant text.
    std::string t = (std::filesystem::temp_directory_path() / "mailstor-bench-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~Dir() { std::filesystem::remove_all(path); }
};

// Hands back an open pipe that the caller must both PipeClose and qorFree. A failed open ends the
// process, so callers don't test the result.
PIPEF* openPipe(Environment* ev, const std::string& path, const char* mode) {
  auto* p = static_cast<PIPEF*>(PIPEFClass()->M_PipeCreate(ev, 0));
  p->PipeFSetFileName(ev, path.c_str());
  p->PipeFSetMode(ev, mode);
  if (p->PipeOpen(ev)) std::abort();
  return p;
}

// Just the name varies with i (0.ENV, 19999.ENV), which keeps the entries nearly equal in size.
void fill(Environment* ev, INDEX* e, int i) {
  DATETIME d{12, 30, 0, 0, 1, 6, 2024, 0, 1};
  std::string name = std::to_string(i) + ".ENV";
  e->IndexSetKind(ev, INDEX_KIND_NEW);
  e->IndexSetFileName(ev, name.c_str());
  e->ObjSetName(ev, name.c_str());
  e->IndexSetDate(ev, INDEX_DATE_SENT, &d);
  e->IndexSetDate(ev, INDEX_DATE_RECEIVED, &d);
  e->IndexSetText(ev, INDEX_TEXT_SENDER, "Ann Lee <ann@example.org>");
  e->IndexSetText(ev, INDEX_TEXT_RECIPIENTS, "bob@example.org, carol@example.org");
  e->IndexSetText(ev, INDEX_TEXT_SUBJECT, "Minutes of the meeting on Tuesday");
}

// One INDEX serves all n entries, as fill sets the same fields anew each time.
void writeIndex(Environment* ev, const std::string& path, int n) {
  PIPEF* w = openPipe(ev, path, "w");
  INDEX* e = INDEXClass()->M_IndexCreate(ev);
  for (int i = 0; i < n; ++i) {
    fill(ev, e, i);
    e->IndexWriteToPipe(ev, w);
  }
  w->PipeClose(ev);
  qorFree(e, ev);
  qorFree(w, ev);
}

// Every iteration rewrites the same path, so the opening, closing and allocations in writeIndex
// are timed along with the records.
void BM_WriteWholeIndex(benchmark::State& state) {
  FileSetFlushing(false);  // the disk's flush time is not what is measured
  Environment ev;
  Dir dir;
  std::string path = dir.path + "/QLBOX.NDX";
  for (auto _ : state) writeIndex(&ev, path, static_cast<int>(state.range(0)));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteWholeIndex)->Arg(1000)->Arg(20000);

void BM_ListIndex(benchmark::State& state) {
  // A filter can run this benchmark alone, so it can't rely on another having turned flushing off.
  FileSetFlushing(false);
  Environment ev;
  Dir dir;
  std::string path = dir.path + "/QLBOX.NDX";
  writeIndex(&ev, path, static_cast<int>(state.range(0)));
  INDEX* e = INDEXClass()->M_IndexCreate(&ev);
  for (auto _ : state) {
    PIPEF* r = openPipe(&ev, path, "r");
    int n = 0;
    while (e->IndexReadFromPipe(&ev, r) == 0) ++n;
    benchmark::DoNotOptimize(n);
    r->PipeClose(&ev);
    qorFree(r, &ev);
  }
  qorFree(e, &ev);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListIndex)->Arg(1000)->Arg(20000);

// One entry appended to a folder of n entries. The append checks the
// header and the last record only and keeps nothing between appends, so
// each one costs what it costs a process that has never read the index.
void BM_AppendOneEntry(benchmark::State& state) {
  FileSetFlushing(false);
  Environment ev;
  Dir dir;
  std::string path = dir.path + "/QLBOX.NDX";
  writeIndex(&ev, path, static_cast<int>(state.range(0)));
  INDEX* e = INDEXClass()->M_IndexCreate(&ev);
  // Filled once, outside the timing: every append writes this same entry, and k iterations leave n
  // + k in the index.
  fill(&ev, e, 1);
  for (auto _ : state) {
    PIPEF* a = openPipe(&ev, path, "a");
    // SkipWithError doesn't leave the loop body, so the pipe is still closed and freed below.
    if (e->IndexWriteToPipe(&ev, a) != 0) state.SkipWithError("append failed");
    a->PipeClose(&ev);
    qorFree(a, &ev);
  }
  qorFree(e, &ev);
}
BENCHMARK(BM_AppendOneEntry)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);

class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;  // per iteration
  void ReportRuns(const std::vector<Run>& runs) override {
    // Dividing by 1e6 fits the kMicrosecond unit of BM_AppendOneEntry, the one benchmark main
    // looks up: 5 becomes 0.000005 s. Change the two together.
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred)
        seconds[r.benchmark_name()] = r.GetAdjustedRealTime() / 1e6;
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Gives 0.0 for a size that was filtered out or failed, and the checks below then skip its
  // ratio. The key must equal the reported name; UseRealTime() or Iterations() on the registration
  // would add a suffix and make the lookup miss.
  auto at = [&](int n) {
    auto it = reporter.seconds.find("BM_AppendOneEntry/" + std::to_string(n));
    return it == reporter.seconds.end() ? 0.0 : it->second;
  };
  if (at(1000) > 0 && at(1000000) > 0)
    std::printf(
        "\none append at 1,000,000 entries against 1,000: %.2f (target: within 20%%, "
        "0.80 to 1.20)\n",
        at(1000000) / at(1000));
  if (at(10000) > 0 && at(100000) > 0)
    std::printf("one append at 100,000 entries against 10,000: %.2f (constant: about 1)\n",
                at(100000) / at(10000));
  // The ratios are for reading: a missed target doesn't change the exit status.
  return 0;
}
