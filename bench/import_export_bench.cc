// Import and export as a user waits for them: `mailstor import` of a
// maildir of generated letters (the benchmarks' mix) into a folder, beside
// the burst alone of the same letters into a directory; then `mailstor
// export` of that folder to a maildir, beside `cp -r` of the source
// maildir. Everything is flushed to disk as the commands flush it (cp does
// not flush). Each round makes everything afresh; the figures of every
// round are printed, then the median.
//
//   import_export_bench [--letters N] [--rounds R]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_text.h"
#include "internal/mime/burst.h"
#include "internal/mime/gmime_util.h"
#include "mailstor/base/file.h"

namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs a program quietly; its exit status.
int run(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

double timed(const std::vector<std::string>& args) {
  auto t0 = std::chrono::steady_clock::now();
  if (run(args) != 0) {
    std::fprintf(stderr, "failed: %s\n", args[0].c_str());
    std::exit(1);
  }
  return seconds_since(t0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The source maildir: every third letter seen, every tenth answered.
// *bytes counts the letters' size.
std::vector<std::string> write_source_maildir(const std::string& maildir, int letters,
                                              std::uint64_t* bytes) {
  for (const char* d : {"cur", "new", "tmp"}) fs::create_directories(maildir + "/" + d);
  std::mt19937 rng(12345);
  std::vector<std::string> files;
  for (int i = 0; i < letters; ++i) {
    std::string flags = std::string(i % 10 == 0 ? "R" : "") + (i % 3 == 0 ? "S" : "");
    std::string path = maildir + "/cur/1700000000." + std::to_string(i) + ".bench:2," + flags;
    std::string text = BenchLetter(rng, i);
    std::ofstream(path, std::ios::binary) << text;
    files.push_back(path);
    *bytes += text.size();
  }
  return files;
}

// The burst alone of every letter into dir, flushed like the import's: its
// time, or a negative one when a burst failed.
double burst_alone(const std::vector<std::string>& files, const std::string& dir) {
  fs::create_directories(dir);
  ::sync();  // each step starts with nothing left to write back
  std::uint32_t seq = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (const std::string& f : files) {
    mime::BurstResult b =
        mime::BurstFile(f, dir, [&](std::uint32_t* n) { return *n = ++seq, true; });
    if (b.count < 0) {
      std::fprintf(stderr, "burst failed: %s\n", b.why.c_str());
      return -1;
    }
  }
  return seconds_since(t0);
}

// The rates of every round, in letters a second, and the ratios.
struct Rates {
  std::vector<double> burst, import, importRatio, exp, cp, exportRatio;
};

// One round, everything made afresh and removed after: the burst alone, an
// import into an empty folder of a new store, the export of that folder and
// cp -r of the source. False when a step failed.
bool run_round(const std::string& tool, const std::string& root, const std::string& maildir,
               const std::vector<std::string>& files, int r, Rates* rates) {
  const int letters = static_cast<int>(files.size());
  const std::string tag = std::to_string(r);
  const std::string burstDir = root + "/burst" + tag;
  double burst = burst_alone(files, burstDir);
  if (burst < 0) return false;

  const std::string store = root + "/store" + tag;
  fs::create_directories(store + "/Imported");
  timed({tool, "reindex", store});
  ::sync();
  double import = timed({tool, "import", "--to", store + "/Imported", maildir});
  ::sync();
  double exp = timed({tool, "export", store + "/Imported", "--maildir", root + "/out" + tag});
  ::sync();
  double cp = timed({"cp", "-r", maildir, root + "/cp" + tag});
  std::size_t exported = 0;
  for (const auto& e : fs::directory_iterator(root + "/out" + tag + "/cur"))
    exported += e.is_regular_file();
  if (exported != static_cast<std::size_t>(letters)) {
    std::fprintf(stderr, "export wrote %zu letters, not %d\n", exported, letters);
    return false;
  }
  rates->burst.push_back(letters / burst);
  rates->import.push_back(letters / import);
  rates->importRatio.push_back(burst / import);
  rates->exp.push_back(letters / exp);
  rates->cp.push_back(letters / cp);
  rates->exportRatio.push_back(cp / exp);
  std::printf("%5d  %7.0f l/s   %7.0f l/s   %5.2f   %7.0f l/s   %7.0f l/s   %5.2f\n", r + 1,
              rates->burst.back(), rates->import.back(), rates->importRatio.back(),
              rates->exp.back(), rates->cp.back(), rates->exportRatio.back());
  for (const std::string& d : {burstDir, store, root + "/out" + tag, root + "/cp" + tag})
    fs::remove_all(d);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int letters = 2000, rounds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--letters") == 0)
      letters = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--rounds") == 0)
      rounds = std::atoi(argv[++i]);
  }
  const std::string tool = MAILSTOR_TOOL_PATH;
  mime::MimeEnsureInitialized();
  char tmpl[] = "/tmp/mailstor-import-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;

  const std::string maildir = root + "/Maildir";
  std::uint64_t bytes = 0;
  const std::vector<std::string> files = write_source_maildir(maildir, letters, &bytes);
  std::printf("%d letters, %.1f MB, in a maildir\n\n", letters, bytes / 1e6);
  std::printf("round  burst alone   import        ratio   export        cp -r         ratio\n");

  Rates rates;
  for (int r = 0; r < rounds; ++r)
    if (!run_round(tool, root, maildir, files, r, &rates)) return 1;
  std::printf("\nmedian of %d rounds:\n", rounds);
  std::printf("import: %.0f letters/s, %.2fx the burst alone (%.0f letters/s)\n",
              median(rates.import), median(rates.importRatio), median(rates.burst));
  std::printf("export: %.0f letters/s, %.2fx cp -r of the maildir (%.0f letters/s, not flushed)\n",
              median(rates.exp), median(rates.exportRatio), median(rates.cp));
  fs::remove_all(root);
  return 0;
}
