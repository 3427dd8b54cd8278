// The arrival event as sites on one machine meet it: each arrival directory
// has an event of its own, so one site's drops never wake (or starve)
// another site's serve; the event goes with the serve that made it; and an
// event that is in the way (stale, another user's) costs a wake-up, never a
// letter.
#include <grp.h>
#include <pwd.h>
#include <semaphore.h>
#include <sys/stat.h>

#include <filesystem>

#include "e2e/serve_fixture.h"

namespace fs = std::filesystem;

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TEST_F(ServeSite, TwoSitesOnOneMachineEachWakeTheirOwnServe) {
  // A second site beside the fixture's, in the same event namespace, as two
  // sites of one machine are.
  std::string arrival2 = tmp.mkdir("site2/InBox");
  tmp.mkdir("site2/Nowhere");
  tmp.mkdir("site2/users/carol");
  std::string profile2 = tmp.write("site2.profile", "MAIL :directory." + tmp.file("site2") +
                                                        "\nUSER :user.carol :root." +
                                                        tmp.file("site2/users/carol") + "\n");
  ASSERT_NE(EventFile(arrival_), EventFile(arrival2));

  pid_t one = StartServe();
  ASSERT_NE(one, 0) << ReadFile(tmp.file("serve0.err"));
  pid_t two = StartServe({"--profile", profile2});
  ASSERT_NE(two, 0) << ReadFile(tmp.file("serve1.err"));
  // The thread makes its event once serve is ready.
  EXPECT_TRUE(WaitFor([&] { return Exists(EventFile(arrival_)) && Exists(EventFile(arrival2)); }));

  // Letters into both, interleaved: with one event for both, each serve
  // would take posts meant for the other and leave its own mail waiting.
  for (int i = 0; i < 5; ++i) {
    std::string n = std::to_string(i);
    ASSERT_EQ(Drop("one" + n, {"alice"}), 0);
    ASSERT_EQ(RunTool({"drop", "--profile", profile2, "--to=carol",
                       tmp.write("letters/two" + n + ".eml", Letter("two" + n))},
                      Options()),
              0);
  }
  auto carol = [&] {
    std::string out = tmp.file("ls2.out");
    ToolOptions o;
    o.stdoutFile = out;
    return RunTool({"ls", tmp.file("site2/users/carol/InBox")}, o) == 0 ? ReadFile(out) : "";
  };
  ASSERT_TRUE(WaitFor([&] {
    std::string a = Inbox("alice"), c = carol();
    for (int i = 0; i < 5; ++i)
      if (Count(a, "one" + std::to_string(i)) != 1 || Count(c, "two" + std::to_string(i)) != 1)
        return false;
    return true;
  })) << ReadFile(tmp.file("serve0.err"))
      << ReadFile(tmp.file("serve1.err"));
  EXPECT_EQ(Count(carol(), "one0"), 0);

  // Each serve takes its event with it; drops made none of their own.
  EXPECT_EQ(StopServe(one), 0);
  EXPECT_EQ(StopServe(two), 0);
  EXPECT_FALSE(Exists(EventFile(arrival_)));
  EXPECT_FALSE(Exists(EventFile(arrival2)));
  ASSERT_EQ(Drop("later", {"alice"}), 0);
  EXPECT_FALSE(Exists(EventFile(arrival_)));
  EXPECT_FALSE(Exists("/dev/shm/sem.mailstor-" + ns_ + "-QLSYSTEM.MAIL"));
  EXPECT_EQ(Errors(ReadFile(tmp.file("serve0.err")) + ReadFile(tmp.file("serve1.err"))), "");
}

// A stale event of another user under the site's name (a serve of an old
// set-up, or someone's on purpose) can be neither opened nor removed by the
// site's users: drop hands the letter over all the same, and serve finds it
// without the event.
TEST_F(ServeSite, AStaleEventOfAnotherUserStopsNeitherDropNorServe) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs drop and serve as another user, which needs root";
  const long siteUid = 61111, otherUid = 61112;
  ASSERT_TRUE(!::getpwuid(siteUid) && !::getpwuid(otherUid) && !::getgrgid(siteUid));
  for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
    ASSERT_EQ(::lchown(e.path().c_str(), siteUid, siteUid), 0) << e.path();
  ToolOptions asSite;
  asSite.uid = siteUid;
  asSite.gid = siteUid;
  asSite.stderrFile = tmp.file("drop.err");
  lsAs_ = asSite;

  std::string name = MailStoreArrivalEventName(arrival_.c_str());
  HEV stale = 0;
  ASSERT_EQ(SemCreateEventSem(name.c_str(), &stale, 0, 0), 0u);
  SemCloseEventSem(stale);
  std::string file = EventFile(arrival_);
  ASSERT_EQ(::chown(file.c_str(), otherUid, otherUid), 0) << file;
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  EXPECT_EQ(Drop("before", {"alice"}, asSite), 0) << ReadFile(tmp.file("drop.err"));
  EXPECT_EQ(ReadFile(tmp.file("drop.err")), "");
  ToolOptions serveAs = asSite;
  serveAs.stderrFile = tmp.file("serve0.err");
  pid_t serve = StartServe({}, serveAs);
  ASSERT_NE(serve, 0) << ReadFile(tmp.file("serve0.err"));
  EXPECT_EQ(Drop("after", {"alice"}, asSite), 0) << ReadFile(tmp.file("drop.err"));
  ASSERT_TRUE(WaitFor([&] {
    std::string a = Inbox("alice");
    return Count(a, "before") == 1 && Count(a, "after") == 1;
  })) << ReadFile(tmp.file("serve0.err"));
  EXPECT_EQ(StopServe(serve), 0);
  EXPECT_NE(ReadFile(tmp.file("serve0.err")).find("can't open the arrival event"),
            std::string::npos);
  // The other user's event is left as it was.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(otherUid));
}

}  // namespace
