// NICKDB: key claims from several threads, loads that exclude each other,
// and the names container.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mailstor/base/nickdb.h"

namespace {

// Puts a NICKDB under real threads, then checks its answers from one thread. In both tests every
// thread has an Environment of its own, and the threads are joined before the final checks and
// before qorFree ends the database. One test lets threads compete for the same keys; the other
// holds a load open against a second one, then reads the names both loads put in.
TEST(NickDb, EachKeyIsClaimedByExactlyOneOfManyThreads) {
  Environment ev;
  NICKDB* db = qorNew<NICKDB>(NICKDBClass(), &ev);
  constexpr int kThreads = 8;
  constexpr int kKeys = 3000;
  std::vector<std::vector<int>> won(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Environment tev;
      // Each thread waits until all eight have counted in, so the claims really overlap.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int k = 1; k <= kKeys; ++k)
        if (db->NickDbClaimKey(&tev, static_cast<std::uint16_t>(k)) == 0) won[t].push_back(k);
    });
  for (auto& th : threads) th.join();
  // Each thread wrote only to its own won[t], so no lock is needed after the joins. A key claimed
  // twice would count 2, a lost one 0.
  std::vector<int> owners(kKeys + 1, 0);
  for (const auto& w : won)
    for (int k : w) ++owners[k];
  for (int k = 1; k <= kKeys; ++k) ASSERT_EQ(owners[k], 1) << k;
  EXPECT_EQ(db->NickDbQueryKeyCount(&ev), static_cast<std::uint32_t>(kKeys));

  EXPECT_NE(db->NickDbClaimKey(&ev, 0), 0u);  // 0 means "no key"
  EXPECT_EQ(db->NickDbReleaseKey(&ev, 7), 0u);
  EXPECT_EQ(db->NickDbReleaseKey(&ev, 7), 1u);
  EXPECT_EQ(db->NickDbClaimKey(&ev, 7), 0u);
  EXPECT_EQ(db->NickDbClaimKey(&ev, 7), 1u);
  qorFree(db, &ev);
}

TEST(NickDb, ALoadKeepsOutASecondLoadUntilItEnds) {
  Environment ev;
  NICKDB* db = qorNew<NICKDB>(NICKDBClass(), &ev);
  EXPECT_EQ(db->NickDbQueryLoaded(&ev), 0);
  EXPECT_EQ(db->NickDbEndLoad(&ev), 1u);  // none running
  ASSERT_EQ(db->NickDbBeginLoad(&ev, -1), 0u);
  // While a load runs, 0 gives up at once with 640; -1 waits.
  EXPECT_EQ(db->NickDbBeginLoad(&ev, 0), 640u);
  std::atomic<bool> second{false};
  std::thread t([&] {
    Environment tev;
    EXPECT_EQ(db->NickDbBeginLoad(&tev, -1), 0u);  // waits for the first
    second = true;
    db->NickDbQueryNames(&tev)->Put({"me", {{"userid", "ann"}}});
    db->NickDbEndLoad(&tev);
  });
  db->NickDbQueryNames(&ev)->Put({"Bob", {{"name", "Bob Stone"}, {"userid", "bob"}}});
  EXPECT_FALSE(second.load());
  ASSERT_EQ(db->NickDbEndLoad(&ev), 0u);
  t.join();
  EXPECT_TRUE(second.load());
  EXPECT_EQ(db->NickDbQueryLoadCount(&ev), 2u);

  NickNames* names = db->NickDbQueryNames(&ev);
  EXPECT_EQ(names->Count(), 2u);
  auto bob = names->Find("BOB");
  ASSERT_TRUE(bob.has_value());
  EXPECT_EQ(*bob->find("USERID"), "bob");
  EXPECT_EQ(bob->find("phone"), nullptr);
  names->Put({"bob", {{"userid", "robert"}}});  // replaces in place
  // Bob went in first and the replacement keeps that place, so front() is still his entry.
  EXPECT_EQ(names->Entries().front().tags.front().second, "robert");
  EXPECT_TRUE(names->Remove("Bob"));
  EXPECT_EQ(names->Entries().front().nick, "me");
  EXPECT_TRUE(names->Find("me").has_value());
  qorFree(db, &ev);
}

}  // namespace
