// Note sequence numbers (QLBOX.SEQ): distinct across threads and processes,
// durable, and recovered from the folder when the file is lost or damaged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/sysio.h"
#include "mailstor/base/crc32c.h"
#include "mailstor/server/folder_files.h"
#include "mailstor/server/folder_uid.h"
#include "mailstor/server/sindex.h"
#include "support/fake_store_handle.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// A handle of the store as far as the server library needs one.
// A folder's handle (type 1).
struct FakeHandle : FakeStoreHandle {
  explicit FakeHandle(std::string name, StoreHandle* parent = nullptr)
      : FakeStoreHandle(std::move(name), parent, 1) {}
};

// A valid slot of the sequence file holding n.
std::string slot(std::uint32_t n) {
  char head[16];
  std::snprintf(head, sizeof head, "SEQ1 %010u", n);
  char line[40];
  std::snprintf(line, sizeof line, "%s %08X", head, Crc32c(0, head, 15));
  std::string s(line);
  s.resize(31, ' ');
  return s + "\n";
}

struct SequenceTest : ::testing::Test {
  void TearDown() override {
    sysio::ResetFaults();
    sysio::SetTraceHook(nullptr);
    sysio::SetBootIdForTest(nullptr);
  }
  TempDir dir;
  std::string seq() const { return dir.file("QLBOX.SEQ"); }
};

// The highest number a valid slot holds: what a reader of the slots alone
// (an older one) goes on above.
std::uint32_t slots_number(const std::string& text) {
  std::uint32_t best = 0;
  for (std::size_t at = 0; at + 32 <= std::min<std::size_t>(text.size(), 64); at += 32) {
    const std::string s = text.substr(at, 32);
    const std::uint32_t n = static_cast<std::uint32_t>(std::stoul(s.substr(5, 10)));
    if (s == slot(n)) best = std::max(best, n);
  }
  return best;
}

TEST_F(SequenceTest, NumbersGoUpFromOneAndSurviveTheProcess) {
  FakeHandle folder(dir.path());
  EXPECT_EQ(SFolderAdjustSequenceNumber(&folder, 1), 1u);
  EXPECT_EQ(SFolderAdjustSequenceNumber(&folder, 1), 2u);
  EXPECT_EQ(SFolderAdjustSequenceNumber(&folder, 5), 7u);
  // The file is text: two slots holding the reservation, then the line of
  // the numbers taken.
  std::string text = ReadFile(seq());
  ASSERT_EQ(text.size(), 160u);
  EXPECT_EQ(text.substr(64, 27), "SEQX 0000000007 0000000256 ");
  EXPECT_EQ(text.substr(91, 36), sysio::bootId());
  EXPECT_EQ(slots_number(text), 256u);
  EXPECT_EQ(SFolderAdjustSequenceNumberOfDirectory((dir.path() + "/").c_str(), 1), 8u);
  EXPECT_EQ(SFolderQueryUidNext(dir.path().c_str()), 9u);
}

// One flush of the file for a reservation of numbers, not one per number;
// what was flushed last is enough for a machine that restarts to go on above
// every number handed out, and older readers of the slots alone do too.
TEST_F(SequenceTest, AReservationIsFlushedOnceAndARestartGoesOnAboveIt) {
  static std::string* flushed;
  static std::string path;
  static int flushes;
  std::string snapshot;
  flushed = &snapshot;
  path = seq();
  flushes = 0;
  sysio::SetTraceHook([](sysio::Op op, const char*) {
    if (op != sysio::Op::Fsync) return;
    ++flushes;
    *flushed = ReadFile(path);  // what the disk holds once the flush is made
  });
  FakeHandle folder(dir.path());
  std::uint32_t n = 0;
  std::string older;  // the file after number 260: a write back of the line on its way
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(n = SFolderAdjustSequenceNumber(&folder, 1), i + 1u);
    if (n == 260) older = ReadFile(seq());
  }
  sysio::SetTraceHook(nullptr);
  // Two reservations, each one flush of the file (the first also its
  // directory's).
  EXPECT_EQ(flushes, 3);
  EXPECT_GE(slots_number(ReadFile(seq())), n);

  struct Case {
    const char* name;
    bool restart;        // the machine started again
    int kept;            // what is on disk: 0 the last flush, 1 an older line, 2 everything
    std::uint32_t next;  // at least
    bool exact;
  };
  const Case cases[] = {
      {"the process ends, the machine runs on", false, 2, n + 1, true},
      {"the machine restarts and lost what was not flushed", true, 0, n + 1, false},
      {"the machine restarts with an older line of numbers taken", true, 1, n + 1, false},
      {"the machine restarts and kept everything", true, 2, n + 1, false},
  };
  const std::string now = ReadFile(seq());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("QLBOX.SEQ", c.kept == 0 ? snapshot : c.kept == 1 ? older : now);
    if (c.restart) sysio::SetBootIdForTest("00000000-0000-4000-8000-000000000001");
    const std::uint32_t uidNext = SFolderQueryUidNext(dir.path().c_str());
    const std::uint32_t got = SFolderAdjustSequenceNumberOfDirectory(dir.path().c_str(), 1);
    sysio::SetBootIdForTest(nullptr);
    EXPECT_GE(got, c.next);
    if (c.exact) {
      EXPECT_EQ(got, c.next);
    }
    EXPECT_EQ(uidNext, got);  // the next number is the one announced
    // An older reader of the slots alone goes on above it too.
    EXPECT_GE(slots_number(ReadFile(seq())), got);
  }
}

TEST_F(SequenceTest, TheLineOfNumbersTakenIsBelievedOnlyWhenItFitsTheSlots) {
  // A file of 64 bytes (written before the line of numbers taken existed),
  // lines torn or damaged, and slots written since by a writer that knows
  // nothing of the line: numbering goes on above the slots.
  char line[200];
  auto taken = [&](std::uint32_t last, std::uint32_t reserved, const std::string& boot) {
    char head[80];
    std::snprintf(head, sizeof head, "SEQX %010u %010u %s", last, reserved, boot.c_str());
    std::snprintf(line, sizeof line, "%s %08X", head, Crc32c(0, head, std::strlen(head)));
    std::string s(line);
    s.resize(95, ' ');
    return s + "\n";
  };
  const std::string boot = sysio::bootId();
  const std::string other = "00000000-0000-4000-8000-000000000002";
  struct Case {
    const char* name;
    std::string content;
    std::uint32_t expect;
  };
  const Case cases[] = {
      {"slots only", slot(40) + slot(39), 41},
      {"one slot only", slot(40), 41},
      {"a line that fits", slot(40) + slot(39) + taken(12, 40, boot), 13},
      {"a line of another boot", slot(40) + slot(39) + taken(12, 40, other), 41},
      {"a line torn", slot(40) + slot(39) + taken(12, 40, boot).substr(0, 50), 41},
      {"a line damaged", slot(40) + slot(39) + taken(12, 40, boot).replace(14, 1, "9"), 41},
      {"slots moved on since", slot(40) + slot(45) + taken(12, 40, boot), 46},
      {"a line past its reservation", slot(40) + slot(39) + taken(50, 40, boot), 41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    d.write("QLBOX.SEQ", c.content);
    EXPECT_EQ(SFolderQueryUidNext(d.path().c_str()), c.expect);
    EXPECT_EQ(SFolderAdjustSequenceNumberOfDirectory(d.path().c_str(), 1), c.expect);
    EXPECT_EQ(SFolderAdjustSequenceNumberOfDirectory(d.path().c_str(), 1), c.expect + 1);
    EXPECT_GE(slots_number(ReadFile(d.file("QLBOX.SEQ"))), c.expect + 1);
  }
}

TEST_F(SequenceTest, RefusesWhatWouldHandANumberOutTwice) {
  LogCapture log;
  FakeHandle folder(dir.path());
  EXPECT_EQ(SFolderAdjustSequenceNumber(&folder, 1), 1u);
  EXPECT_EQ(SFolderAdjustSequenceNumber(&folder, 0), 0u);
  EXPECT_EQ(SFolderAdjustSequenceNumber(&folder, -1), 0u);
  EXPECT_EQ(SFolderAdjustSequenceNumber(&folder, 1), 2u);
  FakeHandle nameless("");
  EXPECT_EQ(SFolderAdjustSequenceNumber(&nameless, 1), 0u);
  EXPECT_EQ(SFolderAdjustSequenceNumber(nullptr, 1), 0u);
  EXPECT_EQ(log.count("SFolderAdjustSequenceNumber:", 5), 4) << log.dump();
}

TEST_F(SequenceTest, AMissingOrDamagedFileStartsAboveTheFoldersNotes) {
  struct Case {
    const char* name;
    std::string content;  // of QLBOX.SEQ; "-" for none
    std::uint32_t expect;
  };
  const Case cases[] = {
      {"missing", "-", 43},
      {"garbage", "not a sequence file at all, but long enough to hold two slots......\n", 43},
      {"bad checksum", "SEQ1 0000000050 00000000       \n", 43},
      {"good slot", slot(60), 61},
      // One good slot and one torn one: the notes may be further on than the slot.
      {"torn second slot", slot(10) + "SEQ1 00000", 43},
      {"torn second slot, slot ahead", slot(50) + "SEQ1 00000", 51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    d.write("42.ENV", "");
    d.mkdir("17");          // a body-part directory
    d.write("99.TXT", "");  // not a note
    d.write("7.env", "");
    d.mkdir("x12");
    if (c.content != "-") d.write("QLBOX.SEQ", c.content);
    EXPECT_EQ(SFolderAdjustSequenceNumberOfDirectory(d.path().c_str(), 1), c.expect);
    EXPECT_EQ(SFolderAdjustSequenceNumberOfDirectory(d.path().c_str(), 1), c.expect + 1);
  }
}

TEST_F(SequenceTest, AWriteTornByACrashKeepsTheLastNumberHandedOut) {
  FakeHandle folder(dir.path());
  // The first reservation is in both slots; the second goes over the
  // second slot: tear it half-way.
  for (int i = 0; i < 256; ++i) SFolderAdjustSequenceNumber(&folder, 1);
  std::string text = ReadFile(seq());
  text.replace(32, 32, "SEQ1 000000");
  dir.write("QLBOX.SEQ", text);
  EXPECT_EQ(SFolderAdjustSequenceNumber(&folder, 1), 257u);
  // The torn slot is whole again: the folder need not be looked through.
  EXPECT_EQ(ReadFile(seq()).substr(32, 15), "SEQ1 0000000512");
}

TEST_F(SequenceTest, ANumberThatCouldNotBeWrittenIsNotHandedOut) {
  FakeHandle folder(dir.path());
  // The reservation cannot be flushed.
  sysio::FailNth(sysio::Op::Fsync, 1, EIO);
  EXPECT_EQ(SFolderAdjustSequenceNumber(&folder, 1), 0u);
  // The number may or may not have reached the disk; the next one is new either way.
  std::uint32_t next = SFolderAdjustSequenceNumber(&folder, 1);
  EXPECT_GE(next, 1u);
  // The taking of a reserved number cannot be written.
  sysio::FailNth(sysio::Op::Write, 1, ENOSPC);
  EXPECT_EQ(SFolderAdjustSequenceNumber(&folder, 1), 0u);
  EXPECT_GT(SFolderAdjustSequenceNumber(&folder, 1), next);
  // Where the machine's boot id cannot be read, every number is flushed on
  // its own.
  sysio::SetBootIdForTest("");
  const std::uint32_t before = SFolderAdjustSequenceNumber(&folder, 1);
  sysio::FailNth(sysio::Op::Fsync, 1, EIO);
  EXPECT_EQ(SFolderAdjustSequenceNumber(&folder, 1), 0u);
  EXPECT_GT(SFolderAdjustSequenceNumber(&folder, 1), before);
  sysio::SetBootIdForTest(nullptr);
}

TEST_F(SequenceTest, ThreadsGetDistinctNumbers) {
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::vector<std::uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      FakeHandle folder(dir.path());
      for (int i = 0; i < kEach; ++i) got[t].push_back(SFolderAdjustSequenceNumber(&folder, 1));
    });
  for (auto& th : threads) th.join();
  std::set<std::uint32_t> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint32_t>(kThreads * kEach));
}

// Each process draws numbers and enters a note of each number in the
// folder's index, as the creation of a note does, and rewrites the index
// (a change of the entry "0.ENV") after each; the numbers it drew go to a
// file of its own.
void draw_and_add(const std::string& folderDir, const std::string& out, int times) {
  Environment ev;
  FakeHandle folder(folderDir);
  std::ofstream numbers(out);
  for (int i = 0; i < times; ++i) {
    std::uint32_t n = SFolderAdjustSequenceNumber(&folder, 1);
    numbers << n << "\n";
    std::unique_ptr<SINDEX, QorDeleter> e(static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(&ev)));
    e->IndexSetKind(&ev, 1);
    e->SIndexSetFileName(&ev, (std::to_string(n) + ".ENV").c_str());
    e->ObjSetParentHandle(&ev, &folder);
    if (e->SIndexAddEntry(&ev) != 0) numbers << "add failed\n";
    FakeHandle first(folderDir + "/0.ENV");
    std::unique_ptr<SINDEX, QorDeleter> w(static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(&ev)));
    w->ObjSetHandle(&ev, &first);
    w->IndexSetKind(&ev, 1);
    w->IndexSetChildCount(&ev, static_cast<std::uint32_t>(i));
    if (w->SIndexWriteEntry(&ev) != 0) numbers << "rewrite failed\n";
  }
}

TEST_F(SequenceTest, TwoProcessesDrawDistinctNumbersAndLoseNoIndexRecord) {
  constexpr int kTimes = 100;
  {
    Environment ev;
    FakeHandle folder(dir.path());
    std::unique_ptr<SINDEX, QorDeleter> e(static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(&ev)));
    e->SIndexSetFileName(&ev, "0.ENV");
    e->ObjSetParentHandle(&ev, &folder);
    ASSERT_EQ(e->SIndexAddEntry(&ev), 0u);
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    draw_and_add(dir.path(), dir.file("child.txt"), kTimes);
    _exit(0);
  }
  draw_and_add(dir.path(), dir.file("parent.txt"), kTimes);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::set<std::string> drawn;
  for (const char* f : {"child.txt", "parent.txt"}) {
    std::ifstream in(dir.file(f));
    std::string line;
    while (std::getline(in, line)) {
      ASSERT_EQ(line.find("failed"), std::string::npos) << line;
      EXPECT_TRUE(drawn.insert(line + ".ENV").second) << line << " given twice";
    }
  }
  EXPECT_EQ(drawn.size(), 2u * kTimes);

  Environment ev;
  std::set<std::string> listed;
  std::unique_ptr<PIPEF, QorDeleter> pipe(static_cast<PIPEF*>(PIPEFClass()->M_PipeCreate(&ev, 0)));
  pipe->PipeFSetFileName(&ev, dir.file("QLBOX.NDX").c_str());
  pipe->PipeFSetMode(&ev, "r");
  ASSERT_EQ(pipe->PipeOpen(&ev), 0u);
  std::unique_ptr<INDEX, QorDeleter> e(INDEXClass()->M_IndexCreate(&ev));
  std::uint32_t rc;
  while ((rc = e->IndexReadFromPipe(&ev, pipe.get())) == 0)
    listed.insert(e->IndexQueryFileName(&ev));
  EXPECT_EQ(rc, INDEX_RC_END);
  drawn.insert("0.ENV");
  EXPECT_EQ(listed, drawn);
}

// Another open of the file that holds its lock (another host of a cluster
// file system) holds the next number back until it lets go.
TEST_F(SequenceTest, ALockOfAnotherOpenOfTheFileHoldsTheNumberBack) {
  ASSERT_EQ(SFolderAdjustSequenceNumberOfDirectory(dir.path().c_str(), 1), 1u);
  int fd = ::open(seq().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
  auto next = std::async(std::launch::async, [&] {
    return SFolderAdjustSequenceNumberOfDirectory(dir.path().c_str(), 1);
  });
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ::close(fd);
  EXPECT_EQ(next.get(), 2u);
}

}  // namespace
