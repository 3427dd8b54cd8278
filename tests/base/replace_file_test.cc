// The crash-safe file writer and the directory-relative calls of the seam it
// stands on: a failure at any step leaves the target as it was and nothing
// beside it; the *at calls are injectable like their plain kinds.
#include "internal/base/replace_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/sysio.h"
#include "support/temp_dir.h"

namespace {

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.mkdir("d");
    dirFd = sysio::openDir(dir.c_str());
    ASSERT_GE(dirFd, 0);
  }
  void TearDown() override {
    sysio::ResetFaults();
    ::close(dirFd);
  }
  // Writes "new" to d/t by path or through the directory descriptor, and
  // commits it replacing or not.
  int Write(bool at, bool replace) {
    replace_file::Writer w;
    int e = at ? w.createAt(dirFd, "t") : w.create(dir + "/t");
    if (e == 0) e = w.write("new", 3);
    if (e == 0) e = replace ? w.commit() : w.commitNoReplace();
    return e;
  }
  TempDir tmp;
  std::string dir;
  int dirFd = -1;
};

TEST_F(ReplaceFileTest, AFailedStepLeavesTheTargetAndNoTemporaryFile) {
  struct Step {
    sysio::Op op;
    bool replace;
  };
  const Step steps[] = {{sysio::Op::Open, true},   {sysio::Op::Write, true},
                        {sysio::Op::Fsync, true},  {sysio::Op::Close, true},
                        {sysio::Op::Rename, true}, {sysio::Op::Open, false},
                        {sysio::Op::Fsync, false}, {sysio::Op::Link, false}};
  for (bool at : {false, true}) {
    for (const Step& s : steps) {
      SCOPED_TRACE(std::to_string(at) + " " + std::to_string(static_cast<int>(s.op)) + " " +
                   std::to_string(s.replace));
      tmp.write("d/t", "old");
      sysio::FailNth(s.op, 1, EIO);
      EXPECT_EQ(Write(at, s.replace), EIO);
      sysio::ResetFaults();
      EXPECT_EQ(ReadFile(dir + "/t"), "old");
      EXPECT_EQ(Names(dir), std::vector<std::string>{"t"});
    }
  }
}

TEST_F(ReplaceFileTest, CommitReplacesAndCommitNoReplaceOnlyCreates) {
  for (bool at : {false, true}) {
    std::filesystem::remove(dir + "/t");
    EXPECT_EQ(Write(at, false), 0);
    EXPECT_EQ(ReadFile(dir + "/t"), "new");
    tmp.write("d/t", "old");
    EXPECT_EQ(Write(at, false), EEXIST);
    EXPECT_EQ(ReadFile(dir + "/t"), "old");
    EXPECT_EQ(Write(at, true), 0);
    EXPECT_EQ(ReadFile(dir + "/t"), "new");
    EXPECT_EQ(Names(dir), std::vector<std::string>{"t"});
  }
}

TEST_F(ReplaceFileTest, TemporaryNamesAreHiddenAndOfTheTwoShapes) {
  replace_file::Writer beside, anonymous;
  ASSERT_EQ(beside.create(dir + "/n.ENV"), 0);
  ASSERT_EQ(anonymous.createAt(dirFd, "n.ENV", replace_file::TempName::Anonymous), 0);
  const std::string b = std::filesystem::path(beside.temp()).filename();
  EXPECT_EQ(b.substr(0, 7), ".n.ENV.");
  EXPECT_EQ(b.size(), 17u);
  EXPECT_EQ(b.substr(13), ".tmp");
  EXPECT_EQ(anonymous.temp().substr(0, 5), ".tmp-");
  EXPECT_EQ(anonymous.temp().size(), 13u);
  EXPECT_EQ(Names(dir).size(), 2u);
  // A writer that is not committed takes its file with it.
  beside.discard();
  anonymous.discard();
  EXPECT_TRUE(Names(dir).empty());
}

// Each directory-relative call fails when its kind is made to fail, and
// changes nothing then.
TEST_F(ReplaceFileTest, TheDirectoryRelativeCallsAreInjectable) {
  struct Call {
    const char* name;
    sysio::Op op;
    std::function<int(int)> run;
  };
  tmp.write("d/f", "x");
  struct stat st;
  std::vector<sysio::DirEntry> entries;
  char c = 0;
  const Call calls[] = {
      {"openat", sysio::Op::Open, [](int d) { return sysio::openat(d, "f", O_RDONLY); }},
      {"openBeneathAt", sysio::Op::Open,
       [](int d) { return sysio::openBeneathAt(d, "f", O_RDONLY); }},
      {"renameat", sysio::Op::Rename, [](int d) { return sysio::renameat(d, "f", d, "g"); }},
      {"renameat2", sysio::Op::Rename,
       [](int d) { return sysio::renameat2(d, "f", d, "g", RENAME_NOREPLACE); }},
      {"linkat", sysio::Op::Link, [](int d) { return sysio::linkat(d, "f", d, "g"); }},
      {"unlinkat", sysio::Op::Unlink, [](int d) { return sysio::unlinkat(d, "f"); }},
      {"mkdirat", sysio::Op::Mkdir, [](int d) { return sysio::mkdirat(d, "sub"); }},
      {"rmdir by unlinkat", sysio::Op::Rmdir,
       [](int d) { return sysio::unlinkat(d, "f", AT_REMOVEDIR); }},
      {"fstatat", sysio::Op::Stat,
       [&st](int d) { return sysio::fstatat(d, "f", &st, AT_SYMLINK_NOFOLLOW); }},
      {"listDir", sysio::Op::List, [&entries](int d) { return sysio::listDir(d, &entries); }},
      {"fdatasync", sysio::Op::Fsync, [](int d) { return sysio::fdatasync(d); }},
      {"pwrite", sysio::Op::Write, [&c](int d) { return int(sysio::pwrite(d, &c, 1, 0)); }},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    sysio::FailNth(call.op, 1, EIO);
    errno = 0;
    EXPECT_EQ(call.run(dirFd), -1);
    EXPECT_EQ(errno, EIO);
    sysio::ResetFaults();
    EXPECT_EQ(Names(dir), std::vector<std::string>{"f"});
  }
}

TEST_F(ReplaceFileTest, AListingGivesEveryNameButDotAndDotDotWithItsType) {
  tmp.write("d/a", "1");
  tmp.mkdir("d/sub");
  std::filesystem::create_symlink("a", dir + "/link");
  std::vector<sysio::DirEntry> entries;
  ASSERT_EQ(sysio::listDir(dirFd, &entries), 0);
  std::sort(entries.begin(), entries.end(),
            [](const sysio::DirEntry& x, const sysio::DirEntry& y) { return x.name < y.name; });
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "a");
  EXPECT_EQ(entries[1].name, "link");
  EXPECT_EQ(entries[2].name, "sub");
  for (const auto& [name, type] : entries) {
    const unsigned char want = name == "a" ? DT_REG : name == "link" ? DT_LNK : DT_DIR;
    EXPECT_TRUE(type == DT_UNKNOWN || type == want) << name;
  }
  // The descriptor keeps its place: a second listing gives the same.
  std::vector<sysio::DirEntry> again;
  ASSERT_EQ(sysio::listDir(dirFd, &again), 0);
  EXPECT_EQ(again.size(), 3u);
}

// A name given without replacing what is there, whether the file system
// takes RENAME_NOREPLACE or refuses it (ceph-fuse) and the seam links and
// unlinks instead: the same answers, one name left, the target untouched.
TEST_F(ReplaceFileTest, RenameNoReplaceMeansTheSameWhereTheFlagIsRefused) {
  struct Case {
    const char* what;
    bool dir;        // the source is a directory
    const char* at;  // what the target is before: null (nothing), "file", "dir", "full"
    int err;         // 0, or the error it answers
  } cases[] = {
      {"a file to a free name", false, nullptr, 0},
      {"a file onto a file", false, "file", EEXIST},
      {"a file onto a directory", false, "dir", EEXIST},
      {"a directory to a free name", true, nullptr, 0},
      {"a directory onto a file", true, "file", EEXIST},
      {"a directory onto one with entries", true, "full", EEXIST},
  };
  for (bool refused : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (refused ? ", flag refused" : ""));
      std::filesystem::remove_all(dir);
      tmp.mkdir("d");
      ::close(dirFd);
      dirFd = sysio::openDir(dir.c_str());
      if (c.dir)
        tmp.write("d/s/in", "source");
      else
        tmp.write("d/s", "source");
      if (c.at && std::string(c.at) == "file") tmp.write("d/t", "there");
      if (c.at && std::string(c.at) == "dir") tmp.mkdir("d/t");
      if (c.at && std::string(c.at) == "full") tmp.write("d/t/kept", "there");
      sysio::RefuseRenameFlags(refused);
      errno = 0;
      int rc = sysio::renameNoReplace(dirFd, "s", dirFd, "t");
      int err = errno;
      sysio::ResetFaults();
      EXPECT_EQ(rc, c.err ? -1 : 0);
      if (c.err) {
        EXPECT_EQ(err, c.err);
        EXPECT_TRUE(std::filesystem::exists(dir + "/s"));
      } else {
        EXPECT_EQ(Names(dir), std::vector<std::string>{"t"});
        EXPECT_EQ(ReadFile(dir + (c.dir ? "/t/in" : "/t")), "source");
      }
      if (c.at && std::string(c.at) == "file") {
        EXPECT_EQ(ReadFile(dir + "/t"), "there");
      }
      if (c.at && std::string(c.at) == "full") {
        EXPECT_EQ(ReadFile(dir + "/t/kept"), "there");
      }
    }

  // The old name cannot be removed after the link: the new one goes again,
  // and the file keeps its one name.
  std::filesystem::remove_all(dir);
  tmp.mkdir("d");
  ::close(dirFd);
  dirFd = sysio::openDir(dir.c_str());
  tmp.write("d/s", "source");
  sysio::RefuseRenameFlags(true);
  sysio::FailNth(sysio::Op::Unlink, 1, EIO);
  EXPECT_EQ(sysio::renameNoReplace(dirFd, "s", dirFd, "t"), -1);
  EXPECT_EQ(errno, EIO);
  sysio::ResetFaults();
  EXPECT_EQ(Names(dir), std::vector<std::string>{"s"});
}

}  // namespace
