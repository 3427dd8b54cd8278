// Crash safety of delivery: a new-mail thread whose process ends at the nth
// call of a kind of file operation (a flush, a rename, a removal, a write),
// for every n until a run goes through, and a second thread that recovers
// after it. Every letter must then be in every recipient's inbox exactly
// once, and nothing of it left in the arrival directory.
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "arrival_fixture.h"
#include "internal/base/sysio.h"

namespace {

// The kinds of call a crash is swept over, each up to a number of calls
// that a whole pass over the trial's letters stays under.
struct OpCase {
  sysio::Op op;
  const char* name;
  int limit;
};
const OpCase kSweep[] = {{sysio::Op::Fsync, "fsync", 200},
                         {sysio::Op::Rename, "rename", 200},
                         {sysio::Op::Unlink, "unlink", 200},
                         {sysio::Op::Write, "write", 120}};

// The calls a pass makes, with the file each works on (its last component).
std::mutex g_traceMutex;
std::vector<std::pair<sysio::Op, std::string>> g_trace;
void trace(sysio::Op op, const char* name) {
  std::string n = name ? name : "";
  if (std::size_t slash = n.rfind('/'); slash != std::string::npos) n.erase(0, slash + 1);
  std::lock_guard<std::mutex> g(g_traceMutex);
  g_trace.emplace_back(op, n);
}

class ArrivalCrashTest : public ArrivalTest {
 protected:
  // A site of its own for one trial: a mail root and alice's and bob's
  // mailboxes, the profile loaded, two letters dropped.
  std::string Trial(int k) {
    const std::string base = "t" + std::to_string(k);
    const std::string mailRoot = tmp.mkdir(base + "/mail");
    const std::string in = tmp.mkdir(base + "/mail/InBox");
    std::string profile = "MAIL :directory." + mailRoot + "\n";
    for (const char* user : {"alice", "bob"}) {
      std::string r = tmp.mkdir(base + "/users/" + user);
      tmp.mkdir(base + "/users/" + user + "/InBox");
      WriteIndexOf(r, {"InBox"});
      profile += std::string("USER :user.") + user + " :root." + r + "\n";
    }
    std::string path = tmp.write(base + "/profile", profile);
    EXPECT_EQ(MEngineLoadServerProfile(path.c_str(), nullptr), 0u);
    tmp.write(base + "/mail/InBox/one.TXT", Letter("one"));
    tmp.write(base + "/mail/InBox/one.QLL", in + "/one.TXT alice bob\n");
    tmp.write(base + "/mail/InBox/two.TXT", Letter("two", "a second letter\n"));
    tmp.write(base + "/mail/InBox/two.QLL", in + "/two.TXT bob\n");
    return tmp.file(base);
  }

  // One pass of the thread in a child process that ends at the nth call of
  // op. The child's exit status: 99 when it ended there, 0 when it got
  // through the pass.
  static int CrashingPass(sysio::Op op, int n) {
    pid_t pid = ::fork();
    if (pid == 0) {
      static std::mutex m;
      static std::condition_variable cv;
      static bool idle = false;
      LogSetSink([](const LogRecord& r) {
        if (r.text.find(kWaiting) == std::string::npos) return;
        std::lock_guard<std::mutex> g(m);
        idle = true;
        cv.notify_all();
      });
      sysio::OnNth(
          op, n, [](void*) { std::_Exit(99); }, nullptr);
      std::thread t([] { MailStoreNewMailThread(nullptr); });
      {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [] { return idle; });
      }
      MailStoreRequestNewMailThreadStop();
      t.join();
      std::_Exit(0);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  // What an inbox holds beside its index, its sequence number, the
  // envelopes the index lists and their part directories: an envelope a
  // rebuild would list a second time, a part directory without its
  // envelope, a temporary file.
  std::vector<std::string> Unlisted(const std::string& inbox) {
    std::set<std::string> listed;
    Environment ev;
    for (auto& e : ReadIndexOf(inbox).entries)
      if (const char* f = e->SIndexQueryFileName(&ev)) listed.insert(f);
    std::vector<std::string> out;
    for (const std::string& f : ListDir(inbox)) {
      if (f == "QLBOX.NDX" || f == "QLBOX.SEQ" || listed.count(f) || listed.count(f + ".ENV"))
        continue;
      out.push_back(f);
    }
    return out;
  }

  // Subjects in an inbox, counted.
  std::map<std::string, int> Subjects(const std::string& inbox) {
    std::map<std::string, int> out;
    Environment ev;
    for (auto& e : ReadIndexOf(inbox).entries) {
      const char* s = e->IndexQueryText(&ev, INDEX_TEXT_SUBJECT);
      ++out[s ? s : ""];
    }
    return out;
  }
};

TEST_F(ArrivalCrashTest, ACrashAtAnyStepLosesNothingAndServesNobodyTwice) {
  int trial = 0;
  MailStoreSetIndexSettleTime(0);  // what a crash left is stale at once
  for (const OpCase& c : kSweep) {
    for (int n = 1; n <= c.limit; ++n) {
      SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(n));
      const std::string site = Trial(trial++);
      int status = CrashingPass(c.op, n);
      ASSERT_TRUE(status == 0 || status == 99) << status;
      RunOnePass();  // the restart: recovery and a pass
      EXPECT_EQ(Subjects(site + "/users/alice/InBox"), (std::map<std::string, int>{{"one", 1}}));
      EXPECT_EQ(Subjects(site + "/users/bob/InBox"),
                (std::map<std::string, int>{{"one", 1}, {"two", 1}}));
      for (const char* user : {"alice", "bob"})
        for (const std::string& extra : Unlisted(site + "/users/" + user + "/InBox"))
          ADD_FAILURE() << user << "'s inbox holds " << extra;
      for (const std::string& f : ListDir(site + "/mail/InBox")) {
        const std::string ext = f.size() > 4 ? f.substr(f.size() - 4) : f;
        EXPECT_TRUE(ext != ".TXT" && ext != ".QLL" && ext != ".QLX" && ext != ".QLK" &&
                    ext != ".QLR")
            << f << " is left";
        EXPECT_TRUE(f == "QLBOX.SEQ" || f == "handovers.seen") << f << " is left (leftover)";
      }
      if (HasFailure()) return;
      if (status == 0) break;  // the pass went through: no later call to end at
    }
  }
}

// The sweep above ends a pass at every call of each kind it counts, so it
// reaches every step a pass makes through the seam: the claim of each log,
// the removal of each letter and log from the arrival directory, and the
// copies' own renames, all within the sweep's bounds.
TEST_F(ArrivalCrashTest, TheSweepReachesTheClaimAndTheRemovalsOfArrivalAndDelivery) {
  MailStoreSetIndexSettleTime(0);
  Trial(0);
  g_trace.clear();
  sysio::SetTraceHook(&trace);
  RunOnePass();
  sysio::SetTraceHook(nullptr);
  std::map<sysio::Op, int> calls;
  std::set<std::pair<sysio::Op, std::string>> seen;
  for (const auto& [op, name] : g_trace) {
    ++calls[op];
    seen.insert({op, name});
  }
  for (const OpCase& c : kSweep) {
    EXPECT_GT(calls[c.op], 0) << c.name;
    EXPECT_LT(calls[c.op], c.limit) << c.name << ": the sweep stops short of the last calls";
  }
  for (const char* stem : {"one", "two"}) {
    SCOPED_TRACE(stem);
    const std::string s = stem;
    EXPECT_TRUE(seen.count({sysio::Op::Rename, s + ".QLL"})) << "the claim of the log";
    EXPECT_TRUE(seen.count({sysio::Op::Unlink, s + ".TXT"})) << "the removal of the letter";
    EXPECT_TRUE(seen.count({sysio::Op::Unlink, s + "." + MAILSTOR_ARRIVAL_EXT_CLAIMED}))
        << "the removal of the claimed log";
  }
}

}  // namespace
