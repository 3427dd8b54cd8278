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
// at P = 16), then, unless told not to, the flushes per delivered copy at
// P = 16 (strace) beside procmail's. bench/lmtp.sh runs it several times for
// median and range.
//
//   lmtp_bench [--letters N] [--procmail PATH] [--mailstor PATH] [--no-flushes]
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

#include "delivery_peers.h"

namespace {

using namespace delivery_bench;

// A site for serve --lmtp, taking letters up to 100 MB.
std::string make_lmtp_site(const std::string& dir) {
  return make_site(dir, "LMTP :size.104857600\n");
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

// The store over LMTP: serve on a fresh site, p connections. With strace
// set, serve's flushes are counted into that file.
Result run_store(const std::string& tool, const std::string& dir,
                 const std::vector<std::string>& wire, int p, int recipients,
                 const std::string& strace = "") {
  fs::remove_all(dir);
  const std::string profile = make_lmtp_site(dir);
  const std::string sock = dir + "/lmtp.sock";
  Spawn serveRun;
  serveRun.args = {tool, "serve", "--profile", profile, "--lmtp", "unix:" + sock};
  serveRun.out = dir + "/serve.err";
  serveRun.env = {"MAILSTOR_EVENT_NAMESPACE=lmtpbench" + std::to_string(::getpid())};
  pid_t serve = spawn(strace.empty() ? serveRun : traced(serveRun, strace));
  for (int i = 0; i < 3000; ++i) {
    int fd = connect_unix(sock);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::vector<std::string> to = users_for(recipients);
  std::string envelope = "MAIL FROM:<sender@example.org>\r\n";
  for (const std::string& u : to) envelope += "RCPT TO:<" + u + "@example.com>\r\n";
  envelope += "DATA\r\n";
  std::vector<std::unique_ptr<Client>> clients;
  for (int k = 0; k < p; ++k) {
    clients.push_back(std::make_unique<Client>(connect_unix(sock)));
    clients[k]->reply();
    clients[k]->send("LHLO bench\r\n");
    clients[k]->reply();
  }
  std::atomic<int> failed{0};
  double secs = on_slots(p, static_cast<int>(wire.size()), [&](int k, int i) {
    Client& c = *clients[static_cast<std::size_t>(k)];
    bool ok = c.send(envelope) && c.reply() == 250;
    for (std::size_t r = 0; r < to.size(); ++r) ok = c.reply() == 250 && ok;
    ok = c.reply() == 354 && ok;
    ok = c.send(wire[static_cast<std::size_t>(i)]) && ok;
    for (std::size_t r = 0; r < to.size(); ++r) ok = c.reply() == 250 && ok;
    if (!ok) ++failed;
  });
  clients.clear();
  // serve's own process (under strace, spawn's child is strace).
  pid_t servePid = serve;
  {
    std::ifstream lock(dir + "/mail/InBox/serve.lock");
    long pid = 0;
    if (!strace.empty() && lock >> pid && pid > 0) servePid = static_cast<pid_t>(pid);
  }
  ::kill(servePid, SIGTERM);
  wait_for(serve);
  Result res;
  res.rate = wire.size() / secs;
  res.failed = failed;
  for (const std::string& u : to) {
    std::size_t n = count_files(dir + "/users/" + u + "/InBox", ".ENV");
    res.copies += n;
    if (n != wire.size()) res.failed += static_cast<int>(wire.size() - n);
  }
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  int letters = 2000;
  bool flushes = true;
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
    else if (a == "--no-flushes")
      flushes = false;
    else {
      std::fprintf(stderr,
                   "usage: lmtp_bench [--letters N] [--procmail PATH] [--mailstor PATH] "
                   "[--no-flushes]\n");
      return 2;
    }
  }
  const std::string procmail = find_procmail(procmailArg);
  char tmpl[] = "/var/tmp/mailstor-lmtp-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  std::vector<std::string> texts, wire;
  std::uint64_t bytes = 0;
  const std::vector<std::string> files = write_letters(root + "/letters", letters, &bytes, &texts);
  for (const std::string& t : texts) wire.push_back(wire_form(t));
  std::printf("%d letters of the benchmarks' mix, %.1f MB, flushing on; letters/s\n", letters,
              bytes / 1e6);
  std::printf("%-5s %3s %9s %9s %9s %12s %12s\n", "rcpts", "P", "lmtp", "procmail", "limit",
              "lmtp/procm", "lmtp/limit");
  int failures = 0;
  for (int recipients : {1, 3})
    for (int p : {1, 4, 16}) {
      Result store = run_store(tool, root + "/store", wire, p, recipients);
      Result proc = procmail.empty()
                        ? Result{}
                        : run_procmail(procmail, root + "/procmail", files, p, recipients);
      Result limit = run_limit(root + "/limit", files, p, recipients);
      failures += store.failed + proc.failed + limit.failed;
      std::printf("%-5d %3d %9.0f %9.0f %9.0f %12.2f %12.2f%s\n", recipients, p, store.rate,
                  proc.rate, limit.rate, proc.rate > 0 ? store.rate / proc.rate : 0.0,
                  store.rate / limit.rate, store.failed ? "  (store: letters not delivered)" : "");
      std::fflush(stdout);
    }
  std::printf("targets: lmtp/procm >= 2 at every P; lmtp/limit >= 0.5 at P = 16%s\n",
              procmail.empty() ? " (procmail is not installed: no procmail figures)" : "");
  if (flushes && ::access("/usr/bin/strace", X_OK) == 0) {
    // Flushes per delivered copy at P = 16, counted by strace on a shorter
    // run (strace slows every program alike).
    const int n = std::min(letters, 300);
    std::vector<std::string> someWire(wire.begin(), wire.begin() + n);
    std::vector<std::string> someFiles(files.begin(), files.begin() + n);
    const std::string traces = root + "/traces";
    for (int recipients : {1, 3}) {
      fs::remove_all(traces);
      fs::create_directories(traces);
      Result s = run_store(tool, root + "/store", someWire, 16, recipients, traces + "/store");
      double store = static_cast<double>(flushes_counted(traces, "store")) /
                     static_cast<double>(std::max<std::size_t>(1, s.copies));
      double pm = 0;
      if (!procmail.empty()) {
        Result r = run_procmail(procmail, root + "/procmail", someFiles, 16, recipients,
                                traces + "/procmail");
        pm = static_cast<double>(flushes_counted(traces, "procmail")) /
             static_cast<double>(std::max<std::size_t>(1, r.copies));
      }
      std::printf("flushes per delivered copy, %d recipient(s), P = 16: lmtp %.2f, procmail %.2f\n",
                  recipients, store, pm);
    }
  }
  fs::remove_all(root);
  return failures ? 1 : 0;
}
