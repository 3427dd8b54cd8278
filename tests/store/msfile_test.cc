// MSFILE: forwarding to the file functions and the index pipe, and the
// edge cases of opening and closing index pipes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "internal/base/sysio.h"
#include "mailstor/base/index.h"
#include "mailstor/base/pipe.h"
#include "mailstor/store/storage.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Members are destroyed in reverse order, so the storage object is freed while ev, which it was
// created with, still exists. TearDown resets the injected faults, so a failure armed by one test
// can't reach the next.
struct MsFileTest : ::testing::Test {
  void TearDown() override { sysio::ResetFaults(); }
  Environment ev;
  TempDir dir;
  std::unique_ptr<MSFILE, QorDeleter> store{qorNew<MSFILE>(MSFILEClass(), &ev)};
  MSFILE* ms() { return store.get(); }

  // Writes an index with the given file names through the storage object.
  void writeIndex(const std::string& path, std::initializer_list<const char*> names) {
    // An ASSERT in this void helper leaves only the helper; the calling test carries on, and its
    // own checks then show the damage.
    PIPE* p = ms()->MailStoreOpenIndex(&ev, path.c_str(), 'W');
    ASSERT_NE(p, nullptr);
    std::unique_ptr<INDEX, QorDeleter> e(INDEXClass()->M_IndexCreate(&ev));
    // One entry object serves all names: it is renamed before each write, so every write must take
    // its name from the entry's state at that moment.
    for (const char* n : names) {
      e->IndexSetFileName(&ev, n);
      ASSERT_EQ(ms()->MailStoreWriteIndex(&ev, p, e.get()), 0u);
    }
    ASSERT_EQ(ms()->MailStoreCloseIndex(&ev, p), 0u);
  }
  // Gathers names until the first nonzero answer, so the end of the index and a read error look
  // alike here. A failed open gives the marker "<no pipe>", which keeps it from comparing equal to
  // an empty index.
  std::vector<std::string> readIndex(const std::string& path, char mode = 'R') {
    std::vector<std::string> out;
    PIPE* p = ms()->MailStoreOpenIndex(&ev, path.c_str(), mode);
    if (!p) return {"<no pipe>"};
    std::unique_ptr<INDEX, QorDeleter> e(INDEXClass()->M_IndexCreate(&ev));
    while (ms()->MailStoreReadIndex(&ev, p, e.get()) == 0)
      out.push_back(e->IndexQueryFileName(&ev));
    ms()->MailStoreCloseIndex(&ev, p);
    return out;
  }
};

TEST_F(MsFileTest, ClassOverridesEverySlotAndItsTokensDispatchToMsFile) {
  QorClass* cls = MSFILEClass();
  EXPECT_STREQ(cls->qorGetName(), "MSFILE");
  EXPECT_EQ(cls->qorGetParent(), MAILSTORClass());
  // The parent is recorded both in the class object and in the class data, and the two must agree.
  EXPECT_EQ(MSFILECClassData.parentClass, MAILSTORClass());
  // Called through the interface's token, the override runs.
  MAILSTOR* m = ms();
  EXPECT_NE((m->*MAILSTORClassData.MailStoreQueryExist)(&ev, dir.path().c_str()), 0);
  EXPECT_NE((ms()->*MSFILEClassData.MailStoreQueryExist)(&ev, dir.path().c_str()), 0);
  // Storage objects and their MAILSTOR part share an address: the server
  // session hands storage objects on as plain runtime objects.
  EXPECT_EQ(static_cast<void*>(static_cast<QorObject*>(m)), static_cast<void*>(m));
}

TEST_F(MsFileTest, FilesAreOpenedReadWrittenAndPositioned) {
  std::string path = dir.file("a.txt");
  HFILE f = ms()->MailStoreOpen(&ev, path.c_str(), "w");
  ASSERT_NE(f, FILE_INVALID);
  // Write answers 0 for success, not a byte count, while Read below answers nonzero for success
  // and 0 at the end.
  EXPECT_EQ(ms()->MailStoreWrite(&ev, f, "one\ntwo\n", 8), 0u);
  EXPECT_EQ(ms()->MailStoreClose(&ev, f), 0u);

  f = ms()->MailStoreOpen(&ev, path.c_str(), "r");
  ASSERT_NE(f, FILE_INVALID);
  char line[256];
  // The buffer would hold both lines, yet only "one\n" arrives: a read stops after a newline.
  ASSERT_NE(ms()->MailStoreRead(&ev, f, line, sizeof line, 1), 0u);
  EXPECT_STREQ(line, "one\n");
  ASSERT_NE(ms()->MailStoreRead(&ev, f, line, sizeof line, 1), 0u);
  EXPECT_EQ(ms()->MailStoreRead(&ev, f, line, sizeof line, 1), 0u);  // end of file
  EXPECT_NE(std::feof(f), 0);
  // Positioning clears the end-of-file indicator, so reading goes on.
  EXPECT_EQ(ms()->MailStorePosition(&ev, f, 0, SEEK_SET), 0u);
  EXPECT_EQ(std::feof(f), 0);
  EXPECT_EQ(ms()->MailStoreError(&ev, f), 0u);
  ASSERT_NE(ms()->MailStoreRead(&ev, f, line, sizeof line, 1), 0u);
  EXPECT_STREQ(line, "one\n");
  // A bad origin fails, and the indicators are cleared all the same.
  std::fgetc(f);
  // After "one\n" the second line is still unread. Running to EOF sets the indicator first;
  // without that, the feof check below would pass even if the failed positioning cleared nothing.
  while (std::fgetc(f) != EOF) {
  }
  EXPECT_NE(ms()->MailStorePosition(&ev, f, 0, 99), 0u);
  EXPECT_EQ(std::feof(f), 0);
  ms()->MailStoreClose(&ev, f);
  EXPECT_EQ(ms()->MailStoreOpen(&ev, dir.file("missing").c_str(), "r"), FILE_INVALID);
}

TEST_F(MsFileTest, UniqueNameIgnoresTheFourthValue) {
  // The plain name is taken beforehand, so a free name has to differ from "Work" itself.
  dir.write("Work", "");
  char* a = ms()->MailStoreMakeUniqueName(&ev, dir.path().c_str(), "Work", nullptr, 0);
  char* b = ms()->MailStoreMakeUniqueName(&ev, dir.path().c_str(), "Work", nullptr, 0xFFFF);
  ASSERT_TRUE(a && b);
  // The names are malloc'd and belong to the caller, so they are copied before being freed and
  // checked as strings afterwards.
  std::string sa = a, sb = b;
  std::free(a);
  std::free(b);
  // Both are free names in the directory made from "Work".
  EXPECT_EQ(sa.rfind(dir.path() + "/Work", 0), 0u);
  EXPECT_EQ(sb.rfind(dir.path() + "/Work", 0), 0u);
  EXPECT_FALSE(PathExists(sa));
  EXPECT_FALSE(PathExists(sb));
}

TEST_F(MsFileTest, DirectoriesAreMadeListedAndDeleted) {
  std::string tree = dir.file("a/b/c");
  // One call makes a, a/b and a/b/c, none of which exists yet.
  EXPECT_EQ(ms()->MailStoreMakeTree(&ev, tree.c_str()), 0u);
  EXPECT_EQ(ms()->MailStoreTestTree(&ev, tree.c_str()), 0u);
  dir.write("a/file.txt", "x");
  HDIR h = 0;
  char name[260];
  std::uint32_t size = sizeof name, attr = 0;
  std::string pattern = dir.file("a") + "/*.*";
  std::map<std::string, std::uint32_t> seen;
  std::uint32_t rc =
      ms()->MailStoreFindFirst(&ev, pattern.c_str(), &h, FILE_ATTR_DIRECTORY, &size, name, &attr);
  while (rc == 0) {
    // The mask drops every other attribute, leaving 1 for a directory and 0 for a plain file, as
    // the expected map has it.
    seen[name] = attr & FILE_ATTR_DIRECTORY_BIT;
    // The size is passed by address together with the buffer, so it is set back to the full 260
    // before each further call.
    size = sizeof name;
    rc = ms()->MailStoreFindNext(&ev, h, &size, name, &attr);
  }
  // Any nonzero code ends the loop, so the exact value is checked: a listing that broke off with
  // another error must not pass as complete.
  EXPECT_EQ(rc, 18u);
  // erase does nothing for a missing key, so the test holds whether or not the listing includes
  // these two.
  seen.erase(".");
  seen.erase("..");
  EXPECT_EQ(ms()->MailStoreFindClose(&ev, h), 0u);
  EXPECT_EQ(seen, (std::map<std::string, std::uint32_t>{{"b", 1}, {"file.txt", 0}}));
  // The tree isn't empty at this point: a still holds file.txt and b/c, and one call has to remove
  // all of it.
  EXPECT_EQ(ms()->MailStoreDeleteTree(&ev, dir.file("a").c_str()), 0u);
  EXPECT_EQ(ms()->MailStoreQueryExist(&ev, dir.file("a").c_str()), 0);
}

TEST_F(MsFileTest, IndexModesMapLikeTheirCapitalsAndOthersRead) {
  std::string path = dir.file("QLBOX.NDX");
  writeIndex(path, {"1.ENV", "2.ENV"});
  EXPECT_EQ(readIndex(path, 'R'), (std::vector<std::string>{"1.ENV", "2.ENV"}));
  EXPECT_EQ(readIndex(path, 'q'), (std::vector<std::string>{"1.ENV", "2.ENV"}));  // reads

  // w writes a whole new index exactly as W does.
  PIPE* p = ms()->MailStoreOpenIndex(&ev, path.c_str(), 'w');
  ASSERT_NE(p, nullptr);
  // The pipe keeps its mode in lower case: 'w' stays 'w' here, and the 'X' given further down is
  // reported as 'x'.
  EXPECT_EQ(static_cast<PIPEF*>(p)->PipeFQueryMode(&ev), 'w');
  std::unique_ptr<INDEX, QorDeleter> e(INDEXClass()->M_IndexCreate(&ev));
  e->IndexSetFileName(&ev, "9.ENV");
  ms()->MailStoreWriteIndex(&ev, p, e.get());
  EXPECT_EQ(ms()->MailStoreCloseIndex(&ev, p), 0u);
  EXPECT_EQ(readIndex(path), (std::vector<std::string>{"9.ENV"}));

  // a appends, x rewrites.
  p = ms()->MailStoreOpenIndex(&ev, path.c_str(), 'a');
  e->IndexSetFileName(&ev, "10.ENV");
  ms()->MailStoreWriteIndex(&ev, p, e.get());
  EXPECT_EQ(ms()->MailStoreCloseIndex(&ev, p), 0u);
  EXPECT_EQ(readIndex(path), (std::vector<std::string>{"9.ENV", "10.ENV"}));
  p = ms()->MailStoreOpenIndex(&ev, path.c_str(), 'X');
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(static_cast<PIPEF*>(p)->PipeFQueryMode(&ev), 'x');
  ms()->MailStoreCloseIndex(&ev, p);
  EXPECT_EQ(ms()->MailStoreQueryIndexExist(&ev, path.c_str()), 1);
}

TEST_F(MsFileTest, IndexThatCannotBeOpenedGivesNullOneWarningAndNoPipeLeft) {
  LogCapture log;
  // The baseline is taken before the call, so a pipe object that outlives the failed open shows up
  // as a higher count.
  std::size_t before = qorLiveObjectCount();
  // The directory "nowhere" is never made, which is what makes the open fail.
  std::string path = dir.file("nowhere/QLBOX.NDX");
  EXPECT_EQ(ms()->MailStoreOpenIndex(&ev, path.c_str(), 'R'), nullptr);
  // The text stops at "rc=", so the test doesn't depend on the error number.
  EXPECT_EQ(log.count("MailStoreOpenIndex: Pipe open failed for " + path + ", rc=", 4), 1)
      << log.dump();
  EXPECT_EQ(log.records().size(), 1u) << log.dump();
  EXPECT_EQ(qorLiveObjectCount(), before);  // the pipe made for it is gone
}

TEST_F(MsFileTest, CloseIndexDestroysThePipeWhenTheCloseFails) {
  std::string path = dir.file("QLBOX.NDX");
  writeIndex(path, {"1.ENV"});
  // Counted before both the pipe and the entry exist. Together they add 2, and a close that frees
  // the pipe leaves before + 1.
  std::size_t before = qorLiveObjectCount();
  PIPE* p = ms()->MailStoreOpenIndex(&ev, path.c_str(), 'W');
  ASSERT_NE(p, nullptr);
  std::unique_ptr<INDEX, QorDeleter> e(INDEXClass()->M_IndexCreate(&ev));
  e->IndexSetFileName(&ev, "2.ENV");
  ms()->MailStoreWriteIndex(&ev, p, e.get());
  // Armed after the entry is written and just before the close, so the first rename from here on
  // fails with EIO and the close has to report it.
  sysio::FailNth(sysio::Op::Rename, 1, EIO);
  // A failing close still frees the pipe, so the caller must neither retry it nor use p again.
  EXPECT_NE(ms()->MailStoreCloseIndex(&ev, p), 0u);
  EXPECT_FALSE(qorIsLive(p));
  EXPECT_EQ(qorLiveObjectCount(), before + 1);                      // only the entry
  EXPECT_EQ(readIndex(path), (std::vector<std::string>{"1.ENV"}));  // the old index stays
  // Null pipes and entries are refused without a crash.
  EXPECT_NE(ms()->MailStoreCloseIndex(&ev, nullptr), 0u);
  EXPECT_NE(ms()->MailStoreReadIndex(&ev, nullptr, e.get()), 0u);
  EXPECT_EQ(ms()->MailStoreQueryIndexPosition(&ev, nullptr), -1);
}

TEST_F(MsFileTest, IndexPositionsComeFromThePipe) {
  std::string path = dir.file("QLBOX.NDX");
  writeIndex(path, {"1.ENV", "2.ENV"});
  PIPE* p = ms()->MailStoreOpenIndex(&ev, path.c_str(), 'R');
  ASSERT_NE(p, nullptr);
  std::unique_ptr<INDEX, QorDeleter> e(INDEXClass()->M_IndexCreate(&ev));
  EXPECT_EQ(ms()->MailStoreQueryIndexPosition(&ev, p), 0);
  ASSERT_EQ(ms()->MailStoreReadIndex(&ev, p, e.get()), 0u);
  // Taken after one entry has been read, this is where the second entry starts. Going back to it
  // after reading both must yield "2.ENV" again; a position that was off would give "1.ENV" or the
  // end.
  std::int64_t second = ms()->MailStoreQueryIndexPosition(&ev, p);
  EXPECT_GT(second, 0);
  ASSERT_EQ(ms()->MailStoreReadIndex(&ev, p, e.get()), 0u);
  EXPECT_EQ(ms()->MailStoreSetIndexPosition(&ev, p, second, SEEK_SET), 0u);
  ASSERT_EQ(ms()->MailStoreReadIndex(&ev, p, e.get()), 0u);
  EXPECT_STREQ(e->IndexQueryFileName(&ev), "2.ENV");
  EXPECT_NE(ms()->MailStoreReadIndex(&ev, p, e.get()), 0u);  // the end
  ms()->MailStoreCloseIndex(&ev, p);
}

// An exception inside a storage call does not reach the caller: it is
// logged and the call answers its failure, with the file as it was.
TEST_F(MsFileTest, AnExceptionInsideACallFailsTheCallOnly) {
  std::string file = dir.file("1.ENV");
  ASSERT_EQ(ms()->MailStoreWriteFromMemory(&ev, file.c_str(), "x", 1, 0), 0u);
  std::string sub = dir.path() + "/Sub";
  // Each case pairs the system operation whose hook throws with the call that reaches it, the log
  // text and the failure value. That value differs by call: 1 for the delete, ENOMEM for making a
  // tree.
  struct Case {
    sysio::Op op;
    const char* record;
    std::function<std::uint32_t()> call;
    std::uint32_t failure;
  } cases[] = {
      {sysio::Op::Unlink, "MailStoreDelete: out of memory; the call failed",
       [&] { return ms()->MailStoreDelete(&ev, file.c_str()); }, 1},
      {sysio::Op::Mkdir, "MailStoreMakeTree: out of memory; the call failed",
       [&] { return ms()->MailStoreMakeTree(&ev, sub.c_str()); }, ENOMEM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    LogCapture log;
    // The hook runs at the first matching operation and throws from inside the storage call, so
    // the exception has to be caught there and not at its entry.
    sysio::OnNth(
        c.op, 1, [](void*) { throw std::bad_alloc(); }, nullptr);
    // Starts at the success value, so a call that threw without assigning rc would fail the
    // comparison below as well.
    std::uint32_t rc = 0;
    EXPECT_NO_THROW(rc = c.call());
    EXPECT_EQ(rc, c.failure);
    EXPECT_TRUE(log.contains(c.record, 5)) << log.dump();
    // The hook is taken away before the next case arms its own.
    sysio::ResetFaults();
  }
  EXPECT_TRUE(ms()->MailStoreQueryExist(&ev, file.c_str()));
  EXPECT_FALSE(ms()->MailStoreQueryExist(&ev, sub.c_str()));
}

}  // namespace
