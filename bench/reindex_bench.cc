// The index rebuild (mailstor reindex) on generated trees, beside reading
// every file of the same tree once, measured in the same run:
//   - a tree of 20,000 notes already burst (20 folders of 1,000), also
//     beside reading each envelope once (the rebuild's target: within 2x),
//   - one folder of 2,000 and one of 20,000 burst notes (the growth),
//   - 2,000 raw letters, burst and deleted by the rebuild (with and without
//     flushing to disk).
// Prints entries per second, the ratio to the read-everything baseline and
// the growth from 2,000 to 20,000 notes in one folder.
//
//   reindex_bench [--notes N] [--letters M] [benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_text.h"
#include "mailstor/base/file.h"
#include "mailstor/base/log.h"
#include "mailstor/mailutil/mailutil.h"
#include "mailstor/module.h"

namespace fs = std::filesystem;

namespace {

int g_notes = 20000;
int g_letters = 2000;
std::string g_root;
std::string g_tree;     // g_notes burst notes in 20 folders
std::string g_small;    // one folder of g_notes / 10 burst notes
std::string g_large;    // one folder of g_notes burst notes
std::string g_raw;      // g_letters raw letters, kept as the source of each pass
std::string g_rawWork;  // where a pass bursts them
std::FILE* g_devNull = nullptr;

// A letter of the mix: 70% plain 2-20 KB, 20% multipart/alternative, 10%
// with a base64 attachment of 10-60 KB.
std::string letter(std::mt19937& rng, int i) {
  std::string h =
      "From: Sender " + std::to_string(i % 97) + " <sender" + std::to_string(i % 97) +
      "@example.org>\nTo: Ann Lee <ann@example.com>, bob@example.com\nCc: carol@example.net\n"
      "Subject: Letter " +
      std::to_string(i) +
      " about the report\n"
      "Date: Tue, 2 Jan 2024 09:58:12 +0100\nMessage-ID: <" +
      std::to_string(i) + "@example.org>\n";
  int kind = static_cast<int>(rng() % 10);
  if (kind < 7) return h + "\n" + BenchWords(rng, 2000 + rng() % 18000);
  if (kind < 9)
    return h +
           "MIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=b\n\n--b\n"
           "Content-Type: text/plain\n\n" +
           BenchWords(rng, 4000) + "--b\nContent-Type: text/html\n\n<p>" + BenchWords(rng, 6000) +
           "</p>\n--b--\n";
  std::string att;
  size_t n = 10000 + rng() % 50000;
  static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t k = 0; k < n; ++k) {
    att += b64[rng() % 64];
    if (k % 76 == 75) att += '\n';
  }
  return h +
         "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: "
         "text/plain\n\n" +
         BenchWords(rng, 1500) +
         "--m\nContent-Type: application/pdf; name=report.pdf\n"
         "Content-Transfer-Encoding: base64\n\n" +
         att + "\n--m--\n";
}

void write_letters(const std::string& dir, int n, int seed) {
  fs::create_directories(dir);
  std::mt19937 rng(seed);
  for (int i = 0; i < n; ++i) {
    std::ofstream(dir + "/letter" + std::to_string(i) + ".eml", std::ios::binary) << letter(rng, i);
  }
}

// Raw letters written and burst by a first rebuild, which deletes them.
void make_burst_folder(const std::string& dir, int n, int seed) {
  write_letters(dir, n, seed);
  MailStoreSetIndexSettleTime(0);  // the letters were written just now
  MailStoreMakeIndex(dir.c_str(), nullptr, 0, 1);
}

// Reads every file under dir once: the baseline of a rebuild, which must
// at least list and read what it enters.
std::uint64_t read_everything(const std::string& dir) {
  std::uint64_t bytes = 0;
  static std::vector<char> buf(1 << 16);
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    int fd = ::open(e.path().c_str(), O_RDONLY);
    if (fd < 0) continue;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) bytes += static_cast<std::uint64_t>(n);
    ::close(fd);
  }
  return bytes;
}

// Lists every directory under dir and reads each envelope (*.ENV) once,
// whole: the least a rebuild of burst notes must do.
std::uint64_t read_envelopes(const std::string& dir) {
  std::uint64_t bytes = 0;
  static std::vector<char> buf(1 << 16);
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".ENV") != 0) continue;
    int fd = ::open(e.path().c_str(), O_RDONLY);
    if (fd < 0) continue;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) bytes += static_cast<std::uint64_t>(n);
    ::close(fd);
  }
  return bytes;
}

void rebuild(benchmark::State& state, const std::string& dir) {
  FileSetFlushing(false);
  std::uint32_t entries = 0;
  for (auto _ : state) {
    MAILSTORINDEXSTATS stats;
    MailStoreMakeIndexWithStats(dir.c_str(), nullptr, 0, 0, &stats);
    entries = stats.entries;
    benchmark::DoNotOptimize(entries);
  }
  state.counters["entries"] = entries;
  state.counters["entries/s"] = benchmark::Counter(static_cast<double>(entries),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

void read_all(benchmark::State& state, const std::string& dir) {
  for (auto _ : state) benchmark::DoNotOptimize(read_everything(dir));
}

void BM_RebuildTree(benchmark::State& s) { rebuild(s, g_tree); }
void BM_ReadTree(benchmark::State& s) { read_all(s, g_tree); }
void BM_ReadTreeEnvelopes(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(read_envelopes(g_tree));
}
void BM_RebuildFolderSmall(benchmark::State& s) { rebuild(s, g_small); }
void BM_RebuildFolderLarge(benchmark::State& s) { rebuild(s, g_large); }
void BM_ReadRaw(benchmark::State& s) { read_all(s, g_raw); }

// Each pass bursts a fresh copy of the raw letters (the copy is not timed).
void BM_RebuildRaw(benchmark::State& state) {
  FileSetFlushing(state.range(0) != 0);
  std::uint32_t entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(g_rawWork);
    fs::create_directories(g_rawWork);
    for (auto& e : fs::directory_iterator(g_raw))
      fs::copy_file(e.path(), g_rawWork + "/" + e.path().filename().string());
    state.ResumeTiming();
    MAILSTORINDEXSTATS stats;
    MailStoreMakeIndexWithStats(g_rawWork.c_str(), nullptr, 0, 1, &stats);
    entries = stats.entries;
  }
  FileSetFlushing(false);
  state.counters["entries"] = entries;
  state.counters["entries/s"] = benchmark::Counter(static_cast<double>(entries),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_RebuildTree)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadTree)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadTreeEnvelopes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RebuildFolderSmall)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_RebuildFolderLarge)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RebuildRaw)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_ReadRaw)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Keeps the time per iteration of every benchmark for the ratios.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        seconds[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)] =
            r.GetAdjustedRealTime() / 1e3;  // ms to s
    ConsoleReporter::ReportRuns(runs);
  }
  double get(const std::string& name) const {
    auto it = seconds.find(name);
    return it == seconds.end() ? 0 : it->second;
  }
};

// The program's own options (--notes, --letters) are taken out; the rest
// go to the benchmark library in args.
void take_options(int argc, char** argv, std::vector<char*>* args) {
  for (int i = 0; i < argc; ++i) {
    if (i + 1 < argc && std::strcmp(argv[i], "--notes") == 0) {
      g_notes = std::atoi(argv[++i]);
    } else if (i + 1 < argc && std::strcmp(argv[i], "--letters") == 0) {
      g_letters = std::atoi(argv[++i]);
    } else {
      args->push_back(argv[i]);
    }
  }
}

// The trees every benchmark reads, made and burst once before any is timed.
void make_trees() {
  std::string t = (fs::temp_directory_path() / "mailstor-reindex-bench-XXXXXX").string();
  g_root = mkdtemp(t.data());
  g_tree = g_root + "/tree";
  g_small = g_root + "/small";
  g_large = g_root + "/large";
  g_raw = g_root + "/raw";
  g_rawWork = g_root + "/rawwork";

  auto setupStart = std::chrono::steady_clock::now();
  const int perFolder = g_notes / 20;
  for (int f = 0; f < 20; ++f)
    make_burst_folder(g_tree + "/folder" + std::to_string(f), perFolder, f);
  MailStoreMakeIndex(g_tree.c_str(), nullptr, 0, 0);
  make_burst_folder(g_small, g_notes / 10, 100);
  make_burst_folder(g_large, g_notes, 200);
  write_letters(g_raw, g_letters, 300);
  double setup =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - setupStart).count();
  std::printf(
      "trees: %d burst notes in 20 folders; folders of %d and %d burst notes; %d raw letters "
      "(made and burst in %.1f s)\n",
      perFolder * 20, g_notes / 10, g_notes, g_letters, setup);
}

// The rates and ratios against the targets, from the times of the runs.
void print_ratios(const Collector& reporter) {
  const int perFolder = g_notes / 20;
  double tree = reporter.get("BM_RebuildTree"), readTree = reporter.get("BM_ReadTree");
  double readEnvelopes = reporter.get("BM_ReadTreeEnvelopes");
  double small = reporter.get("BM_RebuildFolderSmall"),
         large = reporter.get("BM_RebuildFolderLarge");
  double raw = reporter.get("BM_RebuildRaw/0"), rawDurable = reporter.get("BM_RebuildRaw/1");
  double readRaw = reporter.get("BM_ReadRaw");
  std::printf("\n");
  if (tree > 0 && readTree > 0)
    std::printf("burst notes, tree of %d:   %8.0f entries/s; rebuild / read everything: %.1fx\n",
                perFolder * 20, (perFolder * 20 + 20) / tree, tree / readTree);
  if (tree > 0 && readEnvelopes > 0)
    std::printf(
        "burst notes, tree of %d:   rebuild / read each envelope once: %.2fx (target: at most 2)\n",
        perFolder * 20, tree / readEnvelopes);
  if (raw > 0 && readRaw > 0)
    std::printf("raw letters, %d:           %8.0f entries/s; rebuild / read everything: %.1fx\n",
                g_letters, g_letters / raw, raw / readRaw);
  if (rawDurable > 0)
    std::printf("raw letters, flushed:       %8.0f entries/s\n", g_letters / rawDurable);
  if (small > 0 && large > 0)
    std::printf(
        "one folder, %d -> %d notes: time %.2fx for 10x the notes (linear: 10x); %.1f -> %.1f us "
        "per "
        "entry\n",
        g_notes / 10, g_notes, large / small, small / (g_notes / 10) * 1e6, large / g_notes * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  take_options(argc, argv, &args);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (g_notes < 20 || g_letters < 1) {
    std::fprintf(stderr, "reindex_bench: --notes must be at least 20, --letters at least 1\n");
    return 2;
  }

  MailStoreModuleInitTerm(0, 0);
  MAILSTOR_QORInitModule(0, 0);
  LogSetThreshold(7);  // the per-entry records are not what is measured
  g_devNull = std::fopen("/dev/null", "w");
  MailStoreSetConsoleStreams(g_devNull, g_devNull);
  FileSetFlushing(false);
  make_trees();

  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);

  fs::remove_all(g_root);
  std::fclose(g_devNull);
  benchmark::Shutdown();
  return 0;
}
