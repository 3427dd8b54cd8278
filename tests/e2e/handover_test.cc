// The hand-over as a site with many senders sets it up (docs/arrival.md):
// an arrival directory of the store's user that its group may write in but
// not list (1730), mailstor-drop set-group-ID to that group, and senders
// who are not members. Real users and a group, made by the test and removed
// after: neither of two senders can read, change or redirect the other's
// waiting letter, directly or through the drop program, and the server
// refuses a forged log or a hard link that a member of the group could make.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "e2e/serve_fixture.h"

namespace fs = std::filesystem;

namespace {

// A system group and users, made with Debian's useradd and removed again.
class Accounts {
 public:
  ~Accounts() {
    for (auto it = users_.rbegin(); it != users_.rend(); ++it) run("userdel " + *it);
    for (const std::string& g : groups_) run("groupdel " + g);
  }
  // A group of its own; its ID, or -1.
  long Group(const std::string& name) {
    if (!run("groupadd --system " + name)) return -1;
    groups_.push_back(name);
    struct group* g = ::getgrnam(name.c_str());
    return g ? g->gr_gid : -1;
  }
  // A user with the primary group given (or a group of its own); its ID, or -1.
  long User(const std::string& name, const std::string& group = "") {
    std::string opts = group.empty() ? "--user-group" : "--no-user-group --gid " + group;
    if (!run("useradd --system --no-create-home --shell /usr/sbin/nologin " + opts + " " + name))
      return -1;
    users_.push_back(name);
    struct passwd* p = ::getpwnam(name.c_str());
    return p ? p->pw_uid : -1;
  }
  static long GroupOf(long uid) {
    struct passwd* p = ::getpwuid(static_cast<uid_t>(uid));
    return p ? p->pw_gid : -1;
  }

 private:
  // Tests run side by side, and useradd refuses while another holds the
  // account files' lock: it is tried again.
  static bool run(const std::string& command) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::vector<std::string> users_, groups_;
};

// Runs what under the user (with its group only) in a child process: the
// names of the steps that were allowed, which must be none.
std::string AllowedAs(long uid, long gid,
                      const std::vector<std::pair<std::string, std::function<bool()>>>& steps) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    gid_t g = static_cast<gid_t>(gid);
    if (::setgroups(1, &g) != 0 || ::setresgid(g, g, g) != 0 ||
        ::setresuid(static_cast<uid_t>(uid), static_cast<uid_t>(uid), static_cast<uid_t>(uid)) != 0)
      ::_exit(1);
    std::string allowed;
    for (const auto& [name, step] : steps)
      if (step()) allowed += name + "; ";
    if (::write(fds[1], allowed.data(), allowed.size()) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "the child could not switch users";
}

TEST_F(ServeSite, WaitingMailBelongsToItsSender) {
  if (::geteuid() != 0) GTEST_SKIP() << "makes users and runs programs as them, which needs root";
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(tmp.path().c_str(), &vfs), 0);
  if (vfs.f_flag & ST_NOSUID) GTEST_SKIP() << tmp.path() << " is mounted nosuid";

  Accounts accounts;
  const std::string tag = std::to_string(::getpid() % 1000000);
  const long dropGid = accounts.Group("msdrop" + tag);
  ASSERT_GE(dropGid, 0);
  const long store = accounts.User("msstore" + tag, "msdrop" + tag);
  const long ann = accounts.User("mssend" + tag + "a"), ben = accounts.User("mssend" + tag + "b");
  ASSERT_TRUE(store >= 0 && ann >= 0 && ben >= 0);
  const long annGid = Accounts::GroupOf(ann), benGid = Accounts::GroupOf(ben);

  // The site as docs/arrival.md sets it up.
  ASSERT_EQ(::chown(arrival_.c_str(), store, dropGid), 0);
  ASSERT_EQ(::chmod(arrival_.c_str(), 01730), 0);
  for (const std::string& d : {tmp.file("mail/Nowhere"), tmp.file("users"), tmp.file("users/alice"),
                               tmp.file("users/bob"), tmp.file("users/admin")}) {
    ASSERT_EQ(::chown(d.c_str(), store, dropGid), 0);
    ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
  }
  ::chmod(profile_.c_str(), 0644);
  const std::string drop = tmp.file("mailstor-drop");
  fs::copy_file(MAILSTOR_DROP_PATH, drop);
  ASSERT_EQ(::chown(drop.c_str(), 0, dropGid), 0);
  ASSERT_EQ(::chmod(drop.c_str(), 02755), 0);
  auto as = [&](long uid, long gid) {
    ToolOptions o;
    o.program = drop;
    o.uid = uid;
    o.gid = gid;
    o.stderrFile = tmp.file("drop.err");
    return o;
  };
  auto handOver = [&](const ToolOptions& o, const std::vector<std::string>& args) {
    ToolOptions withEnv = Options(o);
    return RunTool(args, withEnv);
  };

  ASSERT_EQ(handOver(as(ann, annGid),
                     {"--profile", profile_, "--to=alice", tmp.write("ann.eml", Letter("anns"))}),
            0)
      << ReadFile(tmp.file("drop.err"));
  ASSERT_EQ(handOver(as(ben, benGid),
                     {"--profile", profile_, "--to=bob", tmp.write("ben.eml", Letter("bens"))}),
            0)
      << ReadFile(tmp.file("drop.err"));

  // Each sender's letter and log: its own, the group's to read (and the log
  // the group's to write), nobody else's.
  std::map<long, std::map<std::string, std::string>> of;  // owner -> extension -> path
  for (const auto& e : fs::directory_iterator(arrival_)) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    of[st.st_uid][e.path().extension().string()] = e.path().string();
    EXPECT_EQ(st.st_gid, static_cast<gid_t>(dropGid)) << e.path();
    EXPECT_EQ(st.st_mode & 07777, e.path().extension() == ".EML" ? 0640u : 0660u) << e.path();
  }
  ASSERT_EQ(of[ann].size(), 2u);
  ASSERT_EQ(of[ben].size(), 2u);
  const std::string bensLetter = of[ben][".EML"], bensLog = of[ben][".QLL"];

  // Ann can neither list the directory nor open, change, rename, remove or
  // link Ben's files.
  auto fails = [](int rc) { return rc >= 0; };  // "allowed" when the call worked
  EXPECT_EQ(
      AllowedAs(
          ann, annGid,
          {{"list", [&] { return ::opendir(arrival_.c_str()) != nullptr; }},
           {"read", [&] { return fails(::open(bensLetter.c_str(), O_RDONLY)); }},
           {"write", [&] { return fails(::open(bensLetter.c_str(), O_WRONLY)); }},
           {"rewrite log", [&] { return fails(::open(bensLog.c_str(), O_WRONLY)); }},
           {"rename",
            [&] { return ::rename(bensLog.c_str(), (arrival_ + "/x.QLL").c_str()) == 0; }},
           {"remove", [&] { return ::unlink(bensLetter.c_str()) == 0; }},
           {"link", [&] { return ::link(bensLetter.c_str(), (arrival_ + "/y.EML").c_str()) == 0; }},
           {"create",
            [&] {
              return fails(::open((arrival_ + "/z.QLL").c_str(), O_CREAT | O_WRONLY, 0666));
            }}}),
      "");
  // Nor through the drop program, which reads the letter and the profile
  // with her own rights, not its group's.
  EXPECT_EQ(handOver(as(ann, annGid), {"--profile", profile_, "--to=alice", bensLetter}), 75);
  EXPECT_NE(ReadFile(tmp.file("drop.err")).find("Permission denied"), std::string::npos)
      << ReadFile(tmp.file("drop.err"));
  EXPECT_EQ(handOver(as(ann, annGid), {"--profile", bensLetter, "--to=alice", tmp.file("ann.eml")}),
            75);
  EXPECT_EQ(ReadFile(tmp.file("drop.err")).find("bens"), std::string::npos);

  // What a member of the group could still do, the server refuses: a log of
  // Ann's for a letter that a cut-short drop of Ben's left, and one of hers
  // for a second link to another such letter.
  for (const char* stem : {"forged", "left"}) {
    std::string letter = tmp.write(std::string("mail/InBox/") + stem + ".EML", Letter("victim"));
    ASSERT_EQ(::chown(letter.c_str(), ben, dropGid), 0);
  }
  ASSERT_EQ(::link((arrival_ + "/left.EML").c_str(), (arrival_ + "/linked.EML").c_str()), 0);
  for (const char* stem : {"forged", "linked"}) {
    std::string log = tmp.write(std::string("mail/InBox/") + stem + ".QLL",
                                arrival_ + "/" + stem + ".EML alice\n");
    ASSERT_EQ(::chown(log.c_str(), ann, dropGid), 0);
  }

  ToolOptions asStore;
  asStore.uid = store;
  asStore.gid = dropGid;
  lsAs_ = asStore;
  pid_t serve = StartServe({}, asStore);
  ASSERT_NE(serve, 0) << ReadFile(tmp.file("serve0.err"));
  ASSERT_TRUE(WaitFor([&] {
    return Count(Inbox("alice"), "anns") == 1 && Count(Inbox("bob"), "bens") == 1 &&
           ArrivalFiles()[".QLR"] == 2;
  })) << ReadFile(tmp.file("serve0.err"));
  EXPECT_EQ(StopServe(serve), 0);
  EXPECT_EQ(Count(Inbox("alice"), "victim"), 0);
  std::string err = ReadFile(tmp.file("serve0.err"));
  EXPECT_NE(err.find("forged.EML and its log have different owners"), std::string::npos) << err;
  EXPECT_NE(err.find("linked.EML has other links"), std::string::npos) << err;
  // The delivered senders' files are gone; the refused ones stay for the admin.
  EXPECT_EQ(ArrivalFiles(), (std::map<std::string, int>{{".EML", 3}, {".QLR", 2}}));
}

}  // namespace
