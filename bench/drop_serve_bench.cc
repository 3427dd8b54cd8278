// End to end as an MTA drives the store: P deliveries at once (P slots,
// each starting one `mailstor-drop` per letter as a pipe transport does and
// waiting for it) with `mailstor serve` delivering, timed until the last copy
// is in its inbox; then, in the same run and with the same letters, the
// peers an MTA could run instead: procmail into a maildir, dovecot-lda into
// a maildir (a throwaway configuration, run as nobody), and the limit of the
// disk, a copy of each letter written and flushed (fsync) by P threads.
// Everything flushes as it does in use. Letters go to one recipient (bob)
// or to three (bob, carol, dave); a peer that takes one recipient per run
// is run once for each.
//
// Besides the rates and their ratios it prints, unless told not to:
//   - flushes (fsync, fdatasync, syncfs) per delivered copy at the highest
//     P, counted with strace for the store (serve and the drops), procmail
//     and dovecot-lda;
//   - latency from the start of a drop to the note's envelope in the inbox
//     at 100 letters/s (median, p99);
//   - delivery into an inbox that already holds 100,000 notes against an
//     empty one;
//   - serve's peak memory delivering a 200 MB letter against a small one.
//
//   drop_serve_bench [--letters N] [--parallel 1,4,16] [--recipients 1,3]
//                    [--workers N] [--no-peers] [--no-extras] [--procmail PATH]
//                    [--tool PATH]
//
// bench/drop_serve.sh runs it several times for the median and range.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "delivery_peers.h"

namespace {

using namespace delivery_bench;

// A site of the store's, with the number of serve's workers when one is set.
std::string make_site(const std::string& dir, int workers) {
  return delivery_bench::make_site(
      dir, workers > 0 ? "SERVE :workers." + std::to_string(workers) + "\n" : std::string());
}

const char* const kDovecotLda = "/usr/lib/dovecot/dovecot-lda";

bool arrival_idle(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string x = e.path().extension().string();
    if (x == ".QLL" || x == ".QLX" || x == ".EML" || x == ".QLT") return false;
  }
  return true;
}

std::vector<int> parse_list(const char* s) {
  std::vector<int> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(std::atoi(item.c_str()));
  return out;
}

struct Options {
  int letters = 2000;
  std::vector<int> parallel = {1, 4, 16};
  std::vector<int> recipients = {1, 3};
  int workers = 0;
  bool peers = true;
  bool extras = true;
  const char* procmail = nullptr;
  const char* tool = MAILSTOR_TOOL_PATH;  // the mailstor program measured
};

bool parse_options(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--letters" && i + 1 < argc)
      o->letters = std::atoi(argv[++i]);
    else if (a == "--parallel" && i + 1 < argc)
      o->parallel = parse_list(argv[++i]);
    else if (a == "--recipients" && i + 1 < argc)
      o->recipients = parse_list(argv[++i]);
    else if (a == "--workers" && i + 1 < argc)
      o->workers = std::atoi(argv[++i]);
    else if (a == "--tool" && i + 1 < argc)
      o->tool = argv[++i];
    else if (a == "--procmail" && i + 1 < argc)
      o->procmail = argv[++i];
    else if (a == "--no-peers")
      o->peers = false;
    else if (a == "--no-extras")
      o->extras = false;
    else
      return false;
  }
  return o->letters > 0 && !o->parallel.empty() && !o->recipients.empty();
}

// A serve of its own for one site; ended (SIGTERM) by stop().
class Serve {
 public:
  Serve(const std::string& tool, const std::string& dir, const std::string& profile,
        const std::vector<std::string>& env, const std::string& wrap = "")
      : dir_(dir) {
    Spawn s;
    s.args = {tool, "serve", "--profile", profile, "--log-file", dir + "/serve.log"};
    s.out = dir + "/serve.err";
    s.env = env;
    pid_ = spawn(wrap.empty() ? s : traced(s, wrap));
    // Timing starts once serve holds its lock: its start-up is not delivery.
    while (count_files(dir + "/mail/InBox", ".lock") == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(wrap.empty() ? 20 : 300));
  }
  void waitIdle() const {
    while (!arrival_idle(dir_ + "/mail/InBox"))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  pid_t pid() const { return pid_; }
  // serve's own process ID, from its lock (under strace, pid() is strace's).
  pid_t servePid() const {
    std::ifstream in(dir_ + "/mail/InBox/serve.lock");
    long pid = 0;
    in >> pid;
    return pid > 0 ? static_cast<pid_t>(pid) : pid_;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(servePid(), SIGTERM);
    wait_for(pid_);
    pid_ = -1;
  }
  ~Serve() { stop(); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

Spawn drop_of(const std::string& tool, const std::string& profile, const std::string& letter,
              const std::vector<std::string>& to, const std::string& err,
              const std::vector<std::string>& env) {
  // The hand-over as an MTA starts it: the small mailstor-drop beside the
  // program (the same command as `mailstor drop`).
  Spawn s;
  s.args = {tool.substr(0, tool.rfind('/') + 1) + "mailstor-drop", "--profile", profile};
  for (const std::string& u : to) {
    s.args.push_back("--to");
    s.args.push_back(u);
  }
  s.args.push_back(letter);
  s.out = err;
  s.env = env;
  return s;
}

std::size_t envelopes_of(const std::string& dir) {
  std::size_t n = 0;
  for (const std::string& u : kUsers) n += count_files(dir + "/users/" + u + "/InBox", ".ENV");
  return n;
}

// The store: serve running, P slots each starting one drop per letter.
Result run_store(const std::string& tool, const std::string& dir, const Options& o,
                 const std::vector<std::string>& files, int p, int recipients,
                 const std::string& strace = "") {
  fs::remove_all(dir);
  const std::string profile = make_site(dir, o.workers);
  const std::vector<std::string> env = {"MAILSTOR_EVENT_NAMESPACE=bench" +
                                        std::to_string(::getpid()) + "-" +
                                        fs::path(dir).filename().string()};
  const std::vector<std::string> to = users_for(recipients);
  Serve serve(tool, dir, profile, env, strace);
  std::atomic<int> failed{0};
  auto t0 = Clock::now();
  on_slots(p, static_cast<int>(files.size()), [&](int, int i) {
    Spawn s = drop_of(tool, profile, files[i], to, dir + "/drop.err", env);
    if (run(strace.empty() ? s : traced(s, strace + ".drop." + std::to_string(i))) != 0) ++failed;
  });
  serve.waitIdle();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  serve.stop();
  Result r;
  r.copies = envelopes_of(dir);
  r.rate = files.size() / seconds;
  r.failed = failed;
  return r;
}

// dovecot-lda, as nobody, with a throwaway configuration: one run per
// letter and recipient.
Result run_dovecot(const std::string& dir, const std::vector<std::string>& files, int p,
                   int recipients, const std::string& strace = "") {
  fs::remove_all(dir);
  fs::create_directories(dir + "/run");
  fs::create_directories(dir + "/state");
  const std::vector<std::string> to = users_for(recipients);
  for (const std::string& u : to) fs::create_directories(dir + "/home/" + u);
  std::ofstream(dir + "/dovecot.conf")
      << "protocols =\nssl = no\nbase_dir = " << dir << "/run\nstate_dir = " << dir
      << "/state\nlog_path = " << dir << "/dovecot.log\nfirst_valid_uid = 0\n"
      << "mail_location = maildir:" << dir << "/mail/%u\nmail_fsync = always\n";
  struct passwd* nobody = ::getpwnam("nobody");
  if (!nobody) return Result{};
  for (const auto& e : fs::recursive_directory_iterator(dir))
    ::chown(e.path().c_str(), nobody->pw_uid, nobody->pw_gid);
  ::chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid);
  std::atomic<int> failed{0};
  double seconds = on_slots(p, static_cast<int>(files.size()), [&](int, int i) {
    for (const std::string& u : to) {
      Spawn s;
      s.args = {kDovecotLda, "-c", dir + "/dovecot.conf", "-f", "sender@example.org"};
      s.in = files[static_cast<std::size_t>(i)];
      s.out = dir + "/lda.err";
      s.env = {"HOME=" + dir + "/home/" + u, "USER=" + u};
      if (!strace.empty()) {
        // strace runs as root and drops to nobody only for the agent
        s = traced(s, strace + "." + std::to_string(i) + "." + u);
        s.args.insert(s.args.begin() + 7, {"-u", "nobody"});
      } else {
        s.uid = nobody->pw_uid;
        s.gid = nobody->pw_gid;
      }
      if (run(s) != 0) ++failed;
    }
  });
  Result r;
  for (const std::string& u : to) r.copies += count_files(dir + "/mail/" + u + "/new", "");
  r.rate = files.size() / seconds;
  r.failed = failed;
  return r;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(q * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Latency at a steady rate: one drop every 10 ms (100 letters/s, on enough
// slots that the drops keep the pace), each timed from its start to the
// envelope of its note in bob's inbox (the file's change time).
void run_latency(const std::string& tool, const std::string& dir, const Options& o,
                 const std::vector<std::string>& files) {
  fs::remove_all(dir);
  const std::string profile = make_site(dir, o.workers);
  const std::vector<std::string> env = {"MAILSTOR_EVENT_NAMESPACE=benchlat" +
                                        std::to_string(::getpid())};
  Serve serve(tool, dir, profile, env);
  const int n = std::min<int>(static_cast<int>(files.size()), 500);
  std::vector<double> started(static_cast<std::size_t>(n));
  const auto base = std::chrono::system_clock::now();
  const auto t0 = Clock::now();
  std::atomic<int> next{0};
  std::vector<std::thread> slots;
  for (int s = 0; s < 8; ++s)
    slots.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < n;) {
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10 * i));
        started[static_cast<std::size_t>(i)] =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        run(drop_of(tool, profile, files[static_cast<std::size_t>(i)], {"bob"}, dir + "/drop.err",
                    env));
      }
    });
  for (std::thread& t : slots) t.join();
  serve.waitIdle();
  serve.stop();
  (void)base;
  // Each envelope names its letter in the subject ("Letter N").
  std::vector<double> lat;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir + "/users/bob/InBox", ec)) {
    if (e.path().extension() != ".ENV") continue;
    std::ifstream in(e.path());
    std::string line;
    int letter = -1;
    while (std::getline(in, line) && !line.empty())
      if (line.rfind("Subject: Letter ", 0) == 0) letter = std::atoi(line.c_str() + 16);
    struct stat st;
    if (letter < 0 || letter >= n || ::stat(e.path().c_str(), &st) != 0) continue;
    double at = st.st_ctim.tv_sec + st.st_ctim.tv_nsec / 1e9;
    lat.push_back((at - started[static_cast<std::size_t>(letter)]) * 1000);
  }
  std::printf("latency at 100 letters/s (%zu of %d letters): median %.1f ms, p99 %.1f ms\n",
              lat.size(), n, percentile(lat, 0.5), percentile(lat, 0.99));
}

// Delivery into an inbox that holds 100,000 notes against an empty one: the
// full inbox is made by delivering one letter, then growing its index to
// 100,000 records with copies of that letter's record.
void run_big_inbox(const std::string& tool, const std::string& dir, const Options& o,
                   const std::vector<std::string>& files) {
  const int n = std::min<int>(static_cast<int>(files.size()), 500);
  std::vector<std::string> some(files.begin(), files.begin() + n);
  double rates[2] = {0, 0};
  for (int full = 0; full < 2; ++full) {
    const std::string d = dir + (full ? "/full" : "/empty");
    fs::remove_all(d);
    const std::string profile = make_site(d, o.workers);
    const std::vector<std::string> env = {"MAILSTOR_EVENT_NAMESPACE=benchbig" +
                                          std::to_string(::getpid()) + std::to_string(full)};
    {
      Serve serve(tool, d, profile, env);
      run(drop_of(tool, profile, files[0], {"bob"}, d + "/drop.err", env));
      serve.waitIdle();
    }
    const std::string index = d + "/users/bob/InBox/QLBOX.NDX";
    if (full) {
      // The index: a header, then records; the one record is repeated.
      std::ifstream in(index, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      in.close();
      std::ifstream hdr(index, std::ios::binary);
      const std::size_t recordAt = text.size();  // found below
      (void)recordAt;
      // The record is what the second delivery appends: measure it.
      Serve serve(tool, d, profile, env);
      run(drop_of(tool, profile, files[1], {"bob"}, d + "/drop.err", env));
      serve.waitIdle();
      serve.stop();
      std::ifstream in2(index, std::ios::binary);
      std::string two((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>());
      const std::string record = two.substr(text.size());
      std::ofstream out(index, std::ios::binary | std::ios::app);
      for (int i = 2; i < 100000; ++i) out << record;
    }
    Serve serve(tool, d, profile, env);
    double seconds = on_slots(4, n, [&](int, int i) {
      run(drop_of(tool, profile, some[static_cast<std::size_t>(i)], {"bob"}, d + "/drop.err", env));
    });
    auto t0 = Clock::now();
    serve.waitIdle();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    rates[full] = n / seconds;
  }
  std::printf(
      "into an inbox of 100,000 notes: %.0f letters/s, an empty one %.0f letters/s: ratio %.2f "
      "(target >= 0.80)\n",
      rates[1], rates[0], rates[1] / rates[0]);
}

// serve's peak memory (VmHWM) delivering one 200 MB letter, against one
// small letter.
long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

void run_large(const std::string& tool, const std::string& dir, const Options& o,
               const std::vector<std::string>& files) {
  long peaks[2] = {0, 0};
  for (int big = 0; big < 2; ++big) {
    const std::string d = dir + (big ? "/big" : "/small");
    fs::remove_all(d);
    const std::string profile = make_site(d, o.workers);
    std::string letter = files[0];
    if (big) {
      letter = d + "/big.eml";
      std::ofstream out(letter, std::ios::binary);
      out << "From: a@example.org\nTo: bob@example.com\nSubject: big\nMIME-Version: 1.0\n"
             "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nhi\n"
             "--b\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n";
      std::mt19937 rng(7);
      std::string line(76, 'A');
      const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      for (std::size_t written = 0; written < 200u * 1000 * 1000; written += 77) {
        for (char& c : line) c = b64[rng() % 64];
        out << line << '\n';
      }
      out << "--b--\n";
    }
    const std::vector<std::string> env = {"MAILSTOR_EVENT_NAMESPACE=benchmem" +
                                          std::to_string(::getpid()) + std::to_string(big)};
    Serve serve(tool, d, profile, env);
    run(drop_of(tool, profile, letter, {"bob"}, d + "/drop.err", env));
    serve.waitIdle();
    peaks[big] = peak_kib(serve.servePid());
    serve.stop();
    fs::remove_all(d);
  }
  std::printf("serve's peak memory: %.1f MiB for a 200 MB letter, %.1f MiB for a small one\n",
              peaks[1] / 1024.0, peaks[0] / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: drop_serve_bench [--letters N] [--parallel 1,4,16] [--recipients 1,3]\n"
                 "                        [--workers N] [--no-peers] [--no-extras] [--procmail "
                 "PATH]\n");
    return 2;
  }
  const std::string tool = o.tool;
  char tmpl[] = "/var/tmp/mailstor-drop-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  ::chmod(root.c_str(), 0755);
  std::uint64_t bytes = 0;
  const std::vector<std::string> files = write_letters(root + "/letters", o.letters, &bytes);
  for (const std::string& f : files) ::chmod(f.c_str(), 0644);
  ::chmod((root + "/letters").c_str(), 0755);
  std::printf("%d letters of the benchmarks' mix, %.1f MB, flushing on; serve's workers: %s\n",
              o.letters, bytes / 1e6,
              o.workers ? std::to_string(o.workers).c_str() : "the default (one per processor)");
  const std::string procmail = o.peers ? find_procmail(o.procmail) : "";
  const bool dovecot = o.peers && ::access(kDovecotLda, X_OK) == 0;
  if (o.peers && procmail.empty()) std::printf("procmail: not installed; no ratio to it\n");
  if (o.peers && !dovecot) std::printf("dovecot-lda: not installed; no ratio to it\n");

  bool bad = false;
  std::map<std::pair<int, int>, double> storeRates;
  std::printf("\n%-4s %-3s %12s %12s %12s %12s %10s %10s %10s\n", "rcpt", "P", "store/s",
              "procmail/s", "dovecot/s", "limit/s", "x procmail", "x dovecot", "x limit");
  for (int rc : o.recipients) {
    for (int p : o.parallel) {
      Result s = run_store(tool, root + "/store", o, files, p, rc);
      Result pm =
          procmail.empty() ? Result{} : run_procmail(procmail, root + "/procmail", files, p, rc);
      Result dv = dovecot ? run_dovecot(root + "/dovecot", files, p, rc) : Result{};
      Result lim = run_limit(root + "/limit", files, p, rc);
      const std::size_t want = files.size() * static_cast<std::size_t>(rc);
      if (s.copies != want || s.failed) {
        std::printf("  the store delivered %zu of %zu copies (%d drops failed)\n", s.copies, want,
                    s.failed);
        bad = true;
      }
      if (!procmail.empty() && (pm.copies != want || pm.failed))
        std::printf("  procmail delivered %zu of %zu copies\n", pm.copies, want);
      if (dovecot && (dv.copies != want || dv.failed))
        std::printf("  dovecot-lda delivered %zu of %zu copies\n", dv.copies, want);
      storeRates[{rc, p}] = s.rate;
      auto ratio = [&](double peer) { return peer > 0 ? s.rate / peer : 0.0; };
      std::printf("%-4d %-3d %12.0f %12.0f %12.0f %12.0f %10.2f %10.2f %10.2f\n", rc, p, s.rate,
                  pm.rate, dv.rate, lim.rate, ratio(pm.rate), ratio(dv.rate), ratio(lim.rate));
      std::fflush(stdout);
    }
    const int lo = o.parallel.front(), hi = o.parallel.back();
    if (lo != hi && storeRates[{rc, lo}] > 0)
      std::printf(
          "  %d recipient(s): the store at P = %d is %.1fx its P = %d rate (target >= 10 "
          "at P = 16 against P = 1)\n",
          rc, hi, storeRates[{rc, hi}] / storeRates[{rc, lo}], lo);
  }

  if (o.extras) {
    // Flushes per delivered copy at the highest P, counted by strace on a
    // shorter run (strace slows every system alike).
    const int p = o.parallel.back();
    const int n = std::min<int>(o.letters, 300);
    std::vector<std::string> some(files.begin(), files.begin() + n);
    const std::string traces = root + "/traces";
    fs::create_directories(traces);
    ::chmod(traces.c_str(), 0777);
    for (int rc : o.recipients) {
      Result s = run_store(tool, root + "/store", o, some, p, rc, traces + "/store");
      double store = static_cast<double>(flushes_counted(traces, "store")) /
                     std::max<std::size_t>(1, s.copies);
      double pm = 0, dv = 0;
      if (!procmail.empty()) {
        Result r = run_procmail(procmail, root + "/procmail", some, p, rc, traces + "/procmail");
        pm = static_cast<double>(flushes_counted(traces, "procmail")) /
             std::max<std::size_t>(1, r.copies);
      }
      if (dovecot) {
        Result r = run_dovecot(root + "/dovecot", some, p, rc, traces + "/dovecot");
        dv = static_cast<double>(flushes_counted(traces, "dovecot")) /
             std::max<std::size_t>(1, r.copies);
      }
      std::printf(
          "flushes per delivered copy, %d recipient(s), P = %d: store %.2f (serve and drop), "
          "procmail %.2f, dovecot-lda %.2f\n",
          rc, p, store, pm, dv);
      fs::remove_all(traces);
      fs::create_directories(traces);
      ::chmod(traces.c_str(), 0777);
    }
    run_latency(tool, root + "/latency", o, files);
    run_big_inbox(tool, root + "/big", o, files);
    run_large(tool, root + "/large", o, files);
  }
  fs::remove_all(root);
  return bad ? 1 : 0;
}
