// mailstor node: a host's part in a site of several hosts
// (mailstor/cluster/node.h).
//
// Three threads. The main one reads the site, campaigns for cells, fences,
// starts and reaps the cells' servers. The keepalive thread renews the
// host's lease and records until when the lease surely lives (the moment a
// renewal was sent plus the time to live it was granted: etcd counts from
// when it received it, later). The watchdog looks at that deadline every
// 50 ms and kills every server of the host's cells once it is near: etcd
// calls of the other two threads may block for seconds (an endpoint that
// does not answer), and by the deadline another host may own the cells.
// A server that outlives its node (SIGKILL) is killed by the kernel
// (PR_SET_PDEATHSIG); one that stalls with it is fenced by the epoch.
#include "mailstor/cluster/node.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "mailstor/base/log.h"
#include "mailstor/cluster/cells.h"
#include "mailstor/cluster/etcd.h"
#include "mailstor/mailutil/cell.h"

namespace {

constexpr const char* kModule = "NODE";
using Clock = std::chrono::steady_clock;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string describe(const MailStoreEtcdError& e) {
  return e.message.empty() ? std::string("etcd gave no reason") : e.message;
}

// Sleeps up to ms, waking early once *stop is set.
void nap(int ms, const std::atomic<bool>* stop, const std::atomic<bool>* also = nullptr) {
  for (int waited = 0; waited < ms; waited += 20) {
    if ((stop && stop->load()) || (also && also->load())) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, ms - waited)));
  }
}

// Starts argv as a child that dies with this process, its log (the
// library's log settings of the environment) in logFile where one is
// given; -1 with errno.
pid_t spawn(const std::vector<std::string>& args, const std::string& logFile) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "MAILSTOR_LOG_FILE=", 18) != 0) envText.push_back(*e);
  if (!logFile.empty()) envText.push_back("MAILSTOR_LOG_FILE=" + logFile);
  std::vector<char*> envp;
  for (const std::string& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls until exec.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGUSR1}) ::signal(s, SIG_DFL);
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

// Runs the fence command to its end (at most timeoutMs): its exit status,
// or -1 where it could not be run or was killed.
int run_to_end(const std::vector<std::string>& args, int timeoutMs) {
  pid_t pid = spawn(args, std::string());
  if (pid < 0) return -1;
  for (std::int64_t end = now_ms() + timeoutMs;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 && errno != EINTR) return -1;
    if (now_ms() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

struct MailStoreCellNode::Impl {
  explicit Impl(MailStoreNodeOptions o) : opt(std::move(o)), etcd(opt.site.etcd) {}

  struct Cell {
    std::string name;
    int index = 0;
    std::int64_t epoch = 0;  // 0: not this host's
    pid_t serve = -1, imap = -1;
    bool startedDraining = false;
    bool draining = false;
    std::int64_t startAt = 0;       // when a server that died may start again
    std::int64_t retryAt = 0;       // when to campaign again after a failed start
    bool unmarkedSaid = false;      // the missing mark was logged
    std::int64_t profileStamp = 0;  // the cell profile's change time when serve read it
  };

  // The change time of a cell's mail profile (ns), 0 where it has none.
  std::int64_t profile_stamp(const std::string& cell) const {
    struct stat st;
    if (::stat(MailStoreCellProfilePath(opt.site, cell).c_str(), &st) != 0) return 0;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }

  MailStoreNodeOptions opt;
  MailStoreEtcdClient etcd;
  std::vector<Cell> cells;
  std::string me;

  std::atomic<std::int64_t> lease{0};
  std::atomic<std::int64_t> deadline{0};  // ms of the steady clock
  std::atomic<bool> lost{false};
  std::atomic<bool> ending{false};
  std::mutex pidsMutex;
  std::set<pid_t> pids;  // every server running, for the watchdog
  // Leases given up while etcd could not be told: a new leader would renew
  // them, and their owner keys would hold the cells for another TTL.
  std::vector<std::int64_t> toRevoke;

  std::int64_t ttlMs() const { return static_cast<std::int64_t>(opt.site.leaseTtl) * 1000; }
  // How long before the deadline the servers are killed.
  std::int64_t marginMs() const { return std::min<std::int64_t>(1000, ttlMs() / 5); }

  std::string key(const char* kind, const std::string& name) const {
    return MailStoreSiteKey(opt.site, kind, name);
  }

  // --- The lease --------------------------------------------------------

  bool join() {
    std::int64_t id = 0, ttl = 0;
    MailStoreEtcdError e;
    const std::int64_t sent = now_ms();
    if (!etcd.leaseGrant(opt.site.leaseTtl, &id, &ttl, &e)) {
      MS_LOG(kModule, 4, "mailstor node: can't take a lease: %s", describe(e).c_str());
      return false;
    }
    MailStoreSiteHostEntry h{me, opt.site.host.lmtp, opt.site.host.imap, opt.client};
    if (!etcd.put(key("hosts", me), MailStoreSiteHostJson(h), id, nullptr, &e)) {
      MS_LOG(kModule, 4, "mailstor node: can't enter the host in the site: %s",
             describe(e).c_str());
      etcd.leaseRevoke(id, nullptr);
      return false;
    }
    deadline = sent + ttl * 1000;
    lost = false;
    lease = id;
    for (std::int64_t old : toRevoke) etcd.leaseRevoke(old, nullptr);
    toRevoke.clear();
    MS_LOG(kModule, 3, "mailstor node: %s joined the site %s (lease %lld, %lld s)", me.c_str(),
           opt.site.name.c_str(), static_cast<long long>(id), static_cast<long long>(ttl));
    return true;
  }

  void keepalive() {
    const int every = static_cast<int>(std::max<std::int64_t>(300, ttlMs() / 3));
    while (!ending) {
      nap(every, &ending);
      const std::int64_t id = lease.load();
      if (ending || id == 0 || lost) continue;
      std::int64_t ttl = 0;
      MailStoreEtcdError e;
      const std::int64_t sent = now_ms();
      if (!etcd.leaseKeepAlive(id, &ttl, &e)) {
        MS_LOG(kModule, 4, "mailstor node: the lease was not renewed: %s", describe(e).c_str());
        continue;
      }
      if (ttl <= 0) {
        MS_LOG(kModule, 5, "mailstor node: the lease %lld has expired", static_cast<long long>(id));
        deadline = 0;
      } else if (lease.load() == id) {
        deadline = sent + ttl * 1000;
      }
    }
  }

  void watchdog() {
    while (!ending) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (lease.load() == 0 || lost) continue;
      if (now_ms() < deadline.load() - marginMs()) continue;
      lost = true;
      std::lock_guard<std::mutex> g(pidsMutex);
      for (pid_t p : pids) ::kill(p, SIGKILL);
      MS_LOG(kModule, 5,
             "mailstor node: the lease was not renewed in time; every cell of this host stops "
             "now (%zu servers killed)",
             pids.size());
    }
  }

  // --- The cells' servers -----------------------------------------------

  void track(pid_t p, bool add) {
    std::lock_guard<std::mutex> g(pidsMutex);
    if (add)
      pids.insert(p);
    else
      pids.erase(p);
  }

  void startServers(Cell& c) {
    const std::string profile = MailStoreCellProfilePath(opt.site, c.name);
    const std::string log = opt.logDir.empty() ? "" : opt.logDir + "/" + c.name + ".log";
    if (c.serve < 0) {
      std::vector<std::string> a{opt.program, "serve",   "--profile",
                                 profile,     "--epoch", std::to_string(c.epoch)};
      const std::string lmtp = MailStoreCellAddress(opt.site.host.lmtp, c.index, c.name);
      // A draining cell takes no new mail: without its LMTP address, the MTA
      // finds nobody there and keeps the mail to try again.
      if (!lmtp.empty() && !c.draining) a.insert(a.end(), {"--lmtp", lmtp});
      a.insert(a.end(), opt.serveArgs.begin(), opt.serveArgs.end());
      std::lock_guard<std::mutex> g(pidsMutex);
      if (lost) return;
      c.profileStamp = profile_stamp(c.name);
      c.serve = spawn(a, log);
      if (c.serve > 0) pids.insert(c.serve);
      c.startedDraining = c.draining;
      MS_LOG(kModule, 3, "mailstor node: cell %s (epoch %lld): serve started, pid %ld%s%s",
             c.name.c_str(), static_cast<long long>(c.epoch), static_cast<long>(c.serve),
             lmtp.empty() || c.draining ? "" : ", LMTP on ",
             lmtp.empty() || c.draining ? "" : lmtp.c_str());
    }
    const std::string imap = MailStoreCellAddress(opt.site.host.imap, c.index, c.name);
    if (c.imap < 0 && !imap.empty()) {
      std::vector<std::string> a{opt.program, "--profile", profile, "imap", "--listen", imap};
      a.insert(a.end(), opt.imapArgs.begin(), opt.imapArgs.end());
      std::lock_guard<std::mutex> g(pidsMutex);
      if (lost) return;
      c.imap = spawn(a, log);
      if (c.imap > 0) pids.insert(c.imap);
    }
  }

  // Stops a cell's servers: SIGTERM (they finish the letter in hand) and a
  // wait, or SIGKILL at once.
  void stopServers(Cell& c, bool atOnce) {
    for (pid_t* p : {&c.serve, &c.imap}) {
      if (*p <= 0) continue;
      ::kill(*p, atOnce ? SIGKILL : SIGTERM);
    }
    for (pid_t* p : {&c.serve, &c.imap}) {
      if (*p <= 0) continue;
      int status = 0;
      for (std::int64_t end = now_ms() + 60000;;) {
        pid_t r = ::waitpid(*p, &status, WNOHANG);
        if (r == *p || (r < 0 && errno != EINTR)) break;
        if (now_ms() > end) ::kill(*p, SIGKILL), end = now_ms() + 60000;
        // Past the lease's deadline the watchdog kills it too.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      track(*p, false);
      *p = -1;
    }
  }

  // Gives the cell up: its servers stopped, and where it is still this
  // host's, its owner key removed (and, cleanly, last/<cell> saying so).
  void giveUp(Cell& c, bool atOnce, bool clean, const char* why) {
    stopServers(c, atOnce);
    if (c.epoch && lease.load()) {
      MailStoreCellLast l{me, opt.client, c.epoch, clean};
      std::vector<MailStoreEtcdOp> ops{MailStoreEtcdOp::remove(key("owners", c.name))};
      if (clean) ops.push_back(MailStoreEtcdOp::put(key("last", c.name), MailStoreCellLastJson(l)));
      MailStoreEtcdTxnResult r;
      MailStoreEtcdError e;
      if (!etcd.txn({MailStoreEtcdCompare::createRevisionIs(key("owners", c.name), c.epoch),
                     MailStoreEtcdCompare::leaseIs(key("owners", c.name), lease.load())},
                    ops, {}, &r, &e))
        MS_LOG(kModule, 4, "mailstor node: cell %s: can't remove its owner key: %s", c.name.c_str(),
               describe(e).c_str());
    }
    MS_LOG(kModule, 3, "mailstor node: cell %s (epoch %lld) given up: %s", c.name.c_str(),
           static_cast<long long>(c.epoch), why);
    c.epoch = 0;
  }

  // Reaps servers that ended. A serve that found the cell fenced (status 3)
  // gives the cell up; any other is started again a second later.
  void reap() {
    for (;;) {
      int status = 0;
      pid_t p = ::waitpid(-1, &status, WNOHANG);
      if (p <= 0) return;
      track(p, false);
      for (Cell& c : cells) {
        const bool isServe = p == c.serve;
        if (!isServe && p != c.imap) continue;
        (isServe ? c.serve : c.imap) = -1;
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        MS_LOG(kModule, lost ? 3 : 4, "mailstor node: cell %s: %s (pid %ld) ended with %s %d",
               c.name.c_str(), isServe ? "serve" : "imap", static_cast<long>(p),
               code < 0 ? "signal" : "status", code < 0 ? -code : code);
        if (isServe && code == 3 && c.epoch) {
          giveUp(c, true, false, "its serve found another epoch in the cell");
        } else {
          c.startAt = now_ms() + 1000;
        }
      }
    }
  }

  // --- Campaigning ------------------------------------------------------

  bool fence(const MailStoreCellLast& last, const std::string& cell) {
    if (opt.site.host.fence.empty()) {
      MS_LOG(kModule, 4,
             "mailstor node: cell %s was %s's and the site has no fence command: only the epoch "
             "keeps that host from writing",
             cell.c_str(), last.host.c_str());
      return true;
    }
    std::vector<std::string> a = opt.site.host.fence;
    a.push_back(last.host);
    a.push_back(last.client);
    const int rc = run_to_end(a, 60000);
    if (rc == 0) {
      MS_LOG(kModule, 3, "mailstor node: cell %s: host %s fenced", cell.c_str(), last.host.c_str());
      return true;
    }
    MS_LOG(kModule, 5, "mailstor node: cell %s: the fence command for host %s failed (%d)",
           cell.c_str(), last.host.c_str(), rc);
    return false;
  }

  void campaign(Cell& c, const MailStoreSiteCell& s) {
    const std::string root = opt.site.cellRoot(c.name);
    if (!MailStoreCellIsMarked(root.c_str())) {
      if (!c.unmarkedSaid)
        MS_LOG(kModule, 4,
               "mailstor node: cell %s is not started: %s has no %s (is its file system "
               "mounted?)",
               c.name.c_str(), root.c_str(), MAILSTOR_CELL_MARK_NAME);
      c.unmarkedSaid = true;
      c.retryAt = now_ms() + 2000;
      return;
    }
    c.unmarkedSaid = false;
    const std::int64_t id = lease.load();
    MailStoreCellOwner o{me, MailStoreCellAddress(opt.site.host.lmtp, c.index, c.name),
                         MailStoreCellAddress(opt.site.host.imap, c.index, c.name), 0, id};
    MailStoreEtcdTxnResult r;
    MailStoreEtcdError e;
    // The failure branch reads the key: a put whose answer was lost on the
    // way from one member may have been made, and then the key is ours.
    if (!etcd.txn({MailStoreEtcdCompare::absent(key("owners", c.name))},
                  {MailStoreEtcdOp::put(key("owners", c.name), MailStoreCellOwnerJson(o), id)},
                  {MailStoreEtcdOp::get(key("owners", c.name))}, &r, &e)) {
      MS_LOG(kModule, 4, "mailstor node: cell %s: no answer to the campaign: %s", c.name.c_str(),
             describe(e).c_str());
      return;
    }
    if (r.succeeded) {
      c.epoch = r.revision;
    } else if (!r.ranges.empty() && !r.ranges[0].kvs.empty() && r.ranges[0].kvs[0].lease == id) {
      c.epoch = r.ranges[0].kvs[0].createRevision;
    } else {
      return;  // another host was quicker
    }
    c.draining = s.draining;
    MS_LOG(kModule, 3, "mailstor node: cell %s won, epoch %lld", c.name.c_str(),
           static_cast<long long>(c.epoch));
    if (s.hasLast && s.last.host != me && !s.last.released && !fence(s.last, c.name)) {
      c.retryAt = now_ms() + 5000;
      return giveUp(c, true, false, "its last owner could not be fenced");
    }
    if (int err = MailStoreCellWriteEpoch(root.c_str(), static_cast<std::uint64_t>(c.epoch))) {
      MS_LOG(kModule, 5, "mailstor node: cell %s: can't write its epoch: %s", c.name.c_str(),
             std::strerror(err));
      c.retryAt = now_ms() + 5000;
      return giveUp(c, true, false, "its epoch could not be written");
    }
    MailStoreCellLast l{me, opt.client, c.epoch, false};
    if (!etcd.put(key("last", c.name), MailStoreCellLastJson(l), 0, nullptr, &e)) {
      c.retryAt = now_ms() + 5000;
      return giveUp(c, true, false,
                    ("its last owner could not be recorded: " + describe(e)).c_str());
    }
    startServers(c);
  }

  // One look at the site: the cells this host holds checked, the servers
  // kept running, and cells without an owner campaigned for up to the
  // host's share. A host over its share hands one cell on.
  void round() {
    MailStoreSiteState s;
    MailStoreEtcdError e;
    if (!MailStoreSiteRead(etcd, opt.site, false, &s, &e)) {
      MS_LOG(kModule, 4, "mailstor node: can't read the site: %s", describe(e).c_str());
      return;
    }
    if (lost) return;
    const std::int64_t id = lease.load();
    std::size_t owned = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      Cell& c = cells[i];
      const MailStoreSiteCell& sc = s.cells[i];
      if (!c.epoch) continue;
      if (!sc.hasOwner || sc.owner.lease != id || sc.owner.epoch != c.epoch) {
        giveUp(c, true, false, "its owner key is no longer this host's");
        continue;
      }
      ++owned;
      c.draining = sc.draining;
      if (c.serve > 0 && c.startedDraining != c.draining) {
        MS_LOG(kModule, 3, "mailstor node: cell %s is %s", c.name.c_str(),
               c.draining ? "draining: its LMTP closes" : "active again");
        stopServers(c, false);
      }
      if ((c.serve < 0 || c.imap < 0) && now_ms() >= c.startAt) startServers(c);
      // A user added or moved by another host's command: the cell's serve
      // reads its profile again (SIGHUP).
      if (c.serve > 0) {
        const std::int64_t stamp = profile_stamp(c.name);
        if (stamp != c.profileStamp) {
          c.profileStamp = stamp;
          ::kill(c.serve, SIGHUP);
        }
      }
    }
    // The share: the cells over the hosts alive, rounded up.
    const std::size_t hosts =
        std::max<std::size_t>(1, s.hosts.size() + (s.hosts.count(me) ? 0 : 1));
    const std::size_t share = (cells.size() + hosts - 1) / hosts;
    if (owned > share) {
      // Another host holds two fewer or more: it gets one of ours, given
      // up cleanly (it need not fence this host).
      std::map<std::string, std::size_t> held;
      for (const auto& h : s.hosts) held[h.first] = 0;
      for (const auto& sc : s.cells)
        if (sc.hasOwner && held.count(sc.owner.host)) ++held[sc.owner.host];
      for (const auto& [host, n] : held)
        if (host != me && n + 1 < owned) {
          for (auto it = cells.rbegin(); it != cells.rend(); ++it)
            if (it->epoch) {
              giveUp(*it, false, true, ("handed on to " + host + ", which has fewer").c_str());
              break;
            }
          break;
        }
      return;
    }
    // Cells without an owner, from a place of this host's own in the list,
    // so that hosts starting together do not all ask for the same one.
    const std::size_t from = std::hash<std::string>()(me) % std::max<std::size_t>(1, cells.size());
    for (std::size_t k = 0; k < cells.size() && owned < share && !lost; ++k) {
      const std::size_t i = (from + k) % cells.size();
      Cell& c = cells[i];
      if (c.epoch || s.cells[i].hasOwner || now_ms() < c.retryAt) continue;
      campaign(c, s.cells[i]);
      if (c.epoch) ++owned;
    }
  }

  // The lease lapsed: the servers are dead (the watchdog killed them); the
  // cells are forgotten, and the host joins again with a new lease.
  void afterLoss() {
    for (Cell& c : cells) {
      stopServers(c, true);
      c.epoch = 0;
    }
    const std::int64_t old = lease.exchange(0);
    if (old && !etcd.leaseRevoke(old, nullptr)) toRevoke.push_back(old);
  }

  int run(const std::atomic<bool>* stop, std::string* error) {
    me = opt.site.host.name;
    if (me.empty()) {
      *error = "the site profile " + opt.site.source + " names no HOST";
      return 1;
    }
    for (std::size_t i = 0; i < opt.site.cells.size(); ++i)
      cells.push_back(Cell{opt.site.cells[i], static_cast<int>(i)});
    std::thread keeper([this] { keepalive(); });
    std::thread guard([this] { watchdog(); });
    while (!stop->load()) {
      if (lost) afterLoss();
      if (!lease.load() && !join()) {
        nap(1000, stop);
        continue;
      }
      reap();
      round();
      nap(opt.pollMs, stop, &lost);
    }
    for (Cell& c : cells)
      if (c.epoch) giveUp(c, false, true, "the node stops");
    reap();
    ending = true;
    keeper.join();
    guard.join();
    if (const std::int64_t id = lease.exchange(0)) etcd.leaseRevoke(id, nullptr);
    MS_LOG(kModule, 3, "mailstor node: %s left the site %s", me.c_str(), opt.site.name.c_str());
    return 0;
  }
};

MailStoreCellNode::MailStoreCellNode(MailStoreNodeOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
MailStoreCellNode::~MailStoreCellNode() = default;

int MailStoreCellNode::run(const std::atomic<bool>* stop, std::string* error) {
  return impl_->run(stop, error);
}
