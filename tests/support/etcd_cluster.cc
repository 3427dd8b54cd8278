/*
 * Runs a throwaway etcd cluster for tests, as separate processes on loopback ports. The
 * constructor picks a directory and tries up to three times to start all members; the destructor
 * kills what still runs and removes the directory. The members' pids are the state the other calls
 * share: positive for a process that can be signalled and must be reaped, -1 once it has been.
 * Readiness and leadership are asked over HTTP, so a process that merely runs doesn't count as up.
 */
#include "support/etcd_cluster.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

namespace {

const char* kEtcd = "/usr/bin/etcd";

// A port nobody listens on now. Another process may take it before etcd
// does; startAll then tries again with new ports.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// libcurl calls this for each piece of the answer; returning anything but the full size would make
// it abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// POSTs body to the member; the answer, or empty where it gave none. Any
// answer counts where anyAnswer is set (an error of etcd's, as a member
// with authentication on gives one who names no user).
std::string postTo(const std::string& url, const std::string& body, int timeoutMs,
                   bool anyAnswer = false) {
  CURL* c = curl_easy_init();
  if (!c) return {};
  std::string out;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  long status = 0;
  // A transfer that broke off may have left part of an answer, which must not be taken for a whole
  // one.
  if (curl_easy_perform(c) != CURLE_OK) out.clear();
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  // The status stays 0 where no HTTP response came, so even with anyAnswer set silence gives an
  // empty string.
  return status == 200 || (anyAnswer && status != 0) ? out : std::string();
}

}  // namespace

EtcdCluster::EtcdCluster(int members) {
  if (::access(kEtcd, X_OK) != 0) {
    error_ = "etcd is not installed (Debian's etcd-server)";
    return;
  }
  char tmpl[] = "/tmp/mailstor-etcd.XXXXXX";
  const char* base = std::getenv("TMPDIR");
  std::string under = base && *base ? base : "/tmp";
  // Each member preallocates its write-ahead log (about 128 MB on disk), and
  // tests start clusters side by side: in memory, where there is room for
  // them, they neither fill the disk nor wait for it.
  struct statvfs shm;
  // 4ull << 30 is 4 GiB, room for the logs of 32 members at 128 MB each.
  if (::statvfs("/dev/shm", &shm) == 0 &&
      static_cast<unsigned long long>(shm.f_bavail) * shm.f_frsize >= (4ull << 30))
    under = "/dev/shm";
  std::string pattern = under + "/mailstor-etcd.XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable buffer ending in a null.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  char* made = ::mkdtemp(buf.data());
  if (!made) made = ::mkdtemp(tmpl);
  if (!made) {
    error_ = "cannot make a temporary directory";
    return;
  }
  dir_ = made;
  for (int attempt = 0; attempt < 3 && !ok_; ++attempt) {
    ok_ = startAll(members);
    if (!ok_) stopAll();
  }
}

EtcdCluster::~EtcdCluster() {
  stopAll();
  if (!dir_.empty()) {
    // The overload with an error code doesn't throw on a failed removal, which matters inside a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::vector<std::string> EtcdCluster::endpoints() const {
  std::vector<std::string> out;
  for (const Member& m : members_) out.push_back(m.clientUrl);
  return out;
}

bool EtcdCluster::startAll(int count) {
  members_.clear();
  initialCluster_.clear();
  // Counts every start in this process, so a second attempt uses m0.2 where the first used m0.1
  // and never meets data written for other ports. The log name has no such number, so attempts
  // append to one file.
  static int generation = 0;
  ++generation;
  for (int i = 0; i < count; ++i) {
    Member m;
    m.name = "m" + std::to_string(i);
    int c = freePort(), p = freePort();
    // Each probe socket is closed before the next call, so the kernel may hand out the same port
    // twice.
    if (c < 0 || p < 0 || c == p) {
      error_ = "no free port";
      return false;
    }
    m.clientUrl = "http://127.0.0.1:" + std::to_string(c);
    m.peerUrl = "http://127.0.0.1:" + std::to_string(p);
    m.dataDir = dir_ + "/" + m.name + "." + std::to_string(generation);
    m.log = dir_ + "/" + m.name + ".log";
    if (!initialCluster_.empty()) initialCluster_ += ",";
    initialCluster_ += m.name + "=" + m.peerUrl;
    members_.push_back(m);
  }
  // Starting waits until the loop above has finished, because every member is given the full list
  // of peers. All are started before any is waited for, as an answer needs a quorum.
  for (Member& m : members_)
    if (!spawn(m, true)) return false;
  // One deadline covers all members together, not 30 seconds each.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < count; ++i) {
    while (!answers(i)) {
      int status = 0;
      if (::waitpid(members_[i].pid, &status, WNOHANG) == members_[i].pid) {
        // waitpid has reaped the process, so its pid may be reused; -1 keeps stopAll from
        // signalling a stranger.
        members_[i].pid = -1;
        error_ =
            "etcd member " + members_[i].name + " ended at start (see " + members_[i].log + ")";
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        error_ = "etcd member " + members_[i].name + " did not answer in 30 s";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return true;
}

// A restart passes false and reuses the member's data directory, ports and peer list, so it
// rejoins as the member it was.
bool EtcdCluster::spawn(Member& m, bool fresh) {
  std::vector<std::string> args = {
      kEtcd,
      "--name",
      m.name,
      "--data-dir",
      m.dataDir,
      "--listen-client-urls",
      m.clientUrl,
      "--advertise-client-urls",
      m.clientUrl,
      "--listen-peer-urls",
      m.peerUrl,
      "--initial-advertise-peer-urls",
      m.peerUrl,
      "--initial-cluster",
      initialCluster_,
      "--initial-cluster-state",
      fresh ? "new" : "existing",
      "--initial-cluster-token",
      "mailstor-test",
      // Quick elections, so a killed leader is replaced within a second.
      "--heartbeat-interval",
      "50",
      "--election-timeout",
      "500",
      "--log-level",
      "warn",
  };
  pid_t pid = ::fork();
  if (pid < 0) {
    error_ = "fork failed";
    return false;
  }
  if (pid == 0) {
    // The member dies with the test, however the test ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The descriptor itself closes at exec, while the copies made by dup2 stay open as output and
    // error.
    int fd = ::open(m.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, 0);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(kEtcd, argv.data());
    ::_exit(127);
  }
  m.pid = pid;
  return true;
}

void EtcdCluster::stopAll() {
  for (Member& m : members_) {
    if (m.pid > 0) {
      ::kill(m.pid, SIGCONT);
      ::kill(m.pid, SIGKILL);
      ::waitpid(m.pid, nullptr, 0);
      m.pid = -1;
    }
  }
}

// Waits until the process is gone, so its ports are released on return. The data directory stays
// for restart.
void EtcdCluster::kill(int member) {
  Member& m = members_[member];
  if (m.pid <= 0) return;
  ::kill(m.pid, SIGKILL);
  ::waitpid(m.pid, nullptr, 0);
  m.pid = -1;
}

// A stopped member keeps its sockets, so clients see a peer that hangs and not a refused
// connection. Its pid stays set, so restart returns true at once without waking it; resume does
// that.
void EtcdCluster::pause(int member) {
  if (members_[member].pid > 0) ::kill(members_[member].pid, SIGSTOP);
}

void EtcdCluster::resume(int member) {
  if (members_[member].pid > 0) ::kill(members_[member].pid, SIGCONT);
}

bool EtcdCluster::restart(int member) {
  Member& m = members_[member];
  if (m.pid > 0) return true;
  if (!spawn(m, false)) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!answers(member)) {
    // On a timeout the process is left running with its pid set, and stopAll reaps it later.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool EtcdCluster::answers(int member, int timeoutMs) const {
  // A linearized read: it needs a leader and a quorum, not only a process.
  std::string answer = postTo(members_[member].clientUrl + "/v3/kv/range",
                              "{\"key\":\"AA==\"}", timeoutMs, true);
  // Parsing is told not to throw. An empty answer, from a member that is down or too slow, comes
  // out as discarded and counts as no answer.
  auto j = nlohmann::json::parse(answer, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  if (j.contains("header")) return true;
  // Refused for want of a user (authentication is on): it answers, unless
  // it says it cannot (no leader, a request timed out).
  int code = j.value("code", 0);
  return code != 0 && code != 14 && code != 4;
}

// Answers the index of the leader, or -1 where no member names one or the leader itself didn't
// reply. Each reply gives the member's own id and the id it takes for leader; where members
// disagree, the last one asked wins.
int EtcdCluster::leader() const {
  std::map<std::string, int> byId;
  std::string leaderId;
  for (int i = 0; i < size(); ++i) {
    // A killed member is skipped, but a paused one still has a pid and costs the full second of
    // timeout.
    if (members_[i].pid <= 0) continue;
    std::string answer = postTo(members_[i].clientUrl + "/v3/maintenance/status", "{}", 1000);
    auto j = nlohmann::json::parse(answer, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("header")) continue;
    byId[j["header"].value("member_id", std::string())] = i;
    std::string l = j.value("leader", std::string());
    if (!l.empty() && l != "0") leaderId = l;
  }
  auto it = byId.find(leaderId);
  return it == byId.end() ? -1 : it->second;
}
