// Extended information of folders: the .XTR file beside the folder's
// directory, read, merged, replaced whole; missing and damaged files.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "internal/base/sysio.h"
#include "mailstor/base/folder.h"
#include "support/fake_store_handle.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A handle that only knows its name, as the store's handles answer for it.
// A folder's handle (type 1) that refuses renames.
struct NamedHandle : FakeStoreHandle {
  explicit NamedHandle(std::string name) : FakeStoreHandle(std::move(name), nullptr, 1) {
    refuseRenames = true;
  }
};

struct ExtInfo : ::testing::Test {
  Environment ev;
  TempDir dir;
  // Members are built in declaration order: dir, then folderDir, then xtr. Moving xtr above
  // folderDir would read a string not yet constructed.
  std::string folderDir = dir.mkdir("ann");
  std::string xtr = folderDir + ".XTR";

  // An ASSERT that fails returns from the test body at once, so armed faults are cleared here
  // rather than at the end of each test.
  void TearDown() override { sysio::ResetFaults(); }

  // Builds a fresh object on the same directory at each call, so a second folder knows only what
  // the first one put on disk. The caller releases it with qorFree.
  FOLDER* folder() {
    FOLDER* f = qorNew<FOLDER>(FOLDERClass(), &ev);
    f->ObjSetName(&ev, folderDir.c_str());
    // Without this flag the name is not taken as a path and there is no .XTR file name, as the
    // last test shows.
    f->FolderSetFlags(&ev, FOLDER_EXISTING);
    return f;
  }
};

TEST_F(ExtInfo, ItemsWrittenAreReadBackAndAMissingFileReadsAsEmpty) {
  FOLDER* f = folder();
  EXPECT_EQ(f->ObjQueryExtInfoFileName(&ev), xtr);
  EXPECT_EQ(f->ObjReadExtInfo(&ev), 0u);  // no file yet
  EXPECT_FALSE(f->ObjQueryExtInfoItem(&ev, "$SORTED ").has_value());
  const unsigned char sortdsk[] = {0x0A, 0x01, 0x0E, 0x01};
  const char zero = 0;
  ASSERT_EQ(f->ObjSetExtInfoItem(&ev, "SORTDSK ", sortdsk, 4), 0u);
  ASSERT_EQ(f->ObjSetExtInfoItem(&ev, "$SORTED", &zero, 1), 0u);  // padded to 8
  ASSERT_EQ(f->ObjWriteExtInfo(&ev), 0u);
  EXPECT_TRUE(fs::exists(xtr));
  EXPECT_EQ(fs::status(xtr).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  FOLDER* g = folder();
  ASSERT_EQ(g->ObjReadExtInfo(&ev), 0u);
  // The lengths are given outright because these values may hold NUL bytes; a plain C string would
  // stop at the first one.
  EXPECT_EQ(g->ObjQueryExtInfoItem(&ev, "SORTDSK "), std::string("\x0A\x01\x0E\x01", 4));
  EXPECT_EQ(g->ObjQueryExtInfoItem(&ev, "$SORTED "), std::string(1, '\0'));
  // Keys have eight characters: a shorter one is padded with blanks, but ten characters or none at
  // all are refused.
  EXPECT_EQ(g->ObjSetExtInfoItem(&ev, "TOOLONGKEY", &zero, 1), 87u);
  EXPECT_EQ(g->ObjSetExtInfoItem(&ev, "", &zero, 1), 87u);
  qorFree(f, &ev);
  qorFree(g, &ev);
}

TEST_F(ExtInfo, AWriteWithoutAReadKeepsTheItemsItDidNotSet) {
  FOLDER* f = folder();
  const char one = 1;
  f->ObjSetExtInfoItem(&ev, "$OLDVER ", &one, 1);
  ASSERT_EQ(f->ObjWriteExtInfo(&ev), 0u);
  FOLDER* g = folder();
  const char zero = 0;
  // g has not read the file, so its write must merge in what is on disk; writing only its own
  // items would lose $OLDVER.
  g->ObjSetExtInfoItem(&ev, "$SORTED ", &zero, 1);
  ASSERT_EQ(g->ObjWriteExtInfo(&ev), 0u);
  FOLDER* h = folder();
  ASSERT_EQ(h->ObjReadExtInfo(&ev), 0u);
  EXPECT_EQ(h->ObjQueryExtInfoItem(&ev, "$OLDVER "), std::string(1, '\1'));
  EXPECT_EQ(h->ObjQueryExtInfoItem(&ev, "$SORTED "), std::string(1, '\0'));
  for (FOLDER* o : {f, g, h}) qorFree(o, &ev);
}

TEST_F(ExtInfo, ADamagedFileIsReportedAndNeverOverwritten) {
  FOLDER* f = folder();
  const char one = 1;
  f->ObjSetExtInfoItem(&ev, "$OLDVER ", &one, 1);
  ASSERT_EQ(f->ObjWriteExtInfo(&ev), 0u);
  std::string good = ReadFile(xtr);
  // Damage at the first, the middle and the last byte must all be noticed. The XOR flips one bit,
  // so the byte is sure to differ.
  for (std::size_t at : {std::size_t{0}, good.size() / 2, good.size() - 1}) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x20);
    dir.write("ann.XTR", bad);
    LogCapture log;
    FOLDER* g = folder();
    EXPECT_EQ(g->ObjReadExtInfo(&ev), 13u);
    g->ObjSetExtInfoItem(&ev, "$SORTED ", &one, 1);
    // The old items cannot be merged from a damaged file, so the write gives the same error and
    // leaves the bytes as they are.
    EXPECT_EQ(g->ObjWriteExtInfo(&ev), 13u);
    EXPECT_EQ(ReadFile(xtr), bad);
    EXPECT_TRUE(log.contains("is damaged"));
    qorFree(g, &ev);
  }
  dir.write("ann.XTR", good.substr(0, good.size() - 3));  // torn
  EXPECT_EQ(f->ObjReadExtInfo(&ev), 13u);
  qorFree(f, &ev);
}

TEST_F(ExtInfo, AFailedReplaceLeavesTheOldFile) {
  FOLDER* f = folder();
  const char one = 1, two = 2;
  f->ObjSetExtInfoItem(&ev, "A       ", &one, 1);
  ASSERT_EQ(f->ObjWriteExtInfo(&ev), 0u);
  std::string before = ReadFile(xtr);
  f->ObjSetExtInfoItem(&ev, "A       ", &two, 1);
  // Each pass makes the first call of one operation fail. The new value 2 must not show in the
  // file, whichever step was reached.
  for (sysio::Op op : {sysio::Op::Rename, sysio::Op::Fsync, sysio::Op::Write}) {
    sysio::FailNth(op, 1, EIO);
    EXPECT_NE(f->ObjWriteExtInfo(&ev), 0u);
    sysio::ResetFaults();
    EXPECT_EQ(ReadFile(xtr), before);
  }
  // A temporary file left behind by a failed write would turn up here as a third entry.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_TRUE(e.path() == folderDir || e.path() == xtr) << e.path();
  qorFree(f, &ev);
}

TEST_F(ExtInfo, ThePhysicalNameComesFromTheHandleElseFromAnExistingFoldersName) {
  FOLDER* f = qorNew<FOLDER>(FOLDERClass(), &ev);
  f->ObjSetName(&ev, "Friends");  // a new folder's name is not a path
  EXPECT_EQ(f->ObjQueryExtInfoFileName(&ev), "");
  EXPECT_NE(f->ObjReadExtInfo(&ev), 0u);
  EXPECT_NE(f->ObjWriteExtInfo(&ev), 0u);
  // The trailing slash has to be dropped: "ann/" must give "ann.XTR" beside the directory, not
  // ".XTR" inside it.
  NamedHandle h(folderDir + "/");
  f->ObjSetHandle(&ev, &h);
  EXPECT_EQ(f->ObjQueryExtInfoFileName(&ev), xtr);
  // The handle lives on the stack, so it is detached before the folder is freed.
  f->ObjSetHandle(&ev, nullptr);
  qorFree(f, &ev);
}

}  // namespace
