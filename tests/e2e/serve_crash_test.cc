// mailstor serve killed (SIGKILL) at random moments while letters arrive,
// then started again: in the end every letter is in every recipient's inbox
// exactly once, the postmaster's copies included, and nothing is left in the
// arrival directory. MAILSTOR_CRASH_LETTERS sets the number of letters (30
// here; `make crash-serve` runs a long trial), MAILSTOR_CRASH_SEED repeats a
// trial.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "e2e/serve_fixture.h"

namespace fs = std::filesystem;

namespace {

std::string Subject(int i) {
  char s[16];
  std::snprintf(s, sizeof s, "L%05d", i);
  return s;
}

// Who gets letter i: alice, alice and bob, or bob and an unknown addressee
// (whose copy goes to the postmaster; a short name, so that the postmaster's
// subject fits the listing's column).
std::vector<std::string> Recipients(int i) {
  switch (i % 3) {
    case 0:
      return {"alice"};
    case 1:
      return {"alice", "bob"};
    default:
      return {"bob", "gh"};
  }
}

int EnvNumber(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

std::size_t Envelopes(const std::string& inbox) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(inbox, ec))
    if (e.path().extension() == ".ENV") ++n;
  return n;
}

TEST_F(ServeSite, KilledAtRandomMomentsServeLosesAndDoublesNothing) {
  const int letters = EnvNumber("MAILSTOR_CRASH_LETTERS", 30);
  const unsigned seed = static_cast<unsigned>(
      EnvNumber("MAILSTOR_CRASH_SEED", static_cast<int>(std::random_device{}())));
  SCOPED_TRACE("MAILSTOR_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);

  std::atomic<bool> dropping{true};
  std::atomic<int> failedDrops{0};
  std::thread dropper([&] {
    for (int i = 0; i < letters; ++i)
      if (Drop(Subject(i), Recipients(i)) != 0) ++failedDrops;
    dropping = false;
  });
  int kills = 0;
  while (dropping) {
    pid_t serve = StartServe();
    ASSERT_NE(serve, 0);
    // Any moment of the work: before the first scan, inside a delivery,
    // between a copy and the next.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    EXPECT_EQ(StopServe(serve, SIGKILL), 128 + SIGKILL);
    ++kills;
  }
  dropper.join();
  EXPECT_EQ(failedDrops, 0);

  pid_t serve = StartServe();
  ASSERT_NE(serve, 0);
  int expected = 0;
  for (int i = 0; i < letters; ++i) expected += static_cast<int>(Recipients(i).size());
  auto delivered = [&] {
    int n = 0;
    for (const char* user : {"alice", "bob", "admin"}) {
      std::string listing = Inbox(user);
      for (std::size_t p = listing.find("L0"); p != std::string::npos;
           p = listing.find("L0", p + 1))
        ++n;
    }
    return n;
  };
  EXPECT_TRUE(
      WaitFor([&] { return ArrivalIdle() && delivered() >= expected; }, std::chrono::seconds(300)));
  EXPECT_EQ(StopServe(serve), 0);

  std::string alice = Inbox("alice"), bob = Inbox("bob"), admin = Inbox("admin");
  for (int i = 0; i < letters; ++i) {
    const std::string s = Subject(i);
    EXPECT_EQ(Count(alice, s), i % 3 != 2 ? 1 : 0) << s << " after " << kills << " kills";
    EXPECT_EQ(Count(bob, s), i % 3 != 0 ? 1 : 0) << s << " after " << kills << " kills";
    EXPECT_EQ(Count(admin, "Undeliverable mail for gh (" + s + ")"), i % 3 == 2 ? 1 : 0) << s;
  }
  // Nothing is left behind to deliver or to look into: no envelope that no
  // index lists (a copy a kill cut short before its index entry; a later
  // rebuild of the folder would list the letter twice), no temporary file.
  std::size_t forAlice = 0, forBob = 0;
  for (int i = 0; i < letters; ++i) {
    forAlice += i % 3 != 2 ? 1 : 0;
    forBob += i % 3 != 0 ? 1 : 0;
  }
  std::size_t unlisted = Envelopes(tmp.file("users/alice/InBox")) - forAlice;
  EXPECT_EQ(unlisted, 0u);
  EXPECT_EQ(Envelopes(tmp.file("users/bob/InBox")), forBob);
  for (const char* user : {"alice", "bob", "admin"}) {
    std::error_code ec;
    for (const auto& e :
         fs::directory_iterator(tmp.file(std::string("users/") + user + "/InBox"), ec)) {
      // An index being rewritten is the rebuild's to remove once it is
      // older than the settle time: its writer holds no lock to tell.
      const std::string name = e.path().filename().string();
      if (name.rfind(".QLBOX.NDX.", 0) == 0) continue;
      EXPECT_NE(name[0], '.') << "left over: " << e.path();
    }
  }
  EXPECT_EQ(ArrivalFiles(), (std::map<std::string, int>{}));
  std::printf(
      "%d letters, serve killed %d times, %zu unlisted envelopes in alice's inbox "
      "(MAILSTOR_CRASH_SEED=%u)\n",
      letters, kills, unlisted, seed);
}

}  // namespace
