// The round-trip proof itself: it finds no difference where there is none,
// and names the difference a damaged letter shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace {

using ::testing::HasSubstr;

// The proof's report (standard output and error together) and exit status.
ToolResult Roundtrip(const std::string& path) {
  return RunToolForOutput({path}, {.program = MAILSTOR_ROUNDTRIP_PATH, .stderrToStdout = true});
}

TEST(RoundtripProof, NamesWhatADamagedLetterShowsAndPassesTheRest) {
  TempDir dir;
  dir.write("letters/clean.eml",
            "From: a@example.org\nSubject: s\nMIME-Version: 1.0\n"
            "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\n"
            "hi\n--b\nContent-Type: application/pdf; name=x.pdf\n"
            "Content-Transfer-Encoding: base64\n\nAAECAw==\n--b--\n");
  dir.write("letters/mbox",
            "From a Tue Jan  2 09:58:12 2024\nFrom: a@example.org\n\none\n\n"
            "From b Tue Jan  2 09:58:12 2024\nFrom: b@example.org\n\n>From two\n\n");
  ToolResult p = Roundtrip(dir.file("letters"));
  EXPECT_EQ(p.status, 0) << p.out;
  EXPECT_THAT(p.out, HasSubstr("3 letters: 3 the same after the round trip, 0 differ"));

  // GMime alone drops text right under a header; the store keeps it.
  dir.write("damaged/body.eml",
            "From: a@example.org\nSubject: s\nno blank line before this text\n");
  p = Roundtrip(dir.file("damaged"));
  EXPECT_EQ(p.status, 1) << p.out;
  EXPECT_THAT(p.out, HasSubstr("body.eml: differs\n"));
  EXPECT_THAT(p.out,
              HasSubstr("part 1 (text/plain): content differs from byte 0 (0 bytes became 31)"));
}

}  // namespace
