// A note rebuilt as the message it was burst from: the letter's header
// lines as they were, the multipart tree, and what keeps a note from being
// written (a missing part file, a part file that is a link).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/mime/burst.h"
#include "internal/mime/envelope.h"
#include "internal/mime/gmime_util.h"
#include "internal/mime/rebuild.h"
#include "mailstor/mime/mime.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace mime;

namespace {

class Rebuild : public ::testing::Test {
 protected:
  void SetUp() override { folder = tmp.mkdir("folder"); }
  std::string burst(const std::string& text) {
    std::string letter = tmp.write("letter", text);
    BurstResult r =
        BurstFile(letter, folder, [this](std::uint32_t* n) { return *n = ++seq, true; });
    EXPECT_GE(r.count, 0) << r.why;
    return r.envelope;
  }
  std::string rebuild(const std::string& envelope, bool* ok = nullptr, std::string* why = nullptr,
                      RebuiltNote* note = nullptr) {
    GPtr<GMimeStream> mem(g_mime_stream_mem_new());
    std::string w;
    bool done = RebuildMessage(envelope, mem.get(), note, &w);
    if (ok) *ok = done;
    if (why) *why = w;
    GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
    return std::string(reinterpret_cast<const char*>(a->data), a->len);
  }
  TempDir tmp;
  std::string folder;
  std::uint32_t seq = 0;
};

TEST_F(Rebuild, APlainLetterComesBackByteForByte) {
  std::string letter = ReadFile(std::string(MAILSTOR_TEST_DATA) + "/mail/plain.eml");
  EXPECT_EQ(rebuild(burst(letter)), letter);
}

TEST_F(Rebuild, TheHeaderIsTheLettersAndTheTreeIsRebuiltInside) {
  std::string letter = ReadFile(std::string(MAILSTOR_TEST_DATA) + "/mail/nested.eml");
  std::string out = rebuild(burst(letter));
  // The header lines as the letter wrote them, the outer boundary its own.
  EXPECT_EQ(out.substr(0, out.find("\n\n")), letter.substr(0, letter.find("\n\n")));
  EXPECT_NE(out.find("\n--m1\n"), std::string::npos);
  EXPECT_NE(out.find("Content-Type: multipart/alternative; boundary="), std::string::npos);
  EXPECT_NE(out.find("Content-Type: multipart/related; boundary="), std::string::npos);
  EXPECT_NE(out.find("Content-ID: <logo@example.org>"), std::string::npos);
  EXPECT_NE(out.find("\n--m1--\n"), std::string::npos);
  EXPECT_EQ(out.find("filename=1/"), std::string::npos);  // the store's part names stay inside
}

TEST_F(Rebuild, TheStoresOwnFieldsAreLeftOutAndTheMarksHandedBack) {
  std::string letter = tmp.write(
      "marked", "From: Ann <ann@example.org>\nDate: Tue, 2 Jan 2024 09:58:12 +0100\n\nhi\n");
  BurstResult r = BurstFile(
      letter, folder, [this](std::uint32_t* n) { return *n = ++seq, true; }, false,
      BurstExtra{0x30});
  ASSERT_EQ(r.count, 1) << r.why;
  std::string cut =
      burst(ReadFile(std::string(MAILSTOR_TEST_DATA) + "/mail/broken/truncated_multipart.eml"));
  RebuiltNote note;
  std::string out = rebuild(r.envelope, nullptr, nullptr, &note);
  EXPECT_EQ(out, ReadFile(letter));
  EXPECT_EQ(note.marks, 0x30u);
  EXPECT_EQ(note.sender, "ann@example.org");
  EXPECT_FALSE(note.truncated);
  out = rebuild(cut, nullptr, nullptr, &note);
  EXPECT_TRUE(note.truncated);
  EXPECT_EQ(out.find("X-Mailstor"), std::string::npos);
  EXPECT_NE(out.find("first part"), std::string::npos);
}

TEST_F(Rebuild, ANoteWithoutAllItsPartFilesIsNotWritten) {
  std::string letter = ReadFile(std::string(MAILSTOR_TEST_DATA) + "/mail/mixed_base64.eml");
  std::string missing = burst(letter);
  Envelope env;
  std::string why;
  ASSERT_TRUE(EnvelopeRead(missing, &env, &why));
  std::filesystem::remove(folder + "/" + env.parts[1].filename);
  bool ok = true;
  EXPECT_EQ(rebuild(missing, &ok, &why), "");  // nothing, not a message with a hole in it
  EXPECT_FALSE(ok);
  EXPECT_NE(why.find("is missing"), std::string::npos) << why;

  // A part file replaced by a link to another file is not followed.
  std::string linked = burst(letter);
  ASSERT_TRUE(EnvelopeRead(linked, &env, &why));
  std::string part = folder + "/" + env.parts[1].filename;
  std::filesystem::remove(part);
  std::filesystem::create_symlink(tmp.write("secret", "not mail"), part);
  EXPECT_EQ(rebuild(linked, &ok, &why), "");
  EXPECT_FALSE(ok);

  // The library's entry point says so in a record.
  LogCapture log;
  std::string out = tmp.file("out.eml");
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_EQ(MIMEWriteMessage(missing.c_str(), fd), 1u);
  EXPECT_TRUE(log.contains("MIMEWriteMessage: can't write the note", 4)) << log.dump();
  std::string good = burst(letter);
  EXPECT_EQ(MIMEWriteMessage(good.c_str(), fd), 0u);
  ::close(fd);
  EXPECT_EQ(ReadFile(out).substr(0, 40), letter.substr(0, 40));
}

}  // namespace
