// The index rebuild of a tree: what each directory's new index holds, the
// burst letters, the owner's marks, the not-sorted mark, the console output,
// failures of the storage, readers during a rebuild, and new folders.
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <regex>
#include <set>

#include "internal/mailutil/mailutil_index.h"
#include "mailstor/base/note.h"
#include "mailstor/mailctrl/handle.h"
#include "mailstor/server/ssession.h"
#include "reindex_fixture.h"
#include "support/failing_storage.h"

namespace fs = std::filesystem;

namespace {

// Rebuilds whole directory trees with MailStoreMakeIndex or its variant with statistics, then
// compares the indexes read back with the files on disk, the counters, the log and the console.
// ReindexTree builds one mixed tree and checks it kind by kind; the other tests make small trees
// for one rule each. Storage failures show that a new index replaces the old one only when it is
// closed successfully. PEEKSTOR shows the same from a reader's side; it is installed as the
// session's store class for one rebuild and has to be taken out again.
const std::string kZero(1, '\0');

// The whole name has to match, so 17.ENV passes while 17.env and .17.ENV do not. A null name gives
// false, which lets callers pass an entry's file name unchecked.
bool IsEnvelopeName(const char* name) {
  return name && std::regex_match(name, std::regex("[0-9]+\\.ENV"));
}

std::tm LocalMtime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  std::tm tm{};
  localtime_r(&st.st_mtime, &tm);
  return tm;
}

class ReindexTree : public ReindexTest {
 protected:
  // A user's tree with something of every kind in it.
  void BuildTree() {
    root = tmp.mkdir("ann");
    Letter("plain.eml", "ann/plain.eml");
    Letter("nested.eml", "ann/nested.eml");
    tmp.write("ann/Friends.hnm", ":nick.bob :userid.bob\n");
    tmp.write("ann/TEAM.HNM", ":nick.dan :userid.dan\n");
    tmp.write("ann/Old.Hnm", "");
    // This name differs from the store's own QLBOX.NDX in case alone, so the tree needs a file
    // system that tells case apart; the rebuild must write its index beside this file, not over
    // it.
    tmp.write("ann/qlbox.ndx", "an index of another system\n");
    tmp.write("ann/Qlbox.Seq", "SEQ1\n");
    Letter("broken/no_header.txt", "ann/notes.txt");
    Letter("mixed_base64.eml", "ann/inbox/mixed_base64.eml");
    tmp.mkdir("ann/OutBox");
    tmp.mkdir("ann/Empty");
    // A name made of digits looks like a note's part directory. There is no 18.ENV beside it, so
    // 18 is a folder, whereas 17 below has its envelope and is not.
    Letter("qp.eml", "ann/18/qp.eml");
    Envelope("ann", "17", "Old note");
  }

  // What the rebuild of that tree made, kind by kind. Folders: kind by name, the child count of
  // their own index, both dates.
  void ExpectFolders(IndexContent& top, const std::tm& now) {
    Environment ev;
    struct FolderCase {
      const char* name;
      std::uint32_t kind;
      std::uint32_t children;
    };
    // The child counts follow from BuildTree: inbox and 18 hold one letter each, OutBox and Empty
    // hold nothing. The kinds of inbox and OutBox come from their names.
    for (const FolderCase& c :
         {FolderCase{"inbox", INDEX_KIND_INBOX, 1}, FolderCase{"OutBox", INDEX_KIND_OUTBOX, 0},
          FolderCase{"Empty", INDEX_KIND_FOLDER, 0}, FolderCase{"18", INDEX_KIND_FOLDER, 1}}) {
      SCOPED_TRACE(c.name);
      SINDEX* e = top.file(c.name);
      // A fatal failure leaves just this helper; the test that called it goes on with its other
      // checks.
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->IndexQueryKind(&ev), c.kind);
      EXPECT_EQ(e->IndexQueryChildCount(&ev), c.children);
      EXPECT_STREQ(e->ObjQueryName(&ev), c.name);
      EXPECT_NE(e->IndexQueryDate(&ev, INDEX_DATE_CREATED), nullptr);
      EXPECT_NE(e->IndexQueryDate(&ev, INDEX_DATE_ACCESSED), nullptr);
      // The count in the parent's entry has to agree with the folder's own index, so a sub-folder
      // must be finished before its entry is written.
      IndexContent own = ReadIndexOf(root + "/" + c.name);
      EXPECT_TRUE(own.exists);
      EXPECT_EQ(own.entries.size(), c.children);
      // kZero is a string of one NUL byte, not an empty string. SortedMark returns an optional, so
      // a folder without the item fails the comparison too.
      EXPECT_EQ(SortedMark(root + "/" + c.name), kZero);
    }
    // The loop above has returned already if Empty has no entry, so the result of file is not null
    // here.
    const DATETIME* created = top.file("Empty")->IndexQueryDate(&ev, INDEX_DATE_CREATED);
    EXPECT_EQ(created->year, now.tm_year + 1900);
  }

  // Address books in any case of HNM.
  void ExpectBooks(IndexContent& top) {
    Environment ev;
    // The file name keeps its extension and the object name loses it: TEAM.HNM is entered as TEAM.
    // An empty book such as Old.Hnm is entered like the others.
    for (auto [file, name] : {std::pair{"Friends.hnm", "Friends"}, std::pair{"TEAM.HNM", "TEAM"},
                              std::pair{"Old.Hnm", "Old"}}) {
      SINDEX* e = top.file(file);
      ASSERT_NE(e, nullptr) << file;
      EXPECT_EQ(e->IndexQueryKind(&ev), INDEX_KIND_ADDRBOOK);
      EXPECT_STREQ(e->ObjQueryName(&ev), name);
      EXPECT_NE(e->IndexQueryDate(&ev, INDEX_DATE_CREATED), nullptr);
    }
  }

  // A raw letter: burst, deleted, entered under its envelope with its own name.
  void ExpectRawLetterBurst(IndexContent& top, const std::tm& now) {
    Environment ev;
    // The envelope's number is not known beforehand, so the entry is looked up by the letter's own
    // name and the envelope is taken from it.
    SINDEX* plain = top.named("plain.eml");
    ASSERT_NE(plain, nullptr);
    const char* envelope = plain->SIndexQueryFileName(&ev);
    ASSERT_TRUE(IsEnvelopeName(envelope)) << (envelope ? envelope : "(null)");
    EXPECT_TRUE(fs::is_regular_file(root + "/" + envelope));
    // Cutting the four characters of .ENV leaves the number, which names the part directory: 1.ENV
    // goes with 1.
    std::string partDir = root + "/" + std::string(envelope).substr(0, std::strlen(envelope) - 4);
    EXPECT_TRUE(fs::is_directory(partDir));
    EXPECT_FALSE(fs::exists(root + "/plain.eml"));
    EXPECT_EQ(plain->IndexQueryChildCount(&ev), 1u);
    EXPECT_EQ(plain->IndexQueryKind(&ev), INDEX_KIND_READ);
    EXPECT_STREQ(plain->IndexQueryText(&ev, INDEX_TEXT_SENDER), "Ann Lee <ann@example.org>");
    EXPECT_STREQ(plain->IndexQueryText(&ev, INDEX_TEXT_RECIPIENTS), "Bob Stone <bob@example.com>");
    EXPECT_STREQ(plain->IndexQueryText(&ev, INDEX_TEXT_SUBJECT), "Lunch on Friday");
    const DATETIME* sent = plain->IndexQueryDate(&ev, INDEX_DATE_SENT);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(std::vector<int>(
                  {sent->year, sent->month, sent->day, sent->hours, sent->minutes, sent->seconds}),
              std::vector<int>({2024, 1, 2, 9, 58, 12}));
    EXPECT_NE(plain->IndexQueryDate(&ev, INDEX_DATE_RECEIVED), nullptr);
    // Stamped with the start time: its minute, 30 seconds.
    for (const std::string& stamped : {root + "/" + envelope, partDir}) {
      std::tm tm = LocalMtime(stamped);
      // The seconds are fixed at 30 by the stamp, whatever second the rebuild started in.
      EXPECT_EQ(tm.tm_sec, 30) << stamped;
      EXPECT_EQ(tm.tm_mday, now.tm_mday) << stamped;
    }
    EXPECT_EQ(top.named("nested.eml")->IndexQueryChildCount(&ev), 4u);
  }

  // An envelope of an earlier burst is entered in place, and its body-part
  // directory is not taken for a folder.
  void ExpectOldEnvelopeInPlace(IndexContent& top, LogCapture& log) {
    Environment ev;
    SINDEX* old = top.file("17.ENV");
    ASSERT_NE(old, nullptr);
    // No raw letter's name is known for a note that was there before, so its file name serves as
    // its object name.
    EXPECT_STREQ(old->ObjQueryName(&ev), "17.ENV");
    EXPECT_STREQ(old->IndexQueryText(&ev, INDEX_TEXT_SUBJECT), "Old note");
    EXPECT_EQ(top.file("17"), nullptr);
    EXPECT_FALSE(fs::exists(root + "/17/QLBOX.NDX"));
    // The number in brackets is the depth: 0 for the directory the rebuild was given, 1 for its
    // sub-folders.
    EXPECT_TRUE(log.contains("TraverseDir[0]: skipping directory=17", 3));
  }

  // What is not mail stays and gets no entry; the folder's own files in
  // another case are passed over untouched.
  void ExpectNonMailLeft(IndexContent& top, LogCapture& log) {
    EXPECT_EQ(top.named("notes.txt"), nullptr);
    EXPECT_TRUE(fs::exists(root + "/notes.txt"));
    EXPECT_TRUE(log.contains("ProcessFile: invalid file " + root + "/notes.txt", 4));
    // Both files hold text that is neither a letter nor an index, so a rebuild that wrote to them
    // would show at once.
    EXPECT_EQ(ReadFile(root + "/qlbox.ndx"), "an index of another system\n");
    EXPECT_EQ(ReadFile(root + "/Qlbox.Seq"), "SEQ1\n");
    EXPECT_EQ(top.file("qlbox.ndx"), nullptr);
  }

  // The sub-folders' letters.
  void ExpectSubFolderLetters() {
    Environment ev;
    IndexContent inbox = ReadIndexOf(root + "/inbox");
    ASSERT_EQ(inbox.entries.size(), 1u);
    EXPECT_STREQ(inbox.entries[0]->ObjQueryName(&ev), "mixed_base64.eml");
    EXPECT_TRUE(fs::exists(root + "/inbox/" + inbox.entries[0]->SIndexQueryFileName(&ev)));
  }

  // Set by BuildTree, which has to run before any of the Expect helpers.
  std::string root;
};

TEST_F(ReindexTree, EveryFolderBookAndLetterGetsItsEntry) {
  BuildTree();
  LogCapture log;
  time_t before = std::time(nullptr);
  // The ten are two raw letters, the old envelope, three address books and four folders. notes.txt
  // gets no entry, and the letters inside inbox and 18 belong to those folders' own indexes.
  EXPECT_EQ(MailStoreMakeIndex(root.c_str(), nullptr, 0, 1), 10u);
  IndexContent top = ReadIndexOf(root);
  ASSERT_EQ(top.entries.size(), 10u) << log.dump();
  std::tm now{};
  localtime_r(&before, &now);

  ExpectFolders(top, now);
  ExpectBooks(top);
  ExpectRawLetterBurst(top, now);
  ExpectOldEnvelopeInPlace(top, log);
  ExpectNonMailLeft(top, log);
  ExpectSubFolderLetters();
  EXPECT_EQ(SortedMark(root), kZero);
  // No mark on 17 means that the part directory was not handled as a folder at all.
  EXPECT_EQ(SortedMark(root + "/17"), std::nullopt);

  // The per-entry records.
  EXPECT_TRUE(log.contains("ProcessDir: processed directory inbox", 6));
  EXPECT_TRUE(log.contains("ProcessAddressBook: processed address book Friends.hnm", 6));
  EXPECT_TRUE(log.contains("ProcessFile: processed file plain.eml", 6));
  EXPECT_TRUE(
      log.contains("ProcessFile: burst note; unburst note " + root + "/plain.eml deleted", 4));
  EXPECT_TRUE(log.contains("TraverseDir[1]: directory=" + root + "/inbox", 3));
  EXPECT_EQ(Out(), "");
}

TEST_F(ReindexTree, ASecondRebuildFindsTheSameEntriesAndBurstsNothing) {
  BuildTree();
  ASSERT_EQ(MailStoreMakeIndex(root.c_str(), nullptr, 0, 1), 10u);
  // fileNames sorts what it returns, so this compares which entries there are and not their order
  // in the index.
  std::vector<std::string> first = ReadIndexOf(root).fileNames();
  std::vector<std::string> files = ListDir(root);

  MAILSTORINDEXSTATS stats;
  std::set<std::string> progressDirs;
  // The callback is a plain function pointer, so the lambda can capture nothing and gets the set
  // through the context pointer. That context has to be set before the rebuild starts.
  stats.progress = [](void* context, const MAILSTORINDEXSTATS*, const char* directory) {
    static_cast<std::set<std::string>*>(context)->insert(directory);
  };
  stats.progressContext = &progressDirs;
  EXPECT_EQ(MailStoreMakeIndexWithStats(root.c_str(), nullptr, 0, 1, &stats), 10u);
  EXPECT_EQ(progressDirs, (std::set<std::string>{root, root + "/inbox", root + "/18",
                                                 root + "/Empty", root + "/OutBox"}));
  // Equal file names mean that the notes kept their envelope numbers and none was burst anew.
  EXPECT_EQ(ReadIndexOf(root).fileNames(), first);
  EXPECT_EQ(ListDir(root), files);
  EXPECT_EQ(stats.burst, 0u);
  // The folders' information files beside their directories are not mail.
  EXPECT_EQ(stats.unrecognized, 1u);
  EXPECT_EQ(stats.letters, 5u);  // plain, nested, 17 at the top; one each in inbox and 18
  EXPECT_EQ(stats.folders, 4u);
  EXPECT_EQ(stats.books, 3u);
  // The statistics cover the whole tree: ten entries at the top and one each in inbox and 18. The
  // return value above counts the top directory alone, hence 10 there and 12 here.
  EXPECT_EQ(stats.entries, 12u);
  EXPECT_EQ(stats.directories, 5u);
}

TEST_F(ReindexTest, BurstLettersAreDeletedOnlyWhenTheFlagIsExactlyOne) {
  for (std::uint32_t flag : {0u, 1u, 2u}) {
    SCOPED_TRACE(flag);
    std::string dir = tmp.mkdir("f" + std::to_string(flag));
    Letter("plain.eml", "f" + std::to_string(flag) + "/plain.eml");
    // The folder's lock file is the folder's own, never a letter.
    tmp.write("f" + std::to_string(flag) + "/" + SFOLDER_LOCK_FILE_NAME, "");
    // A flag of 2 keeps the letter just as 0 does.
    const bool kept = flag != 1;

    MAILSTORINDEXSTATS stats;
    EXPECT_EQ(MailStoreMakeIndexWithStats(dir.c_str(), nullptr, 0, flag, &stats), 1u);
    EXPECT_EQ(fs::exists(dir + "/plain.eml"), kept);
    EXPECT_EQ(Envelopes(dir).size(), 1u);
    EXPECT_EQ(stats.burst, 1u);
    EXPECT_EQ(stats.unburstDeleted, kept ? 0u : 1u);
    // Err empties the captured stream, so each pass of the loop sees its own messages alone.
    std::string err = Err();
    // The warning goes by any nonzero flag and the deletion by exactly 1, so a flag of 2 warns and
    // still keeps the letter.
    EXPECT_EQ(err.find("will be burst and deleted!") != std::string::npos, flag != 0) << err;
    EXPECT_TRUE(fs::exists(dir + "/" + SFOLDER_LOCK_FILE_NAME));

    // A kept letter is burst again by the next rebuild.
    EXPECT_EQ(MailStoreMakeIndex(dir.c_str(), nullptr, 0, flag), kept ? 2u : 1u);
    // A kept letter leaves the first note in place and adds a second, so two rebuilds give two
    // envelopes. A deleted letter cannot be burst twice, which leaves one.
    EXPECT_EQ(Envelopes(dir).size(), kept ? 2u : 1u);
    EXPECT_EQ(ReadIndexOf(dir).entries.size(), kept ? 2u : 1u);
    Err();
  }
}

TEST_F(ReindexTest, TheOwnersMarksAndKindWordsFollowTheUserId) {
  // Marks come from the store's own envelopes only: the same marks in a
  // raw letter's header (the mbox Status fields, the store's own field)
  // are a sender's and count for nothing.
  const std::string draft =
      "X-Mailstor-Envelope: 1\nFrom: Ann Lee <ann@example.org>\nTo: bob@example.com\nSubject: "
      "Draft\n"
      "X-Mailstor-Flags: 0x2000000\n\n--=_mailstor_part--\n";
  const std::string noSender =
      "To: bob@example.com\nCc: Dan <dan@example.net>\nSubject: Anonymous\n\nhi\n";
  const std::string read =
      "X-Mailstor-Envelope: 1\nFrom: eve@example.org\nTo: ann@example.org\nX-Mailstor-Flags: 0x10\n"
      "Subject: Read\n\n--=_mailstor_part--\n";
  const std::string rawMarks =
      "From: Ann Lee <ann@example.org>\nTo: bob@example.com\nSubject: Draft\nX-Status: TA\nStatus: "
      "RO\n"
      "X-Mailstor-Flags: 0x2000030\n\nnot sent yet\n";

  struct Case {
    const char* user;
    const char* letter;
    std::uint32_t kind;
    std::uint32_t ownerBits;
  };
  // The user decides the kind. The sender's own letter is SENT, or DRAFT if the store's envelope
  // carries the draft flag; for anyone else, or with no user given, it is READ. The same draft
  // therefore appears twice, as READ without a user and as DRAFT for ann.
  const Case cases[] = {
      {nullptr, "plain", INDEX_KIND_READ, 0},
      {"ANN", "plain", INDEX_KIND_SENT, NOTE_FLAG_FROM_OWNER},
      {"bob", "plain", INDEX_KIND_READ, NOTE_FLAG_TO_OWNER},
      {"Carol", "plain", INDEX_KIND_READ, NOTE_FLAG_TO_OWNER},  // the second To address
      {"dan", "plain", INDEX_KIND_READ, NOTE_FLAG_CC_OWNER},
      {"zed", "plain", INDEX_KIND_READ, 0},
      {nullptr, "draft", INDEX_KIND_READ, 0},
      {"ann", "draft", INDEX_KIND_DRAFT, NOTE_FLAG_FROM_OWNER},
      {"dan", "nosender", INDEX_KIND_READ, NOTE_FLAG_CC_OWNER},
      {"bob", "nosender", INDEX_KIND_READ, NOTE_FLAG_TO_OWNER},
      {"ann", "read", INDEX_KIND_READ, NOTE_FLAG_TO_OWNER},
      {"ann", "rawmarks", INDEX_KIND_SENT, NOTE_FLAG_FROM_OWNER},
  };
  Environment ev;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user ? c.user : "(no user)") + " " + c.letter);
    std::string rel = "u" + std::to_string(n++);
    std::string dir = tmp.mkdir(rel);
    if (std::string(c.letter) == "plain") Letter("plain.eml", rel + "/letter");
    // The file name makes the difference: as 1.ENV the text is an envelope of the store and its
    // flags count, while as letter it is raw mail that is burst first.
    if (std::string(c.letter) == "draft") tmp.write(rel + "/1.ENV", draft);
    if (std::string(c.letter) == "nosender") tmp.write(rel + "/letter", noSender);
    if (std::string(c.letter) == "read") tmp.write(rel + "/1.ENV", read);
    if (std::string(c.letter) == "rawmarks") tmp.write(rel + "/letter", rawMarks);
    ASSERT_EQ(MailStoreMakeIndex(dir.c_str(), c.user, 0, 1), 1u);
    IndexContent idx = ReadIndexOf(dir);
    ASSERT_EQ(idx.entries.size(), 1u);
    SINDEX* e = idx.entries[0].get();
    EXPECT_EQ(e->IndexQueryKind(&ev), c.kind);
    std::uint32_t flags = e->IndexQueryAddressFlags(&ev);
    // The from, to and cc owner flags lie in the lowest three bits; the mask keeps other flags,
    // such as draft or read, out of the comparison.
    EXPECT_EQ(flags & 7u, c.ownerBits);
    if (std::string(c.letter) == "draft") {
      // The flag comes from the envelope and is there without a user as well, although the kind is
      // then READ.
      EXPECT_TRUE(flags & NOTE_FLAG_DRAFT);
    }
    if (std::string(c.letter) == "read") {
      EXPECT_TRUE(flags & NOTE_FLAG_READ);
    }
    if (std::string(c.letter) == "rawmarks") {
      EXPECT_EQ(flags & (NOTE_FLAG_READ | NOTE_FLAG_ANSWERED | NOTE_FLAG_DRAFT), 0u);
    }
    if (std::string(c.letter) == "nosender") {
      // A letter without a From line has no sender text at all: the result is null, not an empty
      // string.
      EXPECT_EQ(e->IndexQueryText(&ev, INDEX_TEXT_SENDER), nullptr);
    }
  }
  Err();
}

TEST_F(ReindexTest, AnIndexThatCannotBeOpenedStillGetsTheSortedMark) {
  std::string dir = tmp.mkdir("ann");
  Letter("plain.eml", "ann/plain.eml");
  tmp.mkdir("ann/Work");
  WriteIndexOf(dir, {"old1", "old2"});
  std::string before = ReadFile(dir + "/QLBOX.NDX");
  FailStorageScope failing;
  FailStorageFailCall("MailStoreOpenIndex", 1, 0);
  LogCapture log;

  MAILSTORINDEXSTATS stats;
  EXPECT_EQ(MailStoreMakeIndexWithStats(dir.c_str(), nullptr, 0, 0, &stats), 0u);
  EXPECT_EQ(SortedMark(dir), kZero);
  EXPECT_EQ(ReadFile(dir + "/QLBOX.NDX"), before);
  EXPECT_TRUE(fs::exists(dir + "/plain.eml"));
  EXPECT_EQ(Envelopes(dir).size(), 0u);
  // The index is opened before the directory is listed. When that fails nothing is read or burst,
  // so no letter is turned into a note that has no index to go into.
  EXPECT_EQ(FailStorageCallCount("MailStoreFindFirst"), 0);
  const std::string line = "can't open index file " + dir + "/QLBOX.NDX, rc=31";
  EXPECT_EQ(Err(), "TraverseDir: " + line + "\n");
  EXPECT_TRUE(log.contains("TraverseDir: " + line, 5));
  EXPECT_EQ(stats.indexErrors, 1u);
  EXPECT_EQ(Out(), "");
}

TEST_F(ReindexTest, AListingThatFailsLeavesTheOldIndexInPlace) {
  struct Case {
    const char* method;
    const char* line;  // on the error stream
    int findCloses;
  };
  // A failed FindFirst yields no handle, so nothing is to be closed; after a failed FindNext the
  // open search must still be closed once. The second line stops at the handle, whose value varies
  // from run to run.
  for (const Case& c :
       {Case{"MailStoreFindFirst", "TraverseDir[0]: FindFirst error; handle=0, rc=3\n", 0},
        Case{"MailStoreFindNext", "TraverseDir[0]: FindNext error; handle=", 1}}) {
    SCOPED_TRACE(c.method);
    std::string dir = tmp.mkdir(std::string("d") + c.method);
    tmp.write(std::string("d") + c.method + "/a.HNM", "");
    tmp.write(std::string("d") + c.method + "/b.HNM", "");
    WriteIndexOf(dir, {"old1", "old2", "old3"});
    std::string before = ReadFile(dir + "/QLBOX.NDX");
    FailStorageScope failing;
    FailStorageFailCall(c.method, 1, 0);
    LogCapture log;

    EXPECT_EQ(MailStoreMakeIndex(dir.c_str(), nullptr, 0, 0), 0u);
    EXPECT_EQ(ReadFile(dir + "/QLBOX.NDX"), before);
    // The exact listing also shows that the abandoned new index left no temporary file behind.
    EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"QLBOX.NDX", "a.HNM", "b.HNM"}));
    EXPECT_EQ(FailStorageCallCount("MailStoreFindClose"), c.findCloses);
    std::string err = Err();
    // rfind from position 0 tests that the output starts with the line.
    EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
    EXPECT_NE(err.find("index file " + dir + "/QLBOX.NDX left as it was\n"), std::string::npos)
        << err;
    // Thirty characters reach about the end of the word error, which leaves the handle and the
    // line break out of the search in the log.
    EXPECT_TRUE(log.contains(std::string(c.line).substr(0, 30), 5));
    // The mark is set even though the old index stayed, as it is when the index cannot be opened.
    EXPECT_EQ(SortedMark(dir), kZero);
  }
}

TEST_F(ReindexTest, AnIndexThatCannotBePutInPlaceKeepsTheOldOne) {
  std::string dir = tmp.mkdir("ann");
  tmp.write("ann/a.HNM", "");
  WriteIndexOf(dir, {"old1"});
  std::string before = ReadFile(dir + "/QLBOX.NDX");
  FailStorageScope failing;
  FailStorageFailCall("MailStoreCloseIndex", 1, 0);

  MAILSTORINDEXSTATS stats;
  EXPECT_EQ(MailStoreMakeIndexWithStats(dir.c_str(), nullptr, 0, 0, &stats), 0u);
  EXPECT_EQ(ReadFile(dir + "/QLBOX.NDX"), before);
  EXPECT_EQ(Err(),
            "TraverseDir: can't put the new index file " + dir + "/QLBOX.NDX in place, rc=29\n");
  EXPECT_EQ(stats.indexErrors, 1u);
  // The address book's entry had been written before the close failed. Entries count once their
  // index is in place, so the total stays 0.
  EXPECT_EQ(stats.entries, 0u);
}

TEST_F(ReindexTest, VerboseRebuildsWarnAndListWhatTheyDo) {
  std::string dir = tmp.mkdir("ann");
  Letter("plain.eml", "ann/Work/plain.eml");
  Letter("broken/binary.bin", "ann/Work/junk.bin");
  tmp.write("ann/Friends.hnm", "");
  LogCapture log;

  // One trailing separator is trimmed; the warnings show the directory as given.
  EXPECT_EQ(MailStoreMakeIndex((dir + "/").c_str(), nullptr, 1, 1), 2u);
  EXPECT_EQ(Err(),
            "*** Warning! ***\n"
            "All index files under directory tree " +
                dir +
                "/\nwill be overwritten!\n"
                "All unburst letters under directory tree " +
                dir + "/\nwill be burst and deleted!\n");
  EXPECT_TRUE(log.contains(dir + ": trimmed trailing '/' in directory name", 4));
  EXPECT_TRUE(log.contains("TraverseDir[0]: directory=" + dir, 3));

  // Builds a console line as the rebuild prints it, with the name right-aligned in 60 columns; a
  // change of that width has to be made in both places.
  auto row = [](const std::string& name, const std::string& what) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%60s: %s\n", name.c_str(), what.c_str());
    return std::string(buf);
  };
  std::string out = Out();
  EXPECT_NE(out.find("Processing directory: " + dir + "/Work\n"), std::string::npos) << out;
  EXPECT_NE(out.find(row("plain.eml", "processed letter")), std::string::npos) << out;
  EXPECT_NE(out.find(row("junk.bin", "unrecognized")), std::string::npos) << out;
  EXPECT_NE(out.find(row("Work", "processed")), std::string::npos) << out;
  EXPECT_NE(out.find(row("Friends.hnm", "processed book")), std::string::npos) << out;
  // The sub-folder's lines come before its own entry's.
  EXPECT_LT(out.find(row("plain.eml", "processed letter")), out.find(row("Work", "processed")));

  // Without the flags, nothing at all on the console.
  EXPECT_EQ(MailStoreMakeIndex(dir.c_str(), nullptr, 0, 0), 2u);
  // Out was emptied above, so this sees the second rebuild alone, which ran with both the verbose
  // and the delete flag at 0.
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(Err(), "");
}

// A storage object that, after every entry it writes, reads the index of one
// folder as a session listing it would.
std::string g_peekIndex;
// One element for each entry written, holding the sorted file names a reader saw at that moment.
// It is global because the rebuild creates the store object itself, so the test has no object to
// ask.
std::vector<std::vector<std::string>> g_peeks;

class PEEKSTOR : public MSFILE {
 public:
  std::uint32_t MailStoreWriteIndex(Environment* ev, PIPE* pipe, INDEX* entry) override {
    std::uint32_t rc = MSFILE::MailStoreWriteIndex(ev, pipe, entry);
    // ReadIndexOf makes a plain MSFILE store of its own, so the peek does not come back into this
    // method. It runs after the base class has written the entry, when a new index written in
    // place would already show.
    g_peeks.push_back(ReadIndexOf(g_peekIndex).fileNames());
    return rc;
  }
};

}  // namespace

// Gives the class system a PEEKSTOR derived from MSFILE; the test below passes its PEEKSTORClass
// to the session class.
QOR_DECLARE_CLASS(PEEKSTOR, QorClass)
QOR_DEFINE_CLASS(PEEKSTOR, QorClass, &MSFILENewClass, nullptr,
                 qorDescribe<PEEKSTOR>("PEEKSTOR", "MSFILE", {}, false, false))

namespace {

TEST_F(ReindexTest, AReaderDuringARebuildSeesTheOldIndexWhole) {
  std::string dir = tmp.mkdir("ann");
  Letter("plain.eml", "ann/plain.eml");
  Letter("qp.eml", "ann/qp.eml");
  tmp.write("ann/Friends.hnm", "");
  Letter("nested.eml", "ann/Work/nested.eml");
  WriteIndexOf(dir, {"old1", "old2"});
  g_peekIndex = dir;
  g_peeks.clear();
  Environment ev;
  // The rebuild takes its store from the session class, so this is what puts PEEKSTOR in its way.
  // The null passed after the rebuild ends that; otherwise later tests would go on peeking.
  SSESSIONClass()->M_SSessionSetMailStoreClass(&ev, PEEKSTORClass());

  EXPECT_EQ(MailStoreMakeIndex(dir.c_str(), nullptr, 0, 1), 4u);
  SSESSIONClass()->M_SSessionSetMailStoreClass(&ev, nullptr);
  // Five entries were written (one into Work's index while the top index was
  // open); every read in between found the old index, complete.
  ASSERT_EQ(g_peeks.size(), 5u);
  for (const auto& seen : g_peeks) EXPECT_EQ(seen, (std::vector<std::string>{"old1", "old2"}));
  IndexContent now = ReadIndexOf(dir);
  // Once the rebuild has returned, the four new entries are there and the old ones are gone: the
  // top index was exchanged whole.
  EXPECT_EQ(now.entries.size(), 4u);
  EXPECT_EQ(now.file("old1"), nullptr);
  EXPECT_NE(now.file("Work"), nullptr);
  Err();
}

TEST_F(ReindexTest, ANewFolderGetsItsEmptyIndexAndTheSortedMark) {
  std::string dir = tmp.mkdir("ann");
  Environment ev;
  Owned<SFOLDER> top(qorNew<SFOLDER>(SFOLDERClass(), &ev));
  top->ObjSetName(&ev, dir.c_str());
  // Marks the directory as one that is there already. The sub-folder below is not marked, so
  // creating its handle makes the folder.
  top->FolderSetFlags(&ev, FOLDER_EXISTING);
  Owned<HANDLE> parent(HANDLEClass()->HandleCreate(&ev, nullptr, top.get(), nullptr));
  ASSERT_NE(parent, nullptr);
  ASSERT_STREQ(parent->HandleQueryName(&ev), dir.c_str());

  Owned<SFOLDER> sub(qorNew<SFOLDER>(SFOLDERClass(), &ev));
  sub->ObjSetName(&ev, "Projects");
  Owned<HANDLE> child(HANDLEClass()->HandleCreate(&ev, parent.get(), sub.get(), nullptr));
  ASSERT_NE(child, nullptr);
  // The child was named Projects alone; its handle's name is that joined to the parent's path.
  ASSERT_STREQ(child->HandleQueryName(&ev), (dir + "/Projects").c_str());

  IndexContent idx = ReadIndexOf(dir + "/Projects");
  EXPECT_TRUE(idx.exists);
  EXPECT_TRUE(idx.entries.empty());
  EXPECT_EQ(SortedMark(dir + "/Projects"), kZero);
  // The message shows that creating the folder runs a rebuild on the new directory with a nonzero
  // delete flag.
  EXPECT_EQ(Err(), "All unburst letters under directory tree " + dir +
                       "/Projects\nwill be burst and deleted!\n");
  EXPECT_EQ(Out(), "");
  // The parent's index has the new folder's entry.
  EXPECT_NE(ReadIndexOf(dir).file("Projects"), nullptr);
  // The child goes before the parent it was created under, and both go before the folders and ev
  // they were made with.
  child.reset();
  parent.reset();
}

}  // namespace
