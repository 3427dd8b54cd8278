// Burst throughput on a generated mix of letters (70% plain 2-20 KB, 20%
// multipart/alternative 10-60 KB, 10% with a base64 attachment of
// 100 KB-1 MB), beside GMime parsing and decoding the same files without
// writing anything and cp copying the same bytes, measured in the same run;
// then the peak memory of bursting one letter with a 150 MB attachment.
// With --corpus DIR, the letters are the mail files of DIR (the test corpus,
// tests/data/mail: real letters) replicated to N letters instead.
//
//   burst_bench [--letters N] [--big-mb M] [--corpus DIR] [benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gmime/gmime.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_text.h"
#include "internal/mime/burst.h"
#include "internal/mime/gmime_util.h"
#include "mailstor/base/file.h"

namespace fs = std::filesystem;

namespace {

int g_letters = 400;
int g_bigMb = 150;
std::string g_corpus;  // real letters to replicate instead of the generated mix
std::string g_root;
std::vector<std::string> g_files;
std::uint64_t g_bytes = 0;

void make_corpus() {
  char tmpl[] = "/tmp/mailstor-burst-bench-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  g_root = tmpl;
  fs::create_directories(g_root + "/in");
  std::mt19937 rng(12345);
  std::vector<std::string> real;
  if (!g_corpus.empty()) {
    for (const auto& e : fs::directory_iterator(g_corpus)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      real.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (real.empty()) {
      std::fprintf(stderr, "burst_bench: no mail files in %s\n", g_corpus.c_str());
      std::exit(2);
    }
  }
  for (int i = 0; i < g_letters; ++i) {
    std::string path = g_root + "/in/" + std::to_string(i) + ".eml";
    std::string text =
        real.empty() ? BenchLetter(rng, i) : real[static_cast<size_t>(i) % real.size()];
    std::ofstream(path, std::ios::binary) << text;
    g_files.push_back(path);
    g_bytes += text.size();
  }
}

void fresh_dir(const std::string& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
}

void run_burst(benchmark::State& state, bool durable) {
  FileSetFlushing(durable);
  // A new directory for every pass: nothing is deleted while the clock
  // runs (the file system is slow to give out inodes freed moments ago).
  static int pass = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string out = g_root + "/out" + std::to_string(++pass);
    fresh_dir(out);
    std::uint32_t seq = 0;
    state.ResumeTiming();
    for (const std::string& f : g_files) {
      mime::BurstResult r =
          mime::BurstFile(f, out, [&](std::uint32_t* n) { return *n = ++seq, true; });
      if (r.count < 0) state.SkipWithError(r.why.c_str());
    }
  }
  FileSetFlushing(true);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_files.size()));
}

void BM_Burst(benchmark::State& state) { run_burst(state, true); }
void BM_BurstNoFsync(benchmark::State& state) { run_burst(state, false); }

// GMime parse and decode of every leaf part into a null stream.
void decode_all(GMimeObject* obj, GMimeStream* null) {
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    for (int i = 0; i < g_mime_multipart_get_count(mp); ++i)
      decode_all(g_mime_multipart_get_part(mp, i), null);
    return;
  }
  if (!GMIME_IS_PART(obj)) return;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(obj));
  if (content) g_mime_data_wrapper_write_to_stream(content, null);
}

void BM_GMimeParseDecode(benchmark::State& state) {
  mime::MimeEnsureInitialized();
  for (auto _ : state) {
    for (const std::string& f : g_files) {
      mime::GPtr<GMimeStream> s(g_mime_stream_fs_open(f.c_str(), O_RDONLY, 0, nullptr));
      mime::GPtr<GMimeParser> p(g_mime_parser_new_with_stream(s.get()));
      mime::GPtr<GMimeMessage> m(g_mime_parser_construct_message(p.get(), nullptr));
      mime::GPtr<GMimeStream> null(g_mime_stream_null_new());
      if (m) decode_all(g_mime_message_get_mime_part(m.get()), null.get());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_files.size()));
}

void BM_Cp(benchmark::State& state) {
  static int pass = 0;
  for (auto _ : state) {
    std::string cmd = "cp -r " + g_root + "/in " + g_root + "/cp" + std::to_string(++pass);
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_files.size()));
}

BENCHMARK(BM_Burst)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BurstNoFsync)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GMimeParseDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Keeps the time per iteration of every benchmark for the ratios.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        seconds[r.benchmark_name()] = r.GetAdjustedRealTime() / 1e3;  // ms to s
    ConsoleReporter::ReportRuns(runs);
  }
};

// Bursts one letter with a big base64 attachment in a child process and
// returns the child's peak resident set in KiB.
long peak_rss_for_big_letter() {
  std::string path = g_root + "/big.eml";
  {
    std::ofstream out(path, std::ios::binary);
    out << "From: a@example.org\nTo: b@example.com\nSubject: big\nMIME-Version: 1.0\n"
           "Content-Type: multipart/mixed; boundary=big\n\n--big\nContent-Type: text/plain\n\nsee "
           "attachment\n"
           "--big\nContent-Type: application/octet-stream; "
           "name=big.bin\nContent-Transfer-Encoding: base64\n\n";
    std::mt19937 rng(7);
    std::string chunk;
    const size_t total = static_cast<size_t>(g_bigMb) * 1024 * 1024;
    for (size_t done = 0; done < total; done += 57 * 16384) {
      std::string raw(57 * 16384, '\0');
      for (char& c : raw) c = static_cast<char>(rng());
      mime::GCharPtr b64(g_base64_encode(reinterpret_cast<const guchar*>(raw.data()), raw.size()));
      std::string_view v(b64.get());
      for (size_t i = 0; i < v.size(); i += 76) {
        out.write(v.data() + i, static_cast<std::streamsize>(std::min<size_t>(76, v.size() - i)));
        out << '\n';
      }
    }
    out << "--big--\n";
  }
  std::string dir = g_root + "/bigout";
  fresh_dir(dir);
  pid_t pid = fork();
  if (pid == 0) {
    std::uint32_t seq = 0;
    mime::BurstResult r =
        mime::BurstFile(path, dir, [&](std::uint32_t* n) { return *n = ++seq, true; });
    _exit(r.count == 2 ? 0 : 1);
  }
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i + 1 < argc && std::strcmp(argv[i], "--letters") == 0) {
      g_letters = std::atoi(argv[++i]);
    } else if (i + 1 < argc && std::strcmp(argv[i], "--big-mb") == 0) {
      g_bigMb = std::atoi(argv[++i]);
    } else if (i + 1 < argc && std::strcmp(argv[i], "--corpus") == 0) {
      g_corpus = argv[++i];
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  mime::MimeEnsureInitialized();
  make_corpus();
  // The memory figure first, while this process is still small: the child
  // that bursts the big letter starts from it.
  long bigKib = g_bigMb > 0 ? peak_rss_for_big_letter() : 0;
  std::printf("corpus: %d letters, %.1f MB\n", g_letters, g_bytes / 1e6);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto rate = [&](const char* name, double* mbps, double* lps) {
    auto it = reporter.seconds.find(name);
    if (it == reporter.seconds.end() || it->second <= 0) return false;
    *mbps = g_bytes / 1e6 / it->second;
    *lps = g_files.size() / it->second;
    return true;
  };
  double bm = 0, bl = 0, nm = 0, nl = 0, gm = 0, gl = 0, cm = 0, cl = 0;
  if (rate("BM_Burst/min_time:2.000/real_time", &bm, &bl) &&
      rate("BM_BurstNoFsync/min_time:2.000/real_time", &nm, &nl) &&
      rate("BM_GMimeParseDecode/min_time:2.000/real_time", &gm, &gl) &&
      rate("BM_Cp/min_time:2.000/real_time", &cm, &cl)) {
    std::printf("\nburst (flushed to disk): %8.1f MB/s %8.0f letters/s\n", bm, bl);
    std::printf("burst (no flushing):     %8.1f MB/s %8.0f letters/s\n", nm, nl);
    std::printf("GMime parse + decode:    %8.1f MB/s %8.0f letters/s\n", gm, gl);
    std::printf("cp of the same files:    %8.1f MB/s %8.0f letters/s\n", cm, cl);
    std::printf("GMime / burst (no flushing): %.2fx (target: within 2x)\n", gm / nm);
    std::printf("GMime / burst (flushed):     %.2fx\n", gm / bm);
    std::printf("cp / burst (no flushing):    %.2fx\n", cm / nm);
  }
  if (g_bigMb > 0) {
    long kib = bigKib;
    std::printf("peak memory bursting a letter with a %d MB attachment: %.1f MiB (maxrss)\n",
                g_bigMb, kib / 1024.0);
  }
  fs::remove_all(g_root);
  benchmark::Shutdown();
  return 0;
}
