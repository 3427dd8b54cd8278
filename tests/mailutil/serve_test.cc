// serve's delivery workers: items for many inboxes delivered at once, the
// copies of one inbox in the order their logs were claimed, a stop that
// finishes what was handed over, and items handed over by a receiving
// server of the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "arrival_fixture.h"
#include "internal/base/sysio.h"
#include "internal/mailutil/delivery_pool.h"
#include "mailstor/mailutil/serve.h"

namespace {

// The logs in the order the arrival thread claimed them (renamed .QLL to
// .QLX), seen through the seam.
std::mutex g_claimsMutex;
std::vector<std::string> g_claims;

void record_claims(sysio::Op op, const char* name) {
  if (op != sysio::Op::Rename || !name) return;
  std::string n = name;
  if (n.size() < 4 || n.compare(n.size() - 4, 4, ".QLL") != 0) return;
  std::lock_guard<std::mutex> g(g_claimsMutex);
  g_claims.push_back(n.substr(n.rfind('/') + 1, n.size() - 4 - (n.rfind('/') + 1)));
}

class ServeTest : public ArrivalTest {
 protected:
  void SetUp() override {
    ArrivalTest::SetUp();
    {
      std::lock_guard<std::mutex> g(g_claimsMutex);
      g_claims.clear();
    }
    sysio::SetTraceHook(&record_claims);
  }
  void TearDown() override {
    if (serve_.joinable()) StopServe();
    sysio::SetTraceHook(nullptr);
    ArrivalTest::TearDown();
  }

  void StartServe(unsigned workers) {
    passes_ = log.count(kWaiting);
    serve_ = std::thread([workers] {
      MailStoreServeSettings s;
      s.workers = workers;
      MailStoreServe(&s);
    });
  }
  void StopServe() {
    MailStoreRequestNewMailThreadStop();
    serve_.join();
  }
  // Waits until the serve started last has worked through the directory once.
  void WaitServeIdle() { log.waitFor(kWaiting, passes_ + 1); }
  void WaitDelivered(int n) { log.waitFor("MailStoreIncorporate: Delivered note", n); }

  static std::vector<std::string> Claims() {
    std::lock_guard<std::mutex> g(g_claimsMutex);
    return g_claims;
  }
  // The subjects of a user's inbox, in the index's order.
  std::vector<std::string> Subjects(const std::string& user) {
    std::vector<std::string> out;
    for (const InboxNote& n : Inbox(user)) out.push_back(n.subject);
    return out;
  }

  std::thread serve_;
  int passes_ = 0;
};

// Letters for eight users, one recipient or two, delivered by four workers:
// every copy once, and each inbox in the order the logs were claimed.
TEST_F(ServeTest, ManyInboxesAtOnceKeepEachInboxsOrder) {
  const std::vector<std::string> users = {"u0", "u1", "u2", "u3", "u4", "u5", "u6", "u7"};
  std::string lines;
  for (const std::string& u : users) {
    Mailbox(u);
    lines += UserLine(u);
  }
  Profile(lines);
  std::map<std::string, std::vector<std::string>> to;  // stem -> recipients
  int copies = 0;
  for (int i = 0; i < 48; ++i) {
    std::vector<std::string> r = {users[i % 8]};
    if (i % 3 == 0) r.push_back(users[(i + 3) % 8]);
    std::string stem = "m" + std::to_string(i);
    std::string line = "%s";
    for (const std::string& u : r) line += " " + u;
    Drop(stem, Letter(stem), line + "\n");
    to[stem] = r;
    copies += static_cast<int>(r.size());
  }
  StartServe(4);
  WaitDelivered(copies);
  StopServe();
  EXPECT_TRUE(log.contains("MailStoreServe: 4 delivery workers"));

  std::map<std::string, std::vector<std::string>> expected;  // user -> subjects in claim order
  for (const std::string& stem : Claims())
    for (const std::string& u : to[stem]) expected[u].push_back(stem);
  ASSERT_EQ(Claims().size(), to.size());
  for (const std::string& u : users) EXPECT_EQ(Subjects(u), expected[u]) << u;
  EXPECT_EQ(ArrivalFiles(), std::vector<std::string>{}) << log.dump();
}

// One inbox from many logs: nothing runs beside another copy into it, and
// its notes come in the claimed order.
TEST_F(ServeTest, OneInboxFromManyLogsKeepsTheOrder) {
  Mailbox("alice");
  Profile(UserLine("alice"));
  for (int i = 0; i < 30; ++i)
    Drop("a" + std::to_string(i), Letter("a" + std::to_string(i)), "%s alice\n");
  StartServe(8);
  WaitDelivered(30);
  StopServe();
  EXPECT_EQ(Subjects("alice"), Claims());
  EXPECT_EQ(Claims().size(), 30u);
  EXPECT_EQ(ArrivalFiles(), std::vector<std::string>{});
}

// A stop asked for while items are delivered: what was handed to the
// workers is delivered whole, nothing else is claimed, and nothing is left
// claimed; a second serve delivers the rest, once each.
std::uint32_t StopOnFirstArrival(void* context, std::uint32_t, void*) {
  auto* once = static_cast<std::once_flag*>(context);
  std::call_once(*once, [] { MailStoreRequestNewMailThreadStop(); });
  return 0;
}

TEST_F(ServeTest, StopFinishesWhatWasHandedOver) {
  Mailbox("alice");
  Mailbox("bob");
  Profile(UserLine("alice") + UserLine("bob"));
  for (int i = 0; i < 40; ++i)
    Drop("s" + std::to_string(i), Letter("s" + std::to_string(i)),
         i % 2 ? "%s alice\n" : "%s bob\n");
  std::once_flag once;
  OnEvent(EVENT_TYPE_ARRIVAL, &StopOnFirstArrival, &once);
  StartServe(2);
  serve_.join();  // it ends by itself
  const std::size_t delivered = Inbox("alice").size() + Inbox("bob").size();
  EXPECT_GE(delivered, 1u);
  EXPECT_LT(delivered, 40u);
  EXPECT_EQ(delivered, Claims().size());
  int claimedLeft = 0, waiting = 0;
  for (const std::string& f : ArrivalFiles()) {
    claimedLeft += f.size() > 4 && f.compare(f.size() - 4, 4, ".QLX") == 0;
    waiting += f.size() > 4 && f.compare(f.size() - 4, 4, ".QLL") == 0;
  }
  EXPECT_EQ(claimedLeft, 0);
  EXPECT_EQ(static_cast<std::size_t>(waiting), 40u - delivered);

  StartServe(3);
  WaitDelivered(40);
  StopServe();
  std::vector<std::string> all = Subjects("alice");
  for (const std::string& s : Subjects("bob")) all.push_back(s);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), 40u);
  EXPECT_EQ(ArrivalFiles(), std::vector<std::string>{});
}

// An item whose log the caller claimed itself, handed to the workers of a
// running serve and, with none running, delivered in the caller's thread:
// the answer says for each recipient whether the copy is on disk.
TEST_F(ServeTest, HandedOverItemsAnswerForEveryRecipient) {
  Mailbox("alice");
  tmp.mkdir("users/bob");
  WriteIndexOf(tmp.file("users/bob"), {"InBox"});
  tmp.write("users/bob/InBox", "not a folder");  // bob's inbox cannot take it
  Profile(UserLine("alice") + UserLine("bob"));
  for (bool running : {true, false}) {
    SCOPED_TRACE(running ? "serve running" : "no serve");
    if (running) {
      StartServe(2);
      WaitServeIdle();  // its recovery would take the claimed log back
    }
    const std::string stem = running ? "lmtp1" : "lmtp2";
    const std::string mail = Drop(stem, Letter(stem), "%s alice bob alice\n", "QLX");
    auto* d = static_cast<DELIVERY*>(std::calloc(1, sizeof(DELIVERY)));
    d->cRecipients = 3;
    d->apszUsers = static_cast<char**>(std::calloc(6, sizeof(char*)));
    d->apszInboxes = static_cast<char**>(std::calloc(3, sizeof(char*)));
    const char* ids[] = {"alice", "bob", "alice"};
    for (int i = 0; i < 3; ++i) {
      d->apszUsers[2 * i] = strdup(ids[i]);
      d->apszUsers[2 * i + 1] = strdup(ids[i]);
      d->apszInboxes[i] = strdup(tmp.file(std::string("users/") + ids[i] + "/InBox").c_str());
    }
    d->pszMailFile = strdup(mail.c_str());
    unsigned char results[3] = {9, 9, 9};
    EXPECT_EQ(MailStoreServeDeliver(d, results), 1);
    EXPECT_EQ(results[0], MAILSTOR_COPY_ON_DISK);
    EXPECT_EQ(results[1], MAILSTOR_COPY_FAILED);
    EXPECT_EQ(results[2], MAILSTOR_COPY_ON_DISK);
    // The record stays the caller's; the log records the copies made.
    EXPECT_STREQ(d->pszMailFile, mail.c_str());
    std::string kept = ReadFile(arrival + "/" + stem + ".QLK");
    EXPECT_NE(kept.find("\nserved alice alice\n"), std::string::npos) << kept;
    EXPECT_NE(kept.find("kept: the copy for bob"), std::string::npos) << kept;
    if (running) StopServe();
    std::free(d->pszMailFile);
    for (int i = 0; i < 6; ++i) std::free(d->apszUsers[i]);
    for (int i = 0; i < 3; ++i) std::free(d->apszInboxes[i]);
    std::free(d->apszUsers);
    std::free(d->apszInboxes);
    std::free(d);
  }
  EXPECT_EQ(Inbox("alice").size(), 4u);
}

// Claimed logs taken up again at start by the workers while the thread goes
// on with its recovery: what it then removes as left over (burst notes no
// log names) is never what a worker is still writing. The thread claims its
// second log only once the first log's copy is under way; that copy is then
// held up (its part directory about to be moved into place) until the
// thread says it waits for mail, or for a while when the thread waits for
// the copy first.
const RecordLog* g_recordLog = nullptr;
std::string g_holdUpIn;  // the inbox of the copy held up
std::atomic<bool> g_copyUnderWay{false};
std::atomic<int> g_claimsSeen{0};

void hold_up_first_copy(sysio::Op op, const char* name) {
  record_claims(op, name);
  if (op != sysio::Op::Rename || !name) return;
  const std::string n = name;
  auto waitUntil = [](auto done) {
    for (int i = 0; i < 300 && !done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  if (n.size() > 4 && n.compare(n.size() - 4, 4, ".QLL") == 0) {
    if (g_claimsSeen++ > 0) waitUntil([] { return g_copyUnderWay.load(); });
    return;
  }
  if (n.rfind(g_holdUpIn, 0) != 0 || n.find(".parts") == std::string::npos) return;
  if (g_copyUnderWay.exchange(true)) return;
  waitUntil([] { return g_recordLog->contains("MailStoreNewMailThread: waiting for mail"); });
}

TEST_F(ServeTest, RecoveryRemovesNothingAWorkerIsStillWriting) {
  Mailbox("alice");
  Mailbox("bob");
  Profile(UserLine("alice") + UserLine("bob"));
  for (const char* stem : {"cut1", "cut2"}) Drop(stem, Letter(stem), "%s alice bob\n", "QLX");
  g_recordLog = &log;
  g_holdUpIn = tmp.file("users/alice/InBox") + "/";
  sysio::SetTraceHook(&hold_up_first_copy);
  StartServe(3);
  WaitServeIdle();
  StopServe();
  sysio::SetTraceHook(&record_claims);
  for (const char* user : {"alice", "bob"}) {
    std::vector<std::string> got = Subjects(user);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"cut1", "cut2"})) << user << log.dump();
  }
  EXPECT_EQ(ArrivalFiles(), std::vector<std::string>{});
  EXPECT_FALSE(log.contains("left by a delivery")) << log.dump();
}

// A copy whose turn never comes (a copy ahead that never passes) goes on
// after the wait limit and says so; a hold of the inbox gives up the same
// way and holds nothing.
TEST(InboxTurnstileTest, AWaitForTheCopiesAheadEnds) {
  RecordLog log;
  arrival::InboxTurnstile turns;
  turns.setWaitLimit(std::chrono::milliseconds(50));
  auto ahead = turns.hold({"/site/users/alice/InBox"});
  ASSERT_TRUE(ahead);  // nothing was ahead of it
  auto behind = turns.hold({"/site/users/alice/InBox/"});
  EXPECT_FALSE(behind);
  EXPECT_TRUE(log.contains("were not over within", 5));
  auto other = turns.hold({"/site/users/bob/InBox"});
  EXPECT_TRUE(other);  // another inbox waits for nobody
  std::unique_ptr<arrival::InboxTurnstile::ItemTickets> copy;
  {
    DELIVERY d{};
    char inbox[] = "/site/users/alice/InBox";
    char* inboxes[] = {inbox};
    d.cRecipients = 1;
    d.apszInboxes = inboxes;
    copy = turns.issue(&d);
  }
  copy->of(0)->enter(copyturn::Step::kNumber);
  EXPECT_TRUE(log.contains("out of turn", 5));
  ahead.reset();  // over: the copy behind no longer waits
  copy->of(0)->leave(copyturn::Step::kNumber);
  copy->of(0)->enter(copyturn::Step::kEntry);
  EXPECT_EQ(log.count("out of turn", 5), 1);
}

// What a receiving server takes back of an item not every recipient got
// (it tells them to try again) is gone on disk before the call returns: the
// kept log, the bursts and the letter are removed, and the directory is
// flushed after the last removal, so no crash brings the log back for
// recovery to deliver beside the sender's next hand-over.
std::mutex g_opsMutex;
std::vector<std::pair<sysio::Op, std::string>> g_ops;

void record_ops(sysio::Op op, const char* name) {
  std::lock_guard<std::mutex> g(g_opsMutex);
  g_ops.emplace_back(op, name ? name : "");
}

TEST_F(ServeTest, WhatIsTakenBackIsGoneOnDisk) {
  Mailbox("alice");
  tmp.mkdir("users/bob");
  WriteIndexOf(tmp.file("users/bob"), {"InBox"});
  tmp.write("users/bob/InBox", "not a folder");  // bob's inbox cannot take it
  Profile(UserLine("alice") + UserLine("bob"));
  const std::string mail = Drop("back", Letter("back"), "%s alice bob\n", "QLX");
  auto* d = static_cast<DELIVERY*>(std::calloc(1, sizeof(DELIVERY)));
  d->cRecipients = 2;
  d->apszUsers = static_cast<char**>(std::calloc(4, sizeof(char*)));
  d->apszInboxes = static_cast<char**>(std::calloc(2, sizeof(char*)));
  const char* ids[] = {"alice", "bob"};
  for (int i = 0; i < 2; ++i) {
    d->apszUsers[2 * i] = strdup(ids[i]);
    d->apszUsers[2 * i + 1] = strdup(ids[i]);
    d->apszInboxes[i] = strdup(tmp.file(std::string("users/") + ids[i] + "/InBox").c_str());
  }
  d->pszMailFile = strdup(mail.c_str());
  EXPECT_EQ(MailStoreServeDeliver(d, nullptr), 1);
  arrival::DeliveryFree(d);
  ASSERT_NE(ArrivalFiles(), std::vector<std::string>{});  // the kept log, the letter, its burst

  sysio::SetTraceHook(&record_ops);
  char* reason = nullptr;
  EXPECT_EQ(MailStoreServeTakeBack(mail.c_str(), &reason), 0);
  sysio::SetTraceHook(&record_claims);
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(std::string(reason).rfind("the copy for bob", 0), 0u) << reason;
  std::free(reason);
  EXPECT_EQ(ArrivalFiles(), std::vector<std::string>{});
  std::lock_guard<std::mutex> g(g_opsMutex);
  std::size_t lastUnlink = 0, lastFsync = 0;
  for (std::size_t i = 0; i < g_ops.size(); ++i) {
    if (g_ops[i].first == sysio::Op::Unlink || g_ops[i].first == sysio::Op::Rmdir)
      lastUnlink = i + 1;
    if (g_ops[i].first == sysio::Op::Fsync) lastFsync = i + 1;
  }
  EXPECT_GT(lastUnlink, 0u);
  EXPECT_GT(lastFsync, lastUnlink);
  // Nothing of it is left to take back: a second call finds it all gone.
  EXPECT_EQ(MailStoreServeTakeBack(mail.c_str(), nullptr), 0);
  EXPECT_EQ(Inbox("alice").size(), 1u);  // what was delivered stays delivered
}

// A letter whose post never came is delivered all the same: one renamed
// into place is seen in the directory at once, one linked into place (no
// event the watch takes) by the scan every few seconds.
TEST_F(ServeTest, ALetterWithoutAPostIsDeliveredAllTheSame) {
  Mailbox("alice");
  Profile(UserLine("alice"));
  StartServe(2);
  WaitServeIdle();
  int n = 0;
  for (bool byLink : {false, true}) {
    SCOPED_TRACE(byLink ? "linked" : "renamed");
    const std::string stem = byLink ? "linked" : "renamed";
    const std::string mail = tmp.write("mail/InBox/" + stem + ".TXT", Letter(stem));
    const std::string writing = tmp.write("mail/InBox/" + stem + ".QLT", mail + " alice\n");
    const std::string log = arrival + "/" + stem + ".QLL";
    if (byLink) {
      ASSERT_EQ(::link(writing.c_str(), log.c_str()), 0);
      ASSERT_EQ(::unlink(writing.c_str()), 0);
    } else {
      ASSERT_EQ(::rename(writing.c_str(), log.c_str()), 0);
    }
    WaitDelivered(++n);  // no post: ctest's time-out ends a test that waits for ever
  }
  StopServe();
  EXPECT_EQ(Subjects("alice"), (std::vector<std::string>{"renamed", "linked"}));
}

// A user added to the profile file while serve runs is known to the next
// letter, without a signal; a profile that no longer loads leaves the one
// before in use.
TEST_F(ServeTest, AChangedProfileIsLoadedBeforeTheNextLetter) {
  Mailbox("alice");
  Mailbox("admin");
  const std::string pm = "POSTMASTER :user.admin\n";
  Profile(UserLine("alice") + UserLine("admin") + pm);
  const std::string profile = tmp.file("profile");
  serve_ = std::thread([profile] {
    MailStoreServeSettings s;
    s.workers = 2;
    s.pszProfile = profile.c_str();
    MailStoreServe(&s);
  });
  WaitServeIdle();
  // As `mailstor user add` writes it: a new file renamed over the old one.
  Mailbox("bob");
  const std::string next =
      tmp.write("profile.new", "MAIL :directory." + root + "\n" + UserLine("alice") +
                                   UserLine("admin") + UserLine("bob") + pm);
  ASSERT_EQ(::rename(next.c_str(), profile.c_str()), 0);
  Drop("forbob", Letter("for bob"), "%s bob\n");
  WaitDelivered(1);
  EXPECT_EQ(Subjects("bob"), std::vector<std::string>{"for bob"});
  EXPECT_TRUE(Inbox("admin").empty());
  EXPECT_TRUE(log.contains("MailStoreServe: profile " + profile + " changed; reloaded", 3));

  tmp.write("profile", "MAIL :directory." + root + "\nUSER :nouser.x\n");
  Drop("stillbob", Letter("still bob"), "%s bob\n");
  WaitDelivered(2);
  StopServe();
  EXPECT_EQ(Subjects("bob"), (std::vector<std::string>{"for bob", "still bob"}));
  EXPECT_TRUE(log.contains("changed but does not load", 5));
}

TEST_F(ServeTest, WorkersFromTheProfile) {
  const struct {
    const char* line;
    unsigned workers;
    bool warned;
  } cases[] = {
      {"", 0, false},
      {"SERVE :workers.3\n", 3, false},
      {"SERVE :workers.256\n", 256, false},
      {"SERVE :workers.0\n", 0, true},
      {"SERVE :workers.257\n", 0, true},
      {"SERVE :workers.4x\n", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    int before = log.count("MailStoreServe: the profile's SERVE :workers.", 4);
    Profile(c.line);
    EXPECT_EQ(MailStoreServeProfileWorkers(), c.workers);
    EXPECT_EQ(log.count("MailStoreServe: the profile's SERVE :workers.", 4) - before,
              c.warned ? 1 : 0);
  }
  EXPECT_GE(MailStoreServeDefaultWorkers(), 1u);
}

}  // namespace
