// LMTP as an MTA drives it: `mailstor serve --lmtp` taking the benchmarks'
// mix of letters over P connections at once (as an MTA runs P delivery
// agents), each letter answered per recipient once its copies are on disk;
// beside it in the same run, procmail delivering the same letters into
// maildirs, P processes at once (one per recipient, as a local delivery
// agent runs it), and the copy+flush limit: each copy written into a
// directory and flushed with the directory, P threads at once. For one
// recipient and for three, P = 1, 4 and 16. Everything flushes as in use.
//
// Prints a table of letters per second and the ratios to procmail (target:
// at least 2 at every P) and to the limit (target: within 2x, ratio >= 0.5,
// at P = 16). bench/lmtp.sh runs it several times for median and range.
//
//   lmtp_bench [--letters N] [--procmail PATH] [--mailstor PATH]
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

pid_t spawn(const std::vector<std::string>& args, const std::string& in, const std::string& out,
            const std::vector<std::string>& env = {}) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int i = ::open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
    int o = ::open(out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(o, 2);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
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

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Runs job(i) for i in 0..n-1 on p threads; the seconds it took.
template <typename Job>
double on_threads(int p, int n, Job job) {
  std::atomic<int> next{0};
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int k = 0; k < p; ++k)
    threads.emplace_back([&, k] {
      for (int i; (i = next++) < n;) job(k, i);
    });
  for (auto& t : threads) t.join();
  return seconds_since(t0);
}

const char* kUsers[] = {"u0", "u1", "u2"};

// A site under dir with three users; the profile's path.
std::string make_site(const std::string& dir) {
  fs::create_directories(dir + "/mail/InBox");
  fs::create_directories(dir + "/mail/Nowhere");
  std::ofstream profile(dir + "/site.profile");
  profile << "MAIL :directory." << dir << "/mail\n";
  for (const char* u : kUsers) {
    fs::create_directories(dir + "/users/" + u);
    profile << "USER :user." << u << " :root." << dir << "/users/" << u << "\n";
  }
  profile << "LMTP :size.104857600\n";
  return dir + "/site.profile";
}

// A letter as LMTP carries it: CR LF line ends, dot-stuffed, the ending dot.
std::string wire_form(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 30 + 8);
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && c == '.') out += '.';
    if (c == '\n') out += '\r';
    out += c;
    lineStart = c == '\n';
  }
  if (!lineStart) out += "\r\n";
  return out + ".\r\n";
}

int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An LMTP client connection: replies are read whole, line by line.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  ~Client() { ::close(fd_); }
  bool send(const std::string& s) {
    for (std::size_t done = 0; done < s.size();) {
      ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The code of the next reply (its last line), or 0.
  int reply() {
    for (;;) {
      std::size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.size() >= 4 && line[3] == '-') continue;
        return std::atoi(line.substr(0, 3).c_str());
      }
      char b[4096];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return 0;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

struct Result {
  double rate = 0;
  int failed = 0;
};

// The store over LMTP: serve on a fresh site, p connections.
Result run_store(const std::string& tool, const std::string& dir,
                 const std::vector<std::string>& wire, int p, int recipients) {
  const std::string profile = make_site(dir);
  const std::string sock = dir + "/lmtp.sock";
  pid_t serve =
      spawn({tool, "serve", "--profile", profile, "--lmtp", "unix:" + sock}, "", dir + "/serve.err",
            {"MAILSTOR_EVENT_NAMESPACE=lmtpbench" + std::to_string(::getpid())});
  for (int i = 0; i < 3000; ++i) {
    int fd = connect_unix(sock);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string envelope = "MAIL FROM:<sender@example.org>\r\n";
  for (int r = 0; r < recipients; ++r)
    envelope += std::string("RCPT TO:<") + kUsers[r] + "@example.com>\r\n";
  envelope += "DATA\r\n";
  std::vector<std::unique_ptr<Client>> clients;
  for (int k = 0; k < p; ++k) {
    clients.push_back(std::make_unique<Client>(connect_unix(sock)));
    clients[k]->reply();
    clients[k]->send("LHLO bench\r\n");
    clients[k]->reply();
  }
  std::atomic<int> failed{0};
  double secs = on_threads(p, static_cast<int>(wire.size()), [&](int k, int i) {
    Client& c = *clients[k];
    bool ok = c.send(envelope) && c.reply() == 250;
    for (int r = 0; r < recipients; ++r) ok = c.reply() == 250 && ok;
    ok = c.reply() == 354 && ok;
    ok = c.send(wire[i]) && ok;
    for (int r = 0; r < recipients; ++r) ok = c.reply() == 250 && ok;
    if (!ok) ++failed;
  });
  clients.clear();
  ::kill(serve, SIGTERM);
  wait_for(serve);
  Result res;
  res.rate = wire.size() / secs;
  res.failed = failed;
  for (int r = 0; r < recipients; ++r) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir + "/users/" + kUsers[r] + "/InBox", ec))
      if (e.path().extension() == ".ENV") ++n;
    if (n != wire.size()) res.failed += static_cast<int>(wire.size() - n);
  }
  return res;
}

// procmail: one process per letter and recipient, p at once.
Result run_procmail(const std::string& procmail, const std::string& dir,
                    const std::vector<std::string>& files, int p, int recipients) {
  std::vector<std::string> rcs;
  for (int r = 0; r < recipients; ++r) {
    const std::string md = dir + "/maildir" + std::to_string(r);
    fs::create_directories(md);
    rcs.push_back(dir + "/procmailrc" + std::to_string(r));
    std::ofstream(rcs.back()) << "MAILDIR=" << md << "\n:0\n" << md << "/\n";
  }
  std::atomic<int> failed{0};
  double secs = on_threads(p, static_cast<int>(files.size()), [&](int, int i) {
    for (int r = 0; r < recipients; ++r)
      if (wait_for(spawn({procmail, "-p", "-m", rcs[r]}, files[i], dir + "/procmail.err")) != 0)
        ++failed;
  });
  return {files.size() / secs, failed};
}

// The copy+flush limit: each copy a new file, written, flushed, and its
// directory flushed.
Result run_limit(const std::string& dir, const std::vector<std::string>& texts, int p,
                 int recipients) {
  std::vector<int> dirs;
  for (int r = 0; r < recipients; ++r) {
    fs::create_directories(dir + "/copy" + std::to_string(r));
    dirs.push_back(::open((dir + "/copy" + std::to_string(r)).c_str(), O_RDONLY | O_DIRECTORY));
  }
  std::atomic<int> failed{0};
  double secs = on_threads(p, static_cast<int>(texts.size()), [&](int, int i) {
    for (int r = 0; r < recipients; ++r) {
      int fd = ::openat(dirs[r], std::to_string(i).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      bool ok =
          fd >= 0 &&
          ::write(fd, texts[i].data(), texts[i].size()) == static_cast<ssize_t>(texts[i].size()) &&
          ::fsync(fd) == 0;
      if (fd >= 0) ::close(fd);
      if (!ok || ::fsync(dirs[r]) != 0) ++failed;
    }
  });
  for (int d : dirs) ::close(d);
  return {texts.size() / secs, failed};
}

std::string find_procmail(const char* given) {
  if (given) return given;
  for (const char* p : {"/usr/bin/procmail", "/bin/procmail", "/usr/local/bin/procmail"})
    if (::access(p, X_OK) == 0) return p;
  return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  int letters = 2000;
  const char* procmailArg = nullptr;
  std::string tool = MAILSTOR_TOOL_PATH;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--letters" && i + 1 < argc)
      letters = std::atoi(argv[++i]);
    else if (a == "--procmail" && i + 1 < argc)
      procmailArg = argv[++i];
    else if (a == "--mailstor" && i + 1 < argc)
      tool = argv[++i];
    else {
      std::fprintf(stderr, "usage: lmtp_bench [--letters N] [--procmail PATH] [--mailstor PATH]\n");
      return 2;
    }
  }
  const std::string procmail = find_procmail(procmailArg);
  char tmpl[] = "/var/tmp/mailstor-lmtp-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  fs::create_directories(root + "/letters");
  std::mt19937 rng(12345);
  std::vector<std::string> texts, wire, files;
  std::uint64_t bytes = 0;
  for (int i = 0; i < letters; ++i) {
    texts.push_back(BenchLetter(rng, i));
    wire.push_back(wire_form(texts.back()));
    files.push_back(root + "/letters/" + std::to_string(i) + ".eml");
    std::ofstream(files.back(), std::ios::binary) << texts.back();
    bytes += texts.back().size();
  }
  std::printf("%d letters of the benchmarks' mix, %.1f MB, flushing on; letters/s\n", letters,
              bytes / 1e6);
  std::printf("%-5s %3s %9s %9s %9s %12s %12s\n", "rcpts", "P", "lmtp", "procmail", "limit",
              "lmtp/procm", "lmtp/limit");
  int failures = 0;
  int run = 0;
  for (int recipients : {1, 3})
    for (int p : {1, 4, 16}) {
      const std::string dir = root + "/run" + std::to_string(run++);
      fs::create_directories(dir);
      Result store = run_store(tool, dir + "/store", wire, p, recipients);
      Result proc = procmail.empty() ? Result{} : run_procmail(procmail, dir, files, p, recipients);
      Result limit = run_limit(dir, texts, p, recipients);
      failures += store.failed + proc.failed + limit.failed;
      std::printf("%-5d %3d %9.0f %9.0f %9.0f %12.2f %12.2f%s\n", recipients, p, store.rate,
                  proc.rate, limit.rate, proc.rate > 0 ? store.rate / proc.rate : 0.0,
                  store.rate / limit.rate, store.failed ? "  (store: letters not delivered)" : "");
      std::fflush(stdout);
      fs::remove_all(dir);
    }
  std::printf("targets: lmtp/procm >= 2 at every P; lmtp/limit >= 0.5 at P = 16%s\n",
              procmail.empty() ? " (procmail is not installed: no procmail figures)" : "");
  fs::remove_all(root);
  return failures ? 1 : 0;
}
