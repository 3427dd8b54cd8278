// A site of several hosts on one machine: its cells on one local file
// system, a real 3-member etcd, and `mailstor node` processes as its hosts.
// Each case checks what a site must keep whatever happens to a host or to
// etcd: every letter once per recipient, nothing left in an arrival
// directory, and a rebuild of each inbox equal to its live index.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mailstor/cluster/cells.h"
#include "mailstor/cluster/etcd.h"
#include "mailstor/cluster/site.h"
#include "mailstor/mailutil/cell.h"
#include "support/etcd_cluster.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kTtl = 4;  // seconds: short, so that takeovers are quick
const std::vector<std::string> kCells = {"c1", "c2", "c3", "c4"};
// One user in each cell.
const std::map<std::string, std::string> kUserOf = {
    {"c1", "alice"}, {"c2", "bob"}, {"c3", "carol"}, {"c4", "dave"}};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every descendant of a process (its servers), from /proc.
std::vector<pid_t> Descendants(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(ReadAll(t.path().string() + "/children"));
    for (pid_t c; in >> c;) {
      out.push_back(c);
      for (pid_t g : Descendants(c)) out.push_back(g);
    }
  }
  return out;
}

// The first of n loopback ports in a row that nobody listens on now.
int FreePorts(int n) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int base = 20000 + static_cast<int>((::getpid() * 7919u + attempt * 104729u) % 30000u);
    bool free = true;
    for (int i = 0; i < n && free; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(base + i));
      free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      if (fd >= 0) ::close(fd);
    }
    if (free) return base;
  }
  return -1;
}

class CellSite : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!etcd.ok()) GTEST_SKIP() << "no etcd: " << etcd.error();
    static std::atomic<int> counter{0};
    siteName = "t" + std::to_string(::getpid()) + "n" + std::to_string(counter++);
    ns = "cell" + siteName;
    shared = tmp.mkdir("shared");
    tmp.mkdir("logs");
    tmp.mkdir("letters");
    // The fence of this machine: the old host's node is killed (its
    // servers die with it), as a cluster file system's eviction cuts a host
    // off. With fence.mode "record" it only says whom it was asked to fence,
    // and the epoch alone keeps the old host from writing.
    fence = tmp.write("fence.sh",
                      "#!/bin/sh\n"
                      "echo \"$1 $2\" >> '" +
                          tmp.file("fenced") +
                          "'\n"
                          "[ \"$(cat '" +
                          tmp.file("fence.mode") +
                          "' 2>/dev/null)\" = record ] && exit 0\n"
                          "pid=$(cat '" +
                          tmp.file("pid.") +
                          "'\"$1\" 2>/dev/null) || exit 0\n"
                          "kill -KILL \"$pid\" 2>/dev/null\n"
                          "while kill -0 \"$pid\" 2>/dev/null; do sleep 0.05; done\n"
                          "exit 0\n");
    ::chmod(fence.c_str(), 0755);
    for (const std::string& c : kCells) {
      ToolResult r = Mailstor({"cell", "create", c, "--profile", Profile("h0")});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    for (const auto& [cell, user] : kUserOf) {
      ToolResult r =
          Mailstor({"user", "add", user, "--site", Profile("h0"), "--cell", cell, "--name", user});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    MailStoreEtcdOptions o;
    o.endpoints = etcd.endpoints();
    client = std::make_unique<MailStoreEtcdClient>(o);
    ASSERT_TRUE(MailStoreSiteProfileLoad(Profile("h0"), &site, &error)) << error;
  }
  void TearDown() override {
    for (auto& [host, pid] : nodes)
      if (pid > 0) {
        ::kill(pid, SIGCONT);
        ::kill(pid, SIGKILL);
        WaitTool(pid);
      }
  }

  // The site profile as host h reads it.
  std::string Profile(const std::string& host) {
    std::string eps;
    for (const std::string& e : etcd.endpoints()) eps += (eps.empty() ? "" : ",") + e;
    std::string text = "SITE :name." + siteName + " :domains.example.org\n" + "ETCD :endpoints." +
                       eps + " :ttl." + std::to_string(kTtl) + " :timeout.1000\n" +
                       "SHARED :root." + shared + "\n";
    for (const std::string& c : kCells) text += "CELL :name." + c + "\n";
    if (!ports.count(host)) ports[host] = FreePorts(static_cast<int>(kCells.size()));
    text += "HOST :name." + host + " :lmtp.127.0.0.1:" + std::to_string(ports[host]) + " :fence." +
            fence + "\n";
    return tmp.write("site." + host + ".profile", text);
  }
  ToolResult Mailstor(const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}) {
    ToolOptions o;
    o.env = env;
    o.env.push_back("MAILSTOR_EVENT_NAMESPACE=" + ns);
    return RunToolForOutput(args, o);
  }

  pid_t StartNode(const std::string& host) {
    ToolOptions o;
    o.env.push_back("MAILSTOR_EVENT_NAMESPACE=" + ns);
    o.env.push_back("MAILSTOR_LOG_LEVEL=3");
    o.stderrFile = tmp.file("logs/node." + host + ".log");
    pid_t pid =
        StartTool({"node", "--profile", Profile(host), "--log-dir", tmp.file("logs"), "--client",
                   "client-of-" + host, "--serve-option", "--log-level", "--serve-option", "3"},
                  o);
    nodes[host] = pid;
    tmp.write("pid." + host, std::to_string(pid));
    return pid;
  }
  void KillNode(const std::string& host) {
    ::kill(nodes[host], SIGKILL);
    WaitTool(nodes[host]);
    nodes[host] = -1;
  }
  int StopNode(const std::string& host) {
    ::kill(nodes[host], SIGTERM);
    int status = WaitTool(nodes[host]);
    nodes[host] = -1;
    return status;
  }

  MailStoreSiteState State() {
    MailStoreSiteState s;
    MailStoreEtcdError e;
    if (!MailStoreSiteRead(*client, site, true, &s, &e)) return MailStoreSiteState{};
    return s;
  }
  // Cells by owner.
  std::map<std::string, int> Held() {
    std::map<std::string, int> held;
    for (const auto& c : State().cells)
      if (c.hasOwner) ++held[c.owner.host];
    return held;
  }
  std::string Dump() {
    std::string out;
    for (const auto& c : State().cells)
      out += c.name + "=" +
             (c.hasOwner ? c.owner.host + "@" + std::to_string(c.owner.epoch) : "-") + " ";
    out += "\n" + ReadAll(tmp.file("logs/node.h1.log")) + ReadAll(tmp.file("logs/node.h2.log"));
    for (const std::string& c : kCells)
      out += "--- " + c + "\n" + ReadAll(tmp.file("logs/" + c + ".log"));
    return out;
  }
  bool WaitHeld(const std::map<std::string, int>& want, std::chrono::milliseconds limit = 30s) {
    return WaitFor([&] { return Held() == want; }, limit);
  }

  std::string CellRoot(const std::string& cell) { return shared + "/" + cell; }
  std::string Letter(const std::string& subject) {
    return "From: Ann <ann@example.org>\nTo: someone@example.org\nSubject: " + subject +
           "\nMessage-ID: <" + subject + "." + siteName + "@example.org>\n\nThe letter " + subject +
           ".\n";
  }
  // Hands a letter for the cell's user over to the cell, as its MTA's local
  // delivery would.
  void Drop(const std::string& cell, const std::string& subject) {
    const std::string file = tmp.write("letters/" + subject, Letter(subject));
    ToolResult r = Mailstor({"drop", "--to=" + kUserOf.at(cell), file},
                            {"MAILSTOR_PROFILE=" + CellRoot(cell) + "/mailstor.profile"});
    ASSERT_EQ(r.status, 0) << r.err;
    sent[cell].push_back(subject);
  }
  void DropMany(int perCell, const std::string& tag) {
    for (int i = 0; i < perCell; ++i)
      for (const std::string& c : kCells) Drop(c, tag + "-" + c + "-" + std::to_string(i));
  }

  // The subjects a user's inbox lists, as `mailstor ls --format=tsv` gives
  // them, sorted.
  std::vector<std::string> Listed(const std::string& cell) {
    return ListedIn(CellRoot(cell) + "/users/" + kUserOf.at(cell) + "/InBox");
  }
  std::vector<std::string> ListedIn(const std::string& inbox) {
    ToolResult r = Mailstor({"ls", "--format=tsv", inbox});
    std::vector<std::string> subjects;
    bool heading = true;
    for (const std::string& line : OutputLines(r.out)) {
      std::vector<std::string> fields;
      std::istringstream in(line);
      for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
      if (!heading && fields.size() > 3) subjects.push_back(fields[3]);
      heading = false;
    }
    std::sort(subjects.begin(), subjects.end());
    return subjects;
  }
  bool ArrivalIdle(const std::string& cell) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(CellRoot(cell) + "/InBox", ec)) {
      const std::string ext = e.path().extension().string();
      if (ext == ".QLL" || ext == ".QLX" || ext == ".QLK" || ext == ".QLR" || ext == ".EML")
        return false;
    }
    return true;
  }
  bool AllDelivered() {
    for (const auto& [cell, list] : sent)
      if (!ArrivalIdle(cell) || Listed(cell).size() < list.size()) return false;
    return true;
  }
  // What every case must leave: each letter once in its recipient's inbox,
  // no log or letter in an arrival directory, as many envelopes in an inbox
  // as its index lists, and a rebuild of the inbox that lists the same.
  void CheckEveryLetterOnce() {
    for (const auto& [cell, list] : sent) {
      SCOPED_TRACE(cell);
      std::vector<std::string> want = list;
      std::sort(want.begin(), want.end());
      const std::vector<std::string> live = Listed(cell);
      EXPECT_EQ(live, want);
      EXPECT_TRUE(ArrivalIdle(cell));
      const std::string inbox = CellRoot(cell) + "/users/" + kUserOf.at(cell) + "/InBox";
      std::size_t envelopes = 0;
      for (const auto& e : fs::directory_iterator(inbox))
        if (e.path().extension() == ".ENV") ++envelopes;
      EXPECT_EQ(envelopes, want.size());
      ToolResult r = Mailstor({"reindex", inbox});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(Listed(cell), live);
    }
  }

  EtcdCluster etcd;
  TempDir tmp;
  std::string siteName, ns, shared, fence, error;
  MailStoreSiteProfile site;
  std::unique_ptr<MailStoreEtcdClient> client;
  std::map<std::string, pid_t> nodes;
  std::map<std::string, int> ports;  // each host's first LMTP port
  std::map<std::string, std::vector<std::string>> sent;
};

TEST_F(CellSite, TwoHostsShareTheCellsAndDeliverEachLetterOnce) {
  StartNode("h1");
  StartNode("h2");
  ASSERT_TRUE(WaitHeld({{"h1", 2}, {"h2", 2}})) << Dump();
  // Each cell's epoch is its owner key's create revision, in its root too
  // (once its owner, which may have just taken it, has written it).
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const auto& c : State().cells) {
          std::uint64_t epoch = 0;
          if (!c.hasOwner || MailStoreCellReadEpoch(CellRoot(c.name).c_str(), &epoch) != 0 ||
              static_cast<std::int64_t>(epoch) != c.owner.epoch)
            return false;
        }
        return true;
      },
      10s))
      << Dump();
  DropMany(5, "shared");
  ASSERT_TRUE(WaitFor([&] { return AllDelivered(); }, 60s)) << Dump();
  ToolResult list = Mailstor({"cell", "list", "--format=tsv", "--profile", Profile("h0")});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(OutputLines(list.out).size(), kCells.size()) << list.out;
  for (const std::string& line : OutputLines(list.out))
    EXPECT_TRUE(line.find("\tactive\th1\t") != std::string::npos ||
                line.find("\tactive\th2\t") != std::string::npos)
        << line;
  // A node that stops gives its cells up cleanly; the other takes them
  // without fencing it.
  EXPECT_EQ(StopNode("h1"), 0);
  ASSERT_TRUE(WaitHeld({{"h2", 4}})) << Dump();
  EXPECT_EQ(ReadAll(tmp.file("fenced")), "");
  DropMany(2, "after");
  ASSERT_TRUE(WaitFor([&] { return AllDelivered(); }, 60s)) << Dump();
  CheckEveryLetterOnce();
}

TEST_F(CellSite, AKilledHostsCellsMoveWithinTheLeaseAndWhatItHeldIsDeliveredOnce) {
  StartNode("h1");
  ASSERT_TRUE(WaitHeld({{"h1", 4}})) << Dump();
  StartNode("h2");
  ASSERT_TRUE(WaitHeld({{"h1", 2}, {"h2", 2}})) << Dump();
  DropMany(15, "inflight");
  KillNode("h1");  // its servers die with it, letters in hand
  const auto killed = Clock::now();
  ASSERT_TRUE(WaitHeld({{"h2", 4}}, 30s)) << Dump();
  const auto moved = Clock::now() - killed;
  EXPECT_LE(moved, std::chrono::seconds(kTtl + 2)) << Dump();
  EXPECT_NE(ReadAll(tmp.file("fenced")).find("h1 client-of-h1"), std::string::npos);
  DropMany(2, "later");
  ASSERT_TRUE(WaitFor([&] { return AllDelivered(); }, 60s)) << Dump();
  CheckEveryLetterOnce();
}

TEST_F(CellSite, AStalledOwnerIsFencedByTheEpochAndWritesNothingWhenItWakes) {
  tmp.write("fence.mode", "record");
  StartNode("h1");
  ASSERT_TRUE(WaitHeld({{"h1", 4}})) << Dump();
  StartNode("h2");
  ASSERT_TRUE(WaitHeld({{"h1", 2}, {"h2", 2}})) << Dump();
  std::map<std::string, std::int64_t> before;
  std::map<std::string, std::string> ownerBefore;
  for (const auto& c : State().cells)
    before[c.name] = c.owner.epoch, ownerBefore[c.name] = c.owner.host;
  DropMany(10, "stalled");
  // The whole host stalls, its servers with it, past its lease.
  std::vector<pid_t> host = Descendants(nodes["h1"]);
  host.push_back(nodes["h1"]);
  for (pid_t p : host) ::kill(p, SIGSTOP);
  ASSERT_TRUE(WaitFor(
      [&] {
        MailStoreSiteState s = State();
        for (const auto& c : s.cells)
          if (!c.hasOwner || c.owner.host != "h2") return false;
        return true;
      },
      30s))
      << Dump();
  EXPECT_NE(ReadAll(tmp.file("fenced")).find("h1 client-of-h1"), std::string::npos);
  // The stalled host's cells have new epochs; the others kept theirs.
  for (const auto& c : State().cells)
    if (ownerBefore[c.name] == "h1")
      EXPECT_GT(c.owner.epoch, before[c.name]) << c.name;
    else
      EXPECT_EQ(c.owner.epoch, before[c.name]) << c.name;
  std::this_thread::sleep_for(1s);
  for (pid_t p : host) ::kill(p, SIGCONT);
  // Awake, the old servers find the new epochs and the old node its lease
  // gone: they write nothing more, and the cells are shared again.
  ASSERT_TRUE(WaitFor([&] { return AllDelivered(); }, 60s)) << Dump();
  ASSERT_TRUE(WaitHeld({{"h1", 2}, {"h2", 2}})) << Dump();
  DropMany(2, "awake");
  ASSERT_TRUE(WaitFor([&] { return AllDelivered(); }, 60s)) << Dump();
  CheckEveryLetterOnce();
}

TEST_F(CellSite, TheEtcdLeaderKilledStopsNothing) {
  StartNode("h1");
  StartNode("h2");
  ASSERT_TRUE(WaitHeld({{"h1", 2}, {"h2", 2}})) << Dump();
  std::map<std::string, std::int64_t> before;
  for (const auto& c : State().cells) before[c.name] = c.owner.epoch;
  const int leader = etcd.leader();
  ASSERT_GE(leader, 0);
  etcd.kill(leader);
  DropMany(5, "leaderless");
  ASSERT_TRUE(WaitFor([&] { return AllDelivered(); }, 60s)) << Dump();
  // Past a lease's time: no cell changed hands.
  std::this_thread::sleep_for(std::chrono::seconds(kTtl + 1));
  for (const auto& c : State().cells) {
    EXPECT_TRUE(c.hasOwner) << c.name;
    EXPECT_EQ(c.owner.epoch, before[c.name]) << c.name;
  }
  CheckEveryLetterOnce();
}

TEST_F(CellSite, LostQuorumStopsTheCellsMailWaitsAndNothingIsLost) {
  StartNode("h1");
  ASSERT_TRUE(WaitHeld({{"h1", 4}})) << Dump();
  ASSERT_FALSE(Descendants(nodes["h1"]).empty());
  DropMany(3, "before");
  etcd.kill(0);
  etcd.kill(1);
  // Within the lease's time the host's servers are gone: nothing serves a
  // cell that another host could be given.
  EXPECT_TRUE(
      WaitFor([&] { return Descendants(nodes["h1"]).empty(); }, std::chrono::seconds(kTtl + 2)))
      << Dump();
  // Mail handed over meanwhile waits in the arrival directories.
  DropMany(2, "waiting");
  for (const std::string& c : kCells) EXPECT_FALSE(ArrivalIdle(c)) << c;
  ASSERT_TRUE(etcd.restart(0));
  ASSERT_TRUE(etcd.restart(1));
  ASSERT_TRUE(WaitHeld({{"h1", 4}}, 60s)) << Dump();
  ASSERT_TRUE(WaitFor([&] { return AllDelivered(); }, 60s)) << Dump();
  CheckEveryLetterOnce();
}

TEST_F(CellSite, ACellWhoseMarkIsMissingIsNeverStarted) {
  // c4's file system "is not mounted": its root lacks the mark.
  ASSERT_EQ(::unlink((CellRoot("c4") + "/CELL.MARK").c_str()), 0);
  StartNode("h1");
  ASSERT_TRUE(WaitHeld({{"h1", 3}})) << Dump();
  Drop("c4", "unmounted");
  std::this_thread::sleep_for(2s);
  MailStoreSiteState s = State();
  EXPECT_FALSE(s.cells[3].hasOwner);
  EXPECT_FALSE(ArrivalIdle("c4"));
  ToolResult list = Mailstor({"cell", "list", "--profile", Profile("h0")});
  EXPECT_NE(list.out.find("(no CELL.MARK)"), std::string::npos) << list.out;
  // Mounted again, the cell is taken and its mail delivered.
  tmp.write("shared/c4/CELL.MARK", "cell c4\n");
  ASSERT_TRUE(WaitHeld({{"h1", 4}}, 60s)) << Dump();
  ASSERT_TRUE(WaitFor([&] { return AllDelivered(); }, 60s)) << Dump();
  CheckEveryLetterOnce();
}

// Sends one letter over LMTP to the address: the server's answer to the
// data, or "" where nobody listens there.
std::string SendOverLmtp(const std::string& address, const std::string& to,
                         const std::string& subject) {
  const std::string script =
      "import smtplib, sys\n"
      "h, p = sys.argv[1].rsplit(':', 1)\n"
      "try:\n"
      "    c = smtplib.LMTP(h, int(p), timeout=20)\n"
      "except OSError:\n"
      "    sys.exit(3)\n"
      "try:\n"
      "    c.sendmail('ann@example.org', [sys.argv[2]],\n"
      "               'Subject: ' + sys.argv[3] + '\\r\\n\\r\\nHello.\\r\\n')\n"
      "    print(250)\n"
      "except smtplib.SMTPResponseException as e:\n"
      "    print(e.smtp_code)\n"
      "except smtplib.SMTPRecipientsRefused as e:\n"
      "    print(list(e.recipients.values())[0][0])\n";
  ToolOptions o;
  o.program = "/usr/bin/python3";
  ToolResult r = RunToolForOutput({"-c", script, address, to, subject}, o);
  if (r.status == 3) return "";
  return r.status == 0 && !OutputLines(r.out).empty() ? OutputLines(r.out).back() : "? " + r.err;
}

TEST_F(CellSite, ADrainedCellTakesNoNewMailUntilItIsActiveAgain) {
  StartNode("h1");
  ASSERT_TRUE(WaitHeld({{"h1", 4}})) << Dump();
  const std::string lmtp = State().cells[0].owner.lmtp;
  std::string said;
  ASSERT_TRUE(WaitFor(
      [&] { return !(said = SendOverLmtp(lmtp, "alice@example.org", "over-lmtp")).empty(); }, 20s));
  ASSERT_EQ(said, "250");
  sent["c1"].push_back("over-lmtp");
  ASSERT_EQ(Mailstor({"cell", "drain", "c1", "--profile", Profile("h0")}).status, 0);
  // The MTA finds nobody at the cell's address and keeps the mail.
  // (Until the owner sees the drain, a letter may still be taken.)
  int attempt = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string subject = "taken-" + std::to_string(attempt++);
        const std::string said = SendOverLmtp(lmtp, "alice@example.org", subject);
        if (said == "250") sent["c1"].push_back(subject);
        return said.empty();
      },
      20s))
      << Dump();
  // What is handed over to the cell otherwise is still delivered.
  Drop("c1", "while-draining");
  ASSERT_TRUE(WaitFor([&] { return AllDelivered(); }, 60s)) << Dump();
  EXPECT_TRUE(State().cells[0].draining);
  ASSERT_EQ(Mailstor({"cell", "activate", "c1", "--profile", Profile("h0")}).status, 0);
  EXPECT_TRUE(WaitFor(
      [&] { return SendOverLmtp(lmtp, "alice@example.org", "active-again") == "250"; }, 20s))
      << Dump();
  sent["c1"].push_back("active-again");
  ASSERT_TRUE(WaitFor([&] { return AllDelivered(); }, 60s)) << Dump();
  CheckEveryLetterOnce();
}

TEST_F(CellSite, AUserMovedToAnotherCellKeepsEveryLetterAndGetsTheNextThere) {
  StartNode("h1");
  ASSERT_TRUE(WaitHeld({{"h1", 4}})) << Dump();
  for (int i = 0; i < 4; ++i) Drop("c1", "before-move-" + std::to_string(i));
  ASSERT_TRUE(WaitFor([&] { return AllDelivered(); }, 60s)) << Dump();
  ToolResult r = Mailstor({"cell", "move", "alice", "c2", "--profile", Profile("h0")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  MailStoreSiteState s = State();
  EXPECT_EQ(s.users["alice"], "c2");
  EXPECT_FALSE(fs::exists(CellRoot("c1") + "/users/alice"));
  EXPECT_EQ(ReadAll(CellRoot("c1") + "/mailstor.profile").find("alice"), std::string::npos);
  // The next letter for alice goes to her new cell, beside the old ones.
  const std::string file = tmp.write("letters/after-move", Letter("after-move"));
  ToolResult d = Mailstor({"drop", "--to=alice", file},
                          {"MAILSTOR_PROFILE=" + CellRoot("c2") + "/mailstor.profile"});
  ASSERT_EQ(d.status, 0) << d.err;
  const std::string inbox = CellRoot("c2") + "/users/alice/InBox";
  ASSERT_TRUE(WaitFor([&] { return ListedIn(inbox).size() == 5; }, 60s)) << Dump();
  EXPECT_EQ(ListedIn(inbox),
            (std::vector<std::string>{"after-move", "before-move-0", "before-move-1",
                                      "before-move-2", "before-move-3"}));
  EXPECT_TRUE(ArrivalIdle("c1"));
  EXPECT_TRUE(ArrivalIdle("c2"));
  // A move to where the user is does nothing; one of a user of no cell is
  // refused.
  EXPECT_EQ(Mailstor({"cell", "move", "alice", "c2", "--profile", Profile("h0")}).status, 0);
  EXPECT_EQ(Mailstor({"cell", "move", "zed", "c2", "--profile", Profile("h0")}).status, 2);
}

}  // namespace
