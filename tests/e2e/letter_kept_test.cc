// A note's letter stays the letter that arrived, byte for byte, whatever the
// program does with the note: copied and moved between folders, the folder
// rebuilt by reindex, and written out one by one or as a folder of .eml files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/letter_store.h"
#include "support/start_up.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"
#include "support/tool_run.h"

namespace {

class LetterKept : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ann = std::make_unique<LetterStore>(dir.file("ann"));
    ann->AddFolder("", "InBox", 0x00110000);
    ann->AddFolder("", "Work");
    ann->Write();
  }
  std::string exported(const std::string& envelope) {
    ToolResult r = RunMailstor({"export", envelope});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  std::unique_ptr<LetterStore> ann;
};

TEST_F(LetterKept, CopiesMovesAndRebuildsKeepTheLetter) {
  // CRLF lines, base64 in lines of 60 without a last line end, a preamble.
  const std::string crlf =
      "From: Ann <ann@example.org>\r\nSubject:   spaced   \r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"x\"\r\n\r\npreamble\r\n--x\r\n\r\nhi\r\n--x\r\n"
      "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKiss\r\nLS4v\r\n--x--\r\n";
  const std::vector<std::string> letters{dir.write("a.eml", crlf),
                                         CorpusLetter("mixed_base64.eml")};
  const std::string inbox = ann->path("InBox"), work = ann->path("Work");
  ToolResult r = RunMailstor({"import", "--to", inbox, letters[0], letters[1]});
  ASSERT_EQ(r.status, 0) << r.err;

  r = RunMailstor({"cp", inbox + "/1.ENV", work});
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunMailstor({"mv", inbox + "/2.ENV", work});
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunMailstor({"reindex", ann->path("")});
  ASSERT_EQ(r.status, 0) << r.err;

  EXPECT_EQ(exported(inbox + "/1.ENV"), ReadFile(letters[0]));
  EXPECT_EQ(exported(work + "/1.ENV"), ReadFile(letters[0]));
  EXPECT_EQ(exported(work + "/2.ENV"), ReadFile(letters[1]));
  r = RunMailstor({"export", work, "--eml", dir.file("out")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir.file("out/1.eml")), ReadFile(letters[0]));
  EXPECT_EQ(ReadFile(dir.file("out/2.eml")), ReadFile(letters[1]));
}

}  // namespace
