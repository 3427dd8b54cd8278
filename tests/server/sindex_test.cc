// SINDEX: entries added, read, rewritten and removed in a real folder; the
// index whole after a failure or crash in the middle of a change; no record
// lost between concurrent changes.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/sysio.h"
#include "mailstor/base/pipe.h"
#include "mailstor/server/sindex.h"
#include "support/fake_store_handle.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using FakeHandle = FakeStoreHandle;

using SIndexPtr = std::unique_ptr<SINDEX, QorDeleter>;

struct Rec {
  std::string name;
  std::uint32_t kind;
  std::uint32_t children;
  bool operator==(const Rec&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Rec& r) {
  return o << r.name << "/" << r.kind << "/" << r.children;
}

struct SIndexTest : ::testing::Test {
  void SetUp() override {
    root = dir.path();
    folder = dir.mkdir("Work");
  }
  void TearDown() override { sysio::ResetFaults(); }

  SIndexPtr entry() { return SIndexPtr(static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(&ev))); }

  // Adds an entry to the index of the folder dirPath.
  void add(const std::string& dirPath, const std::string& name, std::uint32_t kind,
           std::uint32_t children = 0) {
    FakeHandle parent(dirPath);
    SIndexPtr e = entry();
    e->IndexSetKind(&ev, kind);
    e->IndexSetChildCount(&ev, children);
    e->SIndexSetFileName(&ev, name.c_str());
    e->ObjSetParentHandle(&ev, &parent);
    ASSERT_EQ(e->SIndexAddEntry(&ev), 0u);
  }

  std::uint32_t tryAdd(const std::string& dirPath, const std::string& name) {
    FakeHandle parent(dirPath);
    SIndexPtr e = entry();
    e->IndexSetKind(&ev, 1);
    e->SIndexSetFileName(&ev, name.c_str());
    e->ObjSetParentHandle(&ev, &parent);
    return e->SIndexAddEntry(&ev);
  }

  std::vector<Rec> list(const std::string& dirPath, std::uint32_t* endRc = nullptr) {
    std::vector<Rec> out;
    std::unique_ptr<PIPEF, QorDeleter> pipe(
        static_cast<PIPEF*>(PIPEFClass()->M_PipeCreate(&ev, 0)));
    pipe->PipeFSetFileName(&ev, (dirPath + "/QLBOX.NDX").c_str());
    pipe->PipeFSetMode(&ev, "r");
    if (pipe->PipeOpen(&ev) != 0) return out;
    std::unique_ptr<INDEX, QorDeleter> e(INDEXClass()->M_IndexCreate(&ev));
    std::uint32_t rc;
    while ((rc = e->IndexReadFromPipe(&ev, pipe.get())) == 0)
      out.push_back(
          {e->IndexQueryFileName(&ev), e->IndexQueryKind(&ev), e->IndexQueryChildCount(&ev)});
    if (endRc) *endRc = rc;
    return out;
  }

  Environment ev;
  TempDir dir;
  std::string root, folder;
};

TEST_F(SIndexTest, EntriesAreAddedReadRewrittenAndRemoved) {
  add(folder, "1.ENV", 1);
  add(folder, "2.ENV", 1);
  add(folder, "Sub", 0x10000, 4);
  EXPECT_EQ(list(folder),
            (std::vector<Rec>{{"1.ENV", 1, 0}, {"2.ENV", 1, 0}, {"Sub", 0x10000, 4}}));

  // The entry of the object whose handle is bound, found by the handle's base name.
  FakeHandle note(folder + "/2.ENV");
  SIndexPtr e = entry();
  e->ObjSetHandle(&ev, &note);
  ASSERT_EQ(e->SIndexReadEntry(&ev), 0u);
  EXPECT_STREQ(e->SIndexQueryFileName(&ev), "2.ENV");
  EXPECT_EQ(e->IndexQueryKind(&ev), 1u);
  EXPECT_EQ(e->ObjQueryHandle(&ev), &note);  // bindings stay

  e->IndexSetKind(&ev, 2);
  e->IndexSetText(&ev, INDEX_TEXT_SUBJECT, "Hello");
  ASSERT_EQ(e->SIndexWriteEntry(&ev), 0u);
  EXPECT_EQ(list(folder),
            (std::vector<Rec>{{"1.ENV", 1, 0}, {"2.ENV", 2, 0}, {"Sub", 0x10000, 4}}));
  SIndexPtr again = entry();
  again->ObjSetHandle(&ev, &note);
  ASSERT_EQ(again->SIndexReadEntry(&ev), 0u);
  EXPECT_STREQ(again->IndexQueryText(&ev, INDEX_TEXT_SUBJECT), "Hello");

  ASSERT_EQ(e->SIndexDeleteEntry(&ev), 0u);
  EXPECT_EQ(list(folder), (std::vector<Rec>{{"1.ENV", 1, 0}, {"Sub", 0x10000, 4}}));
  EXPECT_EQ(e->SIndexReadEntry(&ev), SINDEX_RC_NOT_FOUND);
  EXPECT_EQ(e->SIndexWriteEntry(&ev), SINDEX_RC_NOT_FOUND);
  EXPECT_EQ(e->SIndexDeleteEntry(&ev), SINDEX_RC_NOT_FOUND);

  // Without a handle, the parent handle and the entry's own file name place it.
  FakeHandle work(folder);
  SIndexPtr byParent = entry();
  byParent->ObjSetParentHandle(&ev, &work);
  byParent->SIndexSetFileName(&ev, "/elsewhere/Sub");  // only the last component counts
  EXPECT_STREQ(byParent->SIndexQueryFileName(&ev), "Sub");
  ASSERT_EQ(byParent->SIndexReadEntry(&ev), 0u);
  EXPECT_EQ(byParent->IndexQueryChildCount(&ev), 4u);
}

TEST_F(SIndexTest, ChildCountOfAFolderIsAdjustedInItsParentsIndex) {
  add(root, "Work", 0x10000, 2);
  FakeHandle work(folder);
  SIndexPtr e = entry();
  e->ObjSetHandle(&ev, &work);
  ASSERT_EQ(e->SIndexAdjustChildCount(&ev, 1), 0u);
  EXPECT_EQ(e->IndexQueryChildCount(&ev), 3u);
  EXPECT_EQ(e->IndexQueryKind(&ev), 0x10000u);        // the entry now holds the folder's record
  ASSERT_EQ(e->SIndexAdjustChildCount(&ev, -5), 0u);  // never below 0
  EXPECT_EQ(list(root), (std::vector<Rec>{{"Work", 0x10000, 0}}));

  // A folder whose parent has no index (the root of a store) changes nothing.
  FakeHandle top(root);
  SIndexPtr t = entry();
  t->ObjSetHandle(&ev, &top);
  EXPECT_EQ(t->SIndexAdjustChildCount(&ev, 1), SINDEX_RC_NOT_FOUND);
  EXPECT_FALSE(PathExists(std::filesystem::path(root).parent_path() / "QLBOX.NDX"));
}

TEST_F(SIndexTest, EntriesWithoutAPlaceAreRefused) {
  LogCapture log;
  SIndexPtr e = entry();
  EXPECT_EQ(e->SIndexReadEntry(&ev), SINDEX_RC_NO_PLACE);
  EXPECT_EQ(e->SIndexAddEntry(&ev), SINDEX_RC_NO_PLACE);
  FakeHandle work(folder);
  e->ObjSetParentHandle(&ev, &work);  // a folder, but no file name
  EXPECT_EQ(e->SIndexAddEntry(&ev), SINDEX_RC_NO_PLACE);
  EXPECT_EQ(e->SIndexDeleteEntry(&ev), SINDEX_RC_NO_PLACE);
  EXPECT_FALSE(PathExists(folder + "/QLBOX.NDX"));
  EXPECT_TRUE(log.contains("SIndexAddEntry:", 5));
}

TEST_F(SIndexTest, ADamagedIndexIsNotRewritten) {
  add(folder, "1.ENV", 1);
  add(folder, "2.ENV", 1);
  std::string path = folder + "/QLBOX.NDX";
  std::string bytes = ReadFile(path);
  std::string damaged = bytes;
  damaged[damaged.size() - 3] ^= 0x5A;  // the last record's checksum no longer fits
  dir.write("Work/QLBOX.NDX", damaged);

  FakeHandle note(folder + "/1.ENV");
  SIndexPtr e = entry();
  e->ObjSetHandle(&ev, &note);
  ASSERT_EQ(e->SIndexReadEntry(&ev), 0u);  // what comes before the damage reads
  e->IndexSetKind(&ev, 2);
  EXPECT_EQ(e->SIndexWriteEntry(&ev), SINDEX_RC_DAMAGED);
  EXPECT_EQ(ReadFile(path), damaged);  // left for the rebuild
}

// Runs a change of the index with the nth call of op failing, for n = 1, 2,
// ... until the change gets through. After every failed run the index must
// read back exactly as before; after the run that gets through, exactly as
// wanted. With leaveLitter the clean-up of the temporary file fails too, so
// the folder looks as after a crash at that point.
void expect_whole_after_failures(SIndexTest& t, sysio::Op op, bool leaveLitter,
                                 const std::function<std::uint32_t()>& change,
                                 const std::vector<Rec>& before, const std::vector<Rec>& after) {
  for (int n = 1; n < 50; ++n) {
    SCOPED_TRACE("call " + std::to_string(n));
    sysio::FailNth(op, n, EIO);
    if (leaveLitter) sysio::FailNth(sysio::Op::Unlink, 1, EIO);
    std::uint32_t rc = change();
    sysio::ResetFaults();
    std::uint32_t endRc = 0;
    std::vector<Rec> now = t.list(t.folder, &endRc);
    EXPECT_EQ(endRc, INDEX_RC_END);
    if (rc == 0) {
      EXPECT_EQ(now, after);
      return;
    }
    EXPECT_EQ(now, before);
  }
  ADD_FAILURE() << "the change never got through";
}

TEST_F(SIndexTest, AFailureInTheMiddleOfAChangeLeavesTheOldIndexWhole) {
  const std::vector<Rec> before{{"1.ENV", 1, 0}, {"2.ENV", 1, 0}, {"3.ENV", 1, 0}};
  std::string path = folder + "/QLBOX.NDX";
  for (sysio::Op op :
       {sysio::Op::Open, sysio::Op::Write, sysio::Op::Fsync, sysio::Op::Rename, sysio::Op::Close}) {
    for (bool litter : {false, true}) {
      SCOPED_TRACE(static_cast<int>(op) * 2 + litter);
      std::filesystem::remove(path);
      for (const Rec& r : before) add(folder, r.name, r.kind);
      std::string oldBytes = ReadFile(path);
      FakeHandle note(folder + "/2.ENV");
      // Rewrite one entry...
      expect_whole_after_failures(*this, op, litter,
                                  [&] {
                                    SIndexPtr e = entry();
                                    e->ObjSetHandle(&ev, &note);
                                    e->IndexSetKind(&ev, 2);
                                    return e->SIndexWriteEntry(&ev);
                                  },
                                  before, {{"1.ENV", 1, 0}, {"2.ENV", 2, 0}, {"3.ENV", 1, 0}});
      // ...then remove it, with the new index as the old one.
      expect_whole_after_failures(*this, op, litter,
                                  [&] {
                                    SIndexPtr e = entry();
                                    e->ObjSetHandle(&ev, &note);
                                    return e->SIndexDeleteEntry(&ev);
                                  },
                                  {{"1.ENV", 1, 0}, {"2.ENV", 2, 0}, {"3.ENV", 1, 0}},
                                  {{"1.ENV", 1, 0}, {"3.ENV", 1, 0}});
      // An add that fails leaves the records before it readable.
      sysio::FailNth(op, 1, EIO);
      tryAdd(folder, "4.ENV");
      sysio::ResetFaults();
      std::uint32_t endRc = 0;
      std::vector<Rec> now = list(folder, &endRc);
      EXPECT_EQ(endRc, INDEX_RC_END);
      ASSERT_GE(now.size(), 2u);
      EXPECT_EQ(std::vector<Rec>(now.begin(), now.begin() + 2),
                (std::vector<Rec>{{"1.ENV", 1, 0}, {"3.ENV", 1, 0}}));
      EXPECT_LE(now.size(), 3u);
    }
  }
}

TEST_F(SIndexTest, NoRecordIsLostWhileThreadsAddAndRewriteAtOnce) {
  add(folder, "0.ENV", 1);
  constexpr int kAdders = 3, kEach = 40, kRewrites = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kAdders; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (tryAdd(folder, std::to_string(t) + "-" + std::to_string(i) + ".ENV") != 0) ++failures;
    });
  threads.emplace_back([&] {
    Environment tev;
    FakeHandle note(folder + "/0.ENV");
    for (int i = 0; i < kRewrites; ++i) {
      SIndexPtr e(static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(&tev)));
      e->ObjSetHandle(&tev, &note);
      e->IndexSetKind(&tev, 1);
      e->IndexSetChildCount(&tev, static_cast<std::uint32_t>(i + 1));
      if (e->SIndexWriteEntry(&tev) != 0) ++failures;
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  std::vector<Rec> now = list(folder);
  std::set<std::string> names;
  for (const Rec& r : now) EXPECT_TRUE(names.insert(r.name).second) << r.name;
  EXPECT_EQ(names.size(), 1u + kAdders * kEach);
  EXPECT_EQ(now.front(), (Rec{"0.ENV", 1, kRewrites}));
}

// An exception inside a change does not reach the caller: it is logged, the
// change answers its failure, the index stays as it was and the folder lock
// is free for the next change.
TEST_F(SIndexTest, AnExceptionInsideAChangeFailsTheChangeOnly) {
  add(folder, "1.ENV", 1);
  add(folder, "2.ENV", 1);
  FakeHandle note(folder + "/2.ENV");
  SIndexPtr e = entry();
  e->ObjSetHandle(&ev, &note);
  LogCapture log;
  sysio::OnNth(
      sysio::Op::Rename, 1, [](void*) { throw std::bad_alloc(); }, nullptr);
  std::uint32_t rc = 0;
  EXPECT_NO_THROW(rc = e->SIndexDeleteEntry(&ev));
  EXPECT_EQ(rc, 1u);
  EXPECT_TRUE(log.contains("SIndexDeleteEntry: out of memory; the call failed", 5)) << log.dump();
  sysio::ResetFaults();
  EXPECT_EQ(list(folder), (std::vector<Rec>{{"1.ENV", 1, 0}, {"2.ENV", 1, 0}}));
  EXPECT_EQ(e->SIndexDeleteEntry(&ev), 0u);
  EXPECT_EQ(list(folder), (std::vector<Rec>{{"1.ENV", 1, 0}}));
}

}  // namespace
