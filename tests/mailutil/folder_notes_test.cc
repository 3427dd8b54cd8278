// A folder's notes by number: UIDVALIDITY and UIDNEXT, which stay when the
// highest note goes and change when numbers were lost; flags and keywords
// read, changed and heard of by the other sessions; what a rebuild keeps of
// them; and the watch on the index that tells another process of a change.
#include "mailstor/mailutil/folder_notes.h"

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <sys/wait.h>
#include <map>
#include "mailctrl/note_fixture.h"
#include "mailstor/base/file.h"
#include "mailstor/mailutil/describe.h"
#include "mailstor/mailutil/folders.h"
#include "mailstor/mailutil/mailutil.h"
#include "mailstor/server/folder_files.h"
#include "mailstor/server/folder_uid.h"
#include "mailutil/reindex_fixture.h"

namespace {

namespace fs = std::filesystem;

// Each test starts from a store root "ann" with one empty folder, InBox. The helpers put its path
// into the library calls, so the tests can speak of notes by number alone. State is on disk, so
// each helper sees what the calls before it left.
class FolderNotes : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    FileSetFlushing(false);
    root = dir.mkdir("ann");
    ASSERT_EQ(MailStoreCreateFolder(root.c_str(), "InBox"), 0u);
    inbox = root + "/InBox";
  }
  void TearDown() override { FileSetFlushing(true); }

  // A letter of the corpus imported into the InBox as delivery puts it
  // there: the number it got.
  std::uint32_t Deliver(const std::string& letter = "plain.eml") {
    // The counter gives each copy its own name, in-1.eml, in-2.eml and so on, even when the same
    // letter is delivered twice; fs::copy_file would throw on a target that exists.
    const std::string copy = dir.file("in-" + std::to_string(++letters_) + ".eml");
    fs::copy_file(Corpus(letter), copy);
    char* made = nullptr;
    EXPECT_EQ(
        MailStoreImportLetter(inbox.c_str(), copy.c_str(), 0, nullptr, nullptr, &made, nullptr),
        0u);
    // made stays null when the import fails, and the number is then 0. The file name has to be
    // read before the string is freed; free takes a null pointer without harm.
    std::uint32_t n = made ? MailStoreNoteNumber(fs::path(made).filename().c_str()) : 0;
    std::free(made);
    return n;
  }
  std::vector<std::uint32_t> Uids() {
    std::vector<MAILSTORNOTENUMBER> numbers;
    EXPECT_EQ(MailStoreQueryFolderNumbers(inbox.c_str(), &numbers), 0u);
    std::vector<std::uint32_t> out;
    for (const auto& n : numbers) out.push_back(n.uid);
    return out;
  }
  std::map<std::uint32_t, std::uint32_t> Flags() {
    std::vector<MAILSTORNOTENUMBER> numbers;
    MailStoreQueryFolderNumbers(inbox.c_str(), &numbers);
    std::map<std::uint32_t, std::uint32_t> out;
    // Through operator[] a uid that is not in the folder reads as 0, the same as a note without
    // flags, so a test that must tell the two apart needs Uids().
    for (const auto& n : numbers) out[n.uid] = n.flags;
    return out;
  }
  MAILSTORFOLDERSTATUS Status() {
    MAILSTORFOLDERSTATUS s;
    EXPECT_EQ(MailStoreQueryFolderStatus(inbox.c_str(), &s), 0u);
    return s;
  }
  std::uint32_t Change(std::uint32_t lo, std::uint32_t hi, std::uint32_t how, std::uint32_t flags,
                       std::vector<std::string> keywords = {}, SESSION* changer = nullptr) {
    return MailStoreChangeNoteFlags(inbox.c_str(), {{lo, hi}}, how, flags, keywords, changer,
                                    nullptr);
  }
  void RemoveNote(std::uint32_t n) {
    const std::string env = inbox + "/" + std::to_string(n) + ".ENV";
    ASSERT_EQ(MailStoreRemoveUnindexedNote(env.c_str()), 0) << env;
  }
  void Rebuild() { MailStoreMakeIndex(root.c_str(), nullptr, 0, 1); }

  std::string root, inbox;
  int letters_ = 0;
};

// Say the notes are 1, 2 and 3. Once 3 is gone, the highest on disk is 2, and a next number worked
// out from the notes present would be 3 again; a client that remembers the old 3 would take the
// new letter for it. So UIDNEXT must stay 4, and the next delivery must get 4.
TEST_F(FolderNotes, NumbersAreNeverReusedAndUidValidityStaysWhileNothingIsLost) {
  const std::uint32_t a = Deliver(), b = Deliver(), c = Deliver();
  EXPECT_EQ(Uids(), (std::vector<std::uint32_t>{a, b, c}));
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  MAILSTORFOLDERSTATUS s = Status();
  EXPECT_EQ(s.messages, 3u);
  EXPECT_EQ(s.uidNext, c + 1);
  const std::uint32_t uv = s.uidValidity;
  EXPECT_NE(uv, 0u);

  // The highest note goes: its number is not given again.
  MailStoreChangeNoteFlags(inbox.c_str(), {{c, c}}, MAILSTOR_FLAGS_ADD, MAILSTOR_FLAG_DELETED, {},
                           nullptr, nullptr);
  // The envelope and the directory of the same number are removed behind the store's back, so the
  // index still lists c until the rebuild.
  fs::remove(inbox + "/" + std::to_string(c) + ".ENV");
  fs::remove_all(inbox + "/" + std::to_string(c));
  Rebuild();
  EXPECT_EQ(Uids(), (std::vector<std::uint32_t>{a, b}));
  EXPECT_EQ(Status().uidNext, c + 1);
  const std::uint32_t d = Deliver();
  EXPECT_EQ(d, c + 1);
  EXPECT_EQ(Status().uidValidity, uv);  // a rebuild of a readable index keeps it
}

// Each case harms one file, rebuilds, and compares UIDVALIDITY with the value from before. The
// cases run one after another in the same folder, so notes pile up and uv has to be read afresh
// for each.
TEST_F(FolderNotes, UidValidityChangesWhenNumbersOrTheIndexWereLost) {
  struct Case {
    const char* what;
    void (*lose)(const std::string& inbox);
    bool changes;
  } cases[] = {
      {"sequence file lost", [](const std::string& d) { fs::remove(d + "/QLBOX.SEQ"); }, true},
      {"sequence file damaged",
       [](const std::string& d) { std::ofstream(d + "/QLBOX.SEQ") << "garbage"; }, true},
      {"index missing", [](const std::string& d) { fs::remove(d + "/QLBOX.NDX"); }, true},
      {"index damaged",
       [](const std::string& d) {
         // A whole record in the middle fails its checksum.
         std::fstream f(d + "/QLBOX.NDX", std::ios::in | std::ios::out | std::ios::binary);
         // Opening for in and out together keeps the content, so just the byte at offset 40 is
         // overwritten and the length stays. A plain std::ofstream, as in the sequence file case,
         // truncates the file first.
         f.seekp(40);
         f.put('\x5A');
       },
       true},
      {"index torn at its end",
       [](const std::string& d) {
         // The last record cut short by a crash was never written whole: no
         // client saw it, and its note's number is on disk.
         fs::resize_file(d + "/QLBOX.NDX", fs::file_size(d + "/QLBOX.NDX") - 7);
       },
       false},
      {"uid file damaged", [](const std::string& d) { std::ofstream(d + "/QLBOX.UID") << "x"; },
       true},
  };
  for (const Case& c : cases) {
    Deliver();
    Deliver();
    const std::uint32_t uv = Status().uidValidity;
    c.lose(inbox);
    Rebuild();
    Deliver();
    EXPECT_EQ(Status().uidValidity != uv, c.changes) << c.what;
    EXPECT_EQ(Uids().size(), Status().messages) << c.what;
  }
}

TEST_F(FolderNotes, FlagsMapToTheMarksLsShowsAndKeywordsAreKept) {
  const std::uint32_t a = Deliver(), b = Deliver();
  EXPECT_EQ(Flags()[a], 0u);  // delivered mail is new
  EXPECT_EQ(Status().unseen, 2u);

  // HAS_KEYWORDS is not passed in, yet Flags() is expected to show it: the bit follows from the
  // note having keywords.
  EXPECT_EQ(Change(a, a, MAILSTOR_FLAGS_ADD, MAILSTOR_FLAG_SEEN | MAILSTOR_FLAG_FLAGGED,
                   {"$Junk", "Work"}),
            0u);
  EXPECT_EQ(Change(b, b, MAILSTOR_FLAGS_ADD, MAILSTOR_FLAG_ANSWERED | MAILSTOR_FLAG_DELETED), 0u);
  auto f = Flags();
  EXPECT_EQ(f[a], MAILSTOR_FLAG_SEEN | MAILSTOR_FLAG_FLAGGED | MAILSTOR_FLAG_HAS_KEYWORDS);
  EXPECT_EQ(f[b], MAILSTOR_FLAG_ANSWERED | MAILSTOR_FLAG_DELETED);
  MAILSTORFOLDERSTATUS s = Status();
  // b counts as unseen because it lacks SEEN, though it is answered. The listing below still calls
  // it "read", so the unseen count and the kind shown follow different rules.
  EXPECT_EQ(s.unseen, 1u);
  EXPECT_EQ(s.deleted, 1u);

  // What a listing shows: read for a seen or answered note, new otherwise.
  {
    MailStoreFolderNotes notes(inbox.c_str());
    Environment ev;
    std::map<std::uint32_t, std::string> kinds;
    while (notes.next()) {
      MAILSTORENTRYDESCRIPTION d;
      MailStoreDescribeEntry(&ev, notes.entry(), inbox.c_str(), &d);
      kinds[notes.uid()] = d.kind;
      if (notes.uid() == a) {
        EXPECT_EQ(notes.keywords(), (std::vector<std::string>{"$Junk", "Work"}));
      }
    }
    EXPECT_EQ(notes.lastRc(), 0u);
    EXPECT_EQ(kinds[a], "read");
    EXPECT_EQ(kinds[b], "read");
  }
  // Remove, replace; a range; a bad keyword changes nothing.
  EXPECT_EQ(Change(1, 0xFFFFFFFF, MAILSTOR_FLAGS_REMOVE,
                   MAILSTOR_FLAG_SEEN | MAILSTOR_FLAG_ANSWERED, {"Work"}),
            0u);
  // a loses SEEN and "Work" but keeps FLAGGED and "$Junk", so HAS_KEYWORDS stays; b loses ANSWERED
  // and keeps DELETED. Removing what a note doesn't have, such as "Work" from b, is no error.
  f = Flags();
  EXPECT_EQ(f[a], MAILSTOR_FLAG_FLAGGED | MAILSTOR_FLAG_HAS_KEYWORDS);
  EXPECT_EQ(f[b], MAILSTOR_FLAG_DELETED);
  // REPLACE without keywords drops those a note had: "$Junk" goes from a, and HAS_KEYWORDS with
  // it.
  EXPECT_EQ(Change(a, b, MAILSTOR_FLAGS_REPLACE, MAILSTOR_FLAG_DRAFT), 0u);
  f = Flags();
  EXPECT_EQ(f[a], MAILSTOR_FLAG_DRAFT);
  EXPECT_EQ(f[b], MAILSTOR_FLAG_DRAFT);
  const std::string tooLong(65, 'k');
  // Each call also asks for SEEN, so the check after the loop shows that a refused keyword stops
  // the whole request, flags included. An IMAP keyword is an atom, which can't hold a space, a
  // backslash or a parenthesis.
  for (const char* bad : {"", "two words", "\\Seen", "paren(", tooLong.c_str()})
    EXPECT_EQ(Change(a, a, MAILSTOR_FLAGS_ADD, MAILSTOR_FLAG_SEEN, {bad}),
              MAILSTOR_NOTES_BAD_KEYWORD)
        << bad;
  EXPECT_EQ(Flags()[a], MAILSTOR_FLAG_DRAFT);
}

TEST_F(FolderNotes, ARebuildKeepsNumbersMarksKeywordsDatesAndOrder) {
  std::vector<std::uint32_t> n;
  // Three of the four letters are copies of one, so a rebuild can't tell their notes apart by
  // content; marks and dates have to come back to the right number.
  for (const char* l : {"plain.eml", "mixed_base64.eml", "plain.eml", "plain.eml"})
    n.push_back(Deliver(l));
  Change(n[0], n[0], MAILSTOR_FLAGS_ADD, MAILSTOR_FLAG_SEEN, {"Work"});
  Change(n[2], n[2], MAILSTOR_FLAGS_ADD, MAILSTOR_FLAG_FLAGGED | MAILSTOR_FLAG_DELETED);
  const auto flags = Flags();
  std::map<std::uint32_t, std::string> received;
  auto dates = [&] {
    std::map<std::uint32_t, std::string> out;
    Environment ev;
    MailStoreFolderNotes notes(inbox.c_str());
    while (notes.next()) {
      const DATETIME* d = notes.entry()->IndexQueryDate(&ev, INDEX_DATE_RECEIVED);
      out[notes.uid()] = d ? std::to_string(d->hours) + ":" + std::to_string(d->minutes) + ":" +
                                 std::to_string(d->seconds) + "." + std::to_string(d->hundredths)
                           : "none";
    }
    return out;
  };
  received = dates();
  const std::uint32_t uv = Status().uidValidity;
  // With a second gone by, a received date taken from the clock during the rebuild would differ
  // from the one noted before it, and the comparison would show it.
  sleep(1);
  Rebuild();
  EXPECT_EQ(Uids(), n);
  EXPECT_EQ(Flags(), flags);
  EXPECT_EQ(dates(), received);
  EXPECT_EQ(Status().uidValidity, uv);
  // The index itself is in the order of numbers, whatever the listing's.
  std::vector<std::uint32_t> order;
  {
    MailStoreFolderNotes notes(inbox.c_str());
    while (notes.next()) order.push_back(notes.uid());
  }
  EXPECT_EQ(order, n);
}

TEST_F(FolderNotes, TheWatchTellsOfAChangeByAnotherProcessAndOfTheFolderGoing) {
  const std::uint32_t a = Deliver();
  int fd = MailStoreFolderWatchOpen(inbox.c_str());
  ASSERT_GE(fd, 0);
  // A read with nothing to report returns 0 at once instead of waiting; a caller that wants to
  // wait polls the descriptor first, as below.
  EXPECT_EQ(MailStoreFolderWatchRead(fd), 0u);
  EXPECT_EQ(MailStoreFolderWatchPath(inbox.c_str()), inbox + "/QLBOX.NDX");

  // The child leaves by _exit, so it doesn't run the exit handlers it inherited or write out its
  // copy of the test's output buffers a second time.
  pid_t pid = fork();
  if (pid == 0)
    _exit(MailStoreChangeNoteFlags(inbox.c_str(), {{a, a}}, MAILSTOR_FLAGS_ADD,
                                   MAILSTOR_FLAG_FLAGGED, {}, nullptr, nullptr) == 0
              ? 0
              : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_EQ(MailStoreFolderWatchRead(fd), MAILSTOR_WATCH_CHANGED);
  // A delivery is a change too; a change that changes nothing writes nothing.
  Deliver();
  EXPECT_EQ(MailStoreFolderWatchRead(fd), MAILSTOR_WATCH_CHANGED);
  // a has had FLAGGED since the child's change, so this call succeeds with nothing to write, and
  // the watch must stay quiet.
  EXPECT_EQ(Change(a, a, MAILSTOR_FLAGS_ADD, MAILSTOR_FLAG_FLAGGED), 0u);
  EXPECT_EQ(MailStoreFolderWatchRead(fd), 0u);
  close(fd);

  ASSERT_EQ(MailStoreCreateFolder(root.c_str(), "Work"), 0u);
  fd = MailStoreFolderWatchOpen((root + "/Work").c_str());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(MailStoreDeleteFolder(root.c_str(), "Work", 0), 0u);
  // Tested as a bit, since the removal may report other changes along with GONE.
  EXPECT_TRUE(MailStoreFolderWatchRead(fd) & MAILSTOR_WATCH_GONE);
  close(fd);
}

// Sessions of this process that have the folder hear of a change, but the
// one that asked for it.
class FlagSessions : public NoteStore {};

TEST_F(FlagSessions, EverySessionButTheChangersHearsOfTheChangedEntries) {
  ASSERT_EQ(MailStoreMakeIndex(inbox.c_str(), nullptr, 0, 0), 0u);
  std::vector<std::uint32_t> uids;
  for (int i = 0; i < 3; ++i) {
    const std::string copy = tmp.file("l" + std::to_string(i) + ".eml");
    std::filesystem::copy_file(CorpusLetter("plain.eml"), copy);
    char* made = nullptr;
    ASSERT_EQ(
        MailStoreImportLetter(inbox.c_str(), copy.c_str(), 0, nullptr, nullptr, &made, nullptr),
        0u);
    uids.push_back(MailStoreNoteNumber(std::filesystem::path(made).filename().c_str()));
    std::free(made);
  }
  HANDLE* root2 = FolderRoot(s2->session());
  // The handle is what gives s2 the folder, and so a reason to be told of changes in it.
  ASSERT_TRUE(root2->HandleMakeChild(&ev, inbox.c_str(), HT_FOLDER));
  // Anything the sessions were sent while being set up is dropped, so the counts below are of the
  // flag change alone.
  s1->clear();
  s2->clear();
  std::vector<MAILSTORFLAGCHANGE> changed;
  ASSERT_EQ(MailStoreChangeNoteFlags(inbox.c_str(), {{uids[0], uids[1]}}, MAILSTOR_FLAGS_ADD,
                                     MAILSTOR_FLAG_SEEN, {"Work"}, s1->session(), &changed),
            0u);
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].uid, uids[0]);
  EXPECT_EQ(changed[0].flags, MAILSTOR_FLAG_SEEN | MAILSTOR_FLAG_HAS_KEYWORDS);
  EXPECT_EQ(changed[0].keywords, std::vector<std::string>{"Work"});
  EXPECT_TRUE(s1->withCode(SESSION_NOTIFY_CHANGED).empty());
  auto told = s2->withCode(SESSION_NOTIFY_CHANGED);
  // There is one notification for each note, naming its envelope file. The kind it carries is
  // already the new one, READ because of SEEN.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].fileNames, std::vector<std::string>{std::to_string(uids[0]) + ".ENV"});
  EXPECT_EQ(told[1].fileNames, std::vector<std::string>{std::to_string(uids[1]) + ".ENV"});
  EXPECT_EQ(told[0].kinds, std::vector<std::uint32_t>{INDEX_KIND_READ});
}

}  // namespace
