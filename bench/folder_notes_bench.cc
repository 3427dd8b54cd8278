// A folder's notes by number, as a mail client's server reads them: the
// numbers and flags of a 100,000-note folder (what a session keeps to map
// message sequence numbers to UIDs), the range over the index that builds no
// object per note, and one flag change, which rewrites the index once.
// The baseline, measured in the same run, is the plain read of the index
// record by record into one entry.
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
#include "mailstor/mailutil/folder_notes.h"
#include "mailstor/module.h"

namespace {

// Owns a temporary directory and deletes it with its contents. A copy would delete the same path
// again, so folder() holds each one through a unique_ptr.
struct Dir {
  std::string path;
  Dir() {
    // mkdtemp() replaces the X's in place, so it needs this writable string rather than a literal.
    std::string t = (std::filesystem::temp_directory_path() / "mailstor-bench-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~Dir() { std::filesystem::remove_all(path); }
};

// The file name and mode are set before PipeOpen(), whose nonzero result ends the program. The
// caller closes the pipe and then frees it with qorFree().
PIPEF* openPipe(Environment* ev, const std::string& path, const char* mode) {
  auto* p = static_cast<PIPEF*>(PIPEFClass()->M_PipeCreate(ev, 0));
  p->PipeFSetFileName(ev, path.c_str());
  p->PipeFSetMode(ev, mode);
  if (p->PipeOpen(ev)) std::abort();
  return p;
}

// A folder of n notes, 1.ENV to n.ENV, as delivery enters them.
const std::string& folder(int n) {
  // Folders are built once per size and kept until the program exits, so all benchmarks of one
  // size share the same files. The returned reference stays valid because the Dir sits on the
  // heap.
  static std::map<int, std::unique_ptr<Dir>> dirs;
  auto& d = dirs[n];
  if (d) return d->path;
  d = std::make_unique<Dir>();
  Environment ev;
  PIPEF* w = openPipe(&ev, d->path + "/QLBOX.NDX", "w");
  // One entry is refilled and written n times; only the file name differs between records.
  INDEX* e = INDEXClass()->M_IndexCreate(&ev);
  DATETIME dt{12, 30, 0, 0, 1, 6, 2024, 0, 1};
  for (int i = 1; i <= n; ++i) {
    std::string name = std::to_string(i) + ".ENV";
    e->IndexSetKind(&ev, INDEX_KIND_NEW);
    e->IndexSetFileName(&ev, name.c_str());
    e->IndexSetDate(&ev, INDEX_DATE_SENT, &dt);
    e->IndexSetDate(&ev, INDEX_DATE_RECEIVED, &dt);
    e->IndexSetText(&ev, INDEX_TEXT_SENDER, "Ann Lee <ann@example.org>");
    e->IndexSetText(&ev, INDEX_TEXT_RECIPIENTS, "bob@example.org");
    e->IndexSetText(&ev, INDEX_TEXT_SUBJECT, "Minutes of the meeting on Tuesday");
    e->IndexSetSize(&ev, 4096);
    e->IndexWriteToPipe(&ev, w);
  }
  w->PipeClose(&ev);
  qorFree(e, &ev);
  qorFree(w, &ev);
  return d->path;
}

// Opening and closing the pipe are part of the timed loop, while the entry is created once outside
// it. A nonzero result from the read ends the count.
void BM_ReadIndex(benchmark::State& state) {
  const std::string& dir = folder(static_cast<int>(state.range(0)));
  Environment ev;
  INDEX* e = INDEXClass()->M_IndexCreate(&ev);
  for (auto _ : state) {
    PIPEF* r = openPipe(&ev, dir + "/QLBOX.NDX", "r");
    int n = 0;
    while (e->IndexReadFromPipe(&ev, r) == 0) ++n;
    benchmark::DoNotOptimize(n);
    r->PipeClose(&ev);
    qorFree(r, &ev);
  }
  qorFree(e, &ev);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadIndex)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_FolderNumbers(benchmark::State& state) {
  const std::string& dir = folder(static_cast<int>(state.range(0)));
  // Declared outside the loop so that later iterations can reuse its storage.
  std::vector<MAILSTORNOTENUMBER> numbers;
  for (auto _ : state) {
    if (MailStoreQueryFolderNumbers(dir.c_str(), &numbers) != 0) state.SkipWithError("read");
    benchmark::DoNotOptimize(numbers.data());
  }
  // Capacity rather than size, because that is the memory a session really holds.
  state.counters["bytes_per_session"] =
      static_cast<double>(numbers.capacity() * sizeof(MAILSTORNOTENUMBER));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FolderNumbers)->Arg(100000)->Unit(benchmark::kMillisecond);

// The range is constructed anew in each iteration, so its set-up is timed too. Summing uid and
// flags makes the loop use both values of every note.
void BM_FolderNotesRange(benchmark::State& state) {
  const std::string& dir = folder(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    MailStoreFolderNotes notes(dir.c_str());
    std::uint64_t sum = 0;
    while (notes.next()) sum += notes.uid() + notes.flags();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FolderNotesRange)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ChangeOneFlag(benchmark::State& state) {
  const std::string& dir = folder(static_cast<int>(state.range(0)));
  // Adding and removing alternate, so within a run each iteration has a real change to make
  // instead of setting a flag that is already set.
  std::uint32_t how = MAILSTOR_FLAGS_ADD;
  for (auto _ : state) {
    if (MailStoreChangeNoteFlags(dir.c_str(), {{500, 500}}, how, MAILSTOR_FLAG_SEEN, {}, nullptr,
                                 nullptr) != 0)
      state.SkipWithError("change");
    how = how == MAILSTOR_FLAGS_ADD ? MAILSTOR_FLAGS_REMOVE : MAILSTOR_FLAGS_ADD;
  }
}
// This is the one benchmark that modifies the shared folder. Being registered last, it comes after
// the readers in the default order.
BENCHMARK(BM_ChangeOneFlag)->Arg(100000)->Unit(benchmark::kMillisecond);

// Prints results as the console reporter does, and also keeps them by benchmark name for the
// ratios main() prints afterwards.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  std::map<std::string, double> bytes;
  void ReportRuns(const std::vector<Run>& runs) override {
    // Aggregates such as means, runs with errors and runs without iterations are left out. If a
    // benchmark is repeated, its last run replaces the earlier ones.
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred) {
        // The adjusted time comes in the benchmark's own unit, so the division gives seconds only
        // for those registered with kMillisecond, as all here are: 12 ms becomes 0.012.
        seconds[r.benchmark_name()] = r.GetAdjustedRealTime() / 1e3;
        if (auto it = r.counters.find("bytes_per_session"); it != r.counters.end())
          bytes[r.benchmark_name()] = it->second;
      }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  MailStoreModuleInitTerm(0, 0);
  MAILSTOR_QORInitModule(0, 0);
  FileSetFlushing(false);  // the disk's flush time is not what is measured
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The key is the registered name with its argument, so it must change along with Arg(). A
  // benchmark that was filtered out reads as 0.
  const double base = reporter.seconds["BM_ReadIndex/100000"];
  // Gives 0.0 when either time is missing, which avoids a division by zero. For example, 12 ms
  // against a 40 ms baseline gives 0.30.
  auto ratio = [&](const char* name) {
    double s = reporter.seconds[name];
    return base > 0 && s > 0 ? s / base : 0.0;
  };
  std::printf("\nnumbers and flags of 100,000 notes against the plain read of the index: %.2f\n",
              ratio("BM_FolderNumbers/100000"));
  std::printf("the range over 100,000 notes against the plain read of the index: %.2f\n",
              ratio("BM_FolderNotesRange/100000"));
  std::printf("one flag changed in a 100,000-note folder against the plain read: %.2f\n",
              ratio("BM_ChangeOneFlag/100000"));
  // Bytes held by one session. At 8 bytes a note, for example, that would be 800,000 bytes, and
  // 100 sessions would print as 76.3 MiB.
  const double b = reporter.bytes["BM_FolderNumbers/100000"];
  if (b > 0)
    std::printf("what 100 sessions on the 100,000-note folder keep: %.1f MiB (%.1f bytes a note)\n",
                100 * b / (1024 * 1024), b / 100000);
  return 0;
}
