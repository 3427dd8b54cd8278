// The server's mail directories and the new-mail arrival thread: recovery,
// the first pass, the arrival log's byte rules, user resolution, the
// postmaster and Nowhere, refused logs, stop requests and the progress
// records that keep a resumed delivery from serving anyone twice.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "arrival_fixture.h"
#include "internal/base/sysio.h"

namespace {

struct BoxesCase {
  const char* profile;  // the profile's lines; null: no profile line at all
  const char* root;     // expected; null for a null root
  const char* inbox;
  const char* nowhere;
  int warnings;
};

TEST_F(ArrivalTest, ServerBoxesFromTheProfile) {
  const BoxesCase cases[] = {
      {"MAIL :directory./srv/mail\n", "/srv/mail", "/srv/mail/InBox", "/srv/mail/Nowhere", 0},
      {"MAIL :directory./srv/mail/\n", "/srv/mail/", "/srv/mail/InBox", "/srv/mail/Nowhere", 0},
      {"MAIL :directory.\n", "", "InBox", "Nowhere", 0},
      // No drives here: a letter and a colon is a directory name like any other.
      {"MAIL :directory.D:\n", "D:", "D:/InBox", "D:/Nowhere", 0},
      {"OTHER :directory./srv/mail\n", nullptr, "InBox", "Nowhere", 1},
  };
  for (const BoxesCase& c : cases) {
    SCOPED_TRACE(c.profile);
    std::string path = tmp.write("boxes.profile", c.profile);
    ASSERT_EQ(MEngineLoadServerProfile(path.c_str(), nullptr), 0u);
    int before = log.count("MailStoreGetServerBoxes: can't find directory tag in profile", 4);
    char* r = reinterpret_cast<char*>(1);
    char* in = nullptr;
    char* nw = nullptr;
    MailStoreGetServerBoxes(&r, &in, &nw);
    if (c.root) {
      ASSERT_NE(r, nullptr);
      EXPECT_STREQ(r, c.root);
    } else {
      EXPECT_EQ(r, nullptr);
    }
    EXPECT_STREQ(in, c.inbox);
    EXPECT_STREQ(nw, c.nowhere);
    EXPECT_EQ(log.count("MailStoreGetServerBoxes: can't find directory tag in profile", 4) - before,
              c.warnings);
    std::free(r);
    std::free(in);
    std::free(nw);
  }
}

TEST_F(ArrivalTest, RecoveredLogsAreDeliveredBeforeAnyWait) {
  Mailbox("alice");
  Profile(UserLine("alice"));
  Drop("a", Letter("first"), "%s alice\n", "QLX");
  Drop("b", Letter("second"), "%s alice\n", "QLX");
  StartThread();
  WaitIdle();
  EXPECT_EQ(log.count("MailStoreNewMailThread: Recovered arrival log " + arrival + "/", 3), 2);
  EXPECT_EQ(Inbox("alice").size(), 2u);
  // Both went in the first pass: no post, no wake.
  EXPECT_FALSE(log.contains("Mail item(s) arrived"));
  EXPECT_LT(log.indexOf("The new-mail arrival-detection thread has started"),
            log.indexOf("Recovered arrival log"));
  StopThread();
  EXPECT_TRUE(
      log.contains("NewMailThread: The new-mail arrival-detection thread has terminated", 3));
  EXPECT_EQ(ArrivalFiles(), std::vector<std::string>{});
}

TEST_F(ArrivalTest, LogsWithoutRecipients) {
  Profile("");
  // An empty log: the deletion of the empty mail name fails and is logged.
  tmp.write("mail/InBox/empty.QLL", "");
  // A path, a space, CR LF: no recipients; the mail and the log go.
  Drop("crlf", Letter("x"), "%s \r\n");
  RunOnePass();
  EXPECT_TRUE(log.contains("MailStoreNewMailThread: Return code 2 removing  (", 4)) << log.dump();
  EXPECT_EQ(ArrivalFiles(), std::vector<std::string>{});
}

TEST_F(ArrivalTest, EveryFieldIsARecipientAndTheLineEndsAtItsLineFeed) {
  Mailbox("alice");
  Mailbox("bob");
  Profile(UserLine("alice") + UserLine("bob"));
  std::string ab = Drop("ab", Letter("to both"), "%s alice  bob\r\n");
  Drop("twice", Letter("twice"), "%s alice alice\n");
  // What follows the first line feed is not read as recipients.
  Drop("rest", Letter("rest"), "%s bob\nalice\nalice bob\n");
  RunOnePass();
  EXPECT_TRUE(log.contains(
      "MailDeliveryThread: Mail file <" + ab + "> arrived for alice and 1 others.", 3));
  EXPECT_EQ(log.count("MailDeliveryThread: Mail file <", 3), 3);
  EXPECT_EQ(Inbox("alice").size(), 3u);
  EXPECT_EQ(Inbox("bob").size(), 2u);
  EXPECT_EQ(ArrivalFiles(), std::vector<std::string>{});
}

TEST_F(ArrivalTest, FirstMailSetsUpTheMailbox) {
  tmp.mkdir("users/carol");  // the root exists, the mailbox does not
  Profile(UserLine("carol"));
  Drop("first", Letter("first"), "%s carol\n");
  RunOnePass();
  EXPECT_TRUE(PathExists(tmp.file("users/carol/QLBOX.NDX")));
  auto carol = Inbox("carol");
  ASSERT_EQ(carol.size(), 1u) << log.dump();
  EXPECT_EQ(carol[0].subject, "first");
}

TEST_F(ArrivalTest, UnknownAddresseeGoesToThePostmaster) {
  Mailbox("alice");
  Mailbox("admin");
  Profile(UserLine("alice") + UserLine("admin") + "POSTMASTER :user.admin\n");
  Drop("ghost", Letter("Hello"), "%s ghost alice\n");
  const std::string longSubject(60, 's');
  Drop("long", Letter(longSubject), "%s nobody\n");
  RunOnePass();
  EXPECT_TRUE(log.contains("NewMailThread: User 'ghost' does not exist", 4));
  auto alice = Inbox("alice");
  ASSERT_EQ(alice.size(), 1u);
  EXPECT_EQ(alice[0].subject, "Hello");
  std::vector<std::string> adminSubjects;
  for (auto& n : Inbox("admin")) adminSubjects.push_back(n.subject);
  std::sort(adminSubjects.begin(), adminSubjects.end());
  EXPECT_EQ(adminSubjects, (std::vector<std::string>{
                               "Undeliverable mail for ghost (Hello)",
                               "Undeliverable mail for nobody (" + std::string(50, 's') + ")"}));
  // The copy's envelope carries the changed subject too.
  bool found = false;
  for (auto& n : Inbox("admin"))
    if (ReadFile(tmp.file("users/admin/InBox/" + n.fileName))
            .find("Subject: Undeliverable mail for ghost (Hello)") != std::string::npos)
      found = true;
  EXPECT_TRUE(found);
  EXPECT_EQ(ArrivalFiles(), std::vector<std::string>{});
}

TEST_F(ArrivalTest, NobodyAtAllMeansNowhere) {
  Profile("");
  std::string mail = Drop("lost", Letter("lost"), "%s ghost spook\n");
  RunOnePass();
  EXPECT_EQ(log.count("does not exist", 4), 3) << log.dump();  // both fields and the postmaster
  EXPECT_TRUE(log.contains("NewMailThread: User 'postmaster' does not exist", 4));
  EXPECT_TRUE(
      log.contains("NewMailThread: Copying file='" + mail + "' to nowhere='" + nowhere + "'", 4));
  EXPECT_EQ(ListDir(nowhere), std::vector<std::string>{"lost.TXT"});
  EXPECT_EQ(ReadFile(nowhere + "/lost.TXT"), Letter("lost"));
  EXPECT_EQ(ArrivalFiles(), std::vector<std::string>{});
  // A second one of that name takes a free name beside the first.
  Drop("lost", Letter("again"), "%s ghost\n");
  RunOnePass();
  EXPECT_EQ(ListDir(nowhere).size(), 2u) << log.dump();
}

TEST_F(ArrivalTest, FailedNowhereCopyKeepsTheMail) {
  Profile("");
  std::filesystem::remove(nowhere);
  tmp.write("mail/Nowhere", "a file where the directory should be");
  std::string mail = Drop("lost", Letter("lost"), "%s ghost\n");
  RunOnePass();
  EXPECT_TRUE(
      log.contains("MailStoreNewMailThread: Copy source='" + mail + "' target='" + nowhere, 5));
  // The code is a host code, and said as one (strerror would read 3 as "No
  // such process").
  EXPECT_TRUE(log.contains("rc=3 (path not found)", 5)) << log.dump();
  EXPECT_EQ(ArrivalFiles(), (std::vector<std::string>{"lost.QLK", "lost.TXT"}));
  EXPECT_NE(
      ReadFile(arrival + "/lost.QLK").find("\nkept: the copy to the Nowhere directory failed\n"),
      std::string::npos);
  // With a recipient beside the unknown one: the recipient gets it, and the
  // letter stays all the same, for the addressee nobody could take it for.
  Mailbox("alice");
  Profile(UserLine("alice"));
  Drop("half", Letter("half"), "%s ghost alice\n");
  RunOnePass();
  EXPECT_EQ(Inbox("alice").size(), 1u);
  EXPECT_TRUE(PathExists(arrival + "/half.TXT"));
  EXPECT_NE(
      ReadFile(arrival + "/half.QLK").find("\nkept: the copy to the Nowhere directory failed\n"),
      std::string::npos);
}

TEST_F(ArrivalTest, UserWithoutRootIsDroppedButTheMailStays) {
  Profile("USER :user.noroot :name.No Root\n");
  Drop("nr", Letter("x"), "%s noroot\n");
  RunOnePass();
  EXPECT_TRUE(log.contains("NewMailThread: MailArrival: user 'noroot' has no root", 4));
  EXPECT_EQ(ArrivalFiles(), (std::vector<std::string>{"nr.QLK", "nr.TXT"}));
}

TEST_F(ArrivalTest, LongUserIdIsAnUnknownAddressee) {
  Mailbox("postmaster");
  Profile(UserLine("postmaster"));
  const std::string id(80, 'u');
  Drop("wide", Letter("wide"), "%s " + id + "\n");
  RunOnePass();
  auto pm = Inbox("postmaster");
  ASSERT_EQ(pm.size(), 1u);
  EXPECT_EQ(pm[0].subject, "Undeliverable mail for " + std::string(67, 'u') + " (wide)");
  EXPECT_TRUE(log.contains("is longer than 67 characters", 4));
}

// Logs that name something other than their own mail file in the arrival
// directory are refused, and what they name is left alone.
TEST_F(ArrivalTest, HostileLogsAreRefused) {
  Mailbox("alice");
  Profile(UserLine("alice"));
  const std::string secret = tmp.write("secret.TXT", Letter("secret"));
  tmp.write("mail/InBox/other.TXT", Letter("other"));
  tmp.mkdir("mail/InBox/dir.TXT");
  std::filesystem::create_symlink(secret, arrival + "/link.TXT");
  ASSERT_EQ(::link(secret.c_str(), (arrival + "/hard.TXT").c_str()), 0);
  std::filesystem::create_directory_symlink(arrival, tmp.file("alias"));
  struct Case {
    const char* stem;
    std::string line;
    const char* why;
  };
  std::string recipients;
  for (int i = 0; i < 201; ++i) recipients += " alice";
  const Case cases[] = {
      {"outside", secret + " alice\n", "is not the mail file of the log"},
      {"secret", secret + " alice\n", "is not in the arrival directory"},
      {"dots", arrival + "/../secret.TXT alice\n", "is not the mail file of the log"},
      {"relative", "relative.TXT alice\n", "is not a full path"},
      {"wrong", arrival + "/other.TXT alice\n", "is not the mail file of the log"},
      {"link", arrival + "/link.TXT alice\n", "is a symbolic link"},
      {"hard", arrival + "/hard.TXT alice\n", "has other links"},
      {"dir", arrival + "/dir.TXT alice\n", "is not a regular file"},
      {"QLBOX", arrival + "/QLBOX.NDX alice\n", "is a file of the store"},
      {"self", arrival + "/self.QLL alice\n", "is not the mail file of the log"},
      {"long", arrival + "/" + std::string(260, 'x') + ".TXT alice\n", "longer than 259"},
      {"many", arrival + "/many.TXT" + recipients + "\n", "201 recipients"},
  };
  tmp.write("mail/InBox/many.TXT", Letter("many"));
  for (const Case& c : cases) tmp.write(std::string("mail/InBox/") + c.stem + ".QLL", c.line);
  // A log that names its mail by another way to the arrival directory is fine.
  tmp.write("mail/InBox/alias.TXT", Letter("alias"));
  tmp.write("mail/InBox/alias.QLL", tmp.file("alias") + "/alias.TXT alice\n");
  RunOnePass();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    std::string kept = ReadFile(arrival + "/" + c.stem + ".QLR");
    EXPECT_NE(kept.find("\nkept: "), std::string::npos) << log.dump();
    EXPECT_NE(kept.find(c.why), std::string::npos) << kept;
    EXPECT_FALSE(PathExists(arrival + "/" + c.stem + ".QLL"));
  }
  EXPECT_EQ(Inbox("alice").size(), 1u);  // the alias one
  EXPECT_EQ(ReadFile(secret), Letter("secret"));
  EXPECT_TRUE(PathExists(arrival + "/other.TXT"));
  EXPECT_TRUE(std::filesystem::is_symlink(arrival + "/link.TXT"));
  EXPECT_TRUE(PathExists(arrival + "/hard.TXT"));
  EXPECT_TRUE(PathExists(arrival + "/many.TXT"));
  // Refused logs are out of later passes.
  int refusedRecords = log.count("refused:", 5);
  RunOnePass();
  EXPECT_EQ(log.count("refused:", 5), refusedRecords);
}

TEST_F(ArrivalTest, PostWakesTheThreadAndStopEndsItsWait) {
  Mailbox("alice");
  Profile(UserLine("alice"));
  StartThread();
  WaitIdle(1);
  Drop("late", Letter("late"), "%s alice\n");
  ASSERT_EQ(SemPostExistingEventSem(MailStoreArrivalEventName(arrival.c_str()).c_str()), 0u);
  WaitIdle(2);
  EXPECT_TRUE(log.contains("MailStoreNewMailThread: 1 Mail item(s) arrived", 3));
  EXPECT_EQ(Inbox("alice").size(), 1u);
  // A stop from a signal handler ends the wait.
  struct sigaction sa {
  }, old{};
  sa.sa_handler = [](int) { MailStoreRequestNewMailThreadStop(); };
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  ::raise(SIGUSR1);
  JoinThread();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(log.contains("NewMailThread: The new-mail arrival-detection thread has terminated"));
}

// A stop asked for while an item is delivered ends the thread after that
// item, before the next.
std::uint32_t StopOnArrival(void*, std::uint32_t, void*) {
  MailStoreRequestNewMailThreadStop();
  return 0;
}

TEST_F(ArrivalTest, StopDuringADeliveryEndsAfterThatItem) {
  Mailbox("alice");
  Mailbox("bob");
  Profile(UserLine("alice") + UserLine("bob"));
  Drop("one", Letter("one"), "%s alice bob\n");
  Drop("two", Letter("two"), "%s alice bob\n");
  OnEvent(EVENT_TYPE_ARRIVAL, &StopOnArrival, nullptr);
  StartThread();
  JoinThread();  // it ends by itself: no second request, which would end the next thread
  EXPECT_EQ(Inbox("alice").size(), 1u);
  EXPECT_EQ(Inbox("bob").size(), 1u);
  // One item went whole; the other waits untouched.
  auto files = ArrivalFiles();
  ASSERT_EQ(files.size(), 2u) << log.dump();
  EXPECT_EQ(files[0].substr(files[0].size() - 4), ".QLL");
  EXPECT_FALSE(log.contains(kWaiting));
}

TEST_F(ArrivalTest, ResumedDeliveryServesNobodyTwice) {
  Mailbox("alice");
  Mailbox("bob");
  Profile(UserLine("alice") + UserLine("bob"));
  // A crash left the claimed log with alice's copy recorded.
  Drop("cut", Letter("cut"), "%s alice bob alice\nserved alice alice\n", "QLX");
  RunOnePass();
  EXPECT_EQ(Inbox("alice").size(), 1u) << log.dump();
  EXPECT_EQ(Inbox("bob").size(), 1u);
  EXPECT_TRUE(log.contains(
      "MailDeliveryThread: Mail file <" + arrival + "/cut.TXT> arrived for bob and 1 others.", 3));
  EXPECT_EQ(ArrivalFiles(), std::vector<std::string>{});
}

TEST_F(ArrivalTest, ResumedDeliveryWithEveryCopyMadeOnlyRemoves) {
  Mailbox("alice");
  Profile(UserLine("alice"));
  // It burst the letter, made the copy, and the crash came before the removal.
  tmp.write("mail/InBox/3.ENV",
            "X-Mailstor-Envelope: 1\nSubject: done\n\n--=_mailstor_part\n"
            "Content-Type: text/plain; filename=3/1.TXT\n\n--=_mailstor_part--\n");
  tmp.write("mail/InBox/3/1.TXT", "done\n");
  Drop("done", Letter("done"), "%s alice\nburst 3.ENV\nserved alice alice\n", "QLX");
  RunOnePass();
  EXPECT_EQ(Inbox("alice").size(), 0u);
  EXPECT_FALSE(log.contains("MailDeliveryThread:"));
  EXPECT_EQ(ArrivalFiles(), std::vector<std::string>{});
}

TEST_F(ArrivalTest, ProgressIsRecordedInTheClaimedLog) {
  Mailbox("alice");
  Profile(UserLine("alice") + "USER :user.bob :root." + tmp.file("users/bob") + "\n");
  // bob's inbox cannot take it: his root exists, his InBox is a file.
  tmp.mkdir("users/bob");
  WriteIndexOf(tmp.file("users/bob"), {"InBox"});
  tmp.write("users/bob/InBox", "not a folder");
  Drop("part", Letter("part"), "%s alice bob");  // no line feed at all
  RunOnePass();
  std::string kept = ReadFile(arrival + "/part.QLK");
  // The first line as it came, then the server's lines.
  EXPECT_EQ(kept.rfind(arrival + "/part.TXT alice bob\nburst 1.ENV\ntry ", 0), 0u) << kept;
  EXPECT_NE(kept.find("\nserved alice alice\nkept: the copy for bob into "), std::string::npos)
      << kept;
  EXPECT_TRUE(PathExists(arrival + "/part.TXT"));
  // Set back for delivery once bob's inbox is mended: alice is not served again.
  std::filesystem::remove(tmp.file("users/bob/InBox"));
  tmp.mkdir("users/bob/InBox");
  std::filesystem::rename(arrival + "/part.QLK", arrival + "/part.QLL");
  RunOnePass();
  EXPECT_EQ(Inbox("alice").size(), 1u);
  EXPECT_EQ(Inbox("bob").size(), 1u) << log.dump();
  // The letter went, and so did what the first delivery burst it into.
  EXPECT_EQ(ArrivalFiles(), std::vector<std::string>{});
}

}  // namespace

namespace {

// A claimed log whose delivery a crash cut short after alice's first copy
// of two: the copy is in her inbox, stamped by that delivery; its "served"
// line made it to the log or not. Either way alice gets the second copy and
// no third.
TEST_F(ArrivalTest, ResumedDeliveryFindsCopiesByTheirStamp) {
  for (bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "recorded" : "not recorded");
    const std::string user = recorded ? "ann" : "amy";
    std::string r = Mailbox(user);
    Profile(UserLine(user));
    DATETIME stamp{10, 20, 30, 40, 31, 12, 2026, 0, 4};
    {
      Environment ev;
      Owned<MAILSTOR> store(qorNew<MAILSTOR>(MSFILEClass(), &ev));
      PIPE* pipe = store->MailStoreOpenIndex(&ev, (r + "/InBox/QLBOX.NDX").c_str(), 'W');
      ASSERT_NE(pipe, nullptr);
      Owned<SINDEX> e(static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(&ev)));
      e->IndexSetKind(&ev, INDEX_KIND_NEW);
      e->SIndexSetFileName(&ev, "1.ENV");
      e->ObjSetName(&ev, (user + ".TXT").c_str());
      e->IndexSetText(&ev, INDEX_TEXT_SUBJECT, "cut");
      e->IndexSetDate(&ev, INDEX_DATE_RECEIVED, &stamp);
      ASSERT_EQ(store->MailStoreWriteIndex(&ev, pipe, e.get()), 0u);
      ASSERT_EQ(store->MailStoreCloseIndex(&ev, pipe), 0u);
    }
    std::string lines = "%s " + user + " " + user + "\ntry 2026123110203040+0\n";
    if (recorded) lines += "served " + user + " " + user + "\n";
    Drop(user, Letter("cut"), lines, "QLX");
    RunOnePass();
    EXPECT_EQ(Inbox(user).size(), 2u) << log.dump();
    EXPECT_EQ(ArrivalFiles(), std::vector<std::string>{});
  }
}

// A log whose claim fails is not delivered on that pass: its writer may
// have taken it back (and told its sender the letter was not taken), or
// the rename failed and a delivery nobody claimed could be made twice. A
// log still there is delivered on a later pass.
TEST_F(ArrivalTest, ALogWhoseClaimFailsIsNotDelivered) {
  Mailbox("alice");
  Profile(UserLine("alice"));
  struct Context {
    std::string arrival;
  } ctx{arrival};
  // The drop takes its log back just before the server's claim.
  static auto withdraw = [](void* c) {
    const std::string& dir = static_cast<Context*>(c)->arrival;
    ::rename((dir + "/gone.QLL").c_str(), (dir + "/gone.QLT").c_str());
  };
  Drop("gone", Letter("taken back"), "%s alice\n");
  sysio::OnNth(sysio::Op::Rename, 1, withdraw, &ctx);
  RunOnePass();
  sysio::ResetFaults();
  EXPECT_TRUE(Inbox("alice").empty()) << log.dump();
  EXPECT_EQ(ArrivalFiles(), (std::vector<std::string>{"gone.QLT", "gone.TXT"}));
  EXPECT_TRUE(log.contains("trying to rename " + arrival + "/gone.QLL", 4));
  for (const std::string& n : ArrivalFiles()) ::unlink((arrival + "/" + n).c_str());

  // A claim that fails for another reason: no delivery without it; the log
  // is taken on a later pass, and alice gets one copy in all.
  Drop("stuck", Letter("rename fails"), "%s alice\n");
  sysio::FailNth(sysio::Op::Rename, 1, EIO);
  RunOnePass();
  sysio::ResetFaults();
  EXPECT_TRUE(log.contains("trying to rename " + arrival + "/stuck.QLL", 4));
  RunOnePass();
  EXPECT_EQ(Inbox("alice").size(), 1u) << log.dump();
  EXPECT_TRUE(ArrivalFiles().empty());
}

// A crash between the removal of a burst note's envelope and of its part
// directory, after every copy was made: the directory goes with the log.
TEST_F(ArrivalTest, APartDirectoryWhoseEnvelopeWentGoesWithItsLog) {
  Mailbox("alice");
  Profile(UserLine("alice"));
  tmp.write("mail/InBox/7/1.txt", "part\n");
  Drop("half", Letter("half"),
       "%s alice\ntry 2026123110203040+0\nburst 7.ENV\nserved alice alice\n", "QLX");
  RunOnePass();
  EXPECT_TRUE(Inbox("alice").empty());  // served before: not delivered again
  EXPECT_EQ(ArrivalFiles(), std::vector<std::string>{}) << log.dump();
}

// What a crash left half written is removed when serve starts, however
// young: a burst note's envelope in the arrival directory (nobody but the
// server writes there), and a copy's envelope whose part directory went a
// moment before it, as a leftover of the same delivery.
TEST_F(ArrivalTest, TemporariesACrashLeftGoAtOnce) {
  Mailbox("alice");
  Profile(UserLine("alice"));
  tmp.write("mail/InBox/.1.ENV.ab12cd.tmp", "X-Mailstor-Envelope: 1\nSubject: half\n");
  tmp.write("users/alice/InBox/2/.mailstor-parts", "");
  tmp.write("users/alice/InBox/.2.ENV.ef34gh.tmp", "cut sh");
  Drop("cut", Letter("cut"), "%s alice\ntry 2026123110203040+0\n", "QLX");
  RunOnePass();
  EXPECT_EQ(Inbox("alice").size(), 1u) << log.dump();
  EXPECT_EQ(ArrivalFiles(), std::vector<std::string>{}) << log.dump();
  std::vector<std::string> inbox;
  for (const std::string& n : ListDir(tmp.file("users/alice/InBox")))
    if (n[0] == '.') inbox.push_back(n);
  EXPECT_EQ(inbox, std::vector<std::string>{}) << log.dump();
}

// A copy whose index entry a crash took, with the letter's burst note gone
// as well: the copy is still known as this delivery's by its envelope's
// time, the stamp of the log's try line, and goes before the letter is
// copied again (else a rebuild would list the letter twice).
TEST_F(ArrivalTest, AnUnlistedCopyIsKnownByItsStampWithoutTheBurstNote) {
  std::string r = Mailbox("alice");
  Profile(UserLine("alice"));
  Drop("first", Letter("cut"), "%s alice\n");
  RunOnePass();
  ASSERT_EQ(Inbox("alice").size(), 1u) << log.dump();
  const std::string copy = r + "/InBox/" + Inbox("alice")[0].fileName;
  // The index forgets the copy; the copy bears the stamp of a delivery.
  {
    Environment ev;
    Owned<MAILSTOR> store(qorNew<MAILSTOR>(MSFILEClass(), &ev));
    PIPE* pipe = store->MailStoreOpenIndex(&ev, (r + "/InBox/QLBOX.NDX").c_str(), 'W');
    ASSERT_NE(pipe, nullptr);
    ASSERT_EQ(store->MailStoreCloseIndex(&ev, pipe), 0u);
  }
  DATETIME stamp{10, 20, 30, 40, 31, 12, 2026, 0, 4};
  std::int64_t sec = 0;
  std::int32_t nsec = 0;
  ASSERT_TRUE(DateTimeToEpoch(&stamp, &sec, &nsec));
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
  Drop("first", Letter("cut"), "%s alice\ntry 2026123110203040+0\n", "QLX");
  RunOnePass();
  ASSERT_EQ(Inbox("alice").size(), 1u) << log.dump();
  std::size_t envelopes = 0;
  for (const std::string& n : ListDir(r + "/InBox"))
    if (n.size() > 4 && n.substr(n.size() - 4) == ".ENV") ++envelopes;
  EXPECT_EQ(envelopes, 1u) << log.dump();
  EXPECT_TRUE(ArrivalFiles().empty());
}

// Every copy's envelope bears its note's time of arrival, the stamp its
// log's try line records.
TEST_F(ArrivalTest, ACopysEnvelopeBearsTheStampOfItsDelivery) {
  std::string r = Mailbox("alice");
  Profile(UserLine("alice"));
  Drop("stamped", Letter("stamped"), "%s alice\n");
  RunOnePass();
  ASSERT_EQ(Inbox("alice").size(), 1u) << log.dump();
  const std::string copy = r + "/InBox/" + Inbox("alice")[0].fileName;
  Environment ev;
  IndexContent c = ReadIndexOf(r + "/InBox");
  ASSERT_EQ(c.entries.size(), 1u);
  const DATETIME* received = c.entries[0]->IndexQueryDate(&ev, INDEX_DATE_RECEIVED);
  ASSERT_NE(received, nullptr);
  std::int64_t sec = 0;
  std::int32_t nsec = 0;
  ASSERT_TRUE(DateTimeToEpoch(received, &sec, &nsec));
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, nsec);
}

}  // namespace
