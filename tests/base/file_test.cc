// File primitives: streams through the seam, listings, copy/move/rename that
// never destroy a file, atomic replacement under injected faults, path info.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "internal/base/sysio.h"
#include "mailstor/base/file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Runs the file primitives on real files in a temporary directory that each fixture test gets for
// itself. A typical test prepares files, calls a primitive, then checks both the returned code and
// what is left on disk, reading the disk by other means than the code under test. Faults armed
// through sysio::FailNth are shared state and must be reset before the disk is used normally
// again. Listings are collected as name and directory flag, sorted by name alone but compared on
// both. The tests without a fixture cover path splitting, error codes and the flushing switch.
struct Listed {
  std::string name;
  bool dir;
  bool operator<(const Listed& o) const { return name < o.name; }
  bool operator==(const Listed& o) const { return name == o.name && dir == o.dir; }
};

// Walks a whole listing through FileFindFirst and FileFindNext and returns it sorted, since a
// directory's own order is not fixed and the tests compare complete lists.
std::vector<Listed> list(const std::string& pattern, std::uint32_t mask) {
  std::vector<Listed> out;
  HDIR h = 99;
  char name[260];
  // size goes in as the room in the buffer and comes out as the length of the name.
  std::uint32_t size = sizeof name, attr = 0;
  std::uint32_t rc = FileFindFirst(pattern.c_str(), &h, mask, &size, name, &attr);
  while (rc == 0) {
    EXPECT_EQ(size, std::strlen(name));
    out.push_back({name, (attr & FILE_ATTR_DIRECTORY_BIT) != 0});
    // The room must be set again before each call. After "a.QLL" size is 5, and the next call
    // would take that for the whole buffer.
    size = sizeof name;
    rc = FileFindNext(h, &size, name, &attr);
  }
  // The walk must end because the names ran out; any other code would mean a listing cut short by
  // an error.
  EXPECT_EQ(rc, FILE_ERROR_NO_MORE_FILES);
  // When the first call finds nothing it leaves no handle open, so there is something to close
  // only if a name was returned.
  if (!out.empty()) {
    EXPECT_EQ(FileFindClose(h), 0u);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Reads the directory without the File functions, so it also shows the temporary files that
// FileFindFirst leaves out.
std::vector<std::string> dirNames(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Takes over a string the File functions allocated, copies it and frees it. A null pointer gives
// "(null)", so a comparison fails with readable text instead of crashing.
std::string take(char* p) {
  std::string s = p ? p : "(null)";
  std::free(p);
  return s;
}

class FileTest : public ::testing::Test {
 protected:
  // Also covers a test that a failed ASSERT left early, with its fault still armed.
  void TearDown() override { sysio::ResetFaults(); }
  TempDir tmp;
};

TEST_F(FileTest, StreamsWriteAndReadLinesInPiecesOfTheBuffer) {
  std::string path = tmp.file("a.txt");
  HFILE f = FileOpen(path.c_str(), "w");
  ASSERT_NE(f, FILE_INVALID);
  std::string longLine(300, 'x');
  std::string text = "first\n" + longLine + "\nlast";
  // The result is an error code, not a count of bytes: 0 means that everything was accepted.
  EXPECT_EQ(FileWrite(f, text.data(), static_cast<std::uint32_t>(text.size())), 0u);
  EXPECT_EQ(FileSync(f), 0u);
  EXPECT_EQ(FileClose(f), 0u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  f = FileOpen(path.c_str(), "r");
  ASSERT_NE(f, FILE_INVALID);
  char buf[256];
  std::vector<std::string> lines;
  while (FileRead(f, buf, sizeof buf, 1)) lines.push_back(buf);
  // In line mode a piece holds at most 255 characters and the closing NUL. The long line has 300
  // characters and a newline, so it comes as 255 and then 45 with the newline; the last line has
  // no newline and gets none.
  EXPECT_EQ(lines, (std::vector<std::string>{"first\n", std::string(255, 'x'),
                                             std::string(45, 'x') + "\n", "last"}));
  EXPECT_EQ(FileError(f), 0u);
  // Back to the start, raw bytes this time.
  EXPECT_EQ(FilePosition(f, 0, SEEK_SET), 0u);
  // With 0 as the last argument the bytes come raw and the result is their count. No terminator is
  // relied on, so the string is built with its length.
  EXPECT_EQ(FileRead(f, buf, 5, 0), 5u);
  EXPECT_EQ(std::string(buf, 5), "first");
  EXPECT_EQ(FileClose(f), 0u);

  f = FileOpen(path.c_str(), "a");
  FileWrite(f, "!", 1);
  FileClose(f);
  EXPECT_EQ(ReadFile(path), text + "!");
  // "x" refuses an existing file.
  LogCapture log;
  EXPECT_EQ(FileOpen(path.c_str(), "wx"), FILE_INVALID);
  EXPECT_EQ(ReadFile(path), text + "!");
}

TEST_F(FileTest, OpenFailuresGiveInvalidAndOneRecord) {
  LogCapture log;
  EXPECT_EQ(FileOpen(tmp.file("missing").c_str(), "r"), FILE_INVALID);
  // One failure gives exactly one record, so a caller need not log it again.
  ASSERT_EQ(log.records().size(), 1u) << log.dump();
  EXPECT_EQ(log.records()[0].module, "FILE");
  EXPECT_TRUE(log.contains("errno=2"));
  EXPECT_EQ(FileOpen(tmp.file("x").c_str(), "q"), FILE_INVALID);
  EXPECT_EQ(FileClose(FILE_INVALID), FILE_ERROR_INVALID_HANDLE);
  // An invalid handle reads as 0, the same as the end of a file, and the null buffer is not
  // touched.
  EXPECT_EQ(FileRead(FILE_INVALID, nullptr, 0, 1), 0u);
}

TEST_F(FileTest, AFailedWriteThroughTheSeamIsReportedByCloseOrWrite) {
  LogCapture log;
  HFILE f = FileOpen(tmp.file("w.txt").c_str(), "w");
  ASSERT_NE(f, FILE_INVALID);
  // Armed after the open, so that the first write to reach the system is the one that fails.
  sysio::FailNth(sysio::Op::Write, 1, ENOSPC);
  EXPECT_EQ(FileWrite(f, "abc", 3), 0u);  // still in stdio's buffer
  // The three bytes first leave the buffer when the file is closed, so the full disk shows up only
  // here. A caller that ignores the result of FileClose would miss the loss.
  EXPECT_EQ(FileClose(f), FILE_ERROR_DISK_FULL);

  f = FileOpen(tmp.file("w2.txt").c_str(), "w");
  sysio::FailNth(sysio::Op::Write, 1, EIO);
  // 65536 bytes are more than stdio keeps back, so this time the failure appears in FileWrite
  // itself.
  std::string big(1 << 16, 'b');
  EXPECT_NE(FileWrite(f, big.data(), static_cast<std::uint32_t>(big.size())), 0u);
  // The error stays with the stream after the failed call, and closing reports a failure too.
  EXPECT_NE(FileError(f), 0u);
  EXPECT_NE(FileClose(f), 0u);
}

TEST_F(FileTest, ListingsWithAndWithoutDirectoriesAndByExtension) {
  tmp.write("d/a.QLL", "1");
  tmp.write("d/b.qll", "2");
  tmp.write("d/c.txt", "3");
  tmp.write("d/noext", "4");
  // A name of this form is left out of every listing below, so a half-written file is not taken
  // for a real one.
  tmp.write("d/.tmp-ABCDEFGH", "5");
  tmp.write("d/sub/inner.QLL", "6");
  ::symlink("c.txt", tmp.file("d/link.QLL").c_str());
  std::string d = tmp.file("d");

  using V = std::vector<Listed>;
  // "*.*" also matches "noext", which has no dot. Without the directory flag "sub" is missing, and
  // the symbolic link is not listed either.
  EXPECT_EQ(list(d + "/*.*", 0),
            (V{{"a.QLL", false}, {"b.qll", false}, {"c.txt", false}, {"noext", false}}));
  // The directory flag adds directories to the files rather than selecting them alone. The listing
  // stays on one level: inner.QLL under "sub" does not appear.
  EXPECT_EQ(list(d + "/*.*", FILE_ATTR_DIRECTORY), (V{{".", true},
                                                      {"..", true},
                                                      {"a.QLL", false},
                                                      {"b.qll", false},
                                                      {"c.txt", false},
                                                      {"noext", false},
                                                      {"sub", true}}));
  // The extension is compared without regard to case, so b.qll is found. link.QLL fits the pattern
  // but is a link, and stays out.
  EXPECT_EQ(list(d + "/*.QLL", 0), (V{{"a.QLL", false}, {"b.qll", false}}));
  EXPECT_EQ(list(d + "/*.QLX", 0), V{});
}

TEST_F(FileTest, ListingIsTakenWhenItStartsAndHandlesCloseCleanly) {
  tmp.write("d/a.txt", "1");
  tmp.write("d/b.txt", "2");
  HDIR h = 0;
  char name[260];
  std::uint32_t size = sizeof name, attr = 0;
  ASSERT_EQ(FileFindFirst(tmp.file("d/*.*").c_str(), &h, 0, &size, name, &attr), 0u);
  EXPECT_NE(h, 0u);
  // The names were gathered by the first call, so a file created during the walk does not join it.
  // Callers can therefore create files in a directory while they walk it.
  tmp.write("d/c.txt", "new during the walk");
  std::set<std::string> seen{name};
  size = sizeof name;
  while (FileFindNext(h, &size, name, &attr) == 0) {
    seen.insert(name);
    size = sizeof name;
  }
  EXPECT_EQ(seen, (std::set<std::string>{"a.txt", "b.txt"}));
  // Reaching the end does not close the handle: asking again gives the same answer until
  // FileFindClose, and only after that is the handle invalid.
  EXPECT_EQ(FileFindNext(h, &size, name, &attr), FILE_ERROR_NO_MORE_FILES);
  EXPECT_EQ(FileFindClose(h), 0u);
  EXPECT_EQ(FileFindClose(h), FILE_ERROR_INVALID_HANDLE);
  EXPECT_EQ(FileFindNext(h, &size, name, &attr), FILE_ERROR_INVALID_HANDLE);

  // Nothing found: no handle is left open.
  h = 7;
  EXPECT_EQ(FileFindFirst(tmp.file("d/*.QLL").c_str(), &h, 0, &size, name, &attr),
            FILE_ERROR_NO_MORE_FILES);
  // The 7 put in beforehand must be overwritten with 0, so a caller cannot go on with a stale
  // handle.
  EXPECT_EQ(h, 0u);
  LogCapture log;
  // A directory that is missing is told apart from one in which nothing matches.
  EXPECT_EQ(FileFindFirst(tmp.file("nodir/*.*").c_str(), &h, 0, &size, name, &attr),
            FILE_ERROR_PATH_NOT_FOUND);
}

TEST_F(FileTest, ANameLongerThanTheBufferIsPassedOverNeverCut) {
  tmp.write("d/" + std::string(20, 'n') + ".txt", "1");
  tmp.write("d/short.txt", "2");
  LogCapture log;
  HDIR h = 0;
  char name[16];
  // The array is larger than the size passed in, and the filling shows a write past that size:
  // name[10] must still be '#'.
  std::memset(name, '#', sizeof name);
  // "short.txt" has 9 characters and fills the 10 bytes exactly with its NUL. The other name has
  // 24 and cannot fit.
  std::uint32_t size = 10, attr = 0;
  ASSERT_EQ(FileFindFirst(tmp.file("d/*.txt").c_str(), &h, 0, &size, name, &attr), 0u);
  EXPECT_STREQ(name, "short.txt");
  EXPECT_EQ(name[10], '#');
  size = 10;
  // The directory may yield the long name first or last; either way it is skipped and does not end
  // the walk with an overflow error.
  EXPECT_EQ(FileFindNext(h, &size, name, &attr), FILE_ERROR_NO_MORE_FILES);
  FileFindClose(h);
  EXPECT_TRUE(log.contains("passed over", 4));
}

TEST_F(FileTest, WriteMemoryToFileLeavesTheOldFileWholeWhenAnyStepFails) {
  std::string path = tmp.write("d/index", "old content");
  std::string data(200000, 'n');
  LogCapture log;
  // The operations stand in the order in which a replacement goes through them, so each pass gets
  // one step further before it fails.
  for (sysio::Op op : {sysio::Op::Open, sysio::Op::Write, sysio::Op::Fsync, sysio::Op::Rename}) {
    sysio::FailNth(op, 1, op == sysio::Op::Write ? ENOSPC : EIO);
    EXPECT_NE(FileWriteMemoryToFile(path.c_str(), data.data(),
                                    static_cast<std::uint32_t>(data.size()), 0),
              0u);
    sysio::ResetFaults();
    EXPECT_EQ(ReadFile(path), "old content") << static_cast<int>(op);
    // The temporary file has to be gone as well; only the old file may remain in the directory.
    EXPECT_EQ(dirNames(tmp.file("d")), std::vector<std::string>{"index"});
  }
  EXPECT_EQ(
      FileWriteMemoryToFile(path.c_str(), data.data(), static_cast<std::uint32_t>(data.size()), 0),
      0u);
  EXPECT_EQ(ReadFile(path), data);

  void* mem = nullptr;
  std::uint32_t size = 0;
  ASSERT_EQ(FileLoadIntoMemory(path.c_str(), &mem, &size), 0u);
  EXPECT_EQ(size, data.size());
  // One NUL follows the data and is not counted in size, so text can be used as a C string
  // straight away.
  EXPECT_EQ(static_cast<char*>(mem)[size], '\0');
  EXPECT_EQ(std::string(static_cast<char*>(mem), size), data);
  std::free(mem);
  EXPECT_EQ(FileLoadIntoMemory(tmp.file("none").c_str(), &mem, &size), FILE_ERROR_FILE_NOT_FOUND);
  // mem still held the address freed above. A failed load sets it to null, so a caller that frees
  // it anyway does no harm.
  EXPECT_EQ(mem, nullptr);
}

TEST_F(FileTest, CopyIntoADirectoryKeepsTheNameAndNeverOverwrites) {
  std::string src = tmp.write("mail.txt", "letter");
  std::string nowhere = tmp.mkdir("Nowhere");
  EXPECT_EQ(FileCopy(src.c_str(), nowhere.c_str()), 0u);
  EXPECT_EQ(ReadFile(nowhere + "/mail.txt"), "letter");
  // The source now differs from the first copy, so an overwrite would show in the content.
  tmp.write("mail.txt", "second letter");
  LogCapture log;
  EXPECT_EQ(FileCopy(src.c_str(), nowhere.c_str()), FILE_ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadFile(nowhere + "/mail.txt"), "letter");
  EXPECT_EQ(dirNames(nowhere), std::vector<std::string>{"mail.txt"});
  EXPECT_EQ(FileCopy(tmp.file("missing").c_str(), nowhere.c_str()), FILE_ERROR_FILE_NOT_FOUND);
}

TEST_F(FileTest, CopyOntoAFileReplacesItWholeOrNotAtAll) {
  std::string src = tmp.write("src", std::string(300000, 's'));
  std::string dst = tmp.write("out/dst", "old");
  LogCapture log;
  // The copy of 300000 bytes is stopped at its third write, after two have gone through. The
  // target must not show that half-finished state.
  sysio::FailNth(sysio::Op::Write, 3, ENOSPC);
  EXPECT_EQ(FileCopy(src.c_str(), dst.c_str()), FILE_ERROR_DISK_FULL);
  EXPECT_EQ(ReadFile(dst), "old");
  EXPECT_EQ(dirNames(tmp.file("out")), std::vector<std::string>{"dst"});
  sysio::ResetFaults();
  EXPECT_EQ(FileCopy(src.c_str(), dst.c_str()), 0u);
  EXPECT_EQ(ReadFile(dst), ReadFile(src));
}

TEST_F(FileTest, MoveAndRenameNeverReplaceAnExistingFile) {
  std::string a = tmp.write("a.QLX", "log a");
  std::string b = tmp.write("a.QLL", "other log");
  LogCapture log;
  EXPECT_EQ(FileRename(a.c_str(), b.c_str()), FILE_ERROR_FILE_EXISTS);
  // Both calls refuse even though the target is a plain file that the system's rename would
  // silently replace.
  EXPECT_EQ(FileMove(a.c_str(), b.c_str()), FILE_ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadFile(a), "log a");
  EXPECT_EQ(ReadFile(b), "other log");

  std::string c = tmp.file("c.QLL");
  EXPECT_EQ(FileRename(a.c_str(), c.c_str()), 0u);
  EXPECT_FALSE(PathExists(a));
  EXPECT_EQ(ReadFile(c), "log a");

  std::string into = tmp.mkdir("into");
  // If the target is a directory, the file goes into it under its own base name.
  EXPECT_EQ(FileMove(c.c_str(), into.c_str()), 0u);
  EXPECT_EQ(ReadFile(into + "/c.QLL"), "log a");
  // Directories move too, and not onto an existing one.
  tmp.write("tree/x", "1");
  tmp.mkdir("empty");
  // The system's rename accepts an empty directory as its target and replaces it, so this refusal
  // has to come from a check of its own.
  EXPECT_EQ(FileRename(tmp.file("tree").c_str(), tmp.file("empty").c_str()),
            FILE_ERROR_FILE_EXISTS);
  EXPECT_EQ(FileMove(tmp.file("tree").c_str(), tmp.file("moved").c_str()), 0u);
  EXPECT_EQ(ReadFile(tmp.file("moved/x")), "1");
  EXPECT_EQ(FileRename(tmp.file("none").c_str(), tmp.file("n2").c_str()),
            FILE_ERROR_FILE_NOT_FOUND);
}

TEST_F(FileTest, MoveAcrossFileSystemsCopiesThenDeletes) {
  struct stat a, b;
  if (::stat(tmp.path().c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  // Rename cannot cross file systems, so the move must fall back on copying. The process number
  // keeps test runs at the same time apart.
  std::string other = "/dev/shm/mailstor-move-" + std::to_string(::getpid());
  std::string src = tmp.write("m.txt", "moving");
  ASSERT_EQ(FileMove(src.c_str(), other.c_str()), 0u);
  EXPECT_EQ(ReadFile(other), "moving");
  EXPECT_FALSE(PathExists(src));
  ::unlink(other.c_str());
}

TEST_F(FileTest, DeleteTreeRemovesEverythingButNeverFollowsLinks) {
  std::string outside = tmp.write("keep/precious", "mine");
  tmp.write("box/InBox/1.ENV", "x");
  tmp.write("box/InBox/1/part.TXT", "y");
  ::symlink(tmp.file("keep").c_str(), tmp.file("box/link").c_str());
  // The link inside the box is removed as a link; the directory it points to keeps its content.
  EXPECT_EQ(FileDeleteDirectoryTree(tmp.file("box").c_str()), 0u);
  EXPECT_FALSE(PathExists(tmp.file("box")));
  EXPECT_EQ(ReadFile(outside), "mine");
  LogCapture log;
  EXPECT_EQ(FileDeleteDirectoryTree(tmp.file("box").c_str()), FILE_ERROR_PATH_NOT_FOUND);
  EXPECT_NE(FileDelete(tmp.file("keep").c_str()), 0u);  // a directory is no file
  EXPECT_EQ(FileDelete(outside.c_str()), 0u);
  EXPECT_EQ(FileDelete(outside.c_str()), FILE_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FileDelete(""), FILE_ERROR_FILE_NOT_FOUND);
}

TEST_F(FileTest, MakePathCreatesEveryLevelPrivateAndReportsAnErrno) {
  std::string deep = tmp.file("u/ann/InBox/");
  EXPECT_EQ(FileTestPath(deep.c_str()), FILE_ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(FileMakePath(deep.c_str()), 0u);
  // Making a path that already exists counts as success, so callers need not test for it first.
  EXPECT_EQ(FileMakePath(deep.c_str()), 0u);
  EXPECT_EQ(FileTestPath(deep.c_str()), 0u);
  struct stat st;
  // Looks at a level in the middle, because those created on the way must be as private as the
  // last one.
  ASSERT_EQ(::stat(tmp.file("u/ann").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string file = tmp.write("plain", "f");
  LogCapture log;
  EXPECT_EQ(FileTestPath(file.c_str()), FILE_ERROR_PATH_NOT_FOUND);
  // FileMakePath returns the errno itself, while FileTestPath above uses the host codes. For the
  // same condition, ENOTDIR, the host code would be 3.
  EXPECT_EQ(FileMakePath((file + "/sub").c_str()), static_cast<std::uint32_t>(ENOTDIR));
  EXPECT_EQ(FileMakePath(file.c_str()), static_cast<std::uint32_t>(ENOTDIR));
  sysio::FailNth(sysio::Op::Mkdir, 1, ENOSPC);
  // "v" does not exist yet, so the failing call is the one for the first missing level.
  EXPECT_EQ(FileMakePath(tmp.file("v/w").c_str()), static_cast<std::uint32_t>(ENOSPC));
}

TEST_F(FileTest, QueriesOnAPath) {
  std::string f = tmp.write("q.txt", "12345");
  EXPECT_TRUE(FileQueryExist(f.c_str()));
  EXPECT_TRUE(FileQueryExist(tmp.path().c_str()));
  EXPECT_FALSE(FileQueryExist(tmp.file("nope").c_str()));
  EXPECT_FALSE(FileQueryExist(nullptr));
  std::uint32_t size = 0;
  EXPECT_EQ(FileQuerySize(f.c_str(), &size), 0u);
  EXPECT_EQ(size, 5u);
  LogCapture log;
  EXPECT_EQ(FileQuerySize(tmp.file("nope").c_str(), &size), FILE_ERROR_FILE_NOT_FOUND);

  EXPECT_FALSE(FileQueryReadonly(f.c_str()));
  EXPECT_EQ(FileSetReadonly(f.c_str(), 1), 0u);
  EXPECT_TRUE(FileQueryReadonly(f.c_str()));
  FILESTATUS fs{};
  ASSERT_EQ(FileQueryPathInfo(f.c_str(), FIL_STANDARD, &fs, sizeof fs), 0u);
  // The read-only bit must stand alone: a plain file has no other attribute set.
  EXPECT_EQ(fs.attrFile, 0x01u);
  EXPECT_EQ(fs.cbFile, 5u);
  EXPECT_EQ(FileSetReadonly(f.c_str(), 0), 0u);
  EXPECT_FALSE(FileQueryReadonly(f.c_str()));
}

// Checks run by a user without rights on the directory; returns a bit per failure.
int deniedChecks(const std::string& locked, const std::string& own) {
  // Each check has its own bit, so one exit status tells which of them failed. All five together
  // give 31, which stays clear of the 100 and 101 used below and fits in the 8 bits of a status.
  int bad = 0;
  std::string secret = locked + "/secret";
  if (FileOpen(secret.c_str(), "r") != FILE_INVALID) bad |= 1;
  if (FileDelete(secret.c_str()) != FILE_ERROR_ACCESS_DENIED) bad |= 2;
  // The source is the user's own file, so the refusal can only come from the target directory.
  if (FileCopy(own.c_str(), locked.c_str()) != FILE_ERROR_ACCESS_DENIED) bad |= 4;
  if (FileWriteMemoryToFile(secret.c_str(), "x", 1, 0) != FILE_ERROR_ACCESS_DENIED) bad |= 8;
  // Compared with EACCES itself, since this function reports an errno and not the host code that
  // the others give.
  if (FileMakePath((locked + "/sub").c_str()) != static_cast<std::uint32_t>(EACCES)) bad |= 16;
  return bad;
}

TEST_F(FileTest, NoPermissionIsAccessDenied) {
  std::string locked = tmp.mkdir("locked");
  tmp.write("locked/secret", "s");
  // Placed directly in /tmp because the unprivileged user must be able to create it, which the
  // test's own directory does not allow.
  std::string own = "/tmp/mailstor-own-" + std::to_string(::getpid());
  LogCapture log(6);
  if (::geteuid() != 0) {
    FILE* f = std::fopen(own.c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
    ::chmod(locked.c_str(), 0);
    // The directory has mode 0 only during the checks; afterwards its owner gets access again.
    EXPECT_EQ(deniedChecks(locked, own), 0);
    ::chmod(locked.c_str(), 0700);
    ::unlink(own.c_str());
    return;
  }
  // Root passes every permission check: run the checks as nobody, on a
  // directory of root's that is closed to others.
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(locked.c_str(), 0700);
  // Root's rights are given up in a child, since a process that drops them this way cannot take
  // them back for the remaining tests.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the user is changed, the process may no longer change its group.
    // The child leaves through _exit, so it does not run the destructors of objects it shares with
    // the parent, such as the one for the temporary directory.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    FILE* f = std::fopen(own.c_str(), "w");
    if (!f) ::_exit(101);
    std::fclose(f);
    int bad = deniedChecks(locked, own);
    ::unlink(own.c_str());
    ::_exit(bad);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status to read, so that case is ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(locked + "/secret"), "s");
}

TEST_F(FileTest, PathInfoRoundTripsOnFilesAndDirectories) {
  std::string f = tmp.write("p.txt", "x");
  std::string d = tmp.mkdir("pd");
  for (const std::string& path : {f, d}) {
    FILESTATUS set{};
    // A date word holds the day in bits 0 to 4, the month in bits 5 to 8 and the years since 1980
    // above them. 15 March 2004 is 15 + 96 + 24 * 512 = 12399.
    set.fdateCreation = static_cast<std::uint16_t>(15 | 3 << 5 | (2004 - 1980) << 9);
    // A time word counts seconds in steps of two, so 10 stands for 20 seconds; minutes start at
    // bit 5 and hours at bit 11. Odd seconds cannot be expressed and would not survive the round
    // trip.
    set.ftimeCreation = static_cast<std::uint16_t>(10 | 30 << 5 | 13 << 11);  // 13:30:20
    set.fdateLastAccess = static_cast<std::uint16_t>(1 | 12 << 5 | (2010 - 1980) << 9);
    set.ftimeLastAccess = static_cast<std::uint16_t>(0 | 5 << 5 | 8 << 11);
    ASSERT_EQ(FileSetPathInfo(path.c_str(), FIL_STANDARD, &set, sizeof set, 0x10), 0u) << path;
    FILESTATUS got{};
    ASSERT_EQ(FileQueryPathInfo(path.c_str(), FIL_STANDARD, &got, sizeof got), 0u);
    EXPECT_EQ(got.fdateCreation, set.fdateCreation);
    EXPECT_EQ(got.ftimeCreation, set.ftimeCreation);
    EXPECT_EQ(got.fdateLastAccess, set.fdateLastAccess);
    EXPECT_EQ(got.ftimeLastAccess, set.ftimeLastAccess);
    // The words for the last write were left at zero in set, yet the file's last write now carries
    // the creation date.
    EXPECT_EQ(got.fdateLastWrite, set.fdateCreation);
    EXPECT_EQ((got.attrFile & FILE_ATTR_DIRECTORY) != 0, path == d);

    // Zero date words leave the times alone, even with a time word set.
    FILESTATUS none{};
    none.ftimeCreation = 15 | 7 << 5 | 3 << 11;
    ASSERT_EQ(FileSetPathInfo(path.c_str(), FIL_STANDARD, &none, sizeof none, 0x10), 0u);
    FILESTATUS again{};
    FileQueryPathInfo(path.c_str(), FIL_STANDARD, &again, sizeof again);
    // Compares the whole structure, so a change to any of the times or attributes would be
    // noticed.
    EXPECT_EQ(std::memcmp(&again, &got, sizeof got), 0);
  }
  FILESTATUS bad{};
  // Only four of the five one bits fall into the month, giving 15; the fifth lands in the year and
  // makes it 1981. The day is 0 as well.
  bad.fdateCreation = 0x1F << 5;  // month 15
  LogCapture log;
  EXPECT_EQ(FileSetPathInfo(f.c_str(), FIL_STANDARD, &bad, sizeof bad, 0),
            FILE_ERROR_INVALID_PARAMETER);
  FILESTATUS out{};
  EXPECT_EQ(FileQueryPathInfo(f.c_str(), 2, &out, sizeof out), FILE_ERROR_INVALID_PARAMETER);
  // 12 bytes are too few for a FILESTATUS, and the call refuses rather than fill part of it.
  EXPECT_EQ(FileQueryPathInfo(f.c_str(), FIL_STANDARD, &out, 12), FILE_ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(FileQueryPathInfo(tmp.file("gone").c_str(), FIL_STANDARD, &out, sizeof out),
            FILE_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FileSetPathInfo(tmp.file("gone").c_str(), FIL_STANDARD, &out, sizeof out, 0),
            FILE_ERROR_FILE_NOT_FOUND);
}

TEST_F(FileTest, TempNamesAreFreshAndNeverRepeat) {
  std::set<std::string> names;
  for (int i = 0; i < 2000; ++i) {
    std::string n = take(FileMakeTempName(tmp.path().c_str(), "TXT"));
    // rfind with position 0 tests whether the name starts with the directory and one slash.
    ASSERT_EQ(n.rfind(tmp.path() + "/", 0), 0u) << n;
    std::string base = n.substr(tmp.path().size() + 1);
    // Eight random-looking characters, the dot and three letters of extension make 12.
    ASSERT_EQ(base.size(), 12u) << base;
    EXPECT_EQ(base.substr(8), ".TXT");
    EXPECT_TRUE(std::all_of(base.begin(), base.begin() + 8, [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }));
    // No file is created in this loop, so names cannot be told apart by looking at the disk;
    // insert reports a repeat through second.
    EXPECT_TRUE(names.insert(n).second) << n;
  }
  std::string bare = take(FileMakeTempName(nullptr, "HND"));
  // Without a directory the result is a bare name with no slash in front.
  EXPECT_EQ(bare.find('/'), std::string::npos);
  EXPECT_EQ(FileQueryExtension(bare.c_str()), std::string("HND"));
  // The search covers the whole path, so it also relies on the temporary directory having no dot
  // in its path.
  EXPECT_EQ(take(FileMakeTempName(tmp.path().c_str(), nullptr)).find('.'), std::string::npos);
}

TEST_F(FileTest, UniqueNamesSkipWhatExistsAndWhatWasJustHandedOut) {
  std::string d = tmp.path();
  EXPECT_EQ(take(FileMakeUniqueName(d.c_str(), "Projects", nullptr, 0)), d + "/Projects");
  // Not created yet, but handed out: the next caller gets another name.
  EXPECT_EQ(take(FileMakeUniqueName(d.c_str(), "Projects", nullptr, 0)), d + "/Projects1");
  tmp.mkdir("Work");
  tmp.mkdir("Work1");
  // "Work" and "Work1" are taken on disk, so the first free number is 2.
  EXPECT_EQ(take(FileMakeUniqueName(d.c_str(), "Work", nullptr, 7)), d + "/Work2");
  tmp.write("Book.HNM", "");
  // The number goes before the extension, and the slash at the end of the directory is not
  // doubled.
  EXPECT_EQ(take(FileMakeUniqueName((d + "/").c_str(), "Book", "HNM", 0)), d + "/Book1.HNM");
  // With no base name given, one is made up, and the extension is still honoured.
  std::string anon = take(FileMakeUniqueName(d.c_str(), nullptr, "HNM", 0));
  EXPECT_EQ(FileQueryExtension(anon.c_str()), std::string("HNM"));
}

TEST(FileNames, PiecesOfAPath) {
  struct Case {
    const char* path;
    const char* base;
    const char* dir;
    const char* noExt;
    const char* ext;
  };
  // The less obvious rows: a dot in a directory name starts no extension, only the last dot of
  // "b.tar.gz" counts, a leading dot as in ".profile" belongs to the name, and a path ending in a
  // slash has an empty base name.
  const Case cases[] = {
      {"/srv/mail/ann/InBox/17.ENV", "17.ENV", "/srv/mail/ann/InBox", "/srv/mail/ann/InBox/17",
       "ENV"},
      {"17.ENV", "17.ENV", "", "17", "ENV"},
      {"/top", "top", "/", "/top", ""},
      {"dir.d/file", "file", "dir.d", "dir.d/file", ""},
      {"a/b.tar.gz", "b.tar.gz", "a", "a/b.tar", "gz"},
      {"a/.profile", ".profile", "a", "a/.profile", ""},
      {"a/dir/", "", "a/dir", "a/dir/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The two Query functions give pointers that are not freed, while the two Get functions
    // allocate their results, hence take() around those.
    EXPECT_STREQ(FileQueryBaseName(c.path), c.base);
    EXPECT_EQ(take(FileGetPathName(c.path)), c.dir);
    EXPECT_EQ(take(FileGetNameWithoutExt(c.path)), c.noExt);
    EXPECT_STREQ(FileQueryExtension(c.path), c.ext);
  }
  EXPECT_EQ(FileQueryBaseName(nullptr), nullptr);
  EXPECT_EQ(FileGetPathName(nullptr), nullptr);
  EXPECT_EQ(FileGetNameWithoutExt(nullptr), nullptr);
}

TEST(FileErrors, ErrnoMapsToTheHostCodes) {
  // The mapping is not one to one: EACCES and EPERM both become 5, ENOSPC and EDQUOT both 112. An
  // errno cannot be recovered from a host code.
  const std::pair<int, std::uint32_t> cases[] = {
      {0, 0},       {ENOENT, 2},   {ENOTDIR, 3},  {EMFILE, 4},         {EACCES, 5},
      {EPERM, 5},   {EBADF, 6},    {ENOMEM, 8},   {EXDEV, 17},         {EEXIST, 80},
      {EINVAL, 87}, {ENOSPC, 112}, {EDQUOT, 112}, {ENAMETOOLONG, 206}, {ENOTEMPTY, 145},
      {EIO, 29},    {ENOTSOCK, 31}};
  for (auto [err, code] : cases) EXPECT_EQ(FileErrorFromErrno(err), code) << err;
}

// A host code is described in its own terms: 5 is EIO's number, but as a
// host code it means access denied, and strerror would say otherwise.
TEST(FileErrors, TextsDescribeTheHostCodesNotTheErrnos) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {FILE_ERROR_FILE_NOT_FOUND, "file not found"},
      {FILE_ERROR_ACCESS_DENIED, "access denied"},
      {FILE_ERROR_INVALID_DATA, "invalid data"},
      {FILE_ERROR_DISK_FULL, "disk full"},
      {FILE_ERROR_FILENAME_EXCED_RANGE, "file name too long"},
      {0xE0000402, "unknown error"}};
  for (auto [code, text] : cases) EXPECT_STREQ(FileErrorText(code), text) << code;
  // Every code the errnos map to has a text of its own.
  for (int err : {ENOENT, ENOTDIR, EMFILE, EACCES, EBADF, ENOMEM, EXDEV, EIO, EEXIST, EINVAL,
                  ENOSPC, EOVERFLOW, ENAMETOOLONG, ENOTEMPTY, ENOTSOCK})
    EXPECT_STRNE(FileErrorText(FileErrorFromErrno(err)), "unknown error") << err;
  // Host code 5 passed to strerror would be read as EIO and describe an input/output error.
  EXPECT_STRNE(FileErrorText(FILE_ERROR_ACCESS_DENIED), std::strerror(FILE_ERROR_ACCESS_DENIED));
}

}  // namespace

// Flushing is on when the library loads, whatever the process inherits: the
// test runs itself again with the variable older builds obeyed, and the child
// checks the setting before anything else touches it.
TEST(FileFlushing, OnAtLoadWhateverTheEnvironment) {
  // The variable marks the child, which checks the setting and returns here; without this branch
  // each child would start another.
  if (std::getenv("MAILSTOR_FLUSH_CHILD")) {
    EXPECT_TRUE(FileQueryFlushing());
    return;
  }
  EXPECT_TRUE(FileQueryFlushing());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set after the fork, so the environment of the parent and of its later tests is unchanged.
    setenv("MAILSTOR_FLUSH_CHILD", "1", 1);
    setenv("MAILSTOR_NO_FSYNC", "1", 1);
    const char* argv[] = {"file_test", "--gtest_filter=FileFlushing.OnAtLoadWhateverTheEnvironment",
                          nullptr};
    // Running the program anew is what matters: a forked copy alone would inherit the setting
    // already loaded and prove nothing about load time.
    execv("/proc/self/exe", const_cast<char* const*>(argv));
    // Reached only if execv fails; 127 then makes the parent's check of the status fail.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  FileSetFlushing(false);
  EXPECT_FALSE(FileQueryFlushing());
  // The setting holds for the whole process, so it is switched on again for the tests that follow.
  FileSetFlushing(true);
  EXPECT_TRUE(FileQueryFlushing());
}

// A replacement puts the new file in place whole, or leaves both as they were.
TEST_F(FileTest, ReplaceIsWholeOrNotAtAll) {
  // Both files are written before the fault is armed, so the fault meets the replacement and not
  // the preparation.
  const std::string to = tmp.write("n.ENV", "old"), from = tmp.write(".n.ENV.tmp", "new");
  sysio::FailNth(sysio::Op::Rename, 1, EIO);
  {
    LogCapture log;
    EXPECT_EQ(FileReplace(from.c_str(), to.c_str()), FILE_ERROR_WRITE_FAULT);
  }
  sysio::ResetFaults();
  EXPECT_EQ(ReadFile(to), "old");
  EXPECT_EQ(ReadFile(from), "new");
  EXPECT_EQ(FileReplace(from.c_str(), to.c_str()), 0u);
  EXPECT_EQ(ReadFile(to), "new");
  // The source name is gone afterwards: the file was moved into place, not copied.
  EXPECT_FALSE(std::filesystem::exists(from));
}
