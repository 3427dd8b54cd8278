// Opening handles: folder listings (batches, child types, kind-1 counts,
// the child-count repair, old-version records, names from the index),
// a close that comes during a listing, notes, note parts, address books,
// and the failure paths.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "internal/base/test_hooks.h"
#include "internal/mailctrl/handle_open.h"
#include "internal/mailctrl/test_hooks.h"
#include "internal/server/test_hooks.h"
#include "mailstor/base/nickdb.h"
#include "mailstor/base/note.h"
#include "mailstor/server/folder_files.h"
#include "mailstor/server/snickdb.h"
#include "open_fixture.h"
#include "support/failing_storage.h"
#include "support/letter_store.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

struct BatchCase {
  int entries;
  std::vector<std::uint32_t> batches;
  std::vector<int> logged;  // "block count now equals" values, in order
};

class FolderListingTest : public OpenTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(FolderListingTest, HandsEntriesOnInGrowingBatches) {
  const BatchCase& c = GetParam();
  WriteIndex("F", Notes(c.entries));
  WatchedSession s(store.path());
  HANDLE* h = FolderHandle(s.get(), "F");
  LogCapture log;

  void* result = h->HandleOpen(&ev, folders.back());

  EXPECT_EQ(s.counts(), c.batches);
  std::vector<int> logged;
  for (const LogRecord& r : log.records())
    if (int n; std::sscanf(r.text.c_str(), "HandleOpen: block count now equals %d", &n) == 1)
      logged.push_back(n);
  EXPECT_EQ(logged, c.logged);

  // The result is the child list, not a child; the children follow the index.
  std::vector<HANDLE*> kids = Children(h);
  ASSERT_EQ(kids.size(), static_cast<std::size_t>(c.entries));
  EXPECT_NE(result, nullptr);
  if (!kids.empty()) {
    EXPECT_NE(result, kids.front());
  }
  std::vector<std::string> listed;
  for (const Seen& n : s.seen()) listed.insert(listed.end(), n.files.begin(), n.files.end());
  for (int i = 0; i < c.entries; ++i) {
    EXPECT_EQ(listed[i], std::to_string(i + 1) + ".ENV");
    EXPECT_EQ(NameOf(&ev, kids[i]), store.file("F/" + std::to_string(i + 1) + ".ENV"));
    EXPECT_EQ(kids[i]->HandleQueryType(&ev), HT_NOTE);
  }
  EXPECT_EQ(h->HandleQueryFlag(&ev, HF_OPEN | HF_OPENED), 1u);
  EXPECT_EQ(h->HandleQueryFlag(&ev, HF_INUSE), 0u);
  EXPECT_EQ(h->HandleClose(&ev), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FolderListingTest,
    ::testing::Values(BatchCase{0, {0}, {16}}, BatchCase{8, {8, 0}, {16, 32}},
                      BatchCase{300, {8, 16, 32, 64, 128, 52}, {16, 32, 64, 128, 128, 128}}),
    [](const ::testing::TestParamInfo<BatchCase>& i) {
      return std::to_string(i.param.entries) + "Entries";
    });

TEST_F(OpenTest, ChildTypesFollowTheKindWord) {
  WriteIndex("F", {{"sub", 0x00010000},
                   {"1.ENV", 0x00000002},
                   {"part.TXT", 0x00000100},
                   {"book.HNM", 0x0F000000},
                   {"odd", 0},
                   {"both", 0x00010004}});
  WatchedSession s(store.path());
  HANDLE* h = FolderHandle(s.get(), "F");
  h->HandleOpen(&ev, folders.back());
  std::vector<std::uint32_t> types;
  for (HANDLE* c : Children(h)) types.push_back(c->HandleQueryType(&ev));
  EXPECT_THAT(types,
              ElementsAre(HT_FOLDER, HT_NOTE, HT_NOTEPART, HT_ADDRBOOK, HT_UNKNOWN, HT_FOLDER));
  h->HandleClose(&ev);
}

TEST_F(OpenTest, AFolderWithChildrenIsNotReadAgain) {
  WriteIndex("F", Notes(3));
  WatchedSession s(store.path());
  HANDLE* h = FolderHandle(s.get(), "F");
  h->HandleOpen(&ev, folders.back());
  std::vector<HANDLE*> first = Children(h);
  s.clear();
  WriteIndex("F", Notes(5));

  void* result = h->HandleOpen(&ev, folders.back());

  EXPECT_EQ(result, first.front());
  EXPECT_EQ(Children(h), first);
  EXPECT_TRUE(s.seen().empty());
  h->HandleClose(&ev);
}

TEST_F(OpenTest, RepairsTheChildCountInTheParentIndex) {
  WriteIndex("", {{"F", 0x00010000, 5}, {"G", 0x00010000, 7}});
  WriteIndex("F", Notes(3));
  WatchedSession s(store.path());
  HANDLE* h = FolderHandle(s.get(), "F");
  LogCapture log;

  h->HandleOpen(&ev, folders.back());

  EXPECT_EQ(StoredChildCount("", "F"), 3u);
  EXPECT_EQ(StoredChildCount("", "G"), 7u);
  std::vector<Seen> seen = s.seen();
  ASSERT_EQ(seen.size(), 2u);  // the listing, then the repaired entry
  EXPECT_EQ(seen.back().count, 1u);
  EXPECT_THAT(seen.back().files, ElementsAre("F"));
  EXPECT_THAT(seen.back().childCounts, ElementsAre(3u));
  EXPECT_EQ(log.count("HandleOpen: reset parent object child count to 3", 4), 1);
  h->HandleClose(&ev);
}

// An index rebuild holds a parent's lock while it takes each child's. The
// repair of the folder's count in its parent's index must not ask for the
// parent's lock while it holds the folder's own, or the two would wait for
// each other until one gave up.
TEST_F(OpenTest, TheCountRepairTakesTheParentLockInOrder) {
  WriteIndex("", {{"F", 0x00010000, 9}});
  WriteIndex("F", Notes(3));
  const std::uint32_t oldLimit = SFolderLockSetWaitLimit(200);
  const std::string parentIndex = store.file("QLBOX.NDX");
  const std::string folderIndex = store.file("F/QLBOX.NDX");
  std::mutex m;
  std::condition_variable cv;
  bool holding = false, go = false;
  std::thread rebuild([&] {
    SFolderLock* parent = SFolderLockFileName(nullptr, parentIndex.c_str());
    {
      std::unique_lock<std::mutex> g(m);
      holding = true;
      cv.notify_all();
      cv.wait(g, [&] { return go; });
    }
    SFolderLock* child =
        SFolderLockFileName(nullptr, folderIndex.c_str());  // waits for the listing
    SFolderLockFileName(child, nullptr);
    SFolderLockFileName(parent, nullptr);
  });
  {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return holding; });
  }
  WatchedSession s(store.path());
  HANDLE* h = FolderHandle(s.get(), "F");
  s.during = [&](std::size_t n) {
    if (n != 0) return;
    {
      std::lock_guard<std::mutex> g(m);
      go = true;
      cv.notify_all();
    }
    while (SFolderLockQueryWaiting() == 0) std::this_thread::yield();  // the rebuild waits for F
  };
  LogCapture log;

  h->HandleOpen(&ev, folders.back());
  rebuild.join();

  EXPECT_EQ(StoredChildCount("", "F"), 3u);
  EXPECT_EQ(log.count("HandleOpen: reset parent object child count to 3", 4), 1);
  EXPECT_FALSE(log.contains("gave up waiting"));
  SFolderLockSetWaitLimit(oldLimit);
  h->HandleClose(&ev);
}

TEST_F(OpenTest, AMatchingChildCountIsLeftAlone) {
  WriteIndex("", {{"F", 0x00010000, 3}});
  WriteIndex("F", Notes(3));
  const std::string parentIndex = store.file("QLBOX.NDX");
  const std::string before = ReadFile(parentIndex);
  struct stat st0;
  ASSERT_EQ(::stat(parentIndex.c_str(), &st0), 0);
  WatchedSession s(store.path());
  HANDLE* h = FolderHandle(s.get(), "F");
  LogCapture log;

  h->HandleOpen(&ev, folders.back());

  struct stat st1;
  ASSERT_EQ(::stat(parentIndex.c_str(), &st1), 0);
  EXPECT_EQ(st1.st_ino, st0.st_ino);  // not rewritten
  EXPECT_EQ(ReadFile(parentIndex), before);
  EXPECT_EQ(s.counts(), (std::vector<std::uint32_t>{3}));
  EXPECT_FALSE(log.contains("reset parent object child count"));
  h->HandleClose(&ev);
}

TEST_F(OpenTest, OldVersionRecordsAreListedAndMarkTheFolder) {
  std::vector<TestEntry> entries = Notes(3);
  entries[1].version = INDEX_RECORD_VERSION_OLD;
  WriteIndex("", {{"F", 0x00010000, 3}});
  WriteIndex("F", entries);
  WriteIndex("G", Notes(2));
  WatchedSession s(store.path());
  HANDLE* f = FolderHandle(s.get(), "F");
  HANDLE* g = FolderHandle(s.get(), "G");

  f->HandleOpen(&ev, folders[0]);
  g->HandleOpen(&ev, folders[1]);

  EXPECT_THAT(s.seen()[0].files, ElementsAre("1.ENV", "2.ENV", "3.ENV"));
  SFOLDER* x = qorNew<SFOLDER>(SFOLDERClass(), &ev);
  x->ObjSetHandle(&ev, f);
  ASSERT_EQ(x->ObjReadExtInfo(&ev), 0u);
  EXPECT_EQ(x->ObjQueryExtInfoItem(&ev, "$OLDVER "), std::string(1, '\x01'));
  x->ObjSetHandle(&ev, g);
  ASSERT_EQ(x->ObjReadExtInfo(&ev), 0u);
  EXPECT_FALSE(x->ObjQueryExtInfoItem(&ev, "$OLDVER ").has_value());
  EXPECT_FALSE(PathExists(store.file("G.XTR")));
  qorFree(x, &ev);
  f->HandleClose(&ev);
  g->HandleClose(&ev);
}

TEST_F(OpenTest, InboxEntriesGetTheirKindOneCount) {
  WriteIndex("F", {{"In", 0x00110000}, {"Other", 0x00010000}, {"1.ENV", 1}});
  WriteIndex("F/In", {{"1.ENV", 1}, {"2.ENV", 2}, {"3.ENV", 1}, {"4.ENV", 0x10}});
  WriteIndex("F/Other", {{"1.ENV", 1}});
  WatchedSession s(store.path());
  HANDLE* h = FolderHandle(s.get(), "F");
  h->HandleOpen(&ev, folders.back());
  EXPECT_THAT(s.seen()[0].kindCounts, ElementsAre(2u, 0u, 0u));
  h->HandleClose(&ev);
}

TEST_F(OpenTest, FileNamesThatLeaveTheFolderAreRefused) {
  WriteIndex("F", {{"1.ENV", 1},
                   {"../../etc", 0x00110000},
                   {"..", 0x00010000},
                   {"a/b.ENV", 1},
                   {"", 1},
                   {"2.ENV", 1}});
  WatchedSession s(store.path());
  HANDLE* h = FolderHandle(s.get(), "F");
  LogCapture log;

  h->HandleOpen(&ev, folders.back());

  std::vector<std::string> names;
  for (HANDLE* c : Children(h)) names.push_back(NameOf(&ev, c));
  EXPECT_THAT(names, ElementsAre(store.file("F/1.ENV"), "", store.file("F/2.ENV")));
  EXPECT_THAT(s.seen()[0].files, ElementsAre("1.ENV", "", "2.ENV"));
  EXPECT_EQ(log.count("has an unsafe file name", 5), 3);
  EXPECT_EQ(log.count("HandleOpen: index entry from index file " + store.file("F/QLBOX.NDX") +
                          " has no file name",
                      5),
            1);
  h->HandleClose(&ev);
}

TEST_F(OpenTest, ChildrenAreWritableOnlyUnderAWritableParentAndFile) {
  WriteIndex("F", Notes(2));
  store.write("F/1.ENV", "x");
  store.write("F/2.ENV", "x");
  ASSERT_EQ(::chmod(store.file("F/2.ENV").c_str(), 0400), 0);
  WatchedSession s(store.path());

  for (bool writable : {true, false}) {
    s.clear();
    HANDLE* h = FolderHandle(s.get(), "F");
    h->HandleSetFlag(&ev, HF_WRITABLE, writable ? 1 : 0);
    h->HandleOpen(&ev, folders.back());
    EXPECT_EQ(folders.back()->AnyQueryReadonly(&ev), writable ? 0 : 1);
    std::vector<HANDLE*> kids = Children(h);
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_EQ(kids[0]->HandleQueryFlag(&ev, HF_WRITABLE), writable ? 1u : 0u);
    EXPECT_EQ(kids[1]->HandleQueryFlag(&ev, HF_WRITABLE), 0u);
    EXPECT_THAT(s.seen()[0].readonly, ElementsAre(writable ? 0 : 1, 1));
    h->HandleClose(&ev);
  }
}

TEST_F(OpenTest, AMissingIndexLeavesTheHandleOpenWithoutNotification) {
  store.mkdir("F");
  WatchedSession s(store.path());
  HANDLE* h = FolderHandle(s.get(), "F");
  LogCapture log;

  EXPECT_EQ(h->HandleOpen(&ev, folders.back()), nullptr);

  EXPECT_EQ(log.count("HandleOpen: can't open file " + store.file("F/QLBOX.NDX") + ", rc=0", 5), 1);
  EXPECT_TRUE(s.seen().empty());
  EXPECT_EQ(h->HandleQueryFlag(&ev, HF_OPEN | HF_OPENED), 1u);
  EXPECT_EQ(h->HandleQueryFlag(&ev, HF_INUSE), 0u);
  EXPECT_EQ(h->HandleClose(&ev), 0u);
}

TEST_F(OpenTest, StorageFailuresEndTheListingCleanly) {
  WriteIndex("", {{"F", 0x00010000, 9}});
  WriteIndex("F", Notes(9));
  FailStorageScope failing;
  WatchedSession s(store.path());

  // The index cannot be opened: nothing is listed, nothing repaired.
  FailStorageFailCall("MailStoreOpenIndex");
  HANDLE* h = FolderHandle(s.get(), "F");
  EXPECT_EQ(h->HandleOpen(&ev, folders.back()), nullptr);
  EXPECT_TRUE(s.seen().empty());
  EXPECT_EQ(h->HandleClose(&ev), 0u);

  // A read fails in the middle: what was read is listed, and the count
  // is not "repaired" from a listing that did not see the whole index.
  FailStorageFailCall("MailStoreReadIndex", 5);
  h = FolderHandle(s.get(), "F");
  LogCapture log;
  EXPECT_NE(h->HandleOpen(&ev, folders.back()), nullptr);
  EXPECT_EQ(Children(h).size(), 4u);
  EXPECT_EQ(s.counts(), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(StoredChildCount("", "F"), 9u);
  EXPECT_TRUE(log.contains("can't be read past entry 4", 5)) << log.dump();
  EXPECT_EQ(FailStorageCallCount("MailStoreCloseIndex"), 1);
  h->HandleClose(&ev);
}

// A host whose notification handler throws (here: out of memory) makes the
// open fail with a record; the exception does not reach the host through
// the library, and nothing the listing held is left behind.
TEST_F(OpenTest, AnExceptionInsideAnOpenFailsTheOpenOnly) {
  WriteIndex("", {{"F", 0x00010000, 3}});
  WriteIndex("F", Notes(3));
  WatchedSession s(store.path());
  s.during = [](std::size_t) { throw std::bad_alloc(); };
  HANDLE* h = FolderHandle(s.get(), "F");
  LogCapture log;
  void* opened = reinterpret_cast<void*>(1);
  EXPECT_NO_THROW(opened = h->HandleOpen(&ev, folders.back()));
  EXPECT_EQ(opened, nullptr);
  EXPECT_TRUE(log.contains("HandleOpen: out of memory; the call failed", 5)) << log.dump();
  s.during = nullptr;
  EXPECT_EQ(h->HandleClose(&ev), 0u);
}

TEST_F(OpenTest, AnUnknownTypeOpensWithoutResult) {
  WatchedSession s(store.path());
  HANDLE* h = FolderHandle(s.get(), "F");
  h->HandleSetType(&ev, 7);
  LogCapture log;
  EXPECT_EQ(h->HandleOpen(&ev, folders.back()), nullptr);
  EXPECT_TRUE(log.contains("HandleOpen: type=UNKNOWN (0x7)", 5));
  EXPECT_EQ(h->HandleQueryFlag(&ev, HF_OPEN | HF_OPENED), 1u);
  h->HandleClose(&ev);
}

// A close of the folder during its listing: the listing stops after the
// record it is at, the batch it was filling is not handed on, the count is
// not checked, and the open carries out the close at its end.
void ExpectClosedDuringListing(const WatchedSession& s, HANDLE* h, void* result,
                               const LogCapture& log) {
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(s.counts(), (std::vector<std::uint32_t>{8}));
  EXPECT_EQ(log.count("HandleClose: Deferring close of in-use handle", 3), 1);
  char text[64];
  std::snprintf(text, sizeof text, "HandleClose: Closing obsolete handle %p",
                static_cast<void*>(h));
  EXPECT_EQ(log.count(text, 3), 1);
  EXPECT_FALSE(log.contains("reset parent object child count"));
  EXPECT_FALSE(qorIsLive(h));  // a root handle is freed by its close
}

TEST_F(OpenTest, ACloseFromTheSessionCallbackStopsTheListing) {
  WriteIndex("", {{"F", 0x00010000, 0}});
  WriteIndex("F", Notes(300));
  WatchedSession s(store.path());
  HANDLE* h = FolderHandle(s.get(), "F");
  s.during = [&](std::size_t n) {
    if (n == 0) {
      EXPECT_EQ(h->HandleClose(&ev), 0u);
    }
  };
  LogCapture log;

  void* result = h->HandleOpen(&ev, folders.back());

  ExpectClosedDuringListing(s, h, result, log);
  EXPECT_EQ(StoredChildCount("", "F"), 0u);
  // The child handles listed are gone with the folder's own.
  const std::vector<Seen> seen = s.seen();
  ASSERT_EQ(seen.size(), 1u);
  for (HANDLE* c : seen[0].handles) EXPECT_FALSE(qorIsLive(c));
  EXPECT_EQ(s.get()->SSessionQueryItemCount(&ev), 0u);
}

TEST_F(OpenTest, ACloseFromAnotherThreadStopsTheListing) {
  WriteIndex("F", Notes(300));
  WatchedSession s(store.path());
  HANDLE* h = FolderHandle(s.get(), "F");
  std::mutex m;
  std::condition_variable cv;
  bool asked = false, done = false;
  std::uint32_t closeResult = 99;
  std::thread closer([&] {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return asked; });
    Environment ev2;
    closeResult = h->HandleClose(&ev2);
    done = true;
    cv.notify_all();
  });
  // The first batch makes the other thread close the folder and waits until
  // that close has returned: it must have been deferred.
  s.during = [&](std::size_t n) {
    if (n != 0) return;
    std::unique_lock<std::mutex> g(m);
    asked = true;
    cv.notify_all();
    cv.wait(g, [&] { return done; });
  };
  LogCapture log;

  void* result = h->HandleOpen(&ev, folders.back());
  closer.join();

  EXPECT_EQ(closeResult, 0u);
  ExpectClosedDuringListing(s, h, result, log);
}

TEST_F(OpenTest, AHandleClosedDuringItsOpenListsFullyWhenOpenedAgain) {
  WriteIndex("", {{"F", 0x00010000, 20}});
  WriteIndex("F", Notes(20));
  WatchedSession s(store.path());
  HANDLE* root = FolderHandle(s.get(), "");
  root->HandleOpen(&ev, folders.back());
  ASSERT_EQ(Children(root).size(), 1u);
  HANDLE* f = Children(root)[0];
  SFOLDER* obj = qorNew<SFOLDER>(SFOLDERClass(), &ev);
  s.clear();
  s.during = [&](std::size_t n) {
    if (n == 0) f->HandleClose(&ev);
  };
  EXPECT_EQ(f->HandleOpen(&ev, obj), nullptr);
  EXPECT_TRUE(qorIsLive(f));  // a child stays, closed, in its parent's list
  EXPECT_EQ(f->HandleQueryFlag(&ev, HF_OPEN), 0u);
  EXPECT_EQ(Children(f).size(), 0u);

  s.during = nullptr;
  s.clear();
  EXPECT_NE(f->HandleOpen(&ev, obj), nullptr);
  EXPECT_EQ(Children(f).size(), 20u);
  EXPECT_EQ(s.counts(), (std::vector<std::uint32_t>{8, 12}));
  qorFree(obj, &ev);
  f->HandleClose(&ev);
  root->HandleClose(&ev);
}

TEST_F(OpenTest, ANoteIsFilledFromItsEnvelope) {
  LetterStore letters(store.path());
  letters.AddFolder("", "F");
  const std::string env = letters.AddLetter("F", "mixed_base64.eml");
  ASSERT_FALSE(env.empty());
  letters.Write();
  WatchedSession s(store.path());
  HANDLE* f = FolderHandle(s.get(), "F");
  f->HandleOpen(&ev, folders.back());
  ASSERT_EQ(Children(f).size(), 1u);
  HANDLE* n = Children(f)[0];
  ASSERT_EQ(NameOf(&ev, n), env);
  LogCapture log;

  std::unique_ptr<SNOTE, QorDeleter> note(qorNew<SNOTE>(SNOTEClass(), &ev));
  EXPECT_NE(n->HandleOpen(&ev, note.get()), nullptr);  // the note's child list

  EXPECT_EQ(note->ObjQueryParsed(&ev), 1);
  EXPECT_STREQ(note->NpHeaderQueryField(&ev, NPH_FIELD_FROM), "Ann Lee <ann@example.org>");
  ASSERT_GE(note->NoteQueryPartCount(&ev), 2u);
  for (QLOBJ* p = note->ObjQueryFirstItem(&ev); p; p = note->ObjQueryNextItem(&ev, p))
    EXPECT_EQ(p->ObjQuerySession(&ev), s.get());
  char text[160];
  std::snprintf(text, sizeof text, "HandleOpen: type=NOTE, self=%p, full file name=%s",
                static_cast<void*>(n), env.c_str());
  EXPECT_EQ(log.count(text, 3), 1);

  // A note object filled already is not read again; its parts still join
  // the session.
  std::unique_ptr<SNOTE, QorDeleter> filled(qorNew<SNOTE>(SNOTEClass(), &ev));
  filled->ObjSetParsed(&ev, 1);
  filled->NpHeaderSetField(&ev, NPH_FIELD_SUBJECT, "kept");
  filled->NoteAddPart(&ev, qorNew<SNPDATA>(SNPDATAClass(), &ev));
  n->HandleOpen(&ev, filled.get());
  EXPECT_STREQ(filled->NpHeaderQueryField(&ev, NPH_FIELD_SUBJECT), "kept");
  EXPECT_EQ(filled->NoteQueryPartCount(&ev), 1u);
  EXPECT_EQ(filled->ObjQueryFirstItem(&ev)->ObjQuerySession(&ev), s.get());
  n->HandleClose(&ev);
  f->HandleClose(&ev);
}

TEST_F(OpenTest, ANotePartIsFilledThroughHandleRead) {
  LetterStore letters(store.path());
  letters.AddFolder("", "F");
  const std::string env = letters.AddLetter("F", "plain.eml");
  ASSERT_FALSE(env.empty());
  letters.Write();
  WatchedSession s(store.path());
  HANDLE* f = FolderHandle(s.get(), "F");
  f->HandleOpen(&ev, folders.back());
  HANDLE* n = Children(f).at(0);
  std::unique_ptr<SNOTE, QorDeleter> note(qorNew<SNOTE>(SNOTEClass(), &ev));
  n->HandleOpen(&ev, note.get());
  const std::string file = note->ObjQueryFirstItem(&ev)->ObjQueryName(&ev);
  HANDLE* part = n->HandleMakeChild(&ev, file.c_str(), HT_NOTEPART);
  LogCapture log;

  std::unique_ptr<SNPDATA, QorDeleter> data(qorNew<SNPDATA>(SNPDATAClass(), &ev));
  data->ObjSetHandle(&ev, part);  // the section read is the one of the bound handle
  EXPECT_EQ(part->HandleOpen(&ev, data.get()), data.get());

  EXPECT_EQ(data->NpDataQueryFormat(&ev), NPDATA_FORMAT_FILE);
  EXPECT_EQ(std::string(data->NpDataQueryData(&ev)), file);
  EXPECT_STREQ(data->NpDataQueryType(&ev), "text");
  EXPECT_STREQ(data->NpDataQuerySubtype(&ev), "plain");
  char text[200];
  std::snprintf(text, sizeof text, "HandleOpen: type=NOTEPART, self=%p, full file name=%s",
                static_cast<void*>(part), file.c_str());
  EXPECT_EQ(log.count(text, 3), 1);

  // Without an object, the read makes one for the caller.
  part->HandleClose(&ev);
  auto* made = static_cast<QLOBJ*>(part->HandleOpen(&ev, nullptr));
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(qorObjIsA(made, SNPDATAClass()));
  qorFree(made, &ev);
  part->HandleClose(&ev);
  n->HandleClose(&ev);
  f->HandleClose(&ev);
}

// Address books.

constexpr const char* kNames =
    ":nick.ME\n  :name.Ann Lee\n  :userid.ann\n:nick.BOB\n  :name.Bob Roe\n";

struct LoadWatch {
  std::mutex m;
  std::condition_variable cv;
  std::vector<SNICKDB*> loads;
  static void hook(SNICKDB* db, void* self) {
    auto* w = static_cast<LoadWatch*>(self);
    std::lock_guard<std::mutex> g(w->m);
    w->loads.push_back(db);
    w->cv.notify_all();
  }
  void waitFor(std::size_t n) {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return loads.size() >= n; });
  }
};

class AddrBookTest : public OpenTest {
 protected:
  void SetUp() override {
    OpenTest::SetUp();
    std::string book = store.write("F/BOOK.HNM", kNames);
    // Older than any database made now, so the background part finds the
    // names current and does not load them again.
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, book.c_str(), old, 0), 0);
    WriteIndex("F", {{"BOOK.HNM", 0x0F000000}});
    SNickDbSetLoadHook(&LoadWatch::hook, &watch);
  }
  void TearDown() override {
    SNickDbSetLoadHook(nullptr, nullptr);
    OpenTest::TearDown();
  }
  // The book's handle under the folder open in the session.
  HANDLE* Book(HANDLE* folder) {
    SFOLDER* obj = qorNew<SFOLDER>(SFOLDERClass(), &ev);
    folder->HandleOpen(&ev, obj);
    qorFree(obj, &ev);
    return Children(folder).at(0);
  }
  SNICKDB* Database(HANDLE* book) {
    return static_cast<SNICKDB*>(StateOf(book)->ObjStateQueryUserData(&ev));
  }
  static std::uint16_t Key(Environment* ev, HANDLE* h) {
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(h->HandleQueryUserData(ev)));
  }
  LoadWatch watch;
};

// A clock in minute 0 whose first two reads give one key, so that the
// second open meets the first one's key; from then on it moves a hundredth
// for every 10 ms that really pass, as a clock does.
struct FirstMinute {
  static inline int reads = 0;
  static inline std::chrono::steady_clock::time_point collided;
  static void clock(DATETIME* now) {
    DateTimeQueryCurrentDateTime(now);
    now->minutes = 0;
    now->seconds = 7;
    if (reads++ < 2) {
      now->hundredths = 0;
      collided = std::chrono::steady_clock::now();
      return;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - collided);
    now->hundredths = static_cast<std::uint8_t>((ms.count() / 10) % 100);
  }
};

// In the first minute of an hour the wait between key attempts is still a
// tick of the clock: a second open in the same hundredth gets a key of its own.
TEST_F(AddrBookTest, KeysAreClaimedInTheFirstMinuteOfAnHourToo) {
  HandleTestSetKeyClock(&FirstMinute::clock);
  WatchedSession s1(store.path()), s2(store.path());
  HANDLE* b1 = Book(FolderHandle(s1.get(), "F"));
  HANDLE* b2 = Book(FolderHandle(s2.get(), "F"));
  QLOBJ* obj = qorNew<QLOBJ>(QLOBJClass(), &ev);
  EXPECT_EQ(b1->HandleOpen(&ev, obj), nullptr);
  EXPECT_EQ(b2->HandleOpen(&ev, obj), nullptr);
  HandleTestSetKeyClock(nullptr);
  watch.waitFor(1);
  EXPECT_NE(Key(&ev, b1), 0);
  EXPECT_NE(Key(&ev, b2), 0);
  EXPECT_NE(Key(&ev, b1), Key(&ev, b2));
  EXPECT_EQ(b1->HandleClose(&ev), 0u);
  EXPECT_EQ(b2->HandleClose(&ev), 0u);
  qorFree(obj, &ev);
}

TEST_F(AddrBookTest, OneDatabaseIsSharedAndFreedWithTheLastClose) {
  WatchedSession s1(store.path()), s2(store.path());
  HANDLE* f1 = FolderHandle(s1.get(), "F");
  HANDLE* f2 = FolderHandle(s2.get(), "F");
  HANDLE* b1 = Book(f1);
  HANDLE* b2 = Book(f2);
  ASSERT_EQ(StateOf(b1), StateOf(b2));
  QLOBJ* obj = qorNew<QLOBJ>(QLOBJClass(), &ev);

  EXPECT_EQ(b1->HandleOpen(&ev, obj), nullptr);
  SNICKDB* db = Database(b1);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->NickDbQueryLoadCount(&ev), 1u);
  EXPECT_EQ(db->NickDbQueryNames(&ev)->Count(), 2u);
  watch.waitFor(1);  // the background part runs on a thread of its own
  EXPECT_EQ(watch.loads[0], db);

  EXPECT_EQ(b2->HandleOpen(&ev, obj), nullptr);
  EXPECT_EQ(Database(b2), db);
  EXPECT_EQ(db->NickDbQueryLoadCount(&ev), 1u);  // loaded once per process
  EXPECT_NE(Key(&ev, b1), 0);
  EXPECT_NE(Key(&ev, b2), 0);
  EXPECT_NE(Key(&ev, b1), Key(&ev, b2));
  EXPECT_EQ(db->NickDbQueryKeyCount(&ev), 2u);

  // One session closes: the other still has the book open.
  EXPECT_EQ(b1->HandleClose(&ev), 0u);
  EXPECT_EQ(Database(b2), db);
  EXPECT_EQ(db->NickDbQueryKeyCount(&ev), 1u);

  // The last open handle of any session frees it.
  const std::size_t live = qorLiveObjectCount();
  EXPECT_EQ(b2->HandleClose(&ev), 0u);
  EXPECT_EQ(StateOf(b2)->ObjStateQueryUserData(&ev), nullptr);
  EXPECT_EQ(qorLiveObjectCount(), live - 1);

  // The next open loads the names again, with a new background thread.
  EXPECT_EQ(b1->HandleOpen(&ev, obj), nullptr);
  SNICKDB* again = Database(b1);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->NickDbQueryLoadCount(&ev), 1u);
  watch.waitFor(2);
  EXPECT_EQ(b1->HandleClose(&ev), 0u);
  EXPECT_EQ(StateOf(b1)->ObjStateQueryUserData(&ev), nullptr);

  qorFree(obj, &ev);
  f1->HandleClose(&ev);
  f2->HandleClose(&ev);
}

TEST_F(AddrBookTest, NoKeyIsClaimedWhenAllAreTaken) {
  WatchedSession s(store.path());
  HANDLE* f = FolderHandle(s.get(), "F");
  HANDLE* b = Book(f);
  // The book's database exists already, every key of the clock taken.
  SNICKDB* db = qorNew<SNICKDB>(SNICKDBClass(), &ev);
  db->SNickDbAttach(&ev, StateOf(b));
  StateOf(b)->ObjStateSetUserData(&ev, db);
  for (int sec = 0; sec < 60; ++sec)
    for (int hund = 0; hund < 100; ++hund)
      ASSERT_EQ(db->NickDbClaimKey(&ev, static_cast<std::uint16_t>(sec << 8 | hund)),
                sec == 0 && hund == 0 ? 1u : 0u);
  QLOBJ* obj = qorNew<QLOBJ>(QLOBJClass(), &ev);

  EXPECT_EQ(b->HandleOpen(&ev, obj), nullptr);

  EXPECT_EQ(Key(&ev, b), 0);
  EXPECT_EQ(db->NickDbQueryKeyCount(&ev), 5999u);
  EXPECT_EQ(db->NickDbQueryLoadCount(&ev), 0u);  // not the first open: no load
  EXPECT_EQ(b->HandleClose(&ev), 0u);
  EXPECT_EQ(StateOf(b)->ObjStateQueryUserData(&ev), nullptr);  // freed by the last close
  qorFree(obj, &ev);
  f->HandleClose(&ev);
}

TEST_F(AddrBookTest, ACloseWithoutTheGlobalMutexKeepsTheDatabase) {
  WatchedSession s(store.path());
  HANDLE* f = FolderHandle(s.get(), "F");
  HANDLE* b = Book(f);
  QLOBJ* obj = qorNew<QLOBJ>(QLOBJClass(), &ev);
  b->HandleOpen(&ev, obj);
  SNICKDB* db = Database(b);
  watch.waitFor(1);  // the background thread is done with the global mutex
  LogCapture log;
  SemTestFailMutexRequests(1);
  EXPECT_EQ(b->HandleClose(&ev), 0u);
  EXPECT_TRUE(log.contains("HandleClose: DosRequestMutex failed, rc=", 5));
  EXPECT_EQ(Database(b), db);
  // The next close of the book releases it.
  b->HandleOpen(&ev, obj);
  b->HandleClose(&ev);
  EXPECT_EQ(Database(b), nullptr);
  qorFree(obj, &ev);
  f->HandleClose(&ev);
}

}  // namespace
