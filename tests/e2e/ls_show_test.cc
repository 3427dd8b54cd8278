// The program's `ls` and `show` commands on a store made in a temporary
// directory: letters of the corpus burst into folders, sub-folders, an
// address book, and the folder indexes that list them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/index_record.h"
#include "mailstor/base/index.h"
#include "mailstor/base/pipe.h"
#include "support/letter_store.h"
#include "support/start_up.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds a small store in the test's directory, runs the tool on it and checks exit status,
// standard output and standard error together. SetUp fills the store and writes its folder indexes
// before a test starts a command, because a listing comes from those indexes. Tests then disturb
// one thing, such as an index, a part file or the headers of a letter, and look at how the tool
// reports it. Where an index is damaged they also compare the files before and after, since
// listing must not alter them. Status 1 stands for a path or content that fails, 2 for a command
// line that is refused.
class LsShow : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    box = std::make_unique<LetterStore>(dir.file("ann"));
    box->AddFolder("", "InBox", 0x00110000);
    box->AddFolder("", "Projects");
    plain = box->AddLetter("InBox", "plain.eml");
    mixed = box->AddLetter("InBox", "mixed_base64.eml");
    box->AddAddressBook("", "ADDRESSB.HNM", ":nick.ME\n  :name.Ann Lee\n");
    // Comes after the folders, letters and book are added and before a command runs, so that the
    // indexes list them all.
    box->Write();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use both paths
    // without checking them again.
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(mixed.empty());
  }

  std::unique_ptr<LetterStore> box;
  // Paths of the two envelopes in InBox, ending in 1.ENV and 2.ENV. Without the four characters of
  // ".ENV" such a path names the directory of the note's parts.
  std::string plain, mixed;
};

TEST_F(LsShow, ListsAFolderOneLinePerEntry) {
  ToolResult r = RunToolForOutput({"ls", box->path("InBox")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = OutputLines(r.out);
  // Four lines are the heading, two entries and the total. Tests that index into the lines assert
  // the count first, as reading past the end of the vector would be undefined.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_THAT(lines[0], HasSubstr("KIND"));
  EXPECT_THAT(lines[0], HasSubstr("SUBJECT"));
  EXPECT_THAT(lines[1], HasSubstr("new"));
  EXPECT_THAT(lines[1], HasSubstr("Ann Lee <ann@example.org>"));
  EXPECT_THAT(lines[1], HasSubstr("Lunch on Friday"));
  // The time is the one written in the letter, 09:58:12 +0100, not converted to UTC, which would
  // give 08:58.
  EXPECT_THAT(lines[1], HasSubstr("2024-01-02 09:58"));
  EXPECT_THAT(lines[1], HasSubstr("1.ENV"));
  EXPECT_THAT(lines[2], HasSubstr("2.ENV"));
  EXPECT_EQ(lines[3], "2 entries");
  EXPECT_EQ(r.err, "");

  // The root is given with a trailing slash, which must work as a folder path too. Its five lines
  // are the heading, InBox, Projects, the address book and the total.
  r = RunToolForOutput({"ls", box->root() + "/"});
  ASSERT_EQ(r.status, 0) << r.err;
  lines = OutputLines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_THAT(lines[1], HasSubstr("inbox"));
  EXPECT_THAT(lines[1], HasSubstr("2 entries"));
  EXPECT_THAT(lines[2], HasSubstr("folder"));
  EXPECT_THAT(lines[2], HasSubstr("Projects"));
  EXPECT_THAT(lines[2], HasSubstr("0 entries"));
  EXPECT_THAT(lines[3], HasSubstr("book"));
  EXPECT_THAT(lines[3], HasSubstr("ADDRESSB.HNM"));
}

// The SIZE column of a line (the 11 columns before the name).
std::string SizeColumn(const std::string& line, const std::string& name) {
  std::string::size_type at = line.rfind("  " + name);
  if (at == std::string::npos || at < 11) return "";
  std::string s = line.substr(at - 11, 11);
  return s.substr(s.find_first_not_of(' '));
}

// Reads the inbox's two index entries, writes them back with one size falsified and the other left
// out, and lists the folder again. The two rows then show where ls takes a size from in each case.
TEST_F(LsShow, SizesComeFromTheIndexAndOlderEntriesFromTheDisk) {
  ToolResult r = RunToolForOutput({"ls", box->path("InBox")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> before = OutputLines(r.out);
  ASSERT_EQ(before.size(), 4u) << r.out;
  // Kept from the listing before the index is rewritten, as the value that entry 2 must still show
  // when its record no longer has a size.
  const std::string burstSize = SizeColumn(before[2], "2.ENV");
  ASSERT_FALSE(burstSize.empty()) << before[2];

  // Entry 1 says 777 bytes whatever the disk holds; entry 2 is an entry of
  // an older index, without a size.
  Environment ev;
  const std::string index = box->path("InBox") + "/QLBOX.NDX";
  std::vector<INDEX*> entries;
  {
    auto* p = static_cast<PIPEF*>(PIPEFClass()->M_PipeCreate(&ev, 0));
    p->PipeFSetFileName(&ev, index.c_str());
    p->PipeFSetMode(&ev, "r");
    ASSERT_EQ(p->PipeOpen(&ev), 0u);
    for (;;) {
      // A new entry is made before each read, so the one that meets the end of the index holds
      // nothing and is freed here. The others are kept in the vector and freed after the index is
      // written.
      INDEX* e = INDEXClass()->M_IndexCreate(&ev);
      if (e->IndexReadFromPipe(&ev, p) != 0) {
        qorFree(e, &ev);
        break;
      }
      entries.push_back(e);
    }
    qorFree(p, &ev);
  }
  // Guards the two subscripts below and shows that the loop stopped at the end of the index, not
  // at an earlier read error.
  ASSERT_EQ(entries.size(), 2u);
  entries[0]->IndexSetSize(&ev, 777);
  auto* w = static_cast<PIPEF*>(PIPEFClass()->M_PipeCreate(&ev, 0));
  w->PipeFSetFileName(&ev, index.c_str());
  // Both entries are written again in their old order, so entry 1 stays on the second line of the
  // listing and entry 2 on the third.
  w->PipeFSetMode(&ev, "w");
  ASSERT_EQ(w->PipeOpen(&ev), 0u);
  ASSERT_EQ(entries[0]->IndexWriteToPipe(&ev, w), 0u);
  // Writes the record in the layout that has no size field, which is how the test gets an older
  // entry without keeping an old index file.
  ASSERT_EQ(IndexWriteRecordVersion(&ev, entries[1], w, INDEX_RECORD_VERSION_NOSIZE), 0u);
  // The pipe is closed, and the result checked, before ls starts in another process, so that the
  // tool finds both records in the file.
  ASSERT_EQ(w->PipeClose(&ev), 0u);
  qorFree(w, &ev);
  for (INDEX* e : entries) qorFree(e, &ev);

  r = RunToolForOutput({"ls", box->path("InBox")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> after = OutputLines(r.out);
  ASSERT_EQ(after.size(), 4u) << r.out;
  // A size measured on disk wouldn't be 777, so this value can only have come from the index.
  EXPECT_EQ(SizeColumn(after[1], "1.ENV"), "777");
  // What the burst recorded is what the disk holds.
  EXPECT_EQ(SizeColumn(after[2], "2.ENV"), burstSize);
}

TEST_F(LsShow, ShowsANoteWithItsParts) {
  ToolResult r = RunToolForOutput({"show", plain});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("From:    Ann Lee <ann@example.org>\n"));
  EXPECT_THAT(r.out, HasSubstr("To:      Bob Stone <bob@example.com>, carol@example.com\n"));
  EXPECT_THAT(r.out, HasSubstr("Cc:      Dan <dan@example.net>\n"));
  EXPECT_THAT(r.out, HasSubstr("Date:    Tue, 2 Jan 2024 09:58:12 +0100\n"));
  EXPECT_THAT(r.out, HasSubstr("Subject: Lunch on Friday\n"));
  // The line end in front makes the match start at the count, so "11 part" wouldn't pass for "1
  // part".
  EXPECT_THAT(r.out, HasSubstr("\n1 part\n"));
  EXPECT_THAT(r.out, HasSubstr("text/plain"));
  EXPECT_THAT(r.out, HasSubstr("1/1.TXT"));

  r = RunToolForOutput({"show", mixed});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("parts\n"));
}

TEST_F(LsShow, WritesOnePartsContent) {
  ToolResult r = RunToolForOutput({"show", plain, "--part", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Compared whole, not searched: a heading or an extra line end around the content would fail
  // here.
  EXPECT_EQ(r.out, "Hi Bob,\n\nare we still on for lunch on Friday?\n\nAnn\n");

  // Also tries the other spelling, with "=" and ahead of the path. The note has one part, so 2 is
  // the first number out of range. That is status 1, as the command line itself is well formed.
  r = RunToolForOutput({"show", "--part=2", plain});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("has no part 2 (it has 1)"));
  EXPECT_EQ(r.out, "");
}

TEST_F(LsShow, RefusesWhatIsNotAFolderOrNoteOfAStore) {
  // A directory without a folder index. The stray envelope inside it is refused for that reason,
  // as its expected message says.
  const std::string plainDir = dir.mkdir("plain");
  const std::string stray = dir.write("plain/x.ENV", "not an envelope\n");
  // Put into the inbox as a plain file after the indexes were written, so it is a letter lying in
  // a folder that no entry lists.
  const std::string raw = dir.write("ann/InBox/raw.msg", ReadFile(CorpusLetter("plain.eml")));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"ls", dir.file("nowhere")}, "no such folder"},
      {{"ls", plainDir}, "is not a folder of a store"},
      {{"ls", plain}, "is a file, not a folder of a store (mailstor show shows a note)"},
      {{"show", dir.file("nowhere.ENV")}, "no such note"},
      {{"show", box->path("InBox")}, "is a directory, not a note (mailstor ls lists a folder)"},
      {{"show", stray}, "is not a note of a store: its directory has no folder index"},
      {{"show", box->path("ADDRESSB.HNM")}, "is not a note of a store"},
      {{"show", raw}, "is a letter that is not burst into the store yet"},
  };
  // In each row args[1] is the path, which the trace and the check on the message rely on. A new
  // row must keep that order.
  for (const Case& c : cases) {
    ToolResult r = RunToolForOutput(c.args);
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.args[1]));  // the message names the path
    EXPECT_THAT(r.err, HasSubstr(c.message));
    // Nothing may reach standard output on a refusal, or a program reading the pipe would take it
    // for a listing or a note.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(LsShow, UsageAndHelp) {
  for (const char* cmd : {"ls", "show"}) {
    ToolResult r = RunToolForOutput({cmd, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr(std::string("Usage: mailstor ") + cmd + " [--format="));
    EXPECT_THAT(r.out, HasSubstr("Exit status"));
    // Without a path the usage goes to standard error with status 2, while --help, which was asked
    // for, prints to standard output with status 0.
    r = RunToolForOutput({cmd});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("Usage:"));
    r = RunToolForOutput({cmd, "--bogus", box->root()});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("unknown option '--bogus'"));
  }
  // A part number that isn't a number is a usage error, status 2, unlike a number the note doesn't
  // have, which gives 1.
  ToolResult r = RunToolForOutput({"show", plain, "--part", "zero"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("--part needs a part number"));
  r = RunToolForOutput({"--help"});
  EXPECT_THAT(r.out, HasSubstr("ls "));
  EXPECT_THAT(r.out, HasSubstr("show "));
}

TEST_F(LsShow, ADamagedIndexIsAnError) {
  // The stream is a temporary, destroyed at the end of this statement, so the text is in the file
  // before the tool opens it.
  std::ofstream(box->path("Projects") + "/QLBOX.NDX") << "this is not an index";
  ToolResult r = RunToolForOutput({"ls", box->path("Projects")});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr(box->path("Projects") +
                               ": the folder index (QLBOX.NDX) is damaged or not one this build "
                               "can read; it was left as it is (mailstor reindex"));
  // The unreadable index must survive as it was. Replacing it with an empty one would hide the
  // damage and drop what a rebuild or a person could still look at.
  EXPECT_EQ(ReadFile(box->path("Projects") + "/QLBOX.NDX"), "this is not an index");
}

// After a rebuild of three letters, one byte of the second record of the
// inbox's index is flipped: ls lists the entry before the damage, says the
// index is damaged, exits 1, and writes nothing (neither index changes).
TEST_F(LsShow, ADamagedRecordIsListedUpToAndLeftForTheRebuild) {
  const std::string root = dir.mkdir("bob");
  const std::string inbox = dir.mkdir("bob/InBox");
  // The letters are laid down as plain files and reindex makes entries of them. The listing
  // afterwards has five lines: heading, three entries and total.
  for (const char* letter : {"plain.eml", "crlf.eml", "nested.eml"})
    dir.write(std::string("bob/InBox/") + letter, ReadFile(CorpusLetter(letter)));
  ToolResult r = RunToolForOutput({"reindex", root, "--delete-unburst", "--settle", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(OutputLines(RunToolForOutput({"ls", inbox}).out).size(), 5u);

  // The second record starts where the reader is after the first.
  const std::string index = inbox + "/QLBOX.NDX";
  Environment ev;
  // Owned by a smart pointer because the ASSERT lines below return early on failure. The
  // environment is declared first, so it outlives the pipe.
  std::unique_ptr<PIPEF, QorDeleter> pipe(static_cast<PIPEF*>(PIPEFClass()->M_PipeCreate(&ev, 0)));
  pipe->PipeFSetFileName(&ev, index.c_str());
  pipe->PipeFSetMode(&ev, "r");
  ASSERT_EQ(pipe->PipeOpen(&ev), 0u);
  std::uint16_t version;
  std::string payload;
  // The version and payload aren't used. The read serves to move the pipe past the first record,
  // and the position is asked before closing.
  ASSERT_EQ(pipe->PipeReadRecord(&ev, &version, &payload), 0u);
  const long second = 16 + static_cast<long>(pipe->PipeFQueryPosition(&ev));
  pipe->PipeClose(&ev);
  std::string bytes = ReadFile(index);
  // Exclusive-or with 0x04 flips exactly one bit, so the byte is certain to change while the file
  // keeps its length. This makes it damage inside a record, not a cut.
  bytes[static_cast<std::size_t>(second + 20)] ^= 0x04;
  std::ofstream(index, std::ios::binary | std::ios::trunc) << bytes;
  // The parent's index holds the folder's count. It is kept to show that reading one entry of
  // three doesn't lead ls to correct that count to 1.
  const std::string parentBefore = ReadFile(root + "/QLBOX.NDX");

  r = RunToolForOutput({"ls", inbox});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines = OutputLines(r.out);
  // Heading, entry 1 and the total. The third record is intact but lies behind the damage, so it
  // isn't listed either.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_THAT(lines[1], HasSubstr("1.ENV"));
  EXPECT_EQ(lines[2], "1 entry");
  EXPECT_THAT(r.err, HasSubstr(inbox + ": the folder index is damaged after entry 1"));
  EXPECT_THAT(r.err, HasSubstr("mailstor reindex " + inbox));
  EXPECT_THAT(r.err, Not(HasSubstr("reset parent object child count")));
  EXPECT_EQ(ReadFile(index), bytes);
  EXPECT_EQ(ReadFile(root + "/QLBOX.NDX"), parentBefore);
}

// An index cut short (a copy of its first bytes put in its place, or an
// append a crash cut off) reads as ending there, but entries may be lost
// behind the cut: ls lists what it read, says so, exits 1, and writes
// nothing, neither into the index nor the folder's count in its parent;
// export says the folder was not written whole.
TEST_F(LsShow, AnIndexCutShortIsAnErrorAndNothingIsWritten) {
  const std::string root = dir.mkdir("bob");
  const std::string inbox = dir.mkdir("bob/InBox");
  for (const char* letter : {"plain.eml", "crlf.eml", "nested.eml"})
    dir.write(std::string("bob/InBox/") + letter, ReadFile(CorpusLetter(letter)));
  ASSERT_EQ(RunToolForOutput({"reindex", root, "--delete-unburst", "--settle", "0"}).status, 0);
  const std::string index = inbox + "/QLBOX.NDX";
  const std::string whole = ReadFile(index);
  const std::string parentBefore = ReadFile(root + "/QLBOX.NDX");
  // Confirms that the parent says 3 before the cuts, so the later comparison with its saved bytes
  // guards a count that differs from what ls can read.
  ASSERT_THAT(RunToolForOutput({"ls", root}).out, HasSubstr("3 entries"));

  struct Cut {
    std::size_t bytes;
    std::size_t listed;
  };
  // The first cut leaves 40 bytes, which end inside the first record, so 0 entries are listed. The
  // second drops the last 10 bytes, which breaks only the third record and leaves 2.
  for (const Cut& c : {Cut{40, 0}, Cut{whole.size() - 10, 2}}) {
    SCOPED_TRACE(c.bytes);
    // Taken from the whole index each time, not from the file as the last round left it, so the
    // cases don't depend on their order.
    const std::string cut = whole.substr(0, c.bytes);
    std::ofstream(index, std::ios::binary | std::ios::trunc) << cut;

    ToolResult r = RunToolForOutput({"ls", inbox});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out,
                HasSubstr(std::to_string(c.listed) + (c.listed == 1 ? " entry" : " entries")));
    EXPECT_THAT(r.err,
                HasSubstr(inbox + ": the folder index ends in a record cut short after entry " +
                          std::to_string(c.listed)));
    EXPECT_THAT(r.err, HasSubstr("mailstor reindex " + inbox));
    EXPECT_EQ(ReadFile(index), cut);
    EXPECT_EQ(ReadFile(root + "/QLBOX.NDX"), parentBefore);
    // Nor does an export of the folder pass for whole.
    ToolResult x = RunToolForOutput({"export", inbox});
    EXPECT_EQ(x.status, 1);
    EXPECT_THAT(x.err, HasSubstr("damaged after entry " + std::to_string(c.listed)));
  }
}

// The encoded words decode to control characters, which the tool must replace before printing. The
// subject is ESC, "]0;owned", BEL, a blank, the bytes C2 9B, a blank and "done". Each control
// becomes one "?", and the two bytes C2 9B are a single character, U+009B, hence "?]0;owned? ?
// done".
TEST_F(LsShow, TextFromLettersCannotDriveTheTerminal) {
  const std::string evil =
      dir.write("evil.eml",
                "From: =?utf-8?q?=1B[31mMallory?= <m@example.org>\r\nTo: ann@example.org\r\n"
                "Subject: =?utf-8?q?=1B]0;owned=07_=C2=9B_done?=\r\n"
                "Date: Tue, 2 Jan 2024 10:00:00 +0000\r\n\r\nhi\r\n");
  // Opens the Projects folder as a store root of its own, so the empty folder name in AddLetter
  // means Projects itself.
  LetterStore p(box->path("Projects"));
  const std::string env = p.AddLetter("", evil);
  ASSERT_FALSE(env.empty());
  p.Write();
  // Both commands run before the first check, and the same checks hold for the listing and for the
  // note.
  for (const ToolResult& r :
       {RunToolForOutput({"ls", box->path("Projects")}), RunToolForOutput({"show", env})}) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("?]0;owned? ? done"));
    EXPECT_THAT(r.out, Not(HasSubstr("\x1b")));
    EXPECT_THAT(r.out, Not(HasSubstr("\x07")));
    // U+009B is the one-character form of ESC "[". A filter that only looked for bytes below 0x20
    // would let it through.
    EXPECT_THAT(r.out, Not(HasSubstr("\xc2\x9b")));
  }
}

TEST_F(LsShow, FoldedHeadersShowABlankAndDirectionControlsAreNeutralised) {
  const std::string letter =
      dir.write("folded.eml",
                "From: Ann\n Lee <ann@example.org>\nTo: bob@example.com\n"
                "Subject: first half\n\tsecond half =?utf-8?q?=E2=81=A6=E2=80=8F=D8=9C=E2=80=AA?=\n"
                "Date: Tue, 2 Jan 2024 10:00:00 +0000\nMIME-Version: 1.0\nContent-Type: "
                "multipart/mixed; boundary=b\n\n"
                "--b\nContent-Type: text/plain\n\nhi\n--b\n"
                "Content-Type: application/octet-stream; name*=utf-8''invoice%E2%80%AEtxt.exe\n"
                "Content-Transfer-Encoding: base64\n\nAAAA\n--b--\n");
  LetterStore p(box->path("Projects"));
  const std::string env = p.AddLetter("", letter);
  ASSERT_FALSE(env.empty());
  p.Write();
  ToolResult ls = RunToolForOutput({"ls", box->path("Projects")});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_THAT(ls.out, HasSubstr("first half second half"));
  ToolResult show = RunToolForOutput({"show", env});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_THAT(show.out, HasSubstr("From:    Ann Lee <ann@example.org>\n"));
  EXPECT_THAT(show.out, HasSubstr("Subject: first half second half ????\n"));
  // The file name holds U+202E, which turns round the text after it: a terminal that obeyed it
  // could show "invoiceexe.txt" for a file that ends in ".exe". The "?" keeps the real ending in
  // view.
  EXPECT_THAT(show.out, HasSubstr("invoice?txt.exe"));
  // The UTF-8 bytes of the five characters used in the letter, looked for raw in both outputs, so
  // a "?" added beside the character wouldn't be enough.
  for (const char* bidi :
       {"\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x80\x8f", "\xd8\x9c", "\xe2\x80\xaa"}) {
    EXPECT_THAT(show.out, Not(HasSubstr(bidi)));
    EXPECT_THAT(ls.out, Not(HasSubstr(bidi)));
  }
}

TEST_F(LsShow, ALetterCutShortIsShownAsFarAsItGoesAndSaysSo) {
  LetterStore p(box->path("Projects"));
  const std::string env = p.AddLetter("", "broken/truncated_multipart.eml");
  ASSERT_FALSE(env.empty());
  p.Write();
  ToolResult r = RunToolForOutput({"show", env});
  // Status 0, because the note is stored and readable. That the letter arrived incomplete is told
  // in a line of the output, not as a failure of the command.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Subject: Cut off\n"));
  EXPECT_THAT(
      r.out,
      HasSubstr("Note:    the letter was cut short when it arrived (the file ended inside its "
                "multipart, before its closing boundary)\n"));
  EXPECT_THAT(r.out, HasSubstr("\n2 parts\n"));
  // The counterpart: a whole letter must not carry the note.
  EXPECT_THAT(RunToolForOutput({"show", plain}).out, Not(HasSubstr("cut short")));
}

TEST_F(LsShow, AMissingPartFileIsSaidToBeMissing) {
  const std::string parts = mixed.substr(0, mixed.size() - 4);
  std::vector<std::string> files;
  // LETTER lies in the same directory but isn't one of the listed parts, so removing it would not
  // test a missing part.
  for (const auto& e : std::filesystem::directory_iterator(parts))
    if (e.path().filename() != "LETTER") files.push_back(e.path().string());
  // A directory is read in no fixed order. Sorted, files[1] is the file of part 2, which the
  // checks below expect on the last line.
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  std::filesystem::remove(files[1]);
  ToolResult r = RunToolForOutput({"show", mixed});
  // The listing is still printed in full, with the lost part marked on its own line, but the
  // status tells a script that something is gone.
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines = OutputLines(r.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines.back(), HasSubstr("missing"));
  EXPECT_THAT(lines[lines.size() - 2], Not(HasSubstr("missing")));
  EXPECT_THAT(r.err, HasSubstr("1 part file is missing"));
  r = RunToolForOutput({"show", mixed, "--part", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("the file of part 2"));
  EXPECT_THAT(r.err, HasSubstr("is missing"));
}

TEST_F(LsShow, MessagesAreTheProgramsOwnAndLogRecordsOnlyOnRequest) {
  const std::string raw = dir.write("ann/InBox/raw.msg", ReadFile(CorpusLetter("plain.eml")));
  ToolResult r = RunToolForOutput({"show", raw});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines = OutputLines(r.err);
  // One line exactly, so a log record slipping onto standard error would fail the test.
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0].rfind("mailstor show: ", 0), 0u) << r.err;
  // The same command with a log level set prints more than its own message, which shows that the
  // records exist and were held back before.
  r = RunToolForOutput({"show", raw}, {.env = {"MAILSTOR_LOG_LEVEL=3"}});
  EXPECT_GT(OutputLines(r.err).size(), 1u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("MIME"));
  const std::string logFile = dir.file("records.log");
  r = RunToolForOutput({"ls", box->path("InBox")},
                       {.env = {"MAILSTOR_LOG_FILE=" + logFile, "MAILSTOR_LOG_LEVEL=3"}});
  EXPECT_EQ(r.status, 0);
  // With a log file named, the records go there and standard error stays empty even though the
  // level is the same.
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(ReadFile(logFile), HasSubstr("HandleOpen"));
}

}  // namespace

// In a pipe a listing is whole, and --format gives programs every field:
// sizes in bytes, dates in ISO 8601, text escaped rather than cut.
TEST_F(LsShow, FormatsForProgramsGiveWholeFields) {
  // Longer than the column of a terminal and with a tab inside, so both cutting and a broken field
  // separator would show.
  const std::string subject =
      "A subject much longer than the thirty-six columns of a terminal\twith a tab";
  const std::string letter =
      dir.write("long.eml",
                "From: \"Bob \\\"B\\\" Stone\" <bob@example.org>\r\nTo: ann@example.org\r\n"
                "Subject: " +
                    subject +
                    "\r\n"
                    "Date: Tue, 2 Jan 2024 10:00:00 +0100\r\n\r\nhi\r\n");
  LetterStore p(box->path("Projects"));
  ASSERT_FALSE(p.AddLetter("", letter).empty());
  p.Write();

  ToolResult text = RunToolForOutput({"ls", box->path("Projects")});
  ASSERT_EQ(text.status, 0) << text.err;
  // The output is captured, not shown on a terminal, so the subject comes whole. The tab is
  // printed as a blank to keep the text on its columns.
  EXPECT_THAT(text.out, HasSubstr("thirty-six columns of a terminal with a tab"));

  ToolResult tsv = RunToolForOutput({"ls", "--format=tsv", box->path("Projects")});
  ASSERT_EQ(tsv.status, 0) << tsv.err;
  std::vector<std::string> lines = OutputLines(tsv.out);
  ASSERT_EQ(lines.size(), 2u) << tsv.out;
  EXPECT_EQ(lines[0], "kind\tdate\tfrom\tsubject\tbytes\tentries\tname");
  EXPECT_THAT(lines[1], ::testing::StartsWith("new\t2024-01-02T10:00:00+01:00\t"));
  // The tab within the subject is written as a backslash and "t". A raw one would split the
  // subject and shift every later field by one.
  EXPECT_THAT(lines[1], HasSubstr("terminal\\twith a tab\t"));
  // For a note the bytes field has digits and the entries field is empty, which gives the two tabs
  // in a row before the name. A folder is the other way round.
  EXPECT_THAT(lines[1], ::testing::MatchesRegex(".*\t[0-9]+\t\t1\\.ENV"));

  ToolResult root = RunToolForOutput({"ls", "--format=tsv", box->root()});
  ASSERT_EQ(root.status, 0) << root.err;
  EXPECT_THAT(root.out, HasSubstr("\t\t2\tInBox"));  // a folder: entries, no bytes

  ToolResult json = RunToolForOutput({"ls", "--format=json", box->path("Projects")});
  ASSERT_EQ(json.status, 0) << json.err;
  // The JSON is read by Python's own parser, so it is checked as another program would see it. A
  // failed assertion ends the script with a non-zero status, which the call below reports. The
  // test therefore needs python3 on the path.
  const std::string check =
      dir.write("check.py",
                "import json, sys\n"
                "e = json.load(sys.stdin)\n"
                "assert len(e) == 1, e\n"
                "assert e[0]['subject'].endswith('terminal\\twith a tab'), e\n"
                "assert e[0]['from'].startswith('Bob'), e\n"
                "assert e[0]['date'] == '2024-01-02T10:00:00+01:00', e\n"
                "assert isinstance(e[0]['bytes'], int), e\n"
                "assert e[0]['entries'] is None and e[0]['name'] == '1.ENV', e\n");
  const std::string out = dir.write("ls.json", json.out);
  EXPECT_EQ(std::system(("python3 " + check + " < " + out).c_str()), 0) << json.out;

  ToolResult shown = RunToolForOutput({"show", "--format=json", mixed});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // For a note that arrived whole, cutShortIn must be present and null, and each part must give
  // its size as a number, not as text.
  const std::string checkShow =
      dir.write("check_show.py",
                "import json, sys\n"
                "d = json.load(sys.stdin)\n"
                "assert ['Subject', d['fields'][-1][1]] in d['fields'], d\n"
                "assert d['cutShortIn'] is None, d\n"
                "assert len(d['parts']) >= 2, d\n"
                "assert all(isinstance(p['bytes'], int) for p in d['parts']), d\n");
  const std::string shownOut = dir.write("show.json", shown.out);
  EXPECT_EQ(std::system(("python3 " + checkShow + " < " + shownOut).c_str()), 0) << shown.out;

  ToolResult bad = RunToolForOutput({"ls", "--format=xml", box->path("Projects")});
  // An unknown format is refused as a usage error, and the message repeats the value given, rather
  // than falling back to plain text that a program would misread.
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("--format is text, tsv or json, not 'xml'"));
}
