// The writer's side of the arrival protocol: the log's first line as it is
// written and read, the recipients it refuses, and the drop of a letter
// into the arrival directory, read back by the new-mail thread; a drop that
// fails leaves nothing behind.
#include "mailstor/mailutil/arrival_protocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "arrival_fixture.h"
#include "internal/base/sysio.h"

namespace {

TEST(ArrivalLogFormat, FirstLinesAsTheyAreWrittenAndRead) {
  struct Case {
    const char* text;
    const char* path;
    std::vector<std::string> recipients;
    bool hasRecipientPart;
    std::size_t end;  // where the server's own lines begin
  } cases[] = {
      {"/in/a.EML ann bob\n", "/in/a.EML", {"ann", "bob"}, true, 18},
      {"/in/a.EML ann\nserved ann ann\n", "/in/a.EML", {"ann"}, true, 14},
      // Empty fields are skipped; CR LF ends the line; a tab is a byte of a field.
      {"/in/a.EML  ann\tx \r\nkept: no\n", "/in/a.EML", {"ann\tx"}, true, 19},
      {"/in/a.EML bob", "/in/a.EML", {"bob"}, true, 13},
      {"/in/a.EML \n", "/in/a.EML", {}, true, 11},
      // Without a blank, everything is the path, line feeds and all.
      {"/in/a.EML\nann\n", "/in/a.EML\nann\n", {}, false, 14},
      {"", "", {}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MailStoreArrivalFirstLineParts p = MailStoreArrivalParseFirstLine(c.text);
    EXPECT_EQ(p.path, c.path);
    EXPECT_EQ(p.recipients, c.recipients);
    EXPECT_EQ(p.hasRecipientPart, c.hasRecipientPart);
    EXPECT_EQ(p.end, c.end);
  }
  // What the writer writes reads back as it was meant.
  std::string line = MailStoreArrivalFirstLine("/in/b.EML", {"ann", "Bob", "ann"});
  EXPECT_EQ(line, "/in/b.EML ann Bob ann\n");
  MailStoreArrivalFirstLineParts p = MailStoreArrivalParseFirstLine(line);
  EXPECT_EQ(p.path, "/in/b.EML");
  EXPECT_EQ(p.recipients, (std::vector<std::string>{"ann", "Bob", "ann"}));
  EXPECT_EQ(p.end, line.size());
}

TEST(ArrivalLogFormat, RecipientsThatWouldChangeWhatTheLogSays) {
  struct Case {
    std::string id;
    const char* fault;
  } cases[] = {
      {"ann", nullptr},
      {std::string(67, 'a'), nullptr},
      {"", "is empty"},
      {std::string(68, 'a'), "is longer than 67 characters"},
      {"ann bob", "holds a blank or a control character"},
      {"ann\n", "holds a blank or a control character"},
      {"ann\r", "holds a blank or a control character"},
      {"a\x7F", "holds a blank or a control character"},
  };
  for (const Case& c : cases) {
    const char* fault = MailStoreArrivalRecipientFault(c.id);
    EXPECT_STREQ(fault, c.fault) << c.id;
  }
}

// What the writer's functions write, the reader reads back as meant, and a
// value cannot add a line of its own.
TEST(ArrivalLogFormat, WriterAndReaderAgreeOnEveryLine) {
  DATETIME at{};
  at.year = 2026;
  at.month = 12;
  at.day = 31;
  at.hours = 18;
  at.minutes = 5;
  at.seconds = 9;
  at.hundredths = 7;
  at.timezone = -60;
  const std::string stamp = MailStoreArrivalStamp(at);
  EXPECT_EQ(stamp, "2026123118050907-60");
  const std::string text =
      MailStoreArrivalFirstLine("/in/a.EML", {"ann", "Bob"}) +
      MailStoreArrivalLineQueueId("4Fq2xK1z") + "\n" + MailStoreArrivalLinePeer("ip:10.0.0.1") +
      "\n" + MailStoreArrivalLineTry(stamp) + "\n" +
      MailStoreArrivalLineBurst("17.ENV") + "\n" + MailStoreArrivalLineServed("ann", "ann") + "\n" +
      MailStoreArrivalLineServed("pm", "gh\nost x") + "\n" + MAILSTOR_ARRIVAL_LINE_NOWHERE + "\n" +
      MailStoreArrivalLineKept("no space\nserved bob bob") + "\n";
  MailStoreArrivalLogContent c = MailStoreArrivalReadLog(text);
  EXPECT_EQ(c.path, "/in/a.EML");
  ASSERT_EQ(c.fields.size(), 2u);
  EXPECT_EQ(c.fields[1].id, "Bob");
  EXPECT_EQ(c.queueId, "4Fq2xK1z");
  EXPECT_EQ(c.peer, "ip:10.0.0.1");
  EXPECT_EQ(c.tries, (std::vector<std::string>{stamp}));
  EXPECT_EQ(c.bursts, (std::vector<std::string>{"17.ENV"}));
  ASSERT_EQ(c.served.size(), 2u);  // the reason's line feed made no third
  EXPECT_EQ(c.served[1].user, "pm");
  EXPECT_EQ(c.served[1].addressee, "gh?ost?x");
  EXPECT_TRUE(c.nowhereDone);
  EXPECT_EQ(c.kept, "no space?served bob bob");
  EXPECT_EQ(c.end, std::string("/in/a.EML ann Bob\n").size());

  // The same bytes read from a file, in pieces.
  TempDir dir;
  const std::string path = dir.path() + "/a.QLL";
  { std::ofstream(path, std::ios::binary) << text; }
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  MailStoreArrivalLogContent f;
  ASSERT_TRUE(MailStoreArrivalReadLogFile(fd, &f));
  ::close(fd);
  EXPECT_EQ(f.served.size(), 2u);
  EXPECT_EQ(f.kept, c.kept);
  EXPECT_EQ(f.tries, c.tries);

  EXPECT_STREQ(MailStoreArrivalQueueIdFault(""), nullptr);
  EXPECT_STREQ(MailStoreArrivalQueueIdFault("1Abc-2D"), nullptr);
  EXPECT_STREQ(MailStoreArrivalQueueIdFault("a b"), "holds a blank or a control character");
  EXPECT_STREQ(MailStoreArrivalQueueIdFault(std::string(129, 'q')),
               "is longer than 128 characters");
}

// Logs any sender could write: the reader stays within the widths, flags
// what passes them, and takes no line it does not know.
TEST(ArrivalLogFormat, HostileLogsAreReadWithinTheWidths) {
  std::string many = "/in/a.EML";
  for (int i = 0; i < 250; ++i) many += " u" + std::to_string(i);
  struct Case {
    std::string text;
    std::size_t pathSize;
    bool pathTooLong;
    std::size_t fields, fieldCount;
    bool firstTooLong;  // fields[0].tooLong
    std::size_t served;
  } cases[] = {
      {std::string(300, 'p') + " ann\n", 260, true, 1, 1, false, 0},
      {std::string(259, 'p') + " ann\n", 259, false, 1, 1, false, 0},
      {"/in/a.EML " + std::string(68, 'u') + "\n", 9, false, 1, 1, true, 0},
      {"/in/a.EML " + std::string(67, 'u') + "\n", 9, false, 1, 1, false, 0},
      {many + "\n", 9, false, 201, 250, false, 0},
      // Later lines that are no records: cut ones, half ones, unknown words.
      {"/in/a.EML ann\nserved ann\nserved  ann\nservedann ann\nSERVED ann ann\nserved ann ann", 9,
       false, 1, 1, false, 0},
      {"/in/a.EML ann\nserved " + std::string(600, 'x') + " ann\n", 9, false, 1, 1, false, 0},
      // Recipients end at the first line feed; later lines never add one.
      {"/in/a.EML ann\nbob carol\n", 9, false, 1, 1, false, 0},
      {std::string("/in/a.EML ann\0bob\n", 18), 9, false, 1, 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    MailStoreArrivalLogContent r = MailStoreArrivalReadLog(c.text);
    EXPECT_EQ(r.path.size(), c.pathSize);
    EXPECT_EQ(r.pathTooLong, c.pathTooLong);
    EXPECT_EQ(r.fields.size(), c.fields);
    EXPECT_EQ(r.fieldCount, c.fieldCount);
    ASSERT_FALSE(r.fields.empty());
    EXPECT_EQ(r.fields[0].tooLong, c.firstTooLong);
    EXPECT_LE(r.fields[0].id.size(), MAILSTOR_ARRIVAL_MAX_USER_ID);
    EXPECT_EQ(r.served.size(), c.served);
  }
  // Past 1 MiB after the first line nothing more is read.
  std::string big = "/in/a.EML ann\n" + std::string(2 << 20, 'z') + "\nserved ann ann\n";
  EXPECT_TRUE(MailStoreArrivalReadLog(big).served.empty());
}

class ArrivalDrop : public ArrivalTest {
 protected:
  void TearDown() override {
    sysio::ResetFaults();
    ArrivalTest::TearDown();
  }
  // Drops the letter's bytes; the error, or "" when it was handed over.
  std::string DropBytes(const std::string& letter, const std::vector<std::string>& to,
                        const volatile std::sig_atomic_t* interrupted = nullptr) {
    MailStoreArrivalLetter l;
    l.data = letter.data();
    l.size = letter.size();
    std::string error;
    bool ok = MailStoreArrivalDrop(l, to, &error, interrupted);
    EXPECT_EQ(ok, error.empty()) << error;
    return ok ? std::string() : error;
  }
  std::vector<std::string> WithExtension(const char* ext) {
    std::vector<std::string> out;
    for (const std::string& n : ArrivalFiles())
      if (n.size() > 4 && n.substr(n.size() - 3) == ext) out.push_back(n);
    return out;
  }
};

TEST_F(ArrivalDrop, TheLetterAndItsLogAreWhatTheThreadDelivers) {
  Mailbox("alice");
  Mailbox("bob");
  Profile(UserLine("alice") + UserLine("bob"));
  const std::string letter = Letter("dropped");
  ASSERT_EQ(DropBytes(letter, {"alice", "BOB"}), "");

  std::vector<std::string> mails = WithExtension("EML"), logs = WithExtension("QLL");
  ASSERT_EQ(mails.size(), 1u);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(ArrivalFiles().size(), 2u);  // no log left half-written (.QLT)
  EXPECT_EQ(ReadFile(arrival + "/" + mails[0]), letter);
  EXPECT_EQ(ReadFile(arrival + "/" + logs[0]),
            MailStoreArrivalFirstLine(arrival + "/" + mails[0], {"alice", "BOB"}));
  EXPECT_EQ(logs[0].substr(0, logs[0].size() - 4), mails[0].substr(0, mails[0].size() - 4));
  struct stat st {};
  ASSERT_EQ(::stat((arrival + "/" + mails[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RunOnePass();
  ASSERT_EQ(Inbox("alice").size(), 1u);
  ASSERT_EQ(Inbox("bob").size(), 1u);
  EXPECT_EQ(Inbox("bob")[0].subject, "dropped");
  EXPECT_TRUE(ArrivalFiles().empty());
}

TEST_F(ArrivalDrop, MoreThanTwoHundredRecipientsMakeALetterAndALogForEach200) {
  Profile("");
  std::vector<std::string> to;
  for (int i = 0; i < 401; ++i) to.push_back("u" + std::to_string(i));
  const std::string letter = Letter("many");
  ASSERT_EQ(DropBytes(letter, to), "");
  std::vector<std::string> logs = WithExtension("QLL");
  ASSERT_EQ(logs.size(), 3u);
  std::vector<std::size_t> sizes;
  std::size_t total = 0;
  for (const std::string& log : logs) {
    MailStoreArrivalFirstLineParts p =
        MailStoreArrivalParseFirstLine(ReadFile(arrival + "/" + log));
    EXPECT_EQ(ReadFile(p.path), letter);
    sizes.push_back(p.recipients.size());
    total += p.recipients.size();
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 200, 200}));
  EXPECT_EQ(total, 401u);
  EXPECT_EQ(WithExtension("EML").size(), 3u);
}

TEST_F(ArrivalDrop, ADropThatFailsLeavesNothingBehind) {
  // The second write is the log's: the letter written before it goes again.
  Profile("");
  sysio::FailNth(sysio::Op::Write, 2, ENOSPC);
  std::string error = DropBytes(Letter("full"), {"alice"});
  EXPECT_EQ(error.rfind("can't write the arrival log " + arrival + "/", 0), 0u) << error;
  EXPECT_NE(error.find(".QLT: No space left on device"), std::string::npos) << error;
  EXPECT_TRUE(ArrivalFiles().empty());

  volatile std::sig_atomic_t interrupted = 1;
  EXPECT_EQ(DropBytes(Letter("stopped"), {"alice"}, &interrupted),
            "interrupted while reading the letter");
  EXPECT_TRUE(ArrivalFiles().empty());

  EXPECT_EQ(DropBytes(Letter("bad"), {"al ice"}),
            "the recipient 'al ice' holds a blank or a control character");
  EXPECT_TRUE(ArrivalFiles().empty());

  ASSERT_EQ(::rmdir(arrival.c_str()), 0);
  EXPECT_EQ(DropBytes(Letter("nowhere"), {"alice"}),
            "the arrival directory " + arrival + ": No such file or directory");
}

// What the drop answers once its log is published: the letter will be
// delivered, so neither an interruption nor a failure that finds the log
// already claimed may tell the sender to hand it over again; a failure
// before that still takes everything back.
TEST_F(ArrivalDrop, TheAnswerSaysWhetherTheServerWillDeliverTheLetter) {
  Profile("");
  struct Context {
    volatile std::sig_atomic_t interrupted = 0;
    std::string arrival;
  };
  // Sets the interruption just before the call it is hooked on.
  static auto interrupt = [](void* c) { static_cast<Context*>(c)->interrupted = 1; };
  // The server claims every waiting log just before the call.
  static auto claim = [](void* c) {
    const std::string& dir = static_cast<Context*>(c)->arrival;
    for (const std::string& n : ListDir(dir))
      if (n.size() > 4 && n.substr(n.size() - 4) == ".QLL")
        ::rename((dir + "/" + n).c_str(), (dir + "/" + n.substr(0, n.size() - 4) + ".QLX").c_str());
  };
  struct Case {
    const char* what;
    void (*arm)(Context*);
    bool delivered;  // the drop's answer, and whether a log stays for the server
    const char* ext;
  } cases[] = {
      {"interrupted as the log is published",
       [](Context* c) { sysio::OnNth(sysio::Op::Rename, 1, interrupt, c); }, true, "QLL"},
      {"interrupted before the letter is flushed",
       [](Context* c) { sysio::OnNth(sysio::Op::Fsync, 1, interrupt, c); }, false, nullptr},
      {"the directory's flush fails, the server has claimed the log",
       [](Context* c) {
         sysio::FailNth(sysio::Op::Fsync, 3, EIO);
         sysio::OnNth(sysio::Op::Rename, 2, claim, c);
       },
       true, "QLX"},
      {"the directory's flush fails, nobody took the log",
       [](Context*) { sysio::FailNth(sysio::Op::Fsync, 3, EIO); }, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Context ctx;
    ctx.arrival = arrival;
    c.arm(&ctx);
    std::string error = DropBytes(Letter("answer"), {"alice"}, &ctx.interrupted);
    sysio::ResetFaults();
    EXPECT_EQ(error.empty(), c.delivered) << error;
    if (c.delivered) {
      EXPECT_EQ(WithExtension(c.ext).size(), 1u);
      EXPECT_EQ(WithExtension("EML").size(), 1u);
    } else {
      EXPECT_TRUE(ArrivalFiles().empty());
    }
    for (const std::string& n : ArrivalFiles()) ::unlink((arrival + "/" + n).c_str());
  }
}

TEST_F(ArrivalDrop, ADirectorySharedThroughItsGroupGetsFilesTheGroupMayRead) {
  Profile("");
  ASSERT_EQ(::chmod(arrival.c_str(), 02770), 0);
  int fd = ::open(tmp.write("letter.eml", Letter("from a file")).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  MailStoreArrivalLetter l;
  l.fd = fd;
  std::string error;
  EXPECT_TRUE(MailStoreArrivalDrop(l, {"alice"}, &error)) << error;
  ::close(fd);
  for (const auto& [ext, mode] : {std::pair{"EML", 0640u}, std::pair{"QLL", 0660u}}) {
    std::vector<std::string> files = WithExtension(ext);
    ASSERT_EQ(files.size(), 1u) << ext;
    struct stat st {};
    ASSERT_EQ(::stat((arrival + "/" + files[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode) << ext;
  }
  EXPECT_EQ(ReadFile(arrival + "/" + WithExtension("EML")[0]), Letter("from a file"));
  SemSetEventGroup(-1);
}

// Each arrival directory has its own event, whatever path leads to it; the
// drop posts it when a server made it and makes none of its own.
TEST_F(ArrivalDrop, EachArrivalDirectoryHasAnEventOfItsOwn) {
  Profile("");
  std::string name = MailStoreArrivalEventName(arrival.c_str());
  ASSERT_EQ(name.rfind("QLSYSTEM\\MAIL\\", 0), 0u) << name;
  ASSERT_EQ(::symlink(arrival.c_str(), tmp.file("link").c_str()), 0);
  EXPECT_EQ(MailStoreArrivalEventName(tmp.file("link").c_str()), name);
  EXPECT_NE(MailStoreArrivalEventName(tmp.mkdir("other").c_str()), name);
  EXPECT_EQ(MailStoreArrivalEventName(tmp.file("none").c_str()), "");

  // No server: the letter is handed over, and no event is left to outlive it.
  ASSERT_EQ(DropBytes(Letter("unheard"), {"alice"}), "");
  EXPECT_EQ(SemPostExistingEventSem(name.c_str()), SEM_ERROR_SEM_NOT_FOUND);
  HEV ev = 0;
  ASSERT_EQ(SemCreateEventSem(name.c_str(), &ev, 0, 0), 0u);
  ASSERT_EQ(DropBytes(Letter("heard"), {"alice"}), "");
  std::uint32_t posts = 0;
  EXPECT_EQ(SemResetEventSem(ev, &posts), 0u);
  EXPECT_EQ(posts, 1u);
  SemCloseEventSem(ev);
  SemUnlinkEventSem(name.c_str());
  EXPECT_EQ(WithExtension("QLL").size(), 2u);
}

// An MTA that hands a letter over a second time (it never heard the first
// drop's answer) gets it delivered once per recipient: by its queue ID when
// the drop is given one, else by the letter's digest; a different letter,
// another sender or a profile that turns the check off is delivered again.
class ArrivalHandover : public ArrivalDrop {
 protected:
  // Drops the letter for alice and bob; the log's path.
  std::string Hand(const std::string& letter, const std::string& queueId,
                   const std::string& peer = "") {
    MailStoreArrivalLetter l;
    l.data = letter.data();
    l.size = letter.size();
    MailStoreArrivalDropOptions options;
    options.queueId = queueId;
    options.peer = peer;
    std::string error;
    EXPECT_TRUE(MailStoreArrivalDrop(l, {"alice", "bob"}, &options, &error)) << error;
    return options.logs.empty() ? std::string() : options.logs[0];
  }
  void Users(const std::string& mailLine = "") {
    Mailbox("alice");
    Mailbox("bob");
    std::string path = tmp.write("profile", "MAIL :directory." + root + mailLine + "\n" +
                                                UserLine("alice") + UserLine("bob"));
    char* error = nullptr;
    ASSERT_EQ(MEngineLoadServerProfile(path.c_str(), &error), 0u) << (error ? error : "");
  }
};

TEST_F(ArrivalHandover, ASecondHandOverOfALetterIsDeliveredOnce) {
  struct Case {
    const char* what;
    std::string mailLine;  // after the MAIL line's directory
    std::string firstId, secondId;
    std::string secondLetter;
    bool ownSender;  // the second log is the first sender's
    std::size_t copies;
    std::string firstPeer = "", secondPeer = "";  // the server's own logs name their peer
  } cases[] = {
      {"the same queue ID", "", "4Fq2xK1z", "4Fq2xK1z", "", true, 1},
      {"the same queue ID, other bytes (a new Delivery-date:)", "", "1tQ-0005", "1tQ-0005",
       "Delivery-date: now\n", true, 1},
      {"no queue ID, the same bytes", "", "", "", "", true, 1},
      {"no queue ID, other bytes", "", "", "", "X-Other: 1\n", true, 2},
      {"another queue ID", "", "AAA1", "BBB2", "", true, 2},
      {"another sender", "", "4Fq2xK1z", "4Fq2xK1z", "", false, 2},
      {"the check turned off", " :duplicatewindow.0", "Q1", "Q1", "", true, 2},
      {"a window in hours", " :duplicatewindow.2h", "Q1", "Q1", "", true, 1},
      {"the same peer of the server's", "", "Q1", "Q1", "", true, 1, "ip:192.0.2.1",
       "ip:192.0.2.1"},
      {"another peer of the server's", "", "Q1", "Q1", "", true, 2, "ip:192.0.2.1",
       "ip:192.0.2.2"},
      {"a peer line in another sender's log is not believed", "", "Q1", "Q1", "", false, 2, "",
       std::to_string(::geteuid())},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A site of its own for every case.
    root = tmp.mkdir("mail" + std::to_string(++n));
    arrival = tmp.mkdir("mail" + std::to_string(n) + "/InBox");
    std::filesystem::remove_all(tmp.file("users"));
    Users(c.mailLine);
    const std::string letter = Letter("twice");
    Hand(letter, c.firstId, c.firstPeer);
    RunOnePass();
    const std::string second = Hand(c.secondLetter + letter, c.secondId, c.secondPeer);
    if (!c.ownSender) {  // another sender's letter and log are both its own
      ASSERT_EQ(::chown(second.c_str(), 4242, 4242), 0);
      ASSERT_EQ(::chown((second.substr(0, second.size() - 4) + ".EML").c_str(), 4242, 4242), 0);
    }
    RunOnePass();
    EXPECT_EQ(Inbox("alice").size(), c.copies) << log.dump();
    EXPECT_EQ(Inbox("bob").size(), c.copies);
    EXPECT_TRUE(ArrivalFiles().empty());
  }
}

// A delivery a crash cut short and a second hand-over of the same letter
// waiting beside it: the cut-short one is taken first, so the copy it made
// (found by its stamp; its served line never reached the log) is known
// before the second hand-over is looked at.
TEST_F(ArrivalHandover, ARecoveredDeliveryGoesBeforeASecondHandOver) {
  Users();
  DATETIME stamp{10, 20, 30, 40, 31, 12, 2026, 0, 4};
  {
    Environment ev;
    Owned<MAILSTOR> store(qorNew<MAILSTOR>(MSFILEClass(), &ev));
    PIPE* pipe =
        store->MailStoreOpenIndex(&ev, tmp.file("users/alice/InBox/QLBOX.NDX").c_str(), 'W');
    ASSERT_NE(pipe, nullptr);
    Owned<SINDEX> e(static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(&ev)));
    e->IndexSetKind(&ev, INDEX_KIND_NEW);
    e->SIndexSetFileName(&ev, "1.ENV");
    e->ObjSetName(&ev, "cut.TXT");
    e->IndexSetText(&ev, INDEX_TEXT_SUBJECT, "cut");
    e->IndexSetDate(&ev, INDEX_DATE_RECEIVED, &stamp);
    ASSERT_EQ(store->MailStoreWriteIndex(&ev, pipe, e.get()), 0u);
    ASSERT_EQ(store->MailStoreCloseIndex(&ev, pipe), 0u);
  }
  // Named so that a listing in name order would take the second one first.
  Drop("cut", Letter("cut"), "%s alice\nqueue-id Q7\ntry 2026123110203040+0\n", "QLX");
  Drop("again", Letter("cut"), "%s alice\nqueue-id Q7\n");
  RunOnePass();
  EXPECT_EQ(Inbox("alice").size(), 1u) << log.dump();
  EXPECT_TRUE(ArrivalFiles().empty());
}

}  // namespace
