// The program's `import` and `export` commands: letters from mbox files,
// maildirs and .eml files into a folder of a store, with their marks and
// never twice; notes out again as mbox, maildir and .eml files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/letter_store.h"
#include "support/start_up.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"
#include "support/tool_run.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class ImportExport : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    box = std::make_unique<LetterStore>(dir.file("ann"));
    box->AddFolder("", "InBox", 0x00110000);
    box->AddFolder("", "Copy");
    box->Write();
    inbox = box->path("InBox");
    mbox = dir.write(
        "old.mbox",
        "From ann@example.org Tue Jan  2 09:58:12 2024\n"
        "From: ann@example.org\nSubject: read one\nStatus: RO\n\nFirst.\n>From the past\n\n"
        "From bob@example.org Tue Jan  2 10:00:00 2024\n"
        "From: bob@example.org\nSubject: answered one\nStatus: RO\nX-Status: A\n\nSecond.\n\n");
    maildir = dir.mkdir("Maildir");
    dir.mkdir("Maildir/tmp");
    dir.write("Maildir/cur/1700000000.1.host:2,S",
              "From: carol@example.org\nSubject: seen\n\nThird.\n");
    dir.write("Maildir/cur/1700000000.2.host:2,DS",
              "From: ann@example.org\nSubject: a draft\n\nFourth.\n");
    dir.write("Maildir/new/1700000000.3.host",
              "From: dan@example.org\nSubject: not seen\n\nFifth.\n");
    dir.write("Maildir/tmp/1700000000.4.host",
              "From: eve@example.org\nSubject: arriving\n\nnot yet\n");
  }
  // Kind and subject of each entry of a folder, as ls shows them.
  std::vector<std::string> Listing(const std::string& folder) {
    ToolResult r = RunMailstor({"ls", folder});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    for (const std::string& l : OutputLines(r.out))
      if (l.find(".ENV") != std::string::npos)
        out.push_back(l.substr(0, l.find(' ')) + " " + l.substr(56, 36));
    return out;
  }

  std::unique_ptr<LetterStore> box;
  std::string inbox, mbox, maildir;
};

TEST_F(ImportExport, ImportTakesEveryLetterWithItsMarksAndNeverTwice) {
  const std::string plain = CorpusLetter("plain.eml");
  ToolResult r = RunMailstor({"import", "--to", inbox, mbox, maildir, plain});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "mailstor import: 6 letters read: 6 imported into " + inbox + ", 0 already there\n");
  std::vector<std::string> rows = Listing(inbox);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_THAT(rows[0], HasSubstr("read"));
  EXPECT_THAT(rows[0], HasSubstr("read one"));
  EXPECT_THAT(rows[1], HasSubstr("read"));
  EXPECT_THAT(rows[2], HasSubstr("read"));
  EXPECT_THAT(rows[3], HasSubstr("draft"));
  EXPECT_THAT(rows[4], HasSubstr("new"));
  EXPECT_THAT(rows[4], HasSubstr("not seen"));
  EXPECT_THAT(rows[5], HasSubstr("Lunch on Friday"));
  // The mbox's escaping is undone.
  r = RunMailstor({"show", inbox + "/1.ENV", "--part", "1"});
  EXPECT_EQ(r.out, "First.\nFrom the past\n");

  // Again: nothing new. A letter with the same header but other text is new.
  r = RunMailstor({"import", "--to", inbox, mbox, maildir, plain});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("6 letters read: 0 imported into " + inbox + ", 6 already there"));
  std::string changed = ReadFile(plain);
  changed.replace(changed.find("Friday?"), 7, "Monday?");
  r = RunMailstor({"import", "--to", inbox, dir.write("changed.eml", changed)});
  EXPECT_THAT(r.err, HasSubstr("1 letter read: 1 imported"));
  EXPECT_EQ(Listing(inbox).size(), 7u);
  // The sources are as they were; the maildir's tmp/ was not read.
  EXPECT_EQ(Files(maildir + "/cur"),
            (std::vector<std::string>{"1700000000.1.host:2,S", "1700000000.2.host:2,DS"}));
  EXPECT_EQ(Files(inbox + "/").size(), Files(inbox).size());
  for (const std::string& f : Files(inbox))
    EXPECT_EQ(f.rfind(".import", 0), std::string::npos) << f;
}

TEST_F(ImportExport, ALetterThatCantBeTakenIsNamedAndStaysWhereItIs) {
  const std::string bad = dir.write("notes.txt", "just some text\nwithout a header\n");
  const std::string badMbox =
      dir.write("bad.mbox",
                "From x Tue Jan  2 09:58:12 2024\nFrom: a@example.org\n\nok\n\n"
                "From y Tue Jan  2 09:58:12 2024\nno header here\n\n");
  ToolResult r = RunMailstor({"import", "--to", inbox, bad, badMbox, dir.file("nowhere.eml")});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr(bad + ": not taken: no header"));
  EXPECT_THAT(r.err, HasSubstr(badMbox + ": letter 2 (at byte 57): not taken: no header"));
  EXPECT_THAT(r.err, HasSubstr(dir.file("nowhere.eml") + ": not taken: No such file or directory"));
  EXPECT_THAT(r.err, HasSubstr("3 letters read: 1 imported"));
  EXPECT_THAT(r.err, HasSubstr("3 not taken"));
  EXPECT_EQ(Listing(inbox).size(), 1u);
  EXPECT_EQ(ReadFile(bad), "just some text\nwithout a header\n");

  // The sub-folders of a Maildir++ are named, not taken silently or lost.
  dir.write("Maildir/.Work/cur/1700000000.9.host:2,S", "From: a@example.org\nSubject: work\n\nw\n");
  r = RunMailstor({"import", "--to", inbox, maildir});
  EXPECT_THAT(r.err,
              HasSubstr(maildir + " has 1 sub-folder (.Work) left out: name each as a SOURCE"));
  r = RunMailstor({"import", "--to", box->path("Copy"), maildir + "/.Work"});
  EXPECT_THAT(r.err, HasSubstr("1 letter read: 1 imported"));
}

TEST_F(ImportExport, ExportWritesNotesOutAndImportTakesThemBack) {
  ToolResult r = RunMailstor({"import", "--to", inbox, mbox, maildir, CorpusLetter("nested.eml"),
                              CorpusLetter("plain.eml")});
  ASSERT_EQ(r.status, 0) << r.err;

  // One note to standard output: the letter as it was.
  r = RunMailstor({"export", inbox + "/7.ENV"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ReadFile(CorpusLetter("plain.eml")));

  r = RunMailstor({"export", inbox, "--maildir", dir.file("out/Maildir")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "mailstor export: 7 notes written to " + dir.file("out/Maildir") + "\n");
  std::vector<std::string> cur = Files(dir.file("out/Maildir/cur"));
  ASSERT_EQ(cur.size(), 7u);
  std::string flags;
  for (const std::string& f : cur) flags += f.substr(f.find(":2,") + 3) + "|";
  std::sort(flags.begin(), flags.end());
  EXPECT_EQ(std::count(flags.begin(), flags.end(), 'S'), 4);
  EXPECT_EQ(std::count(flags.begin(), flags.end(), 'R'), 1);
  EXPECT_EQ(std::count(flags.begin(), flags.end(), 'D'), 1);
  EXPECT_TRUE(Files(dir.file("out/Maildir/tmp")).empty());

  r = RunMailstor({"export", inbox, "--mbox", dir.file("out/all.mbox")});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string all = ReadFile(dir.file("out/all.mbox"));
  EXPECT_THAT(all, HasSubstr("\n>From the past\n"));
  EXPECT_THAT(
      all,
      HasSubstr(
          "\nFrom ann@example.org Tue Jan  2 08:58:12 2024\nReceived: "));  // plain.eml, in UTC

  r = RunMailstor({"export", inbox, "--eml", dir.file("out/eml")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Files(dir.file("out/eml")).size(), 7u);
  r = RunMailstor({"export", inbox, "--eml", dir.file("out/eml")});  // never overwritten
  EXPECT_EQ(Files(dir.file("out/eml")).size(), 14u);

  // What went out comes back as it was: the folder's twin, marks and all.
  r = RunMailstor({"import", "--to", box->path("Copy"), dir.file("out/Maildir")});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> a = Listing(inbox), b = Listing(box->path("Copy"));
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
  r = RunMailstor(
      {"import", "--to", box->path("Copy"), dir.file("out/all.mbox"), dir.file("out/eml")});
  EXPECT_THAT(r.err, HasSubstr("21 letters read: 0 imported"));
}

// The mbox variant: export writes mboxrd (a line that begins with any
// number of '>' and "From " gets one more '>'), import reads it back (one
// '>' fewer), so every line comes back as it was. A file of an mboxo writer
// (Python's mailbox, which quotes "From " lines only) loses one '>' of a
// line that had ">From " already: the two can't be told apart there.
TEST_F(ImportExport, TheMboxIsMboxrdBothWays) {
  struct Case {
    const char* line;      // a body line of the letter
    const char* exported;  // as export writes it
    const char* mboxo;     // what importing an mboxo file's form of it gives
  } cases[] = {
      {"From here", ">From here", "From here"},
      {">From here", ">>From here", "From here"},  // the loss of mboxo
      {">>From here", ">>>From here", ">From here"},
      {"From", "From", "From"},
      {"Fromage", "Fromage", "Fromage"},
      {" From here", " From here", " From here"},
      {"> From here", "> From here", "> From here"},
      {"x From here", "x From here", "x From here"},
  };
  std::string body, exported, mboxo, backFromMboxo;
  for (const Case& c : cases) {
    body += std::string(c.line) + "\n";
    exported += std::string(c.exported) + "\n";
    backFromMboxo += std::string(c.mboxo) + "\n";
    // An mboxo writer quotes exactly the lines that begin with "From ".
    mboxo += (std::string(c.line).rfind("From ", 0) == 0 ? ">" : "") + std::string(c.line) + "\n";
  }
  const std::string head = "From: ann@example.org\nSubject: quoting\nMessage-ID: <q@x>\n\n";
  ASSERT_EQ(RunMailstor({"import", "--to", inbox, dir.write("q.eml", head + body)}).status, 0);

  const std::string out = dir.file("q.mbox");
  ToolResult r = RunMailstor({"export", inbox, "--mbox", out});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string written = ReadFile(out);
  EXPECT_THAT(written, HasSubstr(head + exported + "\n")) << written;

  // Back in: the letter as it was, line for line.
  const std::string copy = box->path("Copy");
  ASSERT_EQ(RunMailstor({"import", "--to", copy, out}).status, 0);
  r = RunMailstor({"export", copy + "/1.ENV"});
  EXPECT_EQ(r.out, head + body);

  // An mboxo file of the same letter.
  const std::string py =
      dir.write("py.mbox", "From MAILER-DAEMON Thu Dec 31 21:19:18 2026\n" + head + mboxo + "\n");
  // Its body differs from the note's, so it is a letter of its own.
  ASSERT_EQ(RunMailstor({"import", "--to", inbox, py}).status, 0);
  r = RunMailstor({"export", inbox + "/2.ENV"});
  EXPECT_EQ(r.out, head + backFromMboxo);
}

// Off a terminal, import says how far it got now and then (--progress sets
// how often; 0 after every letter), and only its summary by default on a
// short run.
TEST_F(ImportExport, OffATerminalProgressComesAsPlainLinesNowAndThen) {
  ToolResult r = RunMailstor({"import", "--to", inbox, mbox, maildir});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(OutputLines(r.err).size(), 1u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("5 letters read: 5 imported"));

  r = RunMailstor({"import", "--progress", "0", "--to", box->path("Copy"), mbox, maildir});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = OutputLines(r.err);
  ASSERT_EQ(lines.size(), 6u) << r.err;
  EXPECT_EQ(lines[0].rfind("mailstor import: so far 1 letters read, ", 0), 0u) << lines[0];
  EXPECT_THAT(lines[4], HasSubstr("so far 5 letters read, "));
  EXPECT_THAT(r.err, Not(HasSubstr("\033")));

  for (const char* bad : {"x", "-1", "", "86401"}) {
    r = RunMailstor({"import", "--progress", bad, "--to", inbox, mbox});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_THAT(r.err, HasSubstr("--progress needs a number of seconds"));
  }
}

TEST_F(ImportExport, ADamagedFolderIndexIsSaidSoAndNothingIsImportedBehindIt) {
  ToolResult r = RunMailstor({"import", "--to", inbox, maildir});
  ASSERT_EQ(r.status, 0) << r.err;
  // The last record's checksum no longer matches.
  std::string index = ReadFile(inbox + "/QLBOX.NDX");
  index[index.size() - 1] ^= 0x55;
  dir.write("ann/InBox/QLBOX.NDX", index);
  r = RunMailstor({"export", inbox, "--eml", dir.file("eml")});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(
      r.err,
      HasSubstr("the folder index is damaged after entry 2: the notes before it are written"));
  EXPECT_EQ(Files(dir.file("eml")).size(), 2u);
  r = RunMailstor({"import", "--to", inbox, mbox});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(
      r.err,
      HasSubstr("can't be read to its end (mailstor reindex rebuilds it); nothing was imported"));
  EXPECT_EQ(ReadFile(inbox + "/QLBOX.NDX"), index);
}

TEST_F(ImportExport, AProgressLineOnATerminalAndClearUsageErrors) {
  ToolResult t =
      RunMailstorOnTerminal({"import", "--to", inbox, mbox, maildir}, "\x01(no prompt)", "");
  EXPECT_EQ(t.status, 0) << t.out;
  EXPECT_THAT(t.out, HasSubstr("importing: "));
  EXPECT_THAT(t.out, HasSubstr("5 imported"));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"import", mbox}, 2, "Usage: mailstor import --to FOLDER SOURCE"},
      {{"import", "--to", dir.path(), mbox}, 1, "is not a folder of a store"},
      {{"export"}, 2, "Usage: mailstor export"},
      {{"export", inbox, "--mbox", "a", "--eml", "b"}, 2, "one of --mbox, --maildir and --eml"},
      {{"export", mbox}, 1, "is not a note of a store"},
      {{"export", dir.path()}, 1, "is not a folder of a store"},
  };
  for (const Case& c : cases) {
    ToolResult r = RunMailstor(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
  for (const char* cmd : {"import", "export"}) {
    ToolResult r = RunMailstor({cmd, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("Exit status"));
  }
}

}  // namespace

namespace {

// A reader that goes away (`export | head`) ends the export quietly, even
// where SIGPIPE is ignored and every write fails with EPIPE instead.
TEST_F(ImportExport, AReaderThatGoesAwayEndsTheExportQuietly) {
  std::string many;
  for (int i = 0; i < 40; ++i)
    many += "From ann@example.org Tue Jan  2 09:58:12 2024\nFrom: ann@example.org\nSubject: note " +
            std::to_string(i) + "\n\n" + std::string(2000, 'x') + "\n\n";
  const std::string source = dir.write("many.mbox", many);
  ASSERT_EQ(RunMailstor({"import", "--to", inbox, source}).status, 0);
  const std::string err = dir.file("export.err");
  const std::string command = "trap '' PIPE; " + std::string(MAILSTOR_TOOL_PATH) + " export " +
                              inbox + " 2>" + err + " | head -c 1 >/dev/null";
  EXPECT_EQ(std::system(("sh -c \"" + command + "\"").c_str()), 0);
  EXPECT_EQ(ReadFile(err), "");
}

}  // namespace
