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

#include "bench_text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kDovecotLda = "/usr/lib/dovecot/dovecot-lda";

struct Spawn {
  std::vector<std::string> args;
  std::string in, out;
  std::vector<std::string> env;
  uid_t uid = 0;  // 0: as the bench runs
  gid_t gid = 0;
};

pid_t spawn(const Spawn& s) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int i = ::open(s.in.empty() ? "/dev/null" : s.in.c_str(), O_RDONLY);
    int o =
        ::open(s.out.empty() ? "/dev/null" : s.out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(o, 2);
    if (s.uid) {
      if (::setgid(s.gid) != 0 || ::setuid(s.uid) != 0) ::_exit(126);
    }
    for (const std::string& e : s.env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (const std::string& a : s.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run(const Spawn& s) { return wait_for(spawn(s)); }

std::size_t count_files(const std::string& dir, const std::string& ext) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (ext.empty() || e.path().extension() == ext) ++n;
  return n;
}

bool arrival_idle(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string x = e.path().extension().string();
    if (x == ".QLL" || x == ".QLX" || x == ".EML" || x == ".QLT") return false;
  }
  return true;
}

std::string find_procmail(const char* given) {
  if (given) return given;
  for (const char* p : {"/usr/bin/procmail", "/bin/procmail", "/usr/local/bin/procmail"})
    if (::access(p, X_OK) == 0) return p;
  return "";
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

const std::vector<std::string> kUsers = {"bob", "carol", "dave"};

std::vector<std::string> users_for(int recipients) {
  return std::vector<std::string>(
      kUsers.begin(), kUsers.begin() + std::min<std::size_t>(kUsers.size(), recipients));
}

// A site under dir: the mail root with its arrival directory and the users'
// roots. The profile's name.
std::string make_site(const std::string& dir, int workers) {
  fs::create_directories(dir + "/mail/InBox");
  fs::create_directories(dir + "/mail/Nowhere");
  std::ofstream p(dir + "/site.profile");
  p << "MAIL :directory." << dir << "/mail\n";
  if (workers > 0) p << "SERVE :workers." << workers << "\n";
  for (const std::string& u : kUsers) {
    fs::create_directories(dir + "/users/" + u);
    p << "USER :user." << u << " :root." << dir << "/users/" << u << "\n";
  }
  return dir + "/site.profile";
}

// The letters, one file each, the same for every run (a fixed seed); *bytes
// counts their size.
std::vector<std::string> write_letters(const std::string& dir, int letters, std::uint64_t* bytes) {
  fs::create_directories(dir);
  std::mt19937 rng(12345);
  std::vector<std::string> files;
  for (int i = 0; i < letters; ++i) {
    std::string path = dir + "/" + std::to_string(i) + ".eml";
    std::string text = BenchLetter(rng, i);
    std::ofstream(path, std::ios::binary) << text;
    files.push_back(path);
    *bytes += text.size();
  }
  return files;
}

// Runs job(i) for every letter i on P slots at once; the seconds it took.
template <typename Job>
double on_slots(int p, int letters, Job job) {
  std::atomic<int> next{0};
  auto t0 = Clock::now();
  std::vector<std::thread> slots;
  for (int s = 0; s < p; ++s)
    slots.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < letters;) job(i);
    });
  for (std::thread& t : slots) t.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A serve of its own for one site; ended (SIGTERM) by stop().
class Serve {
 public:
  Serve(const std::string& tool, const std::string& dir, const std::string& profile,
        const std::vector<std::string>& env, const std::string& wrap = "")
      : dir_(dir) {
    Spawn s;
    if (!wrap.empty()) {
      s.args = {"/usr/bin/strace",
                "-f",
                "-c",
                "-o",
                wrap,
                "-e",
                "trace=fsync,fdatasync,syncfs,sync_file_range,msync"};
    }
    for (const std::string& a : {tool, std::string("serve"), std::string("--profile"), profile,
                                 std::string("--log-file"), dir + "/serve.log"})
      s.args.push_back(a);
    s.out = dir + "/serve.err";
    s.env = env;
    pid_ = spawn(s);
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

struct Result {
  double rate = 0;  // letters per second
  std::size_t copies = 0;
  int failed = 0;
};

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
  on_slots(p, static_cast<int>(files.size()), [&](int i) {
    Spawn s = drop_of(tool, profile, files[i], to, dir + "/drop.err", env);
    if (!strace.empty())
      s.args.insert(s.args.begin(),
                    {"/usr/bin/strace", "-f", "-c", "-o", strace + ".drop." + std::to_string(i),
                     "-e", "trace=fsync,fdatasync,syncfs,sync_file_range,msync"});
    if (run(s) != 0) ++failed;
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

// procmail: one run per letter and recipient, into that recipient's maildir.
Result run_procmail(const std::string& procmail, const std::string& dir,
                    const std::vector<std::string>& files, int p, int recipients,
                    const std::string& strace = "") {
  fs::remove_all(dir);
  const std::vector<std::string> to = users_for(recipients);
  for (const std::string& u : to) {
    fs::create_directories(dir + "/" + u);
    std::ofstream(dir + "/" + u + ".rc") << "MAILDIR=" << dir << "/" << u << "\n:0\n"
                                         << dir << "/" << u << "/\n";
  }
  std::atomic<int> failed{0};
  double seconds = on_slots(p, static_cast<int>(files.size()), [&](int i) {
    for (const std::string& u : to) {
      Spawn s;
      if (!strace.empty())
        s.args = {"/usr/bin/strace",
                  "-f",
                  "-c",
                  "-o",
                  strace + "." + std::to_string(i) + "." + u,
                  "-e",
                  "trace=fsync,fdatasync,syncfs,sync_file_range,msync"};
      for (const std::string& a :
           {procmail, std::string("-p"), std::string("-m"), dir + "/" + u + ".rc"})
        s.args.push_back(a);
      s.in = files[i];
      s.out = dir + "/procmail.err";
      if (run(s) != 0) ++failed;
    }
  });
  Result r;
  for (const std::string& u : to) r.copies += count_files(dir + "/" + u + "/new", "");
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
  double seconds = on_slots(p, static_cast<int>(files.size()), [&](int i) {
    for (const std::string& u : to) {
      Spawn s;
      if (!strace.empty())
        s.args = {"/usr/bin/strace",
                  "-f",
                  "-c",
                  "-o",
                  strace + "." + std::to_string(i) + "." + u,
                  "-e",
                  "trace=fsync,fdatasync,syncfs,sync_file_range,msync"};
      for (const std::string& a :
           {std::string(kDovecotLda), std::string("-c"), dir + "/dovecot.conf", std::string("-f"),
            std::string("sender@example.org")})
        s.args.push_back(a);
      s.in = files[i];
      s.out = dir + "/lda.err";
      s.env = {"HOME=" + dir + "/home/" + u, "USER=" + u};
      if (!strace.empty()) {
        // strace runs as root and drops to nobody only for the agent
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

// The disk's limit: P threads, each copying letters (one file per copy)
// into a directory and flushing the file and the directory.
Result run_limit(const std::string& dir, const std::vector<std::string>& files, int p,
                 int recipients) {
  fs::remove_all(dir);
  const std::vector<std::string> to = users_for(recipients);
  for (const std::string& u : to) fs::create_directories(dir + "/" + u);
  std::vector<std::string> texts;
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::atomic<int> failed{0};
  double seconds = on_slots(p, static_cast<int>(files.size()), [&](int i) {
    for (const std::string& u : to) {
      const std::string path = dir + "/" + u + "/" + std::to_string(i);
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      const std::string& t = texts[static_cast<std::size_t>(i)];
      bool ok = fd >= 0 && ::write(fd, t.data(), t.size()) == static_cast<ssize_t>(t.size()) &&
                ::fsync(fd) == 0;
      if (fd >= 0) ::close(fd);
      int d = ::open((dir + "/" + u).c_str(), O_RDONLY | O_DIRECTORY);
      ok = ok && d >= 0 && ::fsync(d) == 0;
      if (d >= 0) ::close(d);
      if (!ok) ++failed;
    }
  });
  Result r;
  for (const std::string& u : to) r.copies += count_files(dir + "/" + u, "");
  r.rate = files.size() / seconds;
  r.failed = failed;
  return r;
}

// The flushes strace counted in the files that start with prefix.
long flushes_counted(const std::string& dir, const std::string& prefix) {
  long total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind(prefix, 0) != 0) continue;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      double pct, secs;
      long usecs, calls;
      std::string name;
      if (f >> pct >> secs >> usecs >> calls) {
        std::string rest;
        std::getline(f, rest);
        std::istringstream r(rest);
        long errors = 0;
        std::string w;
        std::vector<std::string> words;
        while (r >> w) words.push_back(w);
        if (!words.empty()) name = words.back();
        (void)errors;
        if (name == "fsync" || name == "fdatasync" || name == "syncfs" ||
            name == "sync_file_range" || name == "msync")
          total += calls;
      }
    }
  }
  return total;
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
    double seconds = on_slots(4, n, [&](int i) {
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
