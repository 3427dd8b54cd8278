// The etcd client against a real 3-member etcd on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "internal/cluster/etcd_json.h"
#include "mailstor/cluster/etcd.h"
#include "support/etcd_cluster.h"
#include "support/tool_process.h"

namespace {

using namespace std::chrono_literals;

// The default of 2000 ms serves the tests that do not time the client. The failover test passes
// 1000, which its limits on elapsed time are built on.
MailStoreEtcdOptions optionsFor(const EtcdCluster& cluster, int timeoutMs = 2000) {
  MailStoreEtcdOptions o;
  o.endpoints = cluster.endpoints();
  o.timeoutMs = timeoutMs;
  return o;
}

// A leader elected among the members that live (after one was killed).
bool WaitForLeader(const EtcdCluster& etcd) {
  // The steady clock keeps the 10 s limit true even if the machine's wall clock is set during the
  // wait.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // A negative number means that no leader is known. The member named must also answer, so a
    // number that still points at a killed member does not end the wait.
    int l = etcd.leader();
    if (l >= 0 && etcd.answers(l)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// This has to be a macro, since GTEST_SKIP returns from the function it stands in, and from a
// helper the test would run on without a cluster. It also declares the cluster in the test's own
// scope, so the cluster lives until the test ends.
#define START_CLUSTER(name) \
  EtcdCluster name;         \
  if (!name.ok()) GTEST_SKIP() << "no etcd: " << name.error()

TEST(EtcdJson, Base64AndPrefixEnds) {
  // One byte leaves two padding signs, two bytes leave one and three leave none. The last case
  // gives its length because a plain literal would end at the leading NUL: the bytes 00 ff 10
  // split into the six-bit values 0, 15, 60 and 16, which are A, P, 8 and Q.
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {std::string("\0\xff\x10", 3), "AP8Q"}};
  for (const Case& c : cases) {
    EXPECT_EQ(etcd_json::encode(c.bytes), c.text);
    EXPECT_EQ(etcd_json::decode(c.text), c.bytes);
  }
  // These are a sign outside the alphabet, two texts with a single sign left over (six bits, too
  // few for a byte), and padding with data after it. Each must throw, not give back a shortened
  // value.
  for (const char* bad : {"Zm9v!", "Z", "Zm9vZ", "Zm=v"})
    EXPECT_ANY_THROW(etcd_json::decode(bad)) << bad;
  // The end of a prefix range is the prefix with its last byte raised by one. The byte after '/'
  // is '0', so the keys from "/a/" up to but not including "/a0" are exactly those that start with
  // "/a/".
  EXPECT_EQ(MailStoreEtcdPrefixEnd("/a/"), "/a0");
  // A trailing ff cannot be raised, so it is dropped and the byte before it is raised instead: 'a'
  // becomes 'b'.
  EXPECT_EQ(MailStoreEtcdPrefixEnd("a\xff"), "b");
  // With no byte left to raise, the end is a single NUL, which etcd reads as "to the end of the
  // key space".
  EXPECT_EQ(MailStoreEtcdPrefixEnd("\xff\xff"), std::string(1, '\0'));
  EXPECT_EQ(MailStoreEtcdPrefixEnd(""), std::string(1, '\0'));
}

TEST(EtcdJson, AnswersOfTheWrongShapeAreNamed) {
  using nlohmann::json;
  // All three texts are valid JSON, so the throw must come from reading their shape: an object
  // where the list of keys belongs, a revision that is no number, and a key that is not a string.
  EXPECT_ANY_THROW(etcd_json::range(json::parse(R"({"kvs":{"key":"Zm9v"}})")));
  EXPECT_ANY_THROW(etcd_json::range(json::parse(R"({"kvs":[{"key":"Zm9v","mod_revision":"x"}]})")));
  EXPECT_ANY_THROW(etcd_json::range(json::parse(R"({"kvs":[{"key":7}]})")));
  int code = 0;
  std::string message;
  // True means that the body is an error, and only then are the code and the message taken from
  // it. Code 5 is gRPC's "not found".
  EXPECT_TRUE(etcd_json::gatewayError(
      json::parse(
          R"({"error":"etcdserver: requested lease not found","message":"etcdserver: requested lease not found","code":5})"),
      &code, &message));
  EXPECT_EQ(code, 5);
  EXPECT_EQ(message, "etcdserver: requested lease not found");
  // An ordinary lease answer has no error in it and must not be taken for one.
  EXPECT_FALSE(etcd_json::gatewayError(json::parse(R"({"ID":"1","TTL":"5"})"), &code, &message));
}

TEST(EtcdClient, KeysValuesPrefixesAndRemoval) {
  START_CLUSTER(etcd);
  MailStoreEtcdClient client(optionsFor(etcd));
  MailStoreEtcdError error;
  // The length is given so that the NUL stays inside the value. Bytes such as ff cannot stand raw
  // in JSON text, so this value shows that they survive the way there and back.
  const std::string binary("v\0\xff\n", 4);
  std::int64_t revision = 0;
  ASSERT_TRUE(client.put("/site/users/ann", "cell-a", 0, &revision, &error)) << error.message;
  EXPECT_GT(revision, 0);
  ASSERT_TRUE(client.put("/site/users/bob", binary, 0, nullptr, &error)) << error.message;
  // The range for "/site/users/" ends before "/site/users0". As 'x' sorts after '0', this key lies
  // outside it, though it shares most of its letters.
  ASSERT_TRUE(client.put("/site/usersx", "not under the prefix", 0, nullptr, &error));

  MailStoreEtcdRange r;
  ASSERT_TRUE(client.get("/site/users/bob", &r, &error)) << error.message;
  ASSERT_EQ(r.kvs.size(), 1u);
  EXPECT_EQ(r.kvs[0].value, binary);
  // etcd counts a key's version from its creation, so a single put gives 1.
  EXPECT_EQ(r.kvs[0].version, 1);
  // A missing key is a successful call with an empty list, not an error. The result object still
  // held bob's entry, so this also shows that it is emptied.
  ASSERT_TRUE(client.get("/site/users/carl", &r, &error));
  EXPECT_TRUE(r.kvs.empty());

  ASSERT_TRUE(client.getPrefix("/site/users/", &r, &error));
  ASSERT_EQ(r.kvs.size(), 2u);
  EXPECT_EQ(r.kvs[0].key, "/site/users/ann");
  // The put of ann created the key, so its creation revision is the revision which that put
  // reported.
  EXPECT_EQ(r.kvs[0].createRevision, revision);
  EXPECT_EQ(r.kvs[1].key, "/site/users/bob");
  // The limit cuts the list but not the count: one entry comes back, the count stays 2, and the
  // flag says that more exist.
  ASSERT_TRUE(client.getPrefix("/site/users/", &r, &error, 1));
  EXPECT_EQ(r.kvs.size(), 1u);
  EXPECT_EQ(r.count, 2);
  EXPECT_TRUE(r.more);

  std::int64_t deleted = 0;
  // With the prefix flag set, the one call removes ann and bob and leaves the neighbour outside
  // the range.
  ASSERT_TRUE(client.remove("/site/users/", true, &deleted, &error));
  EXPECT_EQ(deleted, 2);
  ASSERT_TRUE(client.getPrefix("/site/", &r, &error));
  ASSERT_EQ(r.kvs.size(), 1u);
  EXPECT_EQ(r.kvs[0].key, "/site/usersx");
}

// Many hosts campaign for one cell at once: exactly one puts its owner key,
// and every loser learns who won and at which revision (the epoch).
TEST(EtcdClient, PutIfAbsentWinsOnceAmongRacers) {
  START_CLUSTER(etcd);
  constexpr int kRacers = 12;
  std::atomic<int> winners{0};
  // The vectors have their full size before any thread starts, and each thread writes only at its
  // own index, so they need no lock. They are read after the joins.
  std::vector<std::int64_t> leases(kRacers), seenEpoch(kRacers);
  std::vector<std::string> seenOwner(kRacers);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    // The index is captured by copy, since the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      MailStoreEtcdClient client(optionsFor(etcd));
      MailStoreEtcdError error;
      std::int64_t ttl = 0;
      // The lease is taken before the wait for the start, so that the racers meet at the
      // transaction and not at this slower preparation. A failed ASSERT here ends only this
      // thread's function.
      ASSERT_TRUE(client.leaseGrant(10, &leases[i], &ttl, &error)) << error.message;
      while (!go) std::this_thread::yield();
      const std::string key = "/site/owners/c1";
      MailStoreEtcdTxnResult result;
      // The check and the put are one atomic step in etcd, so no second racer can slip in between.
      // Both branches end with a get, so winner and loser alike find one range in the result. The
      // put adds none.
      ASSERT_TRUE(client.txn({MailStoreEtcdCompare::absent(key)},
                             {MailStoreEtcdOp::put(key, "host" + std::to_string(i), leases[i]),
                              MailStoreEtcdOp::get(key)},
                             {MailStoreEtcdOp::get(key)}, &result, &error))
          << error.message;
      if (result.succeeded) ++winners;
      ASSERT_EQ(result.ranges.size(), 1u);
      ASSERT_EQ(result.ranges[0].kvs.size(), 1u);
      seenOwner[i] = result.ranges[0].kvs[0].value;
      // A key's creation revision is set once, when the key comes into being, so every racer must
      // read the same number.
      seenEpoch[i] = result.ranges[0].kvs[0].createRevision;
      if (result.succeeded) {
        EXPECT_EQ(seenOwner[i], "host" + std::to_string(i));
        EXPECT_EQ(result.ranges[0].kvs[0].lease, leases[i]);
      }
    });
  }
  // Threads that reach their wait later find the flag already set and go straight on.
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  for (int i = 1; i < kRacers; ++i) {
    EXPECT_EQ(seenOwner[i], seenOwner[0]);
    EXPECT_EQ(seenEpoch[i], seenEpoch[0]);
  }
  // A compare on the value (a cell's state) guards a change the same way.
  MailStoreEtcdClient client(optionsFor(etcd));
  MailStoreEtcdError error;
  ASSERT_TRUE(client.put("/site/cells/c1", R"({"state":"active"})", 0, nullptr, &error));
  MailStoreEtcdTxnResult r;
  // The stored state is active, so the compare with draining fails. The call itself still returns
  // true: only the succeeded flag tells which branch ran. The other branch is empty, so the key
  // stays for the next transaction.
  ASSERT_TRUE(
      client.txn({MailStoreEtcdCompare::valueIs("/site/cells/c1", R"({"state":"draining"})")},
                 {MailStoreEtcdOp::remove("/site/cells/c1")}, {}, &r, &error));
  EXPECT_FALSE(r.succeeded);
  ASSERT_TRUE(client.txn({MailStoreEtcdCompare::valueIs("/site/cells/c1", R"({"state":"active"})")},
                         {MailStoreEtcdOp::remove("/site/cells/c1")}, {}, &r, &error));
  EXPECT_TRUE(r.succeeded);
}

TEST(EtcdClient, LeasesKeepTheirKeysWhileRenewedAndLoseThemAfter) {
  START_CLUSTER(etcd);
  MailStoreEtcdClient client(optionsFor(etcd));
  MailStoreEtcdError error;
  std::int64_t lease = 0, ttl = 0;
  ASSERT_TRUE(client.leaseGrant(2, &lease, &ttl, &error)) << error.message;
  EXPECT_EQ(ttl, 2);
  ASSERT_TRUE(client.put("/site/hosts/h1", "{}", lease, nullptr, &error)) << error.message;
  // Renewed for longer than its TTL, the key stays.
  for (int i = 0; i < 6; ++i) {
    // Six rounds of 500 ms make 3 s, longer than the TTL of 2 s, so without the renewals the key
    // would lapse. Each pause leaves about 1.5 s to spare.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(client.leaseKeepAlive(lease, &ttl, &error)) << error.message;
    EXPECT_GT(ttl, 0);
  }
  MailStoreEtcdRange r;
  ASSERT_TRUE(client.get("/site/hosts/h1", &r, &error));
  ASSERT_EQ(r.kvs.size(), 1u);
  EXPECT_EQ(r.kvs[0].lease, lease);
  ASSERT_TRUE(client.leaseTimeToLive(lease, &ttl, &error));
  EXPECT_GE(ttl, 1);
  // Left alone, it lapses and takes the key with it.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The body runs first because the result still holds the key from the check above. The 10 s
  // limit leaves room for etcd to drop a lease somewhat after its TTL.
  do {
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(client.get("/site/hosts/h1", &r, &error));
  } while (!r.kvs.empty() && std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(r.kvs.empty());
  // Renewing a lapsed lease is not a failed call: it returns true with a TTL of 0. A caller has to
  // look at the TTL to learn that its lease is gone. Asking for the time left gives -1 instead.
  ASSERT_TRUE(client.leaseKeepAlive(lease, &ttl, &error)) << error.message;
  EXPECT_EQ(ttl, 0);
  ASSERT_TRUE(client.leaseTimeToLive(lease, &ttl, &error));
  EXPECT_EQ(ttl, -1);
  // A key cannot be put under a lease that is gone.
  EXPECT_FALSE(client.put("/site/hosts/h1", "{}", lease, nullptr, &error));
  // etcd did answer, so the status is refused and not unavailable, and the code is gRPC's "not
  // found".
  EXPECT_EQ(error.status, MailStoreEtcdStatus::refused);
  EXPECT_EQ(error.code, 5);
  EXPECT_NE(error.message.find("lease not found"), std::string::npos) << error.message;

  // A revoked lease takes its keys at once; revoking it again is no error.
  ASSERT_TRUE(client.leaseGrant(30, &lease, &ttl, &error));
  ASSERT_TRUE(client.put("/site/owners/c1", "{}", lease, nullptr, &error));
  ASSERT_TRUE(client.leaseRevoke(lease, &error)) << error.message;
  ASSERT_TRUE(client.get("/site/owners/c1", &r, &error));
  EXPECT_TRUE(r.kvs.empty());
  EXPECT_TRUE(client.leaseRevoke(lease, &error)) << error.message;
}

// A dead member (refused) and a stalled one (stopped, its port open: a
// timeout) are passed for the next; with none left, the call fails in
// bounded time and names every endpoint with its cause.
TEST(EtcdClient, DeadAndStalledMembersAreFailedOver) {
  START_CLUSTER(etcd);
  MailStoreEtcdClient client(optionsFor(etcd, 1000));
  MailStoreEtcdError error;
  MailStoreEtcdRange r;
  ASSERT_TRUE(client.put("/k", "1", 0, nullptr, &error)) << error.message;

  etcd.kill(0);  // the member the client used
  // Two of three members still form a majority, but writes need a leader, and the killed member
  // may have been it.
  ASSERT_TRUE(WaitForLeader(etcd));
  ASSERT_TRUE(client.put("/k", "2", 0, nullptr, &error)) << error.message;
  ASSERT_TRUE(client.get("/k", &r, &error)) << error.message;
  EXPECT_EQ(r.kvs.at(0).value, "2");

  // Member 0 must be back before member 1 is stopped. Otherwise one live member of three would be
  // left, which is no majority.
  ASSERT_TRUE(etcd.restart(0));
  ASSERT_TRUE(WaitForLeader(etcd));
  etcd.pause(1);  // the member that answered last
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.get("/k", &r, &error)) << error.message;
  // The stalled member can use up its whole 1000 ms before the next is asked, which leaves about 2
  // s for the real answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  etcd.resume(1);

  for (int i = 0; i < 3; ++i) etcd.kill(i);
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.get("/k", &r, &error));
  // Even a full 1000 ms on each of the three members makes 3 s, which is inside the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_EQ(error.status, MailStoreEtcdStatus::unavailable);
  for (const std::string& e : etcd.endpoints())
    EXPECT_NE(error.message.find(e + ": Couldn't connect"), std::string::npos) << error.message;
}

TEST(EtcdClient, WatchSeesEveryChangeAcrossAMemberKilled) {
  START_CLUSTER(etcd);
  MailStoreEtcdClient writer(optionsFor(etcd));
  MailStoreEtcdError error;
  ASSERT_TRUE(writer.put("/site/owners/before", "x", 0, nullptr, &error));

  // Guards the list of changes, which the watcher's thread extends while the test's thread asks
  // for its size.
  std::mutex m;
  std::vector<std::string> seen;  // "put key=value" / "remove key"
  std::atomic<int> lost{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> watching{false};
  MailStoreEtcdOptions o = optionsFor(etcd);
  MailStoreEtcdClient watcher(o);
  std::int64_t start = 0;
  MailStoreEtcdRange r;
  ASSERT_TRUE(writer.get("/site/owners/before", &r, &error));
  // The read tells the store's current revision, and the watch begins one later: if it answers 2,
  // the watch starts at 3. The key put before is thus left out, while changes made before the
  // watch is connected are still delivered.
  start = r.revision + 1;
  std::thread t([&] {
    MailStoreEtcdError werr;
    watching = true;
    EXPECT_TRUE(watcher.watch(
        "/site/owners/", true, start,
        [&](const MailStoreEtcdWatchUpdate& u) {
          if (!u.connected) ++lost;
          std::lock_guard<std::mutex> lock(m);
          for (const auto& e : u.events)
            seen.push_back(e.type == MailStoreEtcdEvent::Type::put
                               ? "put " + e.kv.key + "=" + e.kv.value
                               : "remove " + e.kv.key);
          return true;
        },
        &stop, &werr, 100))
        << werr.message;
  });
  auto count = [&] {
    std::lock_guard<std::mutex> lock(m);
    return seen.size();
  };
  ASSERT_TRUE(writer.put("/site/owners/c1", "h1", 0, nullptr, &error));
  ASSERT_TRUE(writer.put("/site/other", "not watched", 0, nullptr, &error));
  ASSERT_TRUE(writer.remove("/site/owners/c1", false, nullptr, &error));
  // Both waits share this one deadline. If it passes, the loops end and the comparison of the
  // lists fails, so the test does not hang.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (count() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // The watcher's member goes; the changes made meanwhile still come.
  etcd.kill(0);
  ASSERT_TRUE(writer.put("/site/owners/c2", "h2", 0, nullptr, &error)) << error.message;
  ASSERT_TRUE(writer.put("/site/owners/c3", "h3", 0, nullptr, &error)) << error.message;
  while (count() < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // The watch runs until it sees this flag, so it must be set before the join. After the join the
  // list can be read without the lock.
  stop = true;
  t.join();
  std::vector<std::string> want = {"put /site/owners/c1=h1", "remove /site/owners/c1",
                                   "put /site/owners/c2=h2", "put /site/owners/c3=h3"};
  // The whole list is compared, so a change that is missing, repeated or out of order after the
  // reconnect fails the test, as does the key outside the prefix.
  EXPECT_EQ(seen, want);
  EXPECT_GE(lost.load(), 1);
}

// etcd's authentication: the client asks for a token with the user's
// password and sends only the token after; a wrong password is a refusal,
// not "try again", and the password shows in no error.
TEST(EtcdClient, LogsInWithItsUserAndShowsThePasswordNowhere) {
  START_CLUSTER(etcd);
  // The process number makes the password a text unlikely to turn up in an error message by
  // chance.
  const std::string password = "pw-" + std::to_string(::getpid());
  std::string endpoints;
  for (const std::string& e : etcd.endpoints()) endpoints += (endpoints.empty() ? "" : ",") + e;
  // The order matters: etcd enables authentication only once a root user with the root role
  // exists, and after that these commands would need a login themselves.
  for (std::vector<std::string> args : {std::vector<std::string>{"role", "add", "root"},
                                        {"user", "add", "root:" + password},
                                        {"user", "grant-role", "root", "root"},
                                        {"auth", "enable"}}) {
    args.insert(args.begin(), "--endpoints=" + endpoints);
    ToolOptions o;
    o.program = "/usr/bin/etcdctl";
    ToolResult r = RunToolForOutput(args, o);
    // The endpoints option now stands first, so index 1 is the command word, such as "role".
    ASSERT_EQ(r.status, 0) << args[1] << ": " << r.out << r.err;
  }
  MailStoreEtcdOptions o = optionsFor(etcd);
  MailStoreEtcdError error;
  MailStoreEtcdRange r;
  {
    MailStoreEtcdClient anonymous(o);
    EXPECT_FALSE(anonymous.get("/k", &r, &error));
    EXPECT_EQ(error.status, MailStoreEtcdStatus::refused) << error.message;
  }
  o.user = "root";
  o.password = password;
  MailStoreEtcdClient client(o);
  ASSERT_TRUE(client.put("/k", "v", 0, nullptr, &error)) << error.message;
  // Another member takes the token too (after the one that gave it died).
  etcd.kill(0);
  ASSERT_TRUE(WaitForLeader(etcd));
  ASSERT_TRUE(client.get("/k", &r, &error)) << error.message;
  EXPECT_EQ(r.kvs.at(0).value, "v");

  // The wrong password begins with the right one, so the search for the right one below finds
  // either of them in the message.
  o.password = password + "-wrong";
  MailStoreEtcdClient wrong(o);
  EXPECT_FALSE(wrong.get("/k", &r, &error));
  EXPECT_EQ(error.status, MailStoreEtcdStatus::refused) << error.message;
  EXPECT_NE(error.message.find("authentication failed"), std::string::npos) << error.message;
  EXPECT_EQ(error.message.find(password), std::string::npos) << error.message;
}

}  // namespace
