// The entry of one mail file during a rebuild (ProcessFile) and the owner
// test on an address list (AddressListHasUser).
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "internal/base/sysio.h"
#include "internal/mailutil/mailutil_index.h"
#include "mailstor/base/addr.h"
#include "mailstor/base/note.h"
#include "reindex_fixture.h"
#include "support/failing_storage.h"

namespace fs = std::filesystem;

namespace {

// Runs ProcessFile on one file at a time in a Work folder and judges it by its return value, the
// index entry read back, the files on disk and the log. The fixture's Process opens a new index,
// makes the one call and closes the index again, so a test can read the index as soon as Process
// returns. AddressListHasUser is tested apart, on a note built in memory. Faults have to be armed
// before Process is called, through sysio for file operations or through a failing storage object
// for index writes.
class ProcessFileTest : public ReindexTest {
 protected:
  void SetUp() override {
    ReindexTest::SetUp();
    dir = tmp.mkdir("Work");
    store.reset(qorNew<MAILSTOR>(MSFILEClass(), &ev));
    // This is 07:42 on 6 May 2023 with zero seconds; the stamp test below expects it on disk as
    // 07:42:30.
    start = DATETIME{7, 42, 0, 0, 6, 5, 2023, 0, 0};
  }
  void TearDown() override {
    // The faults are process-wide, so one left armed could hit a file operation of a later test.
    sysio::ResetFaults();
    ReindexTest::TearDown();
  }

  // ProcessFile on dir/name with a new index open, which is closed afterwards.
  std::uint32_t Process(const std::string& name, std::uint32_t deleteUnburst = 1,
                        const char* user = nullptr, MAILSTOR* with = nullptr) {
    MAILSTOR* s = with ? with : store.get();
    PIPE* pipe = s->MailStoreOpenIndex(&ev, (dir + "/QLBOX.NDX").c_str(), 'W');
    // The check is nonfatal because gtest's ASSERT macros return without a value, which a function
    // returning a count cannot do.
    EXPECT_NE(pipe, nullptr);
    std::uint32_t r = ProcessFile(dir.c_str(), name.c_str(), user, pipe, deleteUnburst, &start, s);
    // Closing puts the new index in place, so the entry can be read back after this and not
    // before.
    EXPECT_EQ(s->MailStoreCloseIndex(&ev, pipe), 0u);
    return r;
  }

  static std::tm Mtime(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    std::tm tm{};
    localtime_r(&st.st_mtime, &tm);
    return tm;
  }

  // Members are destroyed in reverse order, so ev outlives the store that was created with it.
  Environment ev;
  std::string dir;
  Owned<MAILSTOR> store;
  DATETIME start{};
};

TEST(AddressListHasUser, FindsTheUserInTheListWithoutRegardToCase) {
  Environment ev;
  Owned<NOTE> note(qorNew<NOTE>(NOTEClass(), &ev));
  auto add = [&](int list, const char* user) {
    QLADDR* a = qorNew<QLADDR>(QLADDRClass(), &ev);
    a->AddrSetText(&ev, "someone");
    a->AddrSetUserId(&ev, user);
    note->NpHeaderAddListItem(&ev, list, a);
  };
  add(NPH_LIST_SENDERS, nullptr);  // an address without a user ID is passed over
  add(NPH_LIST_SENDERS, "Ann");
  add(NPH_LIST_CC, "dan");
  struct Case {
    int list;
    const char* user;
    int found;
  };
  // The senders are read as list 1 and the copies as list 3, while list 2 was given nobody, so ann
  // is not found there. The whole ID has to match: "an" does not find Ann. A null user finds
  // nobody, not even the sender without an ID.
  for (const Case& c :
       {Case{1, "ann", 1}, Case{1, "ANN", 1}, Case{1, "an", 0}, Case{1, "bob", 0},
        Case{2, "ann", 0}, Case{3, "DAN", 1}, Case{3, "ann", 0}, Case{1, nullptr, 0}}) {
    EXPECT_EQ(AddressListHasUser(note.get(), c.list, c.user), c.found)
        << c.list << " " << (c.user ? c.user : "(null)");
  }
}

TEST_F(ProcessFileTest, AFileThatIsNotMailGetsNoEntryAndStaysAsItWas) {
  for (const char* name : {"empty.eml", "binary.bin", "no_header.txt", "nul_in_header.eml"}) {
    SCOPED_TRACE(name);
    std::string path = Letter(std::string("broken/") + name, std::string("Work/") + name);
    std::string before = ReadFile(path);
    LogCapture log;
    // The delete flag is 1 by default here, so this also shows that a file which is no letter is
    // not deleted.
    EXPECT_EQ(Process(name), 0u);
    EXPECT_TRUE(log.contains("ProcessFile: invalid file " + path, 4));
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_TRUE(ReadIndexOf(dir).entries.empty());
    EXPECT_TRUE(Envelopes(dir).empty());
    fs::remove(path);
  }
}

TEST_F(ProcessFileTest, ABurstLetterIsStampedWithTheStartTime) {
  Letter("plain.eml", "Work/plain.eml");
  LogCapture log;
  ASSERT_EQ(Process("plain.eml", 0), 1u);
  std::vector<std::string> envs = Envelopes(dir);
  ASSERT_EQ(envs.size(), 1u);
  std::string envelope = dir + "/" + envs[0];
  // Dropping the four characters of .ENV gives the part directory: Work/1.ENV goes with Work/1.
  std::string partDir = envelope.substr(0, envelope.size() - 4);
  for (const std::string& p : {envelope, partDir}) {
    std::tm tm = Mtime(p);
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
    EXPECT_EQ(std::vector<int>(
                  {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec}),
              std::vector<int>({2023, 5, 6, 7, 42, 30}))
        << p;
  }
  EXPECT_TRUE(log.contains("ProcessFile: burst note; new after parse name=" + envelope, 3));
  EXPECT_TRUE(log.contains("ProcessFile: time stamped new file=" + envelope, 3));
  EXPECT_TRUE(log.contains("ProcessFile: time stamped new dir=" + partDir, 3));
  EXPECT_FALSE(log.contains("unburst note"));
  EXPECT_TRUE(fs::exists(dir + "/plain.eml"));

  IndexContent idx = ReadIndexOf(dir);
  ASSERT_EQ(idx.entries.size(), 1u);
  // The entry carries two names: the file name is the numbered envelope, the object name is that
  // of the raw letter it came from.
  EXPECT_STREQ(idx.entries[0]->SIndexQueryFileName(&ev), envs[0].c_str());
  EXPECT_STREQ(idx.entries[0]->ObjQueryName(&ev), "plain.eml");
}

TEST_F(ProcessFileTest, ABurstLetterThatCannotBeDeletedStaysAndIsStillEntered) {
  std::string path = Letter("plain.eml", "Work/plain.eml");
  // The first removal is the new note's parts marker, the second the letter.
  sysio::FailNth(sysio::Op::Unlink, 2, EACCES);
  LogCapture log;
  // A failed deletion does not undo the burst: the call still reports one entry, and the letter
  // and its note are both there afterwards.
  EXPECT_EQ(Process("plain.eml", 1), 1u);
  EXPECT_TRUE(log.contains(
      "ProcessFile: burst note; can't remove unburst note " + path + ", rc=5, errno=13", 5))
      << log.dump();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(Envelopes(dir).size(), 1u);
  EXPECT_EQ(ReadIndexOf(dir).entries.size(), 1u);
}

TEST_F(ProcessFileTest, AnEnvelopeIsEnteredInPlaceWithoutStampOrDelete) {
  Envelope("Work", "17", "Old note");
  std::string path = dir + "/17.ENV";
  struct timespec times[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  LogCapture log;
  // The delete flag concerns raw letters. An envelope is a burst note already, so it survives a
  // flag of 1.
  EXPECT_EQ(Process("17.ENV", 1), 1u);
  EXPECT_TRUE(log.contains("ProcessFile: burst note; pszFullName=" + path, 3));
  EXPECT_FALSE(log.contains("time stamped"));
  EXPECT_EQ(Mtime(path).tm_year + 1900, 2001);
  EXPECT_EQ(Envelopes(dir), std::vector<std::string>{"17.ENV"});
  IndexContent idx = ReadIndexOf(dir);
  ASSERT_EQ(idx.entries.size(), 1u);
  EXPECT_STREQ(idx.entries[0]->SIndexQueryFileName(&ev), "17.ENV");
  EXPECT_EQ(idx.entries[0]->IndexQueryChildCount(&ev), 1u);
  EXPECT_STREQ(idx.entries[0]->IndexQueryText(&ev, INDEX_TEXT_SUBJECT), "Old note");
}

TEST_F(ProcessFileTest, ADateThatIsNotUnderstoodGivesAnEmptySentDate) {
  struct Case {
    const char* header;
    const char* logged;
  };
  int n = 0;
  // A date that cannot be parsed and a header that is missing end the same way, with bRC=0 and a
  // zeroed date.
  for (const Case& c : {Case{"Date: some day soon\n", "Saved date         = some day soon, bRC=0"},
                        Case{"", "Saved date         = (null), bRC=0"}}) {
    SCOPED_TRACE(c.logged);
    std::string name = "l" + std::to_string(n++);
    tmp.write("Work/" + name, std::string("From: a@example.org\nTo: b@example.org\n") + c.header +
                                  "Subject: s\n\nbody\n");
    LogCapture log;
    ASSERT_EQ(Process(name), 1u);
    EXPECT_TRUE(log.contains("ProcessFile: " + std::string(c.logged), 3)) << log.dump();
    IndexContent idx = ReadIndexOf(dir);
    ASSERT_EQ(idx.entries.size(), 1u);
    // The date object is present but zeroed, so a reader of the index has to look at the year, not
    // at the pointer, to see that no sent date is known.
    const DATETIME* sent = idx.entries[0]->IndexQueryDate(&ev, INDEX_DATE_SENT);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->year, 0);
    EXPECT_EQ(sent->month, 0);
    EXPECT_NE(idx.entries[0]->IndexQueryDate(&ev, INDEX_DATE_RECEIVED), nullptr);
  }
}

TEST_F(ProcessFileTest, AnEntryThatCannotBeWrittenIsNotCounted) {
  Letter("plain.eml", "Work/plain.eml");
  FailStorageScope failing;
  Owned<MAILSTOR> failstor(qorNew<MAILSTOR>(FAILSTORClass(), &ev));
  FailStorageFailCall("MailStoreWriteIndex");
  LogCapture log;
  // The return value is 1 for an entry written and 0 otherwise, so a failed write is not counted
  // as an entry of the index.
  EXPECT_EQ(Process("plain.eml", 0, nullptr, failstor.get()), 0u);
  EXPECT_TRUE(log.contains("ProcessFile: can't write the index entry of plain.eml, rc=29", 5));
  EXPECT_FALSE(log.contains("ProcessFile: processed file"));
}

}  // namespace
