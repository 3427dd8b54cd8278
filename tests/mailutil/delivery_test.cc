// Delivery and incorporation: the arrival event and its veto, the two parse
// passes, raw and already burst mail, delivery events, copies that fail and
// what stays in the arrival directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "arrival_fixture.h"
#include "internal/base/flush_group.h"
#include "internal/base/sysio.h"
#include "mailstor/mailutil/letter.h"

namespace {

struct Events {
  std::mutex m;
  int arrivals = 0;
  std::vector<std::string> deliveredTo;  // users of the delivery events
  std::vector<std::string> mailFiles;
  std::uint32_t answer = 0;  // of the arrival party
};

std::uint32_t OnArrival(void* context, std::uint32_t, void* data) {
  auto* e = static_cast<Events*>(context);
  auto* d = static_cast<DELIVERY*>(data);
  std::lock_guard<std::mutex> g(e->m);
  ++e->arrivals;
  EXPECT_NE(d->pNoteIndex, nullptr);
  return e->answer;
}

std::uint32_t OnDelivery(void* context, std::uint32_t, void* data) {
  auto* e = static_cast<Events*>(context);
  auto* d = static_cast<DELIVERYEVENT*>(data);
  std::lock_guard<std::mutex> g(e->m);
  e->deliveredTo.push_back(d->pszUser);
  e->mailFiles.push_back(d->pszMailFile);
  EXPECT_NE(d->pNoteIndex, nullptr);
  return 0;
}

class DeliveryTest : public ArrivalTest {
 protected:
  void SetUp() override {
    ArrivalTest::SetUp();
    Mailbox("alice");
    Mailbox("bob");
    Mailbox("carol");
    Profile(UserLine("alice") + UserLine("bob") + UserLine("carol"));
    OnEvent(EVENT_TYPE_ARRIVAL, &OnArrival, &events);
    OnEvent(EVENT_TYPE_DELIVERY, &OnDelivery, &events);
  }
  // A record as the new-mail thread builds it.
  static DELIVERY* Record(const std::string& mail,
                          const std::vector<std::pair<std::string, std::string>>& users,
                          const std::vector<std::string>& inboxes) {
    auto* d = static_cast<DELIVERY*>(std::calloc(1, sizeof(DELIVERY)));
    d->cRecipients = static_cast<std::int32_t>(users.size());
    d->apszUsers = static_cast<char**>(std::calloc(2 * users.size(), sizeof(char*)));
    d->apszInboxes = static_cast<char**>(std::calloc(users.size(), sizeof(char*)));
    for (std::size_t i = 0; i < users.size(); ++i) {
      d->apszUsers[2 * i] = strdup(users[i].first.c_str());
      d->apszUsers[2 * i + 1] = strdup(users[i].second.c_str());
      d->apszInboxes[i] = strdup(inboxes[i].c_str());
    }
    d->pszMailFile = strdup(mail.c_str());
    return d;
  }
  std::string InboxOf(const std::string& user) { return tmp.file("users/" + user + "/InBox"); }
  Events events;
};

TEST_F(DeliveryTest, ReportsTheArrivalByTheCountOfRecipients) {
  std::string one = Drop("one", Letter("one"), "%s alice\n");
  std::string three = Drop("three", Letter("three"), "%s alice bob carol\n");
  RunOnePass();
  EXPECT_TRUE(log.contains("MailDeliveryThread: Mail file <" + one + "> arrived for alice.", 3));
  EXPECT_TRUE(log.contains(
      "MailDeliveryThread: Mail file <" + three + "> arrived for alice and 2 others.", 3));
  EXPECT_EQ(events.arrivals, 2);
  EXPECT_EQ(events.deliveredTo.size(), 4u);
  EXPECT_EQ(events.mailFiles[0].find(arrival), 0u);
}

TEST_F(DeliveryTest, ArrivalVetoDeliversNothingAndKeepsTheMail) {
  events.answer = 7;
  std::string mail = Drop("veto", Letter("veto"), "%s alice bob\n");
  RunOnePass();
  EXPECT_TRUE(log.contains("MailStoreIncorporate: Arrival event rc=7 for <" + mail + ">.", 3));
  EXPECT_TRUE(Inbox("alice").empty());
  EXPECT_TRUE(events.deliveredTo.empty());
  EXPECT_EQ(ArrivalFiles(), (std::vector<std::string>{"veto.QLK", "veto.TXT"}));
  EXPECT_EQ(ReadFile(mail), Letter("veto"));  // not even burst
  EXPECT_NE(ReadFile(arrival + "/veto.QLK").find("kept: an arrival party refused it (rc=7)"),
            std::string::npos);
}

TEST_F(DeliveryTest, InvalidMailFileIsKept) {
  const std::string cases[] = {"", "\x01\x02\x03 binary \xff\xfe garbage with no header at all"};
  int n = 0;
  for (const std::string& content : cases) {
    std::string stem = "bad" + std::to_string(n++);
    std::string mail = Drop(stem, content, "%s alice\n");
    RunOnePass();
    SCOPED_TRACE(stem);
    EXPECT_TRUE(log.contains("MailStoreIncorporate: invalid mail file " + mail, 4));
    EXPECT_TRUE(
        log.contains("MailStoreIncorporate: Some deliveries did not complete; original note " +
                         mail + " was not removed",
                     4));
    EXPECT_TRUE(PathExists(mail));
    EXPECT_TRUE(PathExists(arrival + "/" + stem + ".QLK"));
  }
  EXPECT_TRUE(events.deliveredTo.empty());
  EXPECT_TRUE(Inbox("alice").empty());
}

TEST_F(DeliveryTest, RawLetterIsBurstAndBothFormsGo) {
  const std::string text = Letter("raw", "line\n");
  std::string mail = Drop("raw", text, "%s alice bob\n");
  RunOnePass();
  EXPECT_TRUE(
      log.contains("MailStoreIncorporate: burst note; new after parse file=" + arrival + "/", 3));
  EXPECT_TRUE(log.contains(
      "MailStoreIncorporate: All deliveries complete; original note " + mail + " removed", 3));
  EXPECT_TRUE(log.contains("MailStoreIncorporate: unburst note " + mail + " removed", 3));
  for (const char* user : {"alice", "bob"}) {
    auto in = Inbox(user);
    ASSERT_EQ(in.size(), 1u) << log.dump();
    EXPECT_EQ(in[0].subject, "raw");
    std::string env = ReadFile(InboxOf(user) + "/" + in[0].fileName);
    EXPECT_EQ(env.rfind("X-Mailstor-Envelope: 1\n", 0), 0u);
    // Each copy gives back the letter that arrived.
    MAILSTORLETTER* l = nullptr;
    ASSERT_EQ(MailStoreLetterOpen((InboxOf(user) + "/" + in[0].fileName).c_str(), &l), 0);
    std::string back(MailStoreLetterSize(l), '\0');
    EXPECT_EQ(MailStoreLetterRead(l, 0, back.data(), back.size()),
              static_cast<std::int64_t>(back.size()));
    EXPECT_EQ(MailStoreLetterIsExact(l), 1);
    MailStoreLetterClose(l);
    EXPECT_EQ(back, text);
  }
  EXPECT_EQ(ArrivalFiles(), std::vector<std::string>{});  // no raw file, envelope or part directory
}

TEST_F(DeliveryTest, AlreadyBurstNoteGoesWhole) {
  // An envelope of the server's own in the arrival directory, with its log.
  tmp.write(
      "mail/InBox/7.ENV",
      "X-Mailstor-Envelope: 1\nFrom: Ann Lee <ann@example.org>\nTo: alice@example.org\n"
      "Subject: enveloped\nDate: Mon, 1 Jan 2024 10:00:00 +0000\n\n--=_mailstor_part\n"
      "Content-Type: text/plain; filename=7/1.TXT; charset=us-ascii\n\n--=_mailstor_part--\n");
  tmp.write("mail/InBox/7/1.TXT", "hello\n");
  tmp.write("mail/InBox/7.QLL", arrival + "/7.ENV alice\n");
  RunOnePass();
  EXPECT_TRUE(log.contains("MailStoreIncorporate: " + arrival + "/7.ENV was already burst", 3))
      << log.dump();
  EXPECT_FALSE(log.contains("unburst note"));
  auto in = Inbox("alice");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].subject, "enveloped");
  EXPECT_EQ(ArrivalFiles(), std::vector<std::string>{});
}

TEST_F(DeliveryTest, EnvelopeOfAnotherUserIsNotTaken) {
  tmp.write("mail/InBox/8.ENV",
            "X-Mailstor-Envelope: 1\nSubject: foreign\n\n--=_mailstor_part\n"
            "Content-Type: text/plain; filename=8/1.TXT\n\n--=_mailstor_part--\n");
  tmp.write("mail/InBox/8/1.TXT", "hello\n");
  tmp.write("mail/InBox/8.QLL", arrival + "/8.ENV alice\n");
  ASSERT_EQ(::chown((arrival + "/8.ENV").c_str(), 65534, 65534), 0);
  RunOnePass();
  EXPECT_TRUE(Inbox("alice").empty());
  EXPECT_TRUE(PathExists(arrival + "/8.ENV"));
  EXPECT_TRUE(PathExists(arrival + "/8/1.TXT"));
  // The log is not the envelope owner's: it is refused before delivery looks.
  EXPECT_TRUE(PathExists(arrival + "/8.QLR"));
  EXPECT_TRUE(log.contains("the mail file 8.ENV and its log have different owners", 5));
}

TEST_F(DeliveryTest, FailedSecondCopyKeepsTheFirstAndTheMail) {
  std::filesystem::remove_all(InboxOf("bob"));
  tmp.write("users/bob/InBox", "not a folder");
  std::string mail = Drop("two", Letter("two"), "%s alice bob\n");
  RunOnePass();
  EXPECT_TRUE(log.contains(
      "MailStoreIncorporate: Delivery failed for note " + mail + " to inbox file " + InboxOf("bob"),
      5));
  EXPECT_EQ(Inbox("alice").size(), 1u);
  EXPECT_EQ(events.deliveredTo, std::vector<std::string>{"alice"});
  EXPECT_TRUE(PathExists(mail));
  EXPECT_TRUE(PathExists(arrival + "/two.QLK"));
}

TEST_F(DeliveryTest, IncorporateLeavesTheRecordToItsCaller) {
  std::string mail = tmp.write("mail/InBox/direct.TXT", Letter("direct"));
  // An addressee that differs from the user only in case is an ordinary one.
  DELIVERY* d =
      Record(mail, {{"alice", "ALICE"}, {"bob", "ghost"}}, {InboxOf("alice"), InboxOf("bob")});
  MailStoreIncorporate(d);
  EXPECT_NE(d->pNoteIndex, nullptr);
  EXPECT_STREQ(d->pszMailFile, mail.c_str());
  EXPECT_EQ(Inbox("alice")[0].subject, "direct");
  EXPECT_EQ(Inbox("bob")[0].subject, "Undeliverable mail for ghost (direct)");
  EXPECT_EQ(events.deliveredTo, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_FALSE(PathExists(mail));
  d->pNoteIndex = nullptr;
  MailStoreDeliveryThread(
      Record(mail, {{"alice", "alice"}}, {InboxOf("alice")}));  // no such mail now
  EXPECT_TRUE(log.contains("MailStoreIncorporate: invalid mail file " + mail, 4));
  // The record is the caller's: free it as the thread would.
  for (int i = 0; i < 4; ++i) std::free(d->apszUsers[i]);
  for (int i = 0; i < 2; ++i) std::free(d->apszInboxes[i]);
  std::free(d->apszUsers);
  std::free(d->apszInboxes);
  std::free(d->pszMailFile);
  std::free(d);
}

// The stamp of a delivery is on disk before the first copy's index entry
// is written (a copy a crash of the machine leaves is known again by it),
// and it takes no flush of its own: it goes with that copy's files.
TEST_F(DeliveryTest, TheStampIsOnDiskBeforeAnyCopyIsNamed) {
  std::string mail = Drop("stamped", Letter("stamped"), "%s alice bob\n", "QLX");
  const std::string log = arrival + "/stamped.QLX";
  auto size_of = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
  };
  const std::string aliceIndex = InboxOf("alice") + "/QLBOX.NDX";
  const off_t indexBefore = size_of(aliceIndex);
  struct Flushed {
    std::string path;
    bool stamped;      // the log held the try line
    off_t aliceIndex;  // the size of alice's index then
  };
  std::vector<Flushed> flushed;
  sysio::FlushGroup group(
      [&](const std::vector<sysio::FlushGroup::Request>& batch) {
        for (const auto& r : batch) {
          char buf[4096];
          ssize_t n =
              ::readlink(("/proc/self/fd/" + std::to_string(r.fd)).c_str(), buf, sizeof buf);
          flushed.push_back({std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
                             ReadFile(log).find("\ntry ") != std::string::npos,
                             size_of(aliceIndex)});
        }
        return sysio::FlushGroup::DefaultFlush(batch);
      },
      1);
  {
    sysio::ScopedFlushGroup through(&group);
    MailStoreDeliveryThread(
        Record(mail, {{"alice", "alice"}, {"bob", "bob"}}, {InboxOf("alice"), InboxOf("bob")}));
  }
  EXPECT_EQ(Inbox("alice").size(), 1u);
  EXPECT_EQ(Inbox("bob").size(), 1u);
  int logFlushes = 0;
  bool beforeEntry = false;
  for (const Flushed& f : flushed) {
    if (f.path != log) continue;
    ++logFlushes;
    beforeEntry = beforeEntry || (f.stamped && f.aliceIndex == indexBefore);
  }
  EXPECT_TRUE(beforeEntry) << "the stamp was not flushed before the first copy's entry";
  EXPECT_EQ(logFlushes, 1);
}

// A letter that could not be burst for want of space or through an I/O
// error is kept with that reason: an admin who reads "not a valid mail
// file" might delete a good letter.
TEST_F(DeliveryTest, AFullDiskIsTheReasonAKeptLetterGives) {
  struct Case {
    int err;
    const char* reason;  // of the kept log; null: an I/O error keeps nothing, it is tried again
  } cases[] = {
      {ENOSPC, "kept: there was no space to burst it (No space left on device)"},
      {EDQUOT, "kept: there was no space to burst it (Disk quota exceeded)"},
      {EIO, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason ? c.reason : "EIO");
    const std::string stem = "full" + std::to_string(++n);
    Drop(stem, Letter(stem), "%s alice\n");  // letters of their own: no second hand-over
    // The first write of the pass is the burst's.
    sysio::FailNth(sysio::Op::Write, 1, c.err);
    RunOnePass();
    sysio::ResetFaults();
    EXPECT_TRUE(Inbox("alice").empty());
    if (c.reason) {
      const std::string kept = ReadFile(arrival + "/" + stem + ".QLK");
      EXPECT_NE(kept.find(c.reason), std::string::npos) << kept << log.dump();
      EXPECT_EQ(kept.find("not a valid mail file"), std::string::npos) << kept;
      // Once there is room again, the letter goes through.
      ASSERT_EQ(::rename((arrival + "/" + stem + ".QLK").c_str(),
                         (arrival + "/" + stem + ".QLL").c_str()),
                0);
    } else {
      EXPECT_FALSE(PathExists(arrival + "/" + stem + ".QLK"));
      EXPECT_TRUE(PathExists(arrival + "/" + stem + ".QLL")) << log.dump();
      EXPECT_TRUE(log.contains("is left for a later try (Input/output error)", 4));
    }
    RunOnePass();
    EXPECT_EQ(Inbox("alice").size(), 1u) << log.dump();
    std::filesystem::remove_all(InboxOf("alice"));
    std::filesystem::create_directories(InboxOf("alice"));
  }
}

}  // namespace
