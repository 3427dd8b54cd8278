// What a rebuild makes of what a crash left, and of letters that change or
// cannot be written: every letter ends up exactly once (raw or burst), a
// note's part directory is never taken for a folder, the store's stale
// temporary files go, and a full disk is reported as such.
//
// A crash is a child process killed (SIGKILL) at the nth call of one kind of
// file operation, through the system-call seam, so it dies exactly where a
// crash could hit and nothing of it cleans up.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include "internal/base/sysio.h"
#include "reindex_fixture.h"
#include "support/log_capture.h"

namespace fs = std::filesystem;

namespace {

void die(void*) { ::kill(::getpid(), SIGKILL); }

// Runs a rebuild of dir (deleting burst letters) in a child process that
// is killed at the nth call of op. True when the child was killed there.
bool RebuildKilledAt(const std::string& dir, sysio::Op op, int n) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    sysio::OnNth(op, n, &die, nullptr);
    MailStoreMakeIndex(dir.c_str(), nullptr, 0, 1);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Sets a file's modification time seconds back.
void Age(const std::string& path, int seconds) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class ReindexCrash : public ReindexTest {
 protected:
  void SetUp() override {
    ReindexTest::SetUp();
    dir = tmp.mkdir("InBox");
  }
  void TearDown() override {
    sysio::ResetFaults();
    MailStoreSetIndexSettleTime(0);
    ReindexTest::TearDown();
  }
  MAILSTORINDEXSTATS Rebuild() {
    MAILSTORINDEXSTATS stats;
    MailStoreMakeIndexWithStats(tmp.path().c_str(), nullptr, 0, 1, &stats);
    Err();
    return stats;
  }
  std::string dir;
};

TEST_F(ReindexCrash, APartDirectoryLeftWithoutItsEnvelopeIsNeverTakenForAFolder) {
  Letter("rfc822.eml", "InBox/letter.eml");
  // Killed between the two renames of the burst: D/1 is there, D/1.ENV not.
  ASSERT_TRUE(RebuildKilledAt(tmp.path(), sysio::Op::Rename, 2));
  ASSERT_TRUE(fs::is_directory(dir + "/1"));
  ASSERT_FALSE(fs::exists(dir + "/1.ENV"));

  MAILSTORINDEXSTATS stats = Rebuild();
  // The part directory was not rebuilt as a folder, nor its parts burst.
  EXPECT_FALSE(fs::exists(dir + "/1/QLBOX.NDX"));
  EXPECT_FALSE(fs::exists(dir + "/1.XTR"));
  EXPECT_EQ(stats.directories, 2u);  // the root and InBox
  EXPECT_EQ(stats.folders, 1u);
  EXPECT_EQ(stats.orphansRemoved, 1u);
  // The letter is burst once, into a complete note, and deleted.
  EXPECT_FALSE(fs::exists(dir + "/letter.eml"));
  ASSERT_EQ(Envelopes(dir).size(), 1u);
  EXPECT_EQ(ReadIndexOf(dir).entries.size(), 1u);
  EXPECT_EQ(stats.indexErrors + stats.entryErrors + stats.listingErrors + stats.otherErrors, 0u);
  // A second rebuild has nothing left to mend.
  MAILSTORINDEXSTATS again = Rebuild();
  EXPECT_EQ(again.orphansRemoved + again.orphansSetAside + again.burst, 0u);
  EXPECT_EQ(Envelopes(dir).size(), 1u);
}

TEST_F(ReindexCrash, AnOrphanPartDirectoryWhoseLetterIsGoneIsSetAside) {
  Letter("plain.eml", "InBox/letter.eml");
  ASSERT_TRUE(RebuildKilledAt(tmp.path(), sysio::Op::Rename, 2));
  ASSERT_TRUE(fs::is_directory(dir + "/1"));
  fs::remove(dir + "/letter.eml");

  MAILSTORINDEXSTATS stats = Rebuild();
  EXPECT_EQ(stats.orphansSetAside, 1u);
  EXPECT_FALSE(fs::exists(dir + "/1"));
  std::vector<std::string> names = ListDir(dir);
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) {
    return n.rfind(".1.set-aside", 0) == 0;
  })) << ::testing::PrintToString(names);
  EXPECT_EQ(ReadIndexOf(dir).entries.size(), 0u);
}

TEST_F(ReindexCrash, ALetterBurstBeforeACrashIsDeletedAndNotBurstAgain) {
  Letter("mixed_base64.eml", "InBox/letter.eml");
  // Killed at the deletion of the burst letter: the note is complete and
  // the letter still there.
  ASSERT_TRUE(RebuildKilledAt(tmp.path(), sysio::Op::Unlink, 1));
  ASSERT_TRUE(fs::exists(dir + "/letter.eml"));
  ASSERT_EQ(Envelopes(dir).size(), 1u);

  MAILSTORINDEXSTATS stats = Rebuild();
  EXPECT_FALSE(fs::exists(dir + "/letter.eml"));
  EXPECT_EQ(Envelopes(dir).size(), 1u);
  EXPECT_EQ(stats.burst, 0u);
  EXPECT_EQ(stats.alreadyBurst, 1u);
  EXPECT_EQ(stats.unburstDeleted, 1u);
  EXPECT_EQ(ReadIndexOf(dir).entries.size(), 1u);
}

TEST_F(ReindexCrash, ACopyOfABurstLetterIsBurstLikeAnyOther) {
  // The identity of the letter, not its text, tells it was burst: a second
  // copy of the same text is a letter of its own.
  Letter("plain.eml", "InBox/a.eml");
  ASSERT_TRUE(RebuildKilledAt(tmp.path(), sysio::Op::Unlink, 1));
  Letter("plain.eml", "InBox/b.eml");
  MAILSTORINDEXSTATS stats = Rebuild();
  EXPECT_EQ(stats.alreadyBurst, 1u);
  EXPECT_EQ(stats.burst, 1u);
  EXPECT_EQ(Envelopes(dir).size(), 2u);
  EXPECT_EQ(ListDir(dir).size(), 6u)
      << ::testing::PrintToString(ListDir(dir));  // 2 notes, index, seq
}

struct Appender {
  std::string path;
};
void append_to(void* context) {
  std::ofstream(static_cast<Appender*>(context)->path, std::ios::app) << "more text\n";
}

TEST_F(ReindexCrash, ALetterThatChangesWhileItIsBurstIsLeftWhole) {
  std::string letter = Letter("plain.eml", "InBox/letter.eml");
  // The letter grows while its part is written.
  Appender a{letter};
  sysio::OnNth(sysio::Op::Fsync, 1, &append_to, &a);
  MAILSTORINDEXSTATS stats = Rebuild();
  EXPECT_TRUE(fs::exists(letter));
  EXPECT_EQ(Envelopes(dir).size(), 0u);
  EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"QLBOX.NDX", "QLBOX.SEQ", "letter.eml"}));
  EXPECT_EQ(stats.unsettled, 1u);
  EXPECT_EQ(stats.unrecognized, 0u);
  EXPECT_EQ(stats.burst + stats.unburstDeleted, 0u);

  // Once it is left alone, a rebuild takes it.
  stats = Rebuild();
  EXPECT_EQ(stats.burst, 1u);
  EXPECT_FALSE(fs::exists(letter));
}

TEST_F(ReindexCrash, ALetterChangedInTheLastSecondsIsLeftForTheNextRebuild) {
  MailStoreSetIndexSettleTime(5);
  std::string fresh = Letter("plain.eml", "InBox/fresh.eml");
  std::string old = Letter("qp.eml", "InBox/old.eml");
  Age(old, 10);
  MAILSTORINDEXSTATS stats = Rebuild();
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(stats.burst, 1u);
  EXPECT_EQ(stats.unsettled, 1u);
  EXPECT_EQ(Envelopes(dir).size(), 1u);

  // Without deleting, nothing is lost by a burst cut short: no waiting.
  MAILSTORINDEXSTATS keep;
  MailStoreMakeIndexWithStats(dir.c_str(), nullptr, 0, 0, &keep);
  EXPECT_EQ(keep.burst, 1u);
  EXPECT_EQ(keep.unsettled, 0u);
  EXPECT_TRUE(fs::exists(fresh));
}

TEST_F(ReindexCrash, StaleTemporaryFilesOfTheStoreAreRemovedAndCounted) {
  Letter("plain.eml", "InBox/letter.eml");
  // A crash in the middle of writing the parts leaves the staging directory.
  ASSERT_TRUE(RebuildKilledAt(tmp.path(), sysio::Op::Rename, 1));
  ASSERT_TRUE(fs::is_directory(dir + "/.1.parts"));
  std::vector<std::string> stale = {
      dir + "/.QLBOX.NDX.ab12cd.tmp", dir + "/..7.ENV.zz99aa.tmp", dir + "/.K3L4M5N6",
      dir + "/.tmp-0A1B2C3D",         dir + "/.import-aB3xY9",     dir + "/.8.parts/1.TXT"};
  for (const std::string& p : stale) tmp.write(fs::relative(p, tmp.path()).string(), "x");
  // Not the store's, or not stale: left alone.
  std::string own = tmp.write("InBox/.profile", "mine");
  std::string ownToo = tmp.write("InBox/.htaccess", "mine");
  std::string young = tmp.write("InBox/.QLBOX.NDX.young1.tmp", "x");
  std::string locked = tmp.write("InBox/.QLBOX.NDX.lockd1.tmp", "x");
  int fd = ::open(locked.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  for (const std::string& p :
       {dir + "/.1.parts", dir + "/.QLBOX.NDX.ab12cd.tmp", dir + "/..7.ENV.zz99aa.tmp",
        dir + "/.K3L4M5N6", dir + "/.tmp-0A1B2C3D", dir + "/.import-aB3xY9", dir + "/.8.parts",
        locked, own, ownToo})
    Age(p, 600);
  MailStoreSetIndexSettleTime(60);
  Age(dir + "/letter.eml", 600);

  MAILSTORINDEXSTATS stats = Rebuild();
  ::close(fd);
  EXPECT_EQ(stats.temporariesRemoved, 7u);
  for (const std::string& p : {dir + "/.1.parts", dir + "/.8.parts"})
    EXPECT_FALSE(fs::exists(p)) << p;
  for (const std::string& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(own));
  EXPECT_TRUE(fs::exists(ownToo));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(locked));
  EXPECT_EQ(Envelopes(dir).size(), 1u);
  EXPECT_FALSE(fs::exists(dir + "/letter.eml"));
}

TEST_F(ReindexCrash, AFullDiskIsReportedAsSuchAndTheLetterStays) {
  std::string letter = Letter("mixed_base64.eml", "InBox/letter.eml");
  LogCapture log;
  sysio::FailNth(sysio::Op::Write, 1, ENOSPC);
  MAILSTORINDEXSTATS stats;
  MailStoreMakeIndexWithStats(dir.c_str(), nullptr, 0, 1, &stats);
  Err();
  EXPECT_TRUE(fs::exists(letter));
  EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"QLBOX.NDX", "QLBOX.SEQ", "letter.eml"}));
  EXPECT_EQ(stats.unrecognized, 0u);
  EXPECT_EQ(stats.burstErrors, 1u);
  EXPECT_TRUE(log.contains(std::strerror(ENOSPC), 5)) << log.dump();
  EXPECT_FALSE(log.contains("invalid file")) << log.dump();
}

}  // namespace

namespace {

// A user who can write their own folders plants links to files of others;
// a rebuild running as the server reads, writes, creates and deletes
// nothing through them.
TEST_F(ReindexTest, LinksInATreeLeadTheRebuildNowhere) {
  std::string victim = tmp.write("other/victim.conf", "secret settings\n");
  std::string victimLetter = Letter("plain.eml", "other/letter.eml");
  std::string bob = tmp.mkdir("other/bob");
  Letter("qp.eml", "other/bob/bob.eml");
  std::string root = tmp.mkdir("ann");
  std::string inbox = tmp.mkdir("ann/InBox");
  Letter("mixed_base64.eml", "ann/InBox/letter.eml");
  Age(inbox + "/letter.eml", 60);
  auto link = [](const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  };
  link(victim, inbox + "/QLBOX.SEQ");
  link(tmp.file("other/newfile"), root + "/QLBOX.SEQ");
  link(victim, root + "/QLBOX.NDX");
  link(victim, root + "/InBox.XTR");
  link(bob, root + "/Work");
  link(victimLetter, inbox + "/stolen.eml");
  const std::string letterText = ReadFile(victimLetter);

  for (int run = 0; run < 2; ++run) {
    MAILSTORINDEXSTATS stats;
    MailStoreMakeIndexWithStats(root.c_str(), nullptr, 0, 1, &stats);
    Err();
    EXPECT_EQ(ReadFile(victim), "secret settings\n");
    EXPECT_FALSE(fs::exists(tmp.file("other/newfile")));
    EXPECT_EQ(ReadFile(victimLetter), letterText);
    EXPECT_EQ(ListDir(bob), std::vector<std::string>{"bob.eml"});
    // The inbox's numbers cannot be had through the link: its letter stays.
    EXPECT_TRUE(fs::exists(inbox + "/letter.eml"));
    EXPECT_EQ(Envelopes(inbox).size(), 0u);
    EXPECT_EQ(stats.burstErrors, 1u);
  }
}

}  // namespace
