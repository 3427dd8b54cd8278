// What the end-to-end delivery benchmarks (drop_serve_bench, lmtp_bench)
// share: the letters of the benchmarks' mix written to files, the site's
// users, running programs as an MTA runs its delivery agents (P slots at
// once), and the peers measured beside the store in the same run: procmail
// into a maildir and the disk's copy+flush limit.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_text.h"

namespace delivery_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The system calls that flush, as strace is told to count them.
inline const char* const kFlushCalls = "trace=fsync,fdatasync,syncfs,sync_file_range,msync";

struct Spawn {
  std::vector<std::string> args;
  std::string in, out;
  std::vector<std::string> env;
  uid_t uid = 0;  // 0: as the bench runs
  gid_t gid = 0;
};

inline pid_t spawn(const Spawn& s) {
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

inline int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int run(const Spawn& s) { return wait_for(spawn(s)); }

// s run under strace, counting its flushes into the file out.
inline Spawn traced(Spawn s, const std::string& out) {
  s.args.insert(s.args.begin(), {"/usr/bin/strace", "-f", "-c", "-o", out, "-e", kFlushCalls});
  return s;
}

inline std::size_t count_files(const std::string& dir, const std::string& ext) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (ext.empty() || e.path().extension() == ext) ++n;
  return n;
}

inline std::string find_procmail(const char* given) {
  if (given) return given;
  for (const char* p : {"/usr/bin/procmail", "/bin/procmail", "/usr/local/bin/procmail"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

// Runs job(slot, i) for every letter i on p slots at once; the seconds it
// took.
template <typename Job>
double on_slots(int p, int letters, Job job) {
  std::atomic<int> next{0};
  auto t0 = Clock::now();
  std::vector<std::thread> slots;
  for (int s = 0; s < p; ++s)
    slots.emplace_back([&, s] {
      for (int i; (i = next.fetch_add(1)) < letters;) job(s, i);
    });
  for (std::thread& t : slots) t.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The recipients: one letter goes to the first one or to all three.
inline const std::vector<std::string> kUsers = {"bob", "carol", "dave"};

inline std::vector<std::string> users_for(int recipients) {
  return std::vector<std::string>(
      kUsers.begin(), kUsers.begin() + std::min<std::size_t>(kUsers.size(), recipients));
}

// A site under dir: the mail root with its arrival directory and the users'
// roots, and the profile's further lines. The profile's name.
inline std::string make_site(const std::string& dir, const std::string& more = "") {
  fs::create_directories(dir + "/mail/InBox");
  fs::create_directories(dir + "/mail/Nowhere");
  std::ofstream p(dir + "/site.profile");
  p << "MAIL :directory." << dir << "/mail\n" << more;
  for (const std::string& u : kUsers) {
    fs::create_directories(dir + "/users/" + u);
    p << "USER :user." << u << " :root." << dir << "/users/" << u << "\n";
  }
  return dir + "/site.profile";
}

// The letters of the mix, one file each, the same for every run (a fixed
// seed); *bytes counts their size, texts (when given) gets them too.
inline std::vector<std::string> write_letters(const std::string& dir, int letters,
                                              std::uint64_t* bytes,
                                              std::vector<std::string>* texts = nullptr) {
  fs::create_directories(dir);
  std::mt19937 rng(12345);
  std::vector<std::string> files;
  for (int i = 0; i < letters; ++i) {
    std::string path = dir + "/" + std::to_string(i) + ".eml";
    std::string text = BenchLetter(rng, i);
    std::ofstream(path, std::ios::binary) << text;
    files.push_back(path);
    *bytes += text.size();
    if (texts) texts->push_back(std::move(text));
  }
  return files;
}

struct Result {
  double rate = 0;  // letters per second
  std::size_t copies = 0;
  int failed = 0;
};

// procmail: one run per letter and recipient, into that recipient's
// maildir, as a local delivery agent runs it. With strace set, each run's
// flushes are counted into files that begin with it.
inline Result run_procmail(const std::string& procmail, const std::string& dir,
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
  double seconds = on_slots(p, static_cast<int>(files.size()), [&](int, int i) {
    for (const std::string& u : to) {
      Spawn s;
      s.args = {procmail, "-p", "-m", dir + "/" + u + ".rc"};
      s.in = files[static_cast<std::size_t>(i)];
      s.out = dir + "/procmail.err";
      if (run(strace.empty() ? s : traced(s, strace + "." + std::to_string(i) + "." + u)) != 0)
        ++failed;
    }
  });
  Result r;
  for (const std::string& u : to) r.copies += count_files(dir + "/" + u + "/new", "");
  r.rate = files.size() / seconds;
  r.failed = failed;
  return r;
}

// The disk's limit: P threads, each copying letters (one file per copy)
// into a directory and flushing the file and the directory.
inline Result run_limit(const std::string& dir, const std::vector<std::string>& files, int p,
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
  double seconds = on_slots(p, static_cast<int>(files.size()), [&](int, int i) {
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

// The flushes strace counted (-c) in the files that start with prefix: the
// calls column of each flushing call's row (its name is the row's last word).
inline long flushes_counted(const std::string& dir, const std::string& prefix) {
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
      if (!(f >> pct >> secs >> usecs >> calls)) continue;
      std::string w, name;
      while (f >> w) name = w;
      if (name == "fsync" || name == "fdatasync" || name == "syncfs" || name == "sync_file_range" ||
          name == "msync")
        total += calls;
    }
  }
  return total;
}

}  // namespace delivery_bench
