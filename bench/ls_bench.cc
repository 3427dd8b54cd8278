// mailstor ls of a large folder, beside Dovecot on the same letters.
//
// Makes folders of n/10 and n burst notes (default n = 100,000; the notes
// are burst by the rebuild, without flushing to disk) and a maildir of the
// same letters, then times, as separate processes and several times each:
//   - mailstor ls FOLDER (its peak memory too),
//   - cat FOLDER/QLBOX.NDX (reading the index alone),
//   - doveadm fetch 'flags date.sent hdr.from hdr.subject size.physical' all
//     on the maildir, once Dovecot has made its index (warm), when doveadm
//     is installed (bench/ls_vs_dovecot.sh installs Debian's dovecot-core
//     and dovecot-imapd first). Dovecot refuses mail access as root: run as
//     root, doveadm runs as the user nobody.
// Prints medians and ranges, the ratios measured in this run and the growth
// from n/10 to n.
//
//   ls_bench [--notes N] [--runs R] [--tool PATH]
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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

struct Figures {
  double median = 0, low = 0, high = 0;  // seconds
  long peakKib = 0;                      // the largest of the runs
  bool ok = false;
};

// A small letter with the header fields a listing shows.
std::string small_letter(std::mt19937& rng, int i) {
  static const char* names[] = {"Ann Lee", "Bob Marsh", "Carol Diaz", "Dan Okafor", "Eve Novak"};
  const char* who = names[rng() % 5];
  std::string first(who, std::strchr(who, ' '));
  for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "From: " + std::string(who) + " <" + first +
         "@example.org>\nTo: bob@example.com\n"
         "Subject: Letter " +
         std::to_string(i) +
         " about the report\n"
         "Date: Tue, " +
         std::to_string(1 + i % 28) +
         " Jan 2024 10:00:00 +0100\n"
         "Message-ID: <" +
         std::to_string(i) + "@example.org>\n\n" + BenchWords(rng, 1000 + rng() % 3000);
}

void make_store_and_maildir(const std::string& folder, const std::string& maildir, int n) {
  fs::create_directories(folder);
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir + "/" + sub);
  std::mt19937 rng(16);
  for (int i = 1; i <= n; ++i) {
    std::string text = small_letter(rng, i);
    std::ofstream(folder + "/letter" + std::to_string(i), std::ios::binary) << text;
    std::ofstream(maildir + "/cur/" + std::to_string(1700000000 + i) + ".M" + std::to_string(i) +
                      "P1.bench,S=" + std::to_string(text.size()) + ":2,S",
                  std::ios::binary)
        << text;
  }
  MailStoreSetIndexSettleTime(0);  // the letters were written just now
  MailStoreMakeIndex(folder.c_str(), nullptr, 0, 1);
}

// Runs argv with its output thrown away: the wall time, and the peak memory
// in *kib. False when it could not run or did not exit with 0.
bool run(const std::vector<std::string>& argv, double* seconds, long* kib) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid) return false;
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *kib = ru.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Figures measure(const std::vector<std::string>& argv, int runs) {
  Figures f;
  std::vector<double> times;
  double s;
  long kib;
  if (!run(argv, &s, &kib)) return f;  // a first run warms the caches
  for (int i = 0; i < runs; ++i) {
    if (!run(argv, &s, &kib)) return f;
    times.push_back(s);
    f.peakKib = std::max(f.peakKib, kib);
  }
  std::sort(times.begin(), times.end());
  f.median = times[times.size() / 2];
  f.low = times.front();
  f.high = times.back();
  f.ok = true;
  return f;
}

std::string doveadm_path() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/usr/sbin"}) {
    std::string p = std::string(dir) + "/doveadm";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// The doveadm command on the maildir, as the user nobody when run as root.
std::vector<std::string> doveadm_command(const std::string& doveadm, const std::string& root,
                                         const std::string& maildir) {
  const std::string conf = root + "/dovecot.conf";
  std::ofstream(conf) << "mail_location = maildir:" << maildir << "\n";
  std::vector<std::string> cmd;
  std::string user = "nobody";
  if (::geteuid() == 0) {
    if (struct passwd* pw = ::getpwnam("nobody")) {
      for (auto& e : fs::recursive_directory_iterator(maildir)) {
        if (::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) break;
      }
      if (::chown(maildir.c_str(), pw->pw_uid, pw->pw_gid) != 0) return {};
      ::chmod(root.c_str(), 0755);
      ::chmod(conf.c_str(), 0644);
    }
    cmd = {"runuser", "-u", "nobody", "--"};
  } else {
    const char* u = std::getenv("USER");
    user = u ? u : "user";
  }
  cmd.insert(cmd.end(), {"env", "USER=" + user, "HOME=" + maildir, doveadm, "-c", conf, "fetch",
                         "flags date.sent hdr.from hdr.subject size.physical", "all"});
  return cmd;
}

void print(const char* what, int n, const Figures& f) {
  if (!f.ok) {
    std::printf("  %-28s %7d: failed\n", what, n);
    return;
  }
  std::printf("  %-28s %7d: %8.3f s (%.3f-%.3f), %9.0f entries/s, peak %6.1f MiB\n", what, n,
              f.median, f.low, f.high, n / f.median, f.peakKib / 1024.0);
}

struct Options {
  int notes = 100000;
  int runs = 5;
  std::string tool;
};

// The options; a message and false when they can't be used.
bool parse_options(int argc, char** argv, Options* o) {
  o->tool = (fs::path(argv[0]).parent_path().parent_path() / "mailstor").string();
  for (int i = 1; i < argc; ++i) {
    if (i + 1 < argc && std::strcmp(argv[i], "--notes") == 0)
      o->notes = std::atoi(argv[++i]);
    else if (i + 1 < argc && std::strcmp(argv[i], "--runs") == 0)
      o->runs = std::atoi(argv[++i]);
    else if (i + 1 < argc && std::strcmp(argv[i], "--tool") == 0)
      o->tool = argv[++i];
    else {
      std::fprintf(stderr, "usage: ls_bench [--notes N] [--runs R] [--tool PATH]\n");
      return false;
    }
  }
  if (o->notes < 10 || o->runs < 1 || ::access(o->tool.c_str(), X_OK) != 0) {
    std::fprintf(stderr,
                 "ls_bench: needs --notes of at least 10, --runs of at least 1 and the "
                 "mailstor program (--tool; %s is not it)\n",
                 o->tool.c_str());
    return false;
  }
  return true;
}

struct Result {
  int n;
  Figures ls, cat, dove;
};

// One size: the folder and the maildir made, then each command timed.
Result measure_size(const Options& o, const std::string& root, const std::string& doveadm, int n) {
  const std::string folder = root + "/store" + std::to_string(n) + "/F";
  const std::string maildir = root + "/maildir" + std::to_string(n);
  auto t0 = std::chrono::steady_clock::now();
  make_store_and_maildir(folder, maildir, n);
  std::printf("%d notes burst and a maildir of the same letters made in %.1f s\n", n,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  Result r{n, {}, {}, {}};
  r.ls = measure({o.tool, "ls", folder}, o.runs);
  r.cat = measure({"cat", folder + "/QLBOX.NDX"}, o.runs);
  if (!doveadm.empty()) {
    std::vector<std::string> cmd = doveadm_command(doveadm, root, maildir);
    if (cmd.empty()) {
      std::printf("Dovecot: the maildir could not be handed to the user nobody; skipped\n");
    } else {
      r.dove = measure(cmd, o.runs);
      if (!r.dove.ok) std::printf("Dovecot: doveadm fetch failed; its side is skipped\n");
    }
  }
  return r;
}

// The figures of every size, then the ratios against the targets.
void print_results(const std::vector<Result>& results, int runs) {
  std::printf("\nmedian (range) of %d runs each, warm caches:\n", runs);
  for (const Result& r : results) {
    print("mailstor ls", r.n, r.ls);
    print("cat QLBOX.NDX", r.n, r.cat);
    if (r.dove.ok) print("doveadm fetch (warm)", r.n, r.dove);
  }
  const Result& big = results.back();
  const Result& small = results.front();
  if (!big.ls.ok) return;
  if (big.dove.ok)
    std::printf("\nmailstor ls of %d notes against Dovecot: %.2fx its speed (target: at least 1)\n",
                big.n, big.dove.median / big.ls.median);
  std::printf("mailstor ls of %d notes: peak memory %.1f MiB (target: under 32)\n", big.n,
              big.ls.peakKib / 1024.0);
  if (big.cat.ok)
    std::printf("mailstor ls against cat of its index: %.1fx the time\n",
                big.ls.median / big.cat.median);
  if (small.ls.ok)
    std::printf("time per entry, %d against %d notes: %.2f (linear: about 1)\n", big.n, small.n,
                (big.ls.median / big.n) / (small.ls.median / small.n));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, &o)) return 2;
  MailStoreModuleInitTerm(0, 0);
  MAILSTOR_QORInitModule(0, 0);
  LogSetThreshold(7);
  FileSetFlushing(false);  // the disk's flush time is not what is measured
  std::FILE* devNull = std::fopen("/dev/null", "w");
  MailStoreSetConsoleStreams(devNull, devNull);

  std::string t = (fs::temp_directory_path() / "mailstor-ls-bench-XXXXXX").string();
  const std::string root = mkdtemp(t.data());
  const std::string doveadm = doveadm_path();
  if (doveadm.empty())
    std::printf(
        "Dovecot: doveadm is not installed, its side is skipped "
        "(bench/ls_vs_dovecot.sh installs it from Debian)\n");

  std::vector<Result> results;
  for (int n : {o.notes / 10, o.notes}) results.push_back(measure_size(o, root, doveadm, n));
  print_results(results, o.runs);
  fs::remove_all(root);
  std::fclose(devNull);
  return 0;
}
