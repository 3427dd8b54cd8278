// A host's two calls on letters (mailstor/mailutil/letter.h): a letter
// appended to a folder as delivery bursts it, with its marks and received
// date, and read back through the reader and the export as the same bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "mailstor/base/note.h"
#include "mailstor/mailutil/export_notes.h"
#include "mailstor/mailutil/letter.h"
#include "reindex_fixture.h"
#include "support/start_up.h"

namespace {

// QLBOX.SEQ is left out because a failed append may still use up a number; everything else in the
// folder counts.
std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename() != "QLBOX.SEQ") out.insert(e.path().filename().string());
  return out;
}

// The whole letter through the reader, a few bytes at a time.
std::string read_letter(const std::string& envelope, int* exact = nullptr) {
  // The handle starts as null, so a failed open ends the helper with an empty string instead of
  // reading through a stray pointer.
  MAILSTORLETTER* l = nullptr;
  EXPECT_EQ(MailStoreLetterOpen(envelope.c_str(), &l), 0);
  if (!l) return {};
  std::string out;
  char buf[1000];
  // The bytes gathered so far are the next offset, so each read goes on where the last one
  // stopped: 0, then 1000 after a full buffer, and so on. Zero and a negative result both end the
  // loop.
  for (std::int64_t n; (n = MailStoreLetterRead(l, out.size(), buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  // A read that fails midway ends the loop just as the end of the letter does; comparing with the
  // size the reader states tells the two apart.
  EXPECT_EQ(out.size(), MailStoreLetterSize(l));
  if (exact) *exact = MailStoreLetterIsExact(l);
  MailStoreLetterClose(l);
  return out;
}

class LetterCalls : public ::testing::Test {
 protected:
  // The folder gets an empty index first, so that the letters appended later have one to be
  // entered in.
  void SetUp() override {
    StartModule();
    folder = tmp.mkdir("Saved");
    WriteIndexOf(folder, {});
  }
  TempDir tmp;
  std::string folder;
};

TEST_F(LetterCalls, AnAppendedLetterIsEnteredAndReadBackAsItCame) {
  const std::string text = ReadFile(Corpus("mixed_base64.eml"));
  const std::string crlf = ReadFile(Corpus("crlf.eml"));
  // The braces zero the fields not set below. The day is a leap day, so a conversion that loses
  // leap years would show in the date read back.
  DATETIME when{};
  when.year = 2024;
  when.month = 2;
  when.day = 29;
  when.hours = 13;
  when.minutes = 14;
  when.seconds = 15;
  // Collects the numbers of all four appends (two sources times two letters); insert reports false
  // for a number given twice.
  std::set<std::uint32_t> numbers;
  Environment ev;
  for (bool fromFd : {false, true}) {
    for (const std::string* letter : {&text, &crlf}) {
      SCOPED_TRACE(fromFd ? "from a descriptor" : "from a buffer");
      MAILSTORAPPEND what;
      what.marks = NOTE_FLAG_READ | NOTE_FLAG_FROM_OWNER;  // only the client's marks are taken
      what.received = &when;
      std::uint32_t number = 0;
      char* why = nullptr;
      std::uint32_t rc;
      if (fromFd) {
        // The seven bytes of "skipped" stand before the letter, so the letter starts at offset 7.
        // An append that read the file from its beginning would give back bytes that differ from
        // the original.
        std::string path = tmp.write("in.eml", "skipped" + *letter);
        int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::lseek(fd, 7, SEEK_SET), 7);  // from the descriptor's offset on
        // With a descriptor the buffer is null and its size 0; the other branch passes the buffer
        // and -1 for the descriptor.
        rc = MailStoreAppendLetter(folder.c_str(), nullptr, 0, fd, &what, &number, &why);
        ::close(fd);
      } else {
        rc = MailStoreAppendLetter(folder.c_str(), letter->data(), letter->size(), -1, &what,
                                   &number, &why);
      }
      ASSERT_EQ(rc, MAILSTOR_IMPORT_DONE) << (why ? why : "");
      std::free(why);
      EXPECT_TRUE(numbers.insert(number).second);
      const std::string envelope = folder + "/" + std::to_string(number) + ".ENV";
      int exact = 0;
      EXPECT_EQ(read_letter(envelope, &exact), *letter);
      EXPECT_EQ(exact, 1);
      IndexContent idx = ReadIndexOf(folder);
      SINDEX* e = idx.file(std::to_string(number) + ".ENV");
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->IndexQueryAddressFlags(&ev), NOTE_FLAG_READ);
      const DATETIME* got = e->IndexQueryDate(&ev, INDEX_DATE_RECEIVED);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->year, 2024);
      EXPECT_EQ(got->day, 29);
      EXPECT_EQ(got->minutes, 14);
    }
  }
  // Nothing of the letters on their way in is left in the folder.
  for (const std::string& n : names(folder)) EXPECT_NE(n.rfind(".import-", 0), 0u) << n;
}

TEST_F(LetterCalls, WhatCantBeAppendedLeavesTheFolderAsItWas) {
  std::set<std::string> before = names(folder);
  // The literal is split after \x7f because the E that follows is a hex digit and would be taken
  // into the escape. The length is given since the last three of the ten bytes are zeros, at which
  // a plain C string would end.
  const std::string binary(
      "\x7f"
      "ELF\x02\x01\x01\0\0\0",
      10);
  // The first two cases have a good folder and bad contents, the last two the reverse, so each
  // return code has one cause.
  struct Case {
    const char* name;
    std::string folder;
    const void* pv;
    std::size_t cb;
    std::uint32_t rc;
  } cases[] = {
      {"empty", folder, "", 0, MAILSTOR_IMPORT_NOT_MAIL},
      {"not a letter", folder, binary.data(), binary.size(), MAILSTOR_IMPORT_NOT_MAIL},
      {"no such folder", folder + "/nope", "From: a@b\n\nx\n", 12, MAILSTOR_IMPORT_NOT_WRITTEN},
      {"a relative folder", "Saved", "From: a@b\n\nx\n", 12, MAILSTOR_IMPORT_NOT_WRITTEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char* why = nullptr;
    // Starts at 7 so that the 0 expected afterwards proves the call sets it on failure too.
    std::uint32_t number = 7;
    EXPECT_EQ(MailStoreAppendLetter(c.folder.c_str(), c.pv, c.cb, -1, nullptr, &number, &why),
              c.rc);
    EXPECT_EQ(number, 0u);
    EXPECT_NE(why, nullptr);
    std::free(why);
    EXPECT_EQ(names(folder), before);
  }
}

TEST_F(LetterCalls, OpeningWhatIsNoNote) {
  // A pointer that is neither null nor valid: finding null afterwards shows that a failed open
  // clears it.
  MAILSTORLETTER* l = reinterpret_cast<MAILSTORLETTER*>(1);
  EXPECT_EQ(MailStoreLetterOpen((folder + "/9.ENV").c_str(), &l), ENOENT);
  EXPECT_EQ(l, nullptr);
  // SetUp made this file, so the refusal is for its not being a note (EINVAL), not for its absence
  // (ENOENT) as above.
  EXPECT_EQ(MailStoreLetterOpen((folder + "/QLBOX.NDX").c_str(), &l), EINVAL);
  EXPECT_EQ(MailStoreLetterOpen(nullptr, &l), EINVAL);
}

// `mailstor export` writes the same bytes as the reader gives.
TEST_F(LetterCalls, TheExportIsTheLetter) {
  const std::string text = ReadFile(Corpus("nested.eml"));
  std::uint32_t number = 0;
  ASSERT_EQ(MailStoreAppendLetter(folder.c_str(), text.data(), text.size(), -1, nullptr, &number,
                                  nullptr),
            MAILSTOR_IMPORT_DONE);
  const std::string out = tmp.path() + "/out";
  // Declared outside the block because the exporter is handed its address and must not outlive it.
  MAILSTOREXPORTSTATS stats;
  {
    MailStoreExporter exporter(MAILSTOR_EXPORT_EML, out, false, &stats);
    ASSERT_TRUE(exporter.Open());
    exporter.Write((folder + "/" + std::to_string(number) + ".ENV").c_str());
    ASSERT_TRUE(exporter.Close());
  }
  EXPECT_EQ(stats.written, 1u);
  EXPECT_EQ(ReadFile(out + "/" + std::to_string(number) + ".eml"), text);
}

}  // namespace
