// A letter from outside put into a folder as a note (MailStoreImportLetter):
// burst, entered in the index with the marks it came with, and nothing left
// behind when it can't be taken.
#include <cstdlib>
#include <filesystem>
#include <set>

#include "internal/mime/envelope.h"
#include "mailstor/base/note.h"
#include "reindex_fixture.h"
#include "support/start_up.h"

namespace {

// What the folder holds but its sequence file (a number taken is never
// given again, whether or not a note got it).
std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename() != "QLBOX.SEQ" && e.path().filename() != "QLBOX.LCK")
      out.insert(e.path().filename().string());
  return out;
}

class ImportLetter : public ::testing::Test {
 protected:
  void SetUp() override {
    StartModule();
    folder = tmp.mkdir("Imported");
    WriteIndexOf(folder, {});
  }
  std::uint32_t import(const std::string& letter, std::uint32_t marks,
                       std::string* envelope = nullptr, std::string* why = nullptr,
                       int (*accept)(void*, const char*) = nullptr) {
    char* e = nullptr;
    char* w = nullptr;
    std::uint32_t rc =
        MailStoreImportLetter(folder.c_str(), letter.c_str(), marks, accept, nullptr, &e, &w);
    if (envelope) *envelope = e ? e : "";
    if (why) *why = w ? w : "";
    std::free(e);
    std::free(w);
    return rc;
  }
  TempDir tmp;
  std::string folder;
};

TEST_F(ImportLetter, TheNoteIsEnteredWithTheMarksItCameWith) {
  struct Case {
    std::uint32_t marks;
    std::uint32_t kind;
  } cases[] = {
      {0, INDEX_KIND_NEW},
      {NOTE_FLAG_READ, INDEX_KIND_READ},
      {NOTE_FLAG_ANSWERED | NOTE_FLAG_READ, INDEX_KIND_READ},
      {NOTE_FLAG_DRAFT, INDEX_KIND_DRAFT},
      {NOTE_FLAG_READ | NOTE_FLAG_FROM_OWNER, INDEX_KIND_READ}};  // owner bits are never taken
  Environment ev;
  std::string letter = Corpus("mixed_base64.eml");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marks);
    std::string envelope, why;
    ASSERT_EQ(import(letter, c.marks, &envelope, &why), 0u) << why;
    IndexContent idx = ReadIndexOf(folder);
    SINDEX* e = idx.file(std::filesystem::path(envelope).filename().string());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->IndexQueryKind(&ev), c.kind);
    EXPECT_EQ(e->IndexQueryAddressFlags(&ev), c.marks & ~NOTE_FLAG_FROM_OWNER);
    EXPECT_EQ(e->IndexQueryChildCount(&ev), 2u);
    EXPECT_STREQ(e->IndexQueryText(&ev, INDEX_TEXT_SUBJECT), "The report");
    EXPECT_NE(e->IndexQueryDate(&ev, INDEX_DATE_SENT), nullptr);
    mime::Envelope env;
    ASSERT_TRUE(mime::EnvelopeRead(envelope, &env, &why)) << why;
    EXPECT_EQ(mime::HeaderSummarize(env.header, true).flags, c.marks & ~NOTE_FLAG_FROM_OWNER);
  }
  EXPECT_EQ(ReadFile(letter), ReadFile(Corpus("mixed_base64.eml")));  // the letter stays as it was
}

TEST_F(ImportLetter, ALetterNotTakenLeavesTheFolderAsItWas) {
  std::set<std::string> before = names(folder);
  std::string why;
  EXPECT_EQ(import(Corpus("broken/no_header.txt"), 0, nullptr, &why), 1u);
  EXPECT_NE(why.find("no header"), std::string::npos) << why;
  EXPECT_EQ(names(folder), before);

  // Refused by the caller (a copy of a note the folder holds).
  EXPECT_EQ(import(Corpus("plain.eml"), 0, nullptr, &why, [](void*, const char*) { return 0; }),
            3u);
  EXPECT_EQ(names(folder), before);
  EXPECT_TRUE(ReadIndexOf(folder).entries.empty());

  // An index that can't be appended to: the note made for it goes again.
  LogCapture log;
  std::string garbage = "QLBOXNDX" + std::string(40, '\x7f');
  tmp.write("Imported/QLBOX.NDX", garbage);
  before = names(folder);
  EXPECT_EQ(import(Corpus("nested.eml"), 0, nullptr, &why), 2u);
  EXPECT_NE(why.find("can't add the note to the folder index"), std::string::npos) << why;
  EXPECT_EQ(names(folder), before);
  EXPECT_EQ(ReadFile(folder + "/QLBOX.NDX"), garbage);
}

}  // namespace
