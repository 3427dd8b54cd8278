// The program's `ls` and `show` commands on a store made in a temporary
// directory: letters of the corpus burst into folders, sub-folders, an
// address book, and the folder indexes that list them.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "mailstor/base/index.h"
#include "mailstor/base/pipe.h"
#include "mailstor/module.h"
#include "platform/base/index_record.h"
#include "support/letter_store.h"
#include "support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs the program with the arguments; standard output and error go to files.
ToolRun Mailstor(const std::vector<std::string>& args) {
  TempDir io;
  const std::string out = io.file("out"), err = io.file("err");
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(MAILSTOR_TOOL_PATH));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(MAILSTOR_TOOL_PATH, argv.data());
    ::_exit(127);
  }
  ToolRun r;
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

class LsShow : public ::testing::Test {
 protected:
  void SetUp() override {
    MailStoreModuleInitTerm(0, 0);
    MAILSTOR_QORInitModule(0, 0);
    box = std::make_unique<LetterStore>(dir.file("ann"));
    box->AddFolder("", "InBox", 0x00110000);
    box->AddFolder("", "Projects");
    plain = box->AddLetter("InBox", "plain.eml");
    mixed = box->AddLetter("InBox", "mixed_base64.eml");
    box->AddAddressBook("", "ADDRESSB.HNM", ":nick.ME\n  :name.Ann Lee\n");
    box->Write();
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(mixed.empty());
  }

  TempDir dir;
  std::unique_ptr<LetterStore> box;
  std::string plain, mixed;
};

TEST_F(LsShow, ListsAFolderOneLinePerEntry) {
  ToolRun r = Mailstor({"ls", box->path("InBox")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_THAT(lines[0], HasSubstr("KIND"));
  EXPECT_THAT(lines[0], HasSubstr("SUBJECT"));
  EXPECT_THAT(lines[1], HasSubstr("new"));
  EXPECT_THAT(lines[1], HasSubstr("Ann Lee <ann@example.org>"));
  EXPECT_THAT(lines[1], HasSubstr("Lunch on Friday"));
  EXPECT_THAT(lines[1], HasSubstr("2024-01-02 09:58"));
  EXPECT_THAT(lines[1], HasSubstr("1.ENV"));
  EXPECT_THAT(lines[2], HasSubstr("2.ENV"));
  EXPECT_EQ(lines[3], "2 entries");
  EXPECT_EQ(r.err, "");

  r = Mailstor({"ls", box->root() + "/"});
  ASSERT_EQ(r.status, 0) << r.err;
  lines = Lines(r.out);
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

TEST_F(LsShow, SizesComeFromTheIndexAndOlderEntriesFromTheDisk) {
  ToolRun r = Mailstor({"ls", box->path("InBox")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> before = Lines(r.out);
  ASSERT_EQ(before.size(), 4u) << r.out;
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
      INDEX* e = INDEXClass()->M_IndexCreate(&ev);
      if (e->IndexReadFromPipe(&ev, p) != 0) {
        qorFree(e, &ev);
        break;
      }
      entries.push_back(e);
    }
    qorFree(p, &ev);
  }
  ASSERT_EQ(entries.size(), 2u);
  entries[0]->IndexSetSize(&ev, 777);
  auto* w = static_cast<PIPEF*>(PIPEFClass()->M_PipeCreate(&ev, 0));
  w->PipeFSetFileName(&ev, index.c_str());
  w->PipeFSetMode(&ev, "w");
  ASSERT_EQ(w->PipeOpen(&ev), 0u);
  ASSERT_EQ(entries[0]->IndexWriteToPipe(&ev, w), 0u);
  ASSERT_EQ(IndexWriteRecordVersion(&ev, entries[1], w, INDEX_RECORD_VERSION_NOSIZE), 0u);
  ASSERT_EQ(w->PipeClose(&ev), 0u);
  qorFree(w, &ev);
  for (INDEX* e : entries) qorFree(e, &ev);

  r = Mailstor({"ls", box->path("InBox")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> after = Lines(r.out);
  ASSERT_EQ(after.size(), 4u) << r.out;
  EXPECT_EQ(SizeColumn(after[1], "1.ENV"), "777");
  // What the burst recorded is what the disk holds.
  EXPECT_EQ(SizeColumn(after[2], "2.ENV"), burstSize);
}

TEST_F(LsShow, ShowsANoteWithItsParts) {
  ToolRun r = Mailstor({"show", plain});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("From:    Ann Lee <ann@example.org>\n"));
  EXPECT_THAT(r.out, HasSubstr("To:      Bob Stone <bob@example.com>, carol@example.com\n"));
  EXPECT_THAT(r.out, HasSubstr("Cc:      Dan <dan@example.net>\n"));
  EXPECT_THAT(r.out, HasSubstr("Date:    Tue, 2 Jan 2024 09:58:12 +0100\n"));
  EXPECT_THAT(r.out, HasSubstr("Subject: Lunch on Friday\n"));
  EXPECT_THAT(r.out, HasSubstr("\n1 part\n"));
  EXPECT_THAT(r.out, HasSubstr("text/plain"));
  EXPECT_THAT(r.out, HasSubstr("1/1.TXT"));

  r = Mailstor({"show", mixed});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("parts\n"));
}

TEST_F(LsShow, WritesOnePartsContent) {
  ToolRun r = Mailstor({"show", plain, "--part", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Hi Bob,\n\nare we still on for lunch on Friday?\n\nAnn\n");

  r = Mailstor({"show", "--part=2", plain});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("has no part 2 (it has 1)"));
  EXPECT_EQ(r.out, "");
}

TEST_F(LsShow, RefusesWhatIsNotAFolderOrNoteOfAStore) {
  const std::string plainDir = dir.mkdir("plain");
  const std::string stray = dir.write("plain/x.ENV", "not an envelope\n");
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
  for (const Case& c : cases) {
    ToolRun r = Mailstor(c.args);
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.args[1]));  // the message names the path
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(LsShow, UsageAndHelp) {
  for (const char* cmd : {"ls", "show"}) {
    ToolRun r = Mailstor({cmd, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr(std::string("Usage: mailstor ") + cmd + " PATH"));
    EXPECT_THAT(r.out, HasSubstr("Exit status"));
    r = Mailstor({cmd});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("Usage:"));
    r = Mailstor({cmd, "--bogus", box->root()});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("unknown option '--bogus'"));
  }
  ToolRun r = Mailstor({"show", plain, "--part", "zero"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("--part needs a part number"));
  r = Mailstor({"--help"});
  EXPECT_THAT(r.out, HasSubstr("ls "));
  EXPECT_THAT(r.out, HasSubstr("show "));
}

TEST_F(LsShow, ADamagedIndexIsAnError) {
  std::ofstream(box->path("Projects") + "/QLBOX.NDX") << "this is not an index";
  ToolRun r = Mailstor({"ls", box->path("Projects")});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr(box->path("Projects") + ": the folder index can't be read"));
}

TEST_F(LsShow, TextFromLettersCannotDriveTheTerminal) {
  const std::string evil = dir.write(
      "evil.eml",
      "From: =?utf-8?q?=1B[31mMallory?= <m@example.org>\r\nTo: ann@example.org\r\n"
      "Subject: =?utf-8?q?=1B]0;owned=07_=C2=9B_done?=\r\n"
      "Date: Tue, 2 Jan 2024 10:00:00 +0000\r\n\r\nhi\r\n");
  LetterStore p(box->path("Projects"));
  const std::string env = p.AddLetter("", evil);
  ASSERT_FALSE(env.empty());
  p.Write();
  for (const ToolRun& r : {Mailstor({"ls", box->path("Projects")}), Mailstor({"show", env})}) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("?]0;owned? ? done"));
    EXPECT_THAT(r.out, Not(HasSubstr("\x1b")));
    EXPECT_THAT(r.out, Not(HasSubstr("\x07")));
    EXPECT_THAT(r.out, Not(HasSubstr("\xc2\x9b")));
  }
}

}  // namespace
