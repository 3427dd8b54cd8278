// mailstor serve with mailstor drop, run as a site runs them: letters handed
// to drop land in the users' inboxes, one serve per arrival directory, a
// clean stop on SIGTERM, the log where the admin wants it, and drop and
// serve as two different users sharing the directory through a group.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include "e2e/serve_fixture.h"

namespace fs = std::filesystem;

namespace {

TEST_F(ServeSite, DroppedMailLandsInTheInboxesAndSigtermStopsServeCleanly) {
  // Dropped while no serve runs: delivered when one starts.
  ASSERT_EQ(Drop("early", {"alice"}), 0);
  pid_t serve = StartServe();
  ASSERT_NE(serve, 0) << ReadFile(tmp.file("serve0.err"));
  ASSERT_EQ(Drop("both", {"alice", "bob"}), 0);
  ASSERT_EQ(Drop("ghost", {"ghost"}), 0);  // unknown: to the postmaster
  ASSERT_EQ(Drop("twice", {"bob", "BOB"}), 0);
  ASSERT_TRUE(WaitFor([&] { return ArrivalIdle() && Count(Inbox("bob"), "twice") == 2; }));

  std::string alice = Inbox("alice"), bob = Inbox("bob"), admin = Inbox("admin");
  EXPECT_EQ(Count(alice, "early"), 1) << alice;
  EXPECT_EQ(Count(alice, "both"), 1) << alice;
  EXPECT_EQ(Count(bob, "both"), 1) << bob;
  EXPECT_EQ(Count(admin, "Undeliverable mail for ghost (ghost)"), 1) << admin;
  EXPECT_EQ(Count(alice, "ghost"), 0) << alice;
  // Nothing is left in the arrival directory but serve's lock.
  EXPECT_EQ(ArrivalFiles(), (std::map<std::string, int>{}));

  EXPECT_EQ(StopServe(serve), 0);
  EXPECT_TRUE(SaidStopping(serve));
  EXPECT_EQ(Errors(ReadFile(tmp.file("serve0.err"))), "");

  // A stopped serve leaves the lock free: the next one starts, and SIGINT
  // stops it as well.
  serve = StartServe();
  ASSERT_NE(serve, 0);
  EXPECT_EQ(StopServe(serve, SIGINT), 0);
}

TEST_F(ServeSite, ASecondServeOnTheSameArrivalDirectoryIsRefused) {
  pid_t first = StartServe();
  ASSERT_NE(first, 0);
  ToolOptions o;
  o.stderrFile = tmp.file("second.err");
  EXPECT_EQ(RunTool({"serve"}, Options(o)), 1);
  EXPECT_EQ(ReadFile(tmp.file("second.err")), "mailstor serve: another mailstor serve (pid " +
                                                  std::to_string(first) +
                                                  ") is already delivering from " + arrival_ +
                                                  "; only one may work on an arrival directory\n");
  // The first goes on delivering.
  ASSERT_EQ(Drop("still", {"alice"}), 0);
  EXPECT_TRUE(WaitFor([&] { return Count(Inbox("alice"), "still") == 1; }));
  EXPECT_EQ(StopServe(first), 0);
}

struct StartCase {
  const char* what;
  std::vector<std::string> args;
  std::string profile;  // written as the profile; empty: the site's
  int status;
  const char* message;
};

TEST_F(ServeSite, ServeRefusesToStartWithoutWhatItNeeds) {
  const StartCase cases[] = {
      {"an unknown argument", {"--frobnicate"}, "", 2, "unknown argument '--frobnicate'"},
      {"a bad log level", {"--log-level", "loud"}, "", 2, "--log-level takes a number"},
      {"syslog and a file", {"--syslog", "--log-file", "x"}, "", 2, "exclude each other"},
      {"no workers", {"--workers", "0"}, "", 2, "--workers takes a number from 1 to 256"},
      {"too many workers", {"--workers=257"}, "", 2, "--workers takes a number from 1 to 256"},
      {"no mail root", {}, "USER :user.alice\n", 1, "names no mail root"},
      {"no arrival directory",
       {},
       "MAIL :directory./nonexistent/mail\n",
       1,
       "the arrival directory /nonexistent/mail/InBox: No such file or directory"},
      {"a log file it cannot open",
       {"--log-file", "/nonexistent/serve.log"},
       "",
       1,
       "can't open the log file"},
  };
  for (const StartCase& c : cases) {
    ToolOptions o;
    o.stderrFile = tmp.file("start.err");
    o = Options(o);
    if (!c.profile.empty())
      o.env.push_back("MAILSTOR_PROFILE=" + tmp.write("other.profile", c.profile));
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "serve");
    EXPECT_EQ(RunTool(args, o), c.status) << c.what;
    std::string err = ReadFile(tmp.file("start.err"));
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
  }
}

// The log goes to a file at the level the admin asks for; SIGHUP reopens it
// after a rotation.
TEST_F(ServeSite, TheLogGoesWhereTheAdminSaysAndSighupReopensIt) {
  std::string log = tmp.file("serve.log");
  pid_t serve = StartServe({"--log-file", log, "--log-level", "3"});
  ASSERT_NE(serve, 0);
  ASSERT_EQ(Drop("logged", {"alice"}), 0);
  ASSERT_TRUE(WaitFor([&] { return Count(Inbox("alice"), "logged") == 1; }));
  EXPECT_TRUE(WaitFor([&] { return ReadFile(log).find("Delivered note") != std::string::npos; }))
      << ReadFile(log);
  EXPECT_NE(ReadFile(log).find(" 3 SERVE:"), std::string::npos);

  fs::rename(log, log + ".1");
  ::kill(serve, SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("reloaded") != std::string::npos; }));
  ASSERT_EQ(Drop("rotated", {"alice"}), 0);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(log).find("Delivered note") != std::string::npos; }))
      << ReadFile(log);
  EXPECT_EQ(StopServe(serve), 0);
  EXPECT_EQ(Errors(ReadFile(tmp.file("serve0.err"))), "");
}

// Unused IDs for the two users and their group.
bool UnusedId(long id) {
  return !::getpwuid(static_cast<uid_t>(id)) && !::getgrgid(static_cast<gid_t>(id));
}

// The MTA's delivery user drops, the server's user delivers: they share the
// set-group-ID arrival directory, its files and the event through a group,
// and nothing is open to anyone else.
TEST_F(ServeSite, DropAndServeRunAsTwoUsersSharingAGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs drop and serve as two other users, which needs root";
  long serveUid = 61101, dropUid = 61102, mailGid = 61100;
  ASSERT_TRUE(UnusedId(serveUid) && UnusedId(dropUid) && UnusedId(mailGid));
  ASSERT_EQ(::chown(arrival_.c_str(), static_cast<uid_t>(serveUid), static_cast<gid_t>(mailGid)),
            0);
  ASSERT_EQ(::chmod(arrival_.c_str(), 02770), 0);
  // The users' roots and the directory above them (which holds each root
  // folder's extended information, ROOT.XTR) are the server user's.
  for (const std::string& d : {tmp.file("mail/Nowhere"), tmp.file("users"), tmp.file("users/alice"),
                               tmp.file("users/bob"), tmp.file("users/admin")}) {
    ASSERT_EQ(::chown(d.c_str(), static_cast<uid_t>(serveUid), static_cast<gid_t>(serveUid)), 0);
    ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
  }
  ::chmod(profile_.c_str(), 0644);
  ToolOptions asDrop;
  asDrop.uid = dropUid;
  asDrop.gid = mailGid;
  asDrop.stderrFile = tmp.file("drop.err");
  ToolOptions asServe;
  asServe.uid = serveUid;
  asServe.gid = mailGid;
  lsAs_ = asServe;

  // The first drop comes before serve ever ran: it is delivered once serve
  // starts, which makes the event.
  ASSERT_EQ(Drop("first", {"alice"}, asDrop), 0) << ReadFile(tmp.file("drop.err"));
  std::string event = EventFile(arrival_);
  struct stat st {};
  EXPECT_NE(::stat(event.c_str(), &st), 0) << event;

  pid_t serve = StartServe({}, asServe);
  ASSERT_NE(serve, 0) << ReadFile(tmp.file("serve0.err"));
  ASSERT_TRUE(WaitFor([&] { return ::stat(event.c_str(), &st) == 0; })) << event;
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, static_cast<gid_t>(mailGid));
  ASSERT_EQ(Drop("second", {"alice", "bob"}, asDrop), 0) << ReadFile(tmp.file("drop.err"));
  ASSERT_TRUE(WaitFor([&] { return ArrivalIdle() && Count(Inbox("bob"), "second") == 1; }))
      << ReadFile(tmp.file("serve0.err"));
  std::string alice = Inbox("alice");
  EXPECT_EQ(Count(alice, "first"), 1) << alice;
  EXPECT_EQ(Count(alice, "second"), 1) << alice;
  EXPECT_EQ(ArrivalFiles(), (std::map<std::string, int>{}));

  // The mailboxes are the server user's own and private; nothing the two
  // made is open to others.
  for (const auto& e : fs::recursive_directory_iterator(tmp.file("users"))) {
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(serveUid)) << e.path();
    EXPECT_EQ(st.st_mode & 0007, 0u) << e.path();
  }
  EXPECT_EQ(StopServe(serve), 0);
  EXPECT_EQ(Errors(ReadFile(tmp.file("serve0.err"))), "");

  // A user outside the group can't drop: the MTA keeps the letter.
  ToolOptions stranger = asDrop;
  stranger.gid = dropUid;
  EXPECT_EQ(Drop("stranger", {"alice"}, stranger), 75);
  EXPECT_NE(ReadFile(tmp.file("drop.err")).find("Permission denied"), std::string::npos);
}

}  // namespace
