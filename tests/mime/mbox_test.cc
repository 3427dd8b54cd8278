// The mbox reader and writer: letters split at From lines after a blank
// line, ">From " escaping undone and done, and a write read back whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/mime/mbox.h"
#include "support/temp_dir.h"

using namespace mime;

namespace {

// Writes the text to a file and collects the letters the reader finds, each through an output file
// of its own. The descriptor of the box is opened and closed here, and must stay open while the
// reader is in use.
std::vector<std::string> split(const TempDir& tmp, const std::string& mbox,
                               std::vector<MboxLetter>* info = nullptr) {
  std::string path = tmp.write("box", mbox);
  int fd = ::open(path.c_str(), O_RDONLY);
  MboxReader reader(fd);
  std::vector<std::string> letters;
  for (int k = 0;; ++k) {
    std::string out = tmp.file("letter" + std::to_string(k));
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    MboxLetter l;
    // The output file must exist before the reader is asked, so one more is made for the call that
    // finds no further letter; it is never read.
    bool more = reader.Next(o, &l);
    ::close(o);
    if (!more) break;
    letters.push_back(ReadFile(out));
    if (info) info->push_back(l);
  }
  // Next returning false ends the loop both at the end of the file and on a failure; the error
  // value tells the two apart.
  EXPECT_EQ(reader.error(), 0);
  ::close(fd);
  return letters;
}

TEST(Mbox, ReaderSplitsAtFromLinesAfterABlankLineAndUndoesTheEscaping) {
  TempDir tmp;
  std::vector<MboxLetter> info;
  std::vector<std::string> letters =
      split(tmp,
            "From a@example.org Tue Jan  2 09:58:12 2024\n"
            "Subject: one\n\nbody\nFrom the middle\n>From escaped\n>>From twice\n\n\n"
            "From b@example.org Tue Jan  2 10:00:00 2024\n"
            "Subject: two\n\nlast line without its end",
            &info);
  ASSERT_EQ(letters.size(), 2u);
  // "From the middle" follows no blank line: a body line.
  EXPECT_EQ(letters[0], "Subject: one\n\nbody\nFrom the middle\nFrom escaped\n>From twice\n\n");
  // The last letter's missing line end is not supplied. In the first letter, of the two blank
  // lines before the second From line, one belongs to the letter and the other is the separator,
  // which is dropped.
  EXPECT_EQ(letters[1], "Subject: two\n\nlast line without its end");
  EXPECT_EQ(info[0].fromLine, "From a@example.org Tue Jan  2 09:58:12 2024");
  EXPECT_EQ(info[1].number, 2u);
  // The offset is that of the second From line: 44 bytes of first From line, 14 of header, 48 of
  // body lines and the two blank lines make 108. Numbers count from 1.
  EXPECT_EQ(info[1].offset, 108u);

  // A file without a From line is one letter, as it stands.
  letters = split(tmp, "Subject: bare\n\n>From kept\n\n");
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_EQ(letters[0], "Subject: bare\n\n>From kept\n\n");
  EXPECT_TRUE(split(tmp, "").empty());
}

TEST(Mbox, WhatTheWriterWritesTheReaderReadsBackWhole) {
  TempDir tmp;
  const std::string letters[] = {"Subject: a\n\nFrom here\n>From there\n\n",
                                 "Subject: b\n\nno line end", "Subject: c\r\n\r\nFrom crlf\r\n"};
  std::string box = tmp.file("out.mbox");
  int out = ::open(box.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (const std::string& l : letters) {
    std::string f = tmp.write("in", l);
    int in = ::open(f.c_str(), O_RDONLY);
    EXPECT_EQ(
        MboxWriteLetter(out, MboxFromLine("a@example.org", "Tue, 2 Jan 2024 09:58:12 +0100"), in),
        0);
    ::close(in);
  }
  ::close(out);
  // The From line gives the time in UTC, so 09:58:12 +0100 becomes 08:58:12. Each body line that
  // begins with From, whether already escaped or not, gets one more ">", which the reader takes
  // off again.
  std::string text = ReadFile(box);
  EXPECT_EQ(
      text.rfind(
          "From a@example.org Tue Jan  2 08:58:12 2024\nSubject: a\n\n>From here\n>>From there\n",
          0),
      0u)
      << text;
  std::vector<std::string> back = split(tmp, text);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0], letters[0]);
  EXPECT_EQ(back[1], letters[1] + "\n");  // a letter ends with its line
  EXPECT_EQ(back[2], letters[2]);
  EXPECT_EQ(MboxFromLine("", "").rfind("From MAILER-DAEMON ", 0), 0u);
}

}  // namespace
