// serve as a site runs it: several workers, a user added while it runs, and
// two sites on one machine whose arrival events may meet.
#include <gtest/gtest.h>

#include <string>

#include "serve_fixture.h"

namespace {

// `mailstor user add` while serve runs: the next letter for the new user
// goes to that user's inbox, not to the postmaster, without a SIGHUP.
TEST_F(ServeSite, AUserAddedWhileServeRunsGetsTheNextLetter) {
  pid_t serve = StartServe({"--workers", "3"});
  ASSERT_NE(serve, 0) << ReadFile(tmp.file("serve0.err"));
  ASSERT_EQ(RunTool({"user", "add", "carol", "--root", tmp.file("users/carol")}, Options()), 0);
  ASSERT_EQ(Drop("hello-carol", {"carol"}), 0);
  ASSERT_TRUE(WaitFor([&] { return ArrivalIdle() && Count(Inbox("carol"), "hello-carol") == 1; }))
      << Inbox("admin");
  EXPECT_EQ(Count(Inbox("admin"), "Undeliverable"), 0);
  EXPECT_EQ(StopServe(serve), 0);
  EXPECT_EQ(Errors(ReadFile(tmp.file("serve0.err"))), "");
}

// Two sites on one machine, each with its serve, under one event name (as
// every site had before the name came from the arrival directory): a post
// of one site may wake the other's serve, yet each delivers its own mail
// at once, because each watches its own arrival directory.
TEST_F(ServeSite, TwoSitesOnOneMachineEachDeliverTheirOwnMail) {
  const std::string root2 = tmp.mkdir("site2/mail");
  tmp.mkdir("site2/mail/InBox");
  tmp.mkdir("site2/mail/Nowhere");
  tmp.mkdir("site2/users/zoe");
  const std::string profile2 =
      tmp.write("site2.profile", "MAIL :directory." + root2 + "\nUSER :user.zoe :root." +
                                     tmp.file("site2/users/zoe") + "\n");
  pid_t one = StartServe();
  pid_t two = StartServe({"--profile", profile2});  // the option wins over the site's profile
  ASSERT_NE(one, 0);
  ASSERT_NE(two, 0) << ReadFile(tmp.file("serve1.err"));
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Drop("one" + std::to_string(i), {"alice"}), 0);
    const std::string subject = "two" + std::to_string(i);
    const std::string file = tmp.write("letters/" + subject + ".eml", Letter(subject));
    ASSERT_EQ(RunTool({"drop", "--profile", profile2, "--to=zoe", file}, Options()), 0);
  }
  ASSERT_TRUE(WaitFor([&] {
    std::string a = Inbox("alice");
    ToolOptions l = lsAs_;
    l.stdoutFile = tmp.file("zoe.out");
    std::string z = RunTool({"ls", tmp.file("site2/users/zoe/InBox")}, l) == 0
                        ? ReadFile(tmp.file("zoe.out"))
                        : "";
    int n = 0;
    for (int i = 0; i < 5; ++i)
      n += Count(a, "one" + std::to_string(i)) + Count(z, "two" + std::to_string(i));
    return n == 10;
  }));
  EXPECT_EQ(StopServe(one), 0);
  EXPECT_EQ(StopServe(two), 0);
}

}  // namespace
