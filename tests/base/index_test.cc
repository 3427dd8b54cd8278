// INDEX and PIPEF: folder index records round-tripped, the old record
// version, damaged and torn records, and whole-file writes that survive a
// crash or a failed close.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/index_record.h"
#include "internal/base/sysio.h"
#include "mailstor/base/crc32c.h"
#include "mailstor/base/index.h"
#include "mailstor/base/pipe.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct IndexFile : ::testing::Test {
  Environment ev;
  TempDir dir;
  std::string path = dir.file("QLBOX.NDX");

  void TearDown() override { sysio::ResetFaults(); }

  PIPEF* open(const char* mode, std::uint32_t* rc = nullptr) {
    auto* p = static_cast<PIPEF*>(PIPEFClass()->M_PipeCreate(&ev, 0));
    EXPECT_NE(p, nullptr);
    p->PipeFSetFileName(&ev, path.c_str());
    EXPECT_EQ(p->PipeFSetMode(&ev, mode), 0u);
    std::uint32_t r = p->PipeOpen(&ev);
    if (rc) *rc = r;
    if (r) {
      qorFree(p, &ev);
      return nullptr;
    }
    return p;
  }

  INDEX* entry(const char* fileName, std::uint32_t kind = INDEX_KIND_NEW) {
    INDEX* e = INDEXClass()->M_IndexCreate(&ev);
    e->IndexSetFileName(&ev, fileName);
    e->IndexSetKind(&ev, kind);
    return e;
  }

  // Writes a whole index of the given file names with a "w" pipe.
  void writeIndex(const std::vector<std::string>& names) {
    PIPEF* p = open("w");
    ASSERT_NE(p, nullptr);
    for (const auto& n : names) {
      INDEX* e = entry(n.c_str());
      ASSERT_EQ(e->IndexWriteToPipe(&ev, p), 0u);
      qorFree(e, &ev);
    }
    ASSERT_EQ(p->PipeClose(&ev), 0u);
    qorFree(p, &ev);
  }

  // Reads file names until the first read that is not 0 or 0xE0000401.
  std::vector<std::string> readIndex(std::uint32_t* last = nullptr) {
    std::vector<std::string> out;
    PIPEF* p = open("r");
    if (!p) return out;
    INDEX* e = INDEXClass()->M_IndexCreate(&ev);
    std::uint32_t rc;
    while ((rc = e->IndexReadFromPipe(&ev, p)) == 0 || rc == INDEX_RC_OLDVERSION)
      out.push_back(e->IndexQueryFileName(&ev) ? e->IndexQueryFileName(&ev) : "(null)");
    if (last) *last = rc;
    qorFree(e, &ev);
    p->PipeClose(&ev);
    qorFree(p, &ev);
    return out;
  }

  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& f : fs::directory_iterator(dir.path()))
      if (f.path().filename() != "QLBOX.NDX") out.push_back(f.path().filename());
    return out;
  }
};

DATETIME date(int i) {
  DATETIME d{};
  d.hours = static_cast<std::uint8_t>(i % 24);
  d.minutes = 59;
  d.seconds = 58;
  d.hundredths = 99;
  d.day = static_cast<std::uint8_t>(i + 1);
  d.month = 12;
  d.year = static_cast<std::uint16_t>(1990 + i);
  d.timezone = static_cast<std::int16_t>(-60 * i);
  d.weekday = static_cast<std::uint8_t>(i % 7);
  return d;
}

bool sameDate(const DATETIME* a, const DATETIME& b) {
  return a && a->hours == b.hours && a->minutes == b.minutes && a->seconds == b.seconds &&
         a->hundredths == b.hundredths && a->day == b.day && a->month == b.month &&
         a->year == b.year && a->timezone == b.timezone && a->weekday == b.weekday;
}

TEST_F(IndexFile, EveryFieldOfAnEntrySurvivesWriteAndRead) {
  INDEX* full = entry("17.ENV", 0x02000010);
  full->IndexSetChildCount(&ev, 0xFFFFFFFFu);
  full->IndexSetKindCount(&ev, 42);
  full->IndexSetAddressFlags(&ev, 0x02000007);
  for (int i = 0; i < INDEX_DATE_FIELDS; ++i) {
    DATETIME d = date(i);
    full->IndexSetDate(&ev, i, &d);
  }
  const std::string subject = "Grüße — \xF0\x9F\x93\xAC with a : colon";
  full->IndexSetText(&ev, INDEX_TEXT_SENDER, "Ann Lee <ann@example.org>");
  full->IndexSetText(&ev, INDEX_TEXT_RECIPIENTS, "");  // empty is not absent
  full->IndexSetText(&ev, INDEX_TEXT_SUBJECT, subject.c_str());
  full->IndexSetText(&ev, 15, "last");
  full->ObjSetName(&ev, "/store/ann/InBox/17.ENV");
  full->IndexSetSize(&ev, 5000000000);
  INDEX* sparse = entry(nullptr, INDEX_KIND_FOLDER);  // no name, no dates, no texts

  PIPEF* w = open("w");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(full->IndexWriteToPipe(&ev, w), 0u);
  std::int64_t second = w->PipeFQueryPosition(&ev);
  EXPECT_EQ(sparse->IndexWriteToPipe(&ev, w), 0u);
  EXPECT_EQ(w->PipeClose(&ev), 0u);
  qorFree(w, &ev);

  PIPEF* r = open("r");
  ASSERT_NE(r, nullptr);
  INDEX* got = entry("stale", 0x99);  // a reused entry: every field is replaced
  got->IndexSetKindCount(&ev, 7);
  got->IndexSetText(&ev, 9, "stale");
  got->IndexSetSize(&ev, 1);
  ASSERT_EQ(got->IndexReadFromPipe(&ev, r), INDEX_RC_OK);
  EXPECT_EQ(got->IndexQueryKind(&ev), 0x02000010u);
  EXPECT_EQ(got->IndexQueryChildCount(&ev), 0xFFFFFFFFu);
  EXPECT_EQ(got->IndexQueryKindCount(&ev), 42u);
  EXPECT_EQ(got->IndexQueryAddressFlags(&ev), 0x02000007u);
  for (int i = 0; i < INDEX_DATE_FIELDS; ++i)
    EXPECT_TRUE(sameDate(got->IndexQueryDate(&ev, i), date(i))) << "date " << i;
  EXPECT_STREQ(got->IndexQueryText(&ev, INDEX_TEXT_SENDER), "Ann Lee <ann@example.org>");
  EXPECT_STREQ(got->IndexQueryText(&ev, INDEX_TEXT_RECIPIENTS), "");
  EXPECT_EQ(got->IndexQueryText(&ev, INDEX_TEXT_SUBJECT), subject);
  EXPECT_STREQ(got->IndexQueryText(&ev, 15), "last");
  EXPECT_EQ(got->IndexQueryText(&ev, 9), nullptr);
  EXPECT_STREQ(got->IndexQueryFileName(&ev), "17.ENV");
  EXPECT_STREQ(got->ObjQueryName(&ev), "/store/ann/InBox/17.ENV");
  EXPECT_EQ(got->IndexQuerySize(&ev), 5000000000);
  EXPECT_EQ(r->PipeFQueryPosition(&ev), second);

  ASSERT_EQ(got->IndexReadFromPipe(&ev, r), INDEX_RC_OK);
  EXPECT_EQ(got->IndexQueryKind(&ev), INDEX_KIND_FOLDER);
  EXPECT_EQ(got->IndexQueryKindCount(&ev), 0u);
  EXPECT_EQ(got->IndexQueryFileName(&ev), nullptr);
  EXPECT_EQ(got->ObjQueryName(&ev), nullptr);
  EXPECT_EQ(got->IndexQuerySize(&ev), -1);
  for (int i = 0; i < INDEX_DATE_FIELDS; ++i) EXPECT_EQ(got->IndexQueryDate(&ev, i), nullptr);
  EXPECT_EQ(got->IndexQueryText(&ev, INDEX_TEXT_SUBJECT), nullptr);
  EXPECT_EQ(got->IndexReadFromPipe(&ev, r), INDEX_RC_END);

  // Back to a remembered position: the second record again.
  EXPECT_EQ(r->PipeFSetPosition(&ev, second, SEEK_SET), 0u);
  ASSERT_EQ(got->IndexReadFromPipe(&ev, r), INDEX_RC_OK);
  EXPECT_EQ(got->IndexQueryKind(&ev), INDEX_KIND_FOLDER);
  EXPECT_EQ(r->PipeFSetPosition(&ev, 0, SEEK_SET), 0u);
  ASSERT_EQ(got->IndexReadFromPipe(&ev, r), INDEX_RC_OK);
  EXPECT_STREQ(got->IndexQueryFileName(&ev), "17.ENV");
  EXPECT_EQ(r->PipeFSetPosition(&ev, -1, SEEK_SET), 87u);

  EXPECT_EQ(r->PipeClose(&ev), 0u);
  EXPECT_EQ(full->IndexSetDate(&ev, 16, nullptr), 87u);
  for (QorObject* o : std::initializer_list<QorObject*>{r, full, sparse, got}) qorFree(o, &ev);
}

TEST_F(IndexFile, OverlongTextsAreCutAndOverlongNamesRefused) {
  LogCapture log;
  INDEX* e = entry("1.ENV");
  std::string text(INDEX_MAX_TEXT - 1, 'a');
  text += "\xC3\xA9tail";  // the cut falls inside this two-byte character
  e->IndexSetText(&ev, INDEX_TEXT_RECIPIENTS, text.c_str());
  PIPEF* w = open("w");
  ASSERT_EQ(e->IndexWriteToPipe(&ev, w), 0u);
  INDEX* bad = entry(std::string(INDEX_MAX_NAME + 1, 'n').c_str());
  EXPECT_EQ(bad->IndexWriteToPipe(&ev, w), 206u);
  ASSERT_EQ(w->PipeClose(&ev), 0u);
  PIPEF* r = open("r");
  INDEX* got = INDEXClass()->M_IndexCreate(&ev);
  ASSERT_EQ(got->IndexReadFromPipe(&ev, r), 0u);
  EXPECT_EQ(std::string(got->IndexQueryText(&ev, INDEX_TEXT_RECIPIENTS)),
            std::string(INDEX_MAX_TEXT - 1, 'a'));
  EXPECT_EQ(got->IndexReadFromPipe(&ev, r), INDEX_RC_END);  // the refused one left no trace
  EXPECT_TRUE(log.contains("cut from"));
  for (QorObject* o : std::initializer_list<QorObject*>{w, r, e, bad, got}) qorFree(o, &ev);
}

TEST_F(IndexFile, AnOldVersionRecordReadsWith0xE0000401AndZeroForWhatItLacks) {
  PIPEF* w = open("w");
  INDEX* e = entry("old.ENV", INDEX_KIND_READ);
  e->IndexSetKindCount(&ev, 5);
  e->IndexSetAddressFlags(&ev, 3);
  e->IndexSetText(&ev, INDEX_TEXT_SUBJECT, "from an old index");
  DATETIME d = date(2);
  e->IndexSetDate(&ev, INDEX_DATE_CREATED, &d);
  e->IndexSetSize(&ev, 1234);
  ASSERT_EQ(IndexWriteRecordVersion(&ev, e, w, INDEX_RECORD_VERSION_OLD), 0u);
  ASSERT_EQ(IndexWriteRecordVersion(&ev, e, w, INDEX_RECORD_VERSION_NOSIZE), 0u);
  ASSERT_EQ(e->IndexWriteToPipe(&ev, w), 0u);
  ASSERT_EQ(w->PipeClose(&ev), 0u);

  PIPEF* r = open("r");
  INDEX* got = entry("x");
  got->IndexSetKindCount(&ev, 99);
  got->IndexSetAddressFlags(&ev, 99);
  got->IndexSetSize(&ev, 99);
  EXPECT_EQ(got->IndexReadFromPipe(&ev, r), INDEX_RC_OLDVERSION);
  EXPECT_EQ(got->IndexQuerySize(&ev), -1);
  EXPECT_EQ(got->IndexQueryKind(&ev), INDEX_KIND_READ);
  EXPECT_EQ(got->IndexQueryKindCount(&ev), 0u);
  EXPECT_EQ(got->IndexQueryAddressFlags(&ev), 0u);
  EXPECT_STREQ(got->IndexQueryText(&ev, INDEX_TEXT_SUBJECT), "from an old index");
  EXPECT_TRUE(sameDate(got->IndexQueryDate(&ev, INDEX_DATE_CREATED), d));
  EXPECT_STREQ(got->IndexQueryFileName(&ev), "old.ENV");
  // A record of version 2 (before the size) is a current one without a size.
  EXPECT_EQ(got->IndexReadFromPipe(&ev, r), INDEX_RC_OK);
  EXPECT_EQ(got->IndexQueryKindCount(&ev), 5u);
  EXPECT_EQ(got->IndexQuerySize(&ev), -1);
  EXPECT_EQ(got->IndexReadFromPipe(&ev, r), INDEX_RC_OK);  // the new record after them
  EXPECT_EQ(got->IndexQuerySize(&ev), 1234);
  for (QorObject* o : std::initializer_list<QorObject*>{w, r, e, got}) qorFree(o, &ev);
}

// Offsets of the records of a file: header 16 bytes; a record is 8 bytes of
// frame, the payload, its own length (with flag 1) and a 4-byte checksum.
std::vector<long> recordOffsets(const std::string& path) {
  std::string data = ReadFile(path);
  std::vector<long> out;
  for (std::size_t p = 16; p + 8 <= data.size();) {
    out.push_back(static_cast<long>(p));
    std::uint32_t len;
    std::memcpy(&len, data.data() + p + 4, 4);
    p += (data[p + 2] & 1 ? 16 : 12) + len;
  }
  return out;
}

// The file rewritten in the layout of older builds: records without their
// length at the end (flags 0).
void toOlderLayout(const std::string& path) {
  std::string data = ReadFile(path);
  std::string out = data.substr(0, 16);
  for (long at : recordOffsets(path)) {
    std::uint32_t len;
    std::memcpy(&len, data.data() + at + 4, 4);
    std::string rec = data.substr(at, 8 + len);
    rec[2] = 0;
    std::uint32_t crc = Crc32c(0, rec.data(), rec.size());
    rec.append(reinterpret_cast<const char*>(&crc), 4);
    out += rec;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << out;
}

void patchByte(const std::string& path, long offset, unsigned char xorWith) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(offset);
  char c;
  f.get(c);
  f.seekp(offset);
  f.put(static_cast<char>(c ^ xorWith));
}

TEST_F(IndexFile, ADamagedRecordEndsTheReadingAndNeverComesBackAsAnEntry) {
  struct Case {
    const char* what;
    long delta;  // from the start of the second record
    unsigned char flip;
  };
  for (const Case& c :
       {Case{"payload byte", 12, 0x01}, Case{"version", 0, 0x02}, Case{"length", 6, 0x40},
        Case{"flags", 2, 0x01}, Case{"checksum", -1, 0x80}}) {
    SCOPED_TRACE(c.what);
    writeIndex({"1.ENV", "2.ENV", "3.ENV"});
    std::vector<long> offs = recordOffsets(path);
    ASSERT_EQ(offs.size(), 3u);
    long at = c.delta >= 0 ? offs[1] + c.delta : offs[2] + c.delta;
    patchByte(path, at, c.flip);

    LogCapture log;
    PIPEF* r = open("r");
    INDEX* e = INDEXClass()->M_IndexCreate(&ev);
    ASSERT_EQ(e->IndexReadFromPipe(&ev, r), 0u);
    std::uint32_t rc = e->IndexReadFromPipe(&ev, r);
    EXPECT_NE(rc, 0u);
    EXPECT_NE(rc, INDEX_RC_OLDVERSION);
    EXPECT_STREQ(e->IndexQueryFileName(&ev), "1.ENV");  // untouched by the failed read
    EXPECT_EQ(e->IndexReadFromPipe(&ev, r), rc);        // and reading stays ended
    EXPECT_TRUE(log.contains("reading ends"));
    qorFree(e, &ev);
    qorFree(r, &ev);
  }
}

TEST_F(IndexFile, ATornTailEndsTheReadingAndAnAppendCutsItOffFirst) {
  writeIndex({"1.ENV", "2.ENV", "3.ENV"});
  std::vector<long> offs = recordOffsets(path);
  const long size = static_cast<long>(fs::file_size(path));
  for (long cut : {offs[2] + 3, offs[2] + 8, size - 1}) {
    SCOPED_TRACE(cut);
    writeIndex({"1.ENV", "2.ENV", "3.ENV"});
    ASSERT_EQ(::truncate(path.c_str(), cut), 0);
    std::uint32_t last = 0;
    EXPECT_EQ(readIndex(&last), (std::vector<std::string>{"1.ENV", "2.ENV"}));
    EXPECT_EQ(last, INDEX_RC_END);  // a record never written whole is no entry

    PIPEF* a = open("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->PipeFQueryPosition(&ev), offs[2] - 16);
    INDEX* e = entry("4.ENV");
    ASSERT_EQ(e->IndexWriteToPipe(&ev, a), 0u);
    ASSERT_EQ(a->PipeClose(&ev), 0u);
    qorFree(e, &ev);
    qorFree(a, &ev);
    EXPECT_EQ(readIndex(&last), (std::vector<std::string>{"1.ENV", "2.ENV", "4.ENV"}));
    EXPECT_EQ(last, INDEX_RC_END);
  }
}

TEST_F(IndexFile, AppendCreatesAMissingIndexAndAddsToAnExistingOne) {
  PIPEF* a = open("a");
  ASSERT_NE(a, nullptr);
  INDEX* e = entry("1.ENV");
  ASSERT_EQ(e->IndexWriteToPipe(&ev, a), 0u);
  ASSERT_EQ(a->PipeClose(&ev), 0u);
  qorFree(a, &ev);
  a = open("a");
  e->IndexSetFileName(&ev, "2.ENV");
  ASSERT_EQ(e->IndexWriteToPipe(&ev, a), 0u);
  ASSERT_EQ(a->PipeClose(&ev), 0u);
  qorFree(a, &ev);
  EXPECT_EQ(readIndex(), (std::vector<std::string>{"1.ENV", "2.ENV"}));
  EXPECT_TRUE(leftovers().empty());

  // A failed append leaves no torn record behind it.
  a = open("a");
  sysio::FailNth(sysio::Op::Write, 1, ENOSPC);
  e->IndexSetFileName(&ev, "3.ENV");
  EXPECT_EQ(e->IndexWriteToPipe(&ev, a), 112u);
  e->IndexSetFileName(&ev, "4.ENV");
  EXPECT_EQ(e->IndexWriteToPipe(&ev, a), 0u);
  EXPECT_EQ(a->PipeClose(&ev), 0u);
  qorFree(a, &ev);
  qorFree(e, &ev);
  EXPECT_EQ(readIndex(), (std::vector<std::string>{"1.ENV", "2.ENV", "4.ENV"}));
}

TEST_F(IndexFile, AWholeNewIndexReplacesTheOldOnlyAtASuccessfulClose) {
  struct Case {
    const char* what;
    sysio::Op op;
    int nth;  // 0: no fault, the pipe is destroyed without a close
    int err;
  };
  for (const Case& c : {Case{"destroyed without close", sysio::Op::Rename, 0, 0},
                        Case{"rename fails", sysio::Op::Rename, 1, EIO},
                        Case{"fsync fails", sysio::Op::Fsync, 1, EIO},
                        Case{"disk full", sysio::Op::Write, 1, ENOSPC}}) {
    SCOPED_TRACE(c.what);
    writeIndex({"old1.ENV", "old2.ENV"});
    PIPEF* w = open("w");
    ASSERT_NE(w, nullptr);
    for (const char* n : {"new1.ENV", "new2.ENV", "new3.ENV"}) {
      INDEX* e = entry(n);
      e->IndexWriteToPipe(&ev, w);
      qorFree(e, &ev);
    }
    // Mid-write, readers still see the old index whole.
    EXPECT_EQ(readIndex(), (std::vector<std::string>{"old1.ENV", "old2.ENV"}));
    if (c.nth) {
      sysio::FailNth(c.op, c.nth, c.err);
      EXPECT_NE(w->PipeClose(&ev), 0u);
      sysio::ResetFaults();
    }
    qorFree(w, &ev);
    EXPECT_EQ(readIndex(), (std::vector<std::string>{"old1.ENV", "old2.ENV"}));
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  }
  writeIndex({"new.ENV"});
  EXPECT_EQ(readIndex(), (std::vector<std::string>{"new.ENV"}));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IndexFile, RewriteReadsTheOldRecordsAndReplacesThemWithWhatIsWritten) {
  writeIndex({"1.ENV", "2.ENV", "3.ENV"});
  PIPEF* x = open("x");
  ASSERT_NE(x, nullptr);
  INDEX* e = INDEXClass()->M_IndexCreate(&ev);
  while (e->IndexReadFromPipe(&ev, x) == 0) {
    if (std::strcmp(e->IndexQueryFileName(&ev), "2.ENV") == 0) continue;  // delete one
    e->IndexSetChildCount(&ev, 9);
    ASSERT_EQ(e->IndexWriteToPipe(&ev, x), 0u);
  }
  EXPECT_EQ(readIndex(), (std::vector<std::string>{"1.ENV", "2.ENV", "3.ENV"}));
  ASSERT_EQ(x->PipeClose(&ev), 0u);
  EXPECT_EQ(readIndex(), (std::vector<std::string>{"1.ENV", "3.ENV"}));
  qorFree(x, &ev);
  qorFree(e, &ev);
}

TEST_F(IndexFile, OpeningFailsCleanlyForMissingOrForeignFiles) {
  std::uint32_t rc = 0;
  EXPECT_EQ(open("r", &rc), nullptr);
  EXPECT_EQ(rc, 2u);
  EXPECT_EQ(open("x", &rc), nullptr);
  EXPECT_EQ(rc, 2u);
  path = dir.file("missing/QLBOX.NDX");
  EXPECT_EQ(open("w", &rc), nullptr);
  EXPECT_EQ(rc, 3u);
  EXPECT_EQ(open("a", &rc), nullptr);
  EXPECT_EQ(rc, 3u);

  path = dir.write("QLBOX.NDX", "From: someone\n\nnot an index at all\n");
  for (const char* mode : {"r", "a", "x"}) {
    EXPECT_EQ(open(mode, &rc), nullptr) << mode;
    EXPECT_EQ(rc, PIPE_ERROR_NOT_AN_INDEX);
  }
  EXPECT_EQ(ReadFile(path), "From: someone\n\nnot an index at all\n");

  // A file of no bytes is an empty index.
  dir.write("QLBOX.NDX", "");
  std::uint32_t last = 0;
  EXPECT_TRUE(readIndex(&last).empty());
  EXPECT_EQ(last, INDEX_RC_END);

  auto* p = static_cast<PIPEF*>(PIPEFClass()->M_PipeCreate(&ev, 0));
  EXPECT_EQ(p->PipeOpen(&ev), 87u);  // no file name
  EXPECT_EQ(p->PipeFSetMode(&ev, "rw"), 87u);
  EXPECT_EQ(p->PipeFQueryPosition(&ev), -1);
  EXPECT_EQ(p->PipeClose(&ev), 6u);
  qorFree(p, &ev);
}

// A subclass whose class object is an M_INDEX, as the server's entry class is.
class TINDEX : public INDEX {};
QOR_DECLARE_CLASS(TINDEX, M_INDEX)
QOR_DEFINE_CLASS(TINDEX, M_INDEX, &INDEXNewClass, &M_INDEXNewClass,
                 qorDescribe<TINDEX>("TINDEX", "INDEX", {}, false, false))

TEST(IndexClass, M_IndexCreateMakesAnInstanceOfTheClassItIsCalledOn) {
  Environment ev;
  INDEX* base = INDEXClass()->M_IndexCreate(&ev);
  INDEX* sub = TINDEXClass()->M_IndexCreate(&ev);
  EXPECT_TRUE(qorObjIsA(base, INDEXClass()));
  EXPECT_FALSE(qorObjIsA(base, TINDEXClass()));
  EXPECT_TRUE(qorObjIsA(sub, TINDEXClass()));
  EXPECT_EQ(sub->AnyQueryType(&ev), QLTYPE_INDEX);
  qorFree(base, &ev);
  qorFree(sub, &ev);
}

}  // namespace

namespace {

TEST_F(IndexFile, AnAppendChecksOnlyTheLastRecordAndOlderFilesStillTakeAppends) {
  auto append = [&](const char* name) {
    PIPEF* a = open("a");
    ASSERT_NE(a, nullptr);
    INDEX* e = entry(name);
    ASSERT_EQ(e->IndexWriteToPipe(&ev, a), 0u);
    ASSERT_EQ(a->PipeClose(&ev), 0u);
    qorFree(e, &ev);
    qorFree(a, &ev);
  };
  std::uint32_t last = 0;

  // Damage in the middle is not what an append looks at: it is found from
  // the end of the file, and the records before the last are not read (the
  // reader still stops at the damage).
  writeIndex({"1.ENV", "2.ENV", "3.ENV"});
  patchByte(path, recordOffsets(path)[1] + 12, 0x01);
  append("4.ENV");
  EXPECT_EQ(recordOffsets(path).size(), 4u);
  EXPECT_EQ(readIndex(&last), (std::vector<std::string>{"1.ENV"}));
  EXPECT_EQ(last, INDEX_RC_DAMAGED);

  // A torn tail written by another process since this one appended.
  writeIndex({"1.ENV"});
  append("2.ENV");
  const long whole = static_cast<long>(fs::file_size(path));
  std::ofstream(path, std::ios::binary | std::ios::app)
      << std::string("\x03\x00\x01\x00\x40", 5);  // the start of a record, no more
  append("3.ENV");
  EXPECT_EQ(recordOffsets(path)[2], whole);  // the torn bytes are gone
  EXPECT_EQ(readIndex(&last), (std::vector<std::string>{"1.ENV", "2.ENV", "3.ENV"}));
  EXPECT_EQ(last, INDEX_RC_END);

  // An index written by an older build: its records read, an append goes
  // after them, and a torn tail behind them is still cut.
  writeIndex({"1.ENV", "2.ENV"});
  toOlderLayout(path);
  EXPECT_EQ(readIndex(&last), (std::vector<std::string>{"1.ENV", "2.ENV"}));
  EXPECT_EQ(last, INDEX_RC_END);
  ::truncate(path.c_str(), static_cast<off_t>(fs::file_size(path)) - 2);
  append("3.ENV");
  append("4.ENV");
  EXPECT_EQ(readIndex(&last), (std::vector<std::string>{"1.ENV", "3.ENV", "4.ENV"}));
  EXPECT_EQ(last, INDEX_RC_END);
}

}  // namespace

// A file name is one component of a path: one with a NUL byte in it (which
// a C string would cut short, "x\0/../../bob/InBox/1.ENV" read as "x") is
// never handed out as a shorter name: it reads as a name no caller takes for
// a single component, so it is refused like other unsafe names.
TEST(IndexRecord, AFileNameWithANulByteIsNeverReadAsTheNameBeforeIt) {
  Environment ev;
  std::unique_ptr<INDEX, QorDeleter> entry(INDEXClass()->M_IndexCreate(&ev));
  entry->ObjSetFileName(&ev, "xA/../../bob/InBox/1.ENV");
  entry->ObjSetName(&ev, "x");
  std::string payload;
  ASSERT_EQ(IndexRecordCodec::encode(*entry, INDEX_RECORD_VERSION, &payload), 0u);
  std::size_t at = payload.find("xA/");
  ASSERT_NE(at, std::string::npos);
  payload[at + 1] = '\0';
  std::unique_ptr<INDEX, QorDeleter> read(INDEXClass()->M_IndexCreate(&ev));
  ASSERT_EQ(IndexRecordCodec::decode(*read, INDEX_RECORD_VERSION, payload), 0u);
  const char* name = read->ObjQueryFileName(&ev);
  ASSERT_NE(name, nullptr);
  EXPECT_STRNE(name, "x");
  EXPECT_NE(std::strchr(name, '/'), nullptr) << name;
}
