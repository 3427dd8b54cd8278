// Whole sources imported into a folder (MailStoreImportSources) and a
// folder's notes written out again (MailStoreListFolderNotes,
// MailStoreExporter): marks travel both ways, nothing is taken twice, and
// what can't be taken or written is named.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mailstor/base/note.h"
#include "mailstor/mailutil/export_notes.h"
#include "mailstor/mailutil/import_sources.h"
#include "reindex_fixture.h"
#include "support/start_up.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// extra goes in before the blank line that ends the header, so it must consist of whole lines with
// their newline, such as "Status: RO\n". The subject also makes the Message-ID, so two letters of
// one subject and the same extra have identical headers.
std::string letter(const std::string& subject, const std::string& extra = "") {
  return "From: ann@example.org\nTo: bob@example.org\nSubject: " + subject + "\nMessage-ID: <" +
         subject + "@example.org>\nDate: Tue, 2 Jan 2024 10:00:00 +0000\n" + extra +
         "\nThe text of " + subject + ".\n";
}

class Sources : public ::testing::Test {
 protected:
  void SetUp() override {
    StartModule();
    FileSetFlushing(false);
    folder = tmp.mkdir("Folder");
    WriteIndexOf(folder, {});
    // The callbacks are lambdas without captures and reach the fixture through context. The cast
    // inside them must name the pointer type stored here, Sources; Export does the same with its
    // own type for out.
    stats.context = this;
    stats.notTaken = [](void* c, const char* what, const char* why) {
      static_cast<Sources*>(c)->notTaken.push_back(std::string(what) + ": " + why);
    };
    stats.subFoldersLeftOut = [](void* c, const char* dir, std::size_t n, const char* first) {
      static_cast<Sources*>(c)->leftOut.push_back(std::string(dir) + " " + std::to_string(n) + " " +
                                                  first);
    };
  }
  void TearDown() override { FileSetFlushing(true); }
  std::uint32_t Import(const std::vector<std::string>& sources) {
    std::vector<const char*> s;
    for (const std::string& p : sources) s.push_back(p.c_str());
    // The pointers in s point into sources, which outlives the call. stats is not cleared here, so
    // the counts add up over several imports in one test.
    return MailStoreImportSources(folder.c_str(), s.data(), s.size(), &stats);
  }
  std::string Write(const std::string& relative, const std::string& text) {
    std::string path = tmp.path() + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // The kinds of the folder's entries by subject.
  std::map<std::string, std::uint32_t> Kinds() {
    Environment ev;
    std::map<std::string, std::uint32_t> out;
    for (auto& e : ReadIndexOf(folder).entries) {
      const char* s = e->IndexQueryText(&ev, INDEX_TEXT_SUBJECT);
      // Entries with the same subject fall together and the last one wins, so a test that uses
      // this must give each letter its own subject.
      out[s ? s : ""] = e->IndexQueryKind(&ev);
    }
    return out;
  }

  // The last record's checksum no longer matches.
  void DamageLastRecord() {
    std::string index = ReadFile(folder + "/QLBOX.NDX");
    // XOR with a value other than zero changes the byte whatever it was, and the file keeps its
    // length. The index must not be empty.
    index[index.size() - 1] ^= 0x55;
    std::ofstream(folder + "/QLBOX.NDX", std::ios::binary | std::ios::trunc) << index;
  }

  TempDir tmp;
  std::string folder;
  MAILSTORIMPORTSTATS stats;
  std::vector<std::string> notTaken, leftOut;
};

TEST_F(Sources, EachKindOfSourceWithItsMarksAndNothingTwice) {
  // A letter in an mbox begins at a "From " line after a blank line, hence the extra newlines. The
  // marks come from header lines: "Status: RO" gives a read note, "X-Status: T" a draft.
  const std::string mbox = Write(
      "in.mbox", "From ann@example.org Tue Jan  2 10:00:00 2024\n" + letter("one", "Status: RO\n") +
                     "\nFrom ann@example.org Tue Jan  2 10:00:00 2024\n" +
                     letter("two", "X-Status: T\n") + "\n");
  const std::string maildir = tmp.path() + "/Maildir";
  // In a Maildir the marks are the letters after ":2,", here R for replied and S for seen. tmp
  // holds deliveries still under way, so its letter is not taken; .Work is a folder of its own,
  // which is reported through subFoldersLeftOut and not imported.
  Write("Maildir/cur/1.host:2,RS", letter("three"));
  Write("Maildir/new/2.host", letter("four"));
  Write("Maildir/tmp/3.host", letter("arriving"));
  Write("Maildir/.Work/cur/4.host:2,S", letter("sub"));
  const std::string eml = Write("five.eml", letter("five"));
  ASSERT_EQ(Import({mbox, maildir, eml}), 0u);
  EXPECT_EQ(stats.read, 5u);
  EXPECT_EQ(stats.taken, 5u);
  EXPECT_EQ(stats.failed, 0u);
  EXPECT_EQ(leftOut, std::vector<std::string>{maildir + " 1 .Work"});
  auto kinds = Kinds();
  EXPECT_EQ(kinds["one"], INDEX_KIND_READ);
  EXPECT_EQ(kinds["two"], INDEX_KIND_DRAFT);
  EXPECT_EQ(kinds["three"], INDEX_KIND_READ);
  EXPECT_EQ(kinds["four"], INDEX_KIND_NEW);
  EXPECT_EQ(kinds["five"], INDEX_KIND_NEW);
  EXPECT_EQ(kinds.count("arriving"), 0u);
  EXPECT_EQ(kinds.count("sub"), 0u);
  // The temporary file of the mbox's letters is gone.
  for (const std::string& n : ListDir(folder)) EXPECT_NE(n.rfind(".import-", 0), 0u) << n;

  // Again: every letter is known, nothing is added.
  stats.read = stats.taken = 0;
  ASSERT_EQ(Import({mbox, maildir, eml}), 0u);
  EXPECT_EQ(stats.read, 5u);
  EXPECT_EQ(stats.taken, 0u);
  EXPECT_EQ(stats.already, 5u);
  EXPECT_EQ(ReadIndexOf(folder).entries.size(), 5u);
}

TEST_F(Sources, ALetterWithTheSameFieldsButOtherPartsIsTaken) {
  ASSERT_EQ(Import({Write("a.eml", letter("same"))}), 0u);
  std::string other = letter("same");
  // The header stays the same, Message-ID included, and just the body differs, so equal fields
  // alone must not make a letter count as known.
  other.replace(other.find("The text"), 8, "Other text");
  ASSERT_EQ(Import({Write("b.eml", other)}), 0u);
  EXPECT_EQ(stats.taken, 2u);
  EXPECT_EQ(stats.already, 0u);
}

TEST_F(Sources, WhatCantBeTakenIsNamedAndTheRestGoesOn) {
  const std::string missing = tmp.path() + "/missing.mbox";
  const std::string empty = Write("empty.eml", "");
  const std::string good = Write("good.eml", letter("good"));
  // The import returns 0 although two of the sources fail; the failures show in stats and, in the
  // order of the sources, through notTaken. Below, rfind with position 0 tests for a prefix.
  ASSERT_EQ(Import({missing, empty, good}), 0u);
  EXPECT_EQ(stats.taken, 1u);
  EXPECT_EQ(stats.failed, 2u);
  ASSERT_EQ(notTaken.size(), 2u);
  EXPECT_EQ(notTaken[0].rfind(missing + ": ", 0), 0u) << notTaken[0];
  EXPECT_EQ(notTaken[1].rfind(empty + ": ", 0), 0u) << notTaken[1];
}

TEST_F(Sources, NothingGoesBehindADamagedIndex) {
  ASSERT_EQ(Import({Write("a.eml", letter("a"))}), 0u);
  DamageLastRecord();
  // Listed after the damage, so an equal list later means that the refused import left no new
  // file, neither a note nor a temporary one.
  const auto before = ListDir(folder);
  EXPECT_EQ(Import({Write("b.eml", letter("b"))}), MAILSTOR_IMPORT_INDEX_UNREADABLE);
  EXPECT_EQ(ListDir(folder), before);
}

class Export : public Sources {
 protected:
  void SetUp() override {
    Sources::SetUp();
    const std::string mbox =
        Write("in.mbox", "From ann@example.org Tue Jan  2 10:00:00 2024\n" +
                             letter("read", "Status: RO\n") +
                             "\nFrom ann@example.org Tue Jan  2 10:00:00 2024\n" + letter("new") +
                             "\nFrom ann@example.org Tue Jan  2 10:00:00 2024\n" +
                             letter("answered", "X-Status: A\n") + "\n");
    ASSERT_EQ(Import({mbox}), 0u);
    bool damaged = true;
    ASSERT_TRUE(MailStoreListFolderNotes(folder.c_str(), &notes, &damaged));
    EXPECT_FALSE(damaged);
    // The notes come in the order of the import, "read", "new", "answered"; the tests below rely
    // on that when they pick notes[0] and notes[1].
    ASSERT_EQ(notes.size(), 3u);
    out.context = this;
    out.notWritten = [](void* c, const char* env, const char* why) {
      static_cast<Export*>(c)->notWritten.push_back(std::string(env) + ": " + why);
    };
  }
  void ExportTo(std::uint32_t target, const std::string& path) {
    MailStoreExporter e(target, path, true, &out);
    ASSERT_TRUE(e.Open());
    // The result of Write is not looked at: a note that can't be written is counted in out.failed
    // and named through notWritten, and the others still go out. Open has to come before the first
    // Write and Close after the last.
    for (const std::string& n : notes) e.Write(n.c_str());
    ASSERT_TRUE(e.Close());
  }
  std::vector<std::string> notes, notWritten;
  MAILSTOREXPORTSTATS out;
};

TEST_F(Export, AMaildirGetsTheMarksAsFlags) {
  const std::string dir = tmp.path() + "/out/Maildir";
  ExportTo(MAILSTOR_EXPORT_MAILDIR, dir);
  EXPECT_EQ(out.written, 3u);
  EXPECT_TRUE(fs::is_directory(dir + "/new"));
  EXPECT_TRUE(fs::is_empty(dir + "/tmp"));
  std::multiset<std::string> flags;
  // The flags start three characters after the ":2,": a name ending in ":2,S" gives "S". They go
  // into a multiset because the listing doesn't tell which file came from which note.
  for (const std::string& n : ListDir(dir + "/cur")) flags.insert(n.substr(n.find(":2,") + 3));
  EXPECT_EQ(flags, (std::multiset<std::string>{"S", "", "R"}));
}

TEST_F(Export, AnMboxCarriesTheMarksAndImportsBackTheSame) {
  const std::string mbox = tmp.path() + "/out.mbox";
  ExportTo(MAILSTOR_EXPORT_MBOX, mbox);
  EXPECT_EQ(out.written, 3u);
  const std::string text = ReadFile(mbox);
  EXPECT_NE(text.find("Status: RO\n"), std::string::npos);
  EXPECT_NE(text.find("X-Status: A\n"), std::string::npos);
  // Back into the folder they came from: all known already.
  stats = MAILSTORIMPORTSTATS{};
  ASSERT_EQ(Import({mbox}), 0u);
  EXPECT_EQ(stats.already, 3u);
}

TEST_F(Export, EmlFilesNeverReplaceAFileAndFailuresAreNamed) {
  const std::string dir = tmp.mkdir("eml");
  const std::string stem = fs::path(notes[0]).stem().string();
  // This takes the name that notes[0] would get, so its letter has to go to the same stem with
  // "-1" added, and "mine" must stay as it is.
  std::ofstream(dir + "/" + stem + ".eml") << "mine";
  fs::remove(notes[1]);  // an envelope gone since the index was read
  ExportTo(MAILSTOR_EXPORT_EML, dir);
  EXPECT_EQ(out.written, 2u);
  EXPECT_EQ(out.failed, 1u);
  ASSERT_EQ(notWritten.size(), 1u);
  EXPECT_EQ(notWritten[0].rfind(notes[1] + ": ", 0), 0u) << notWritten[0];
  EXPECT_EQ(ReadFile(dir + "/" + stem + ".eml"), "mine");
  EXPECT_NE(ReadFile(dir + "/" + stem + "-1.eml").find("Subject: read"), std::string::npos);
  for (const std::string& n : ListDir(dir)) EXPECT_NE(n[0], '.') << n;
}

TEST_F(Export, AListingEndsAtADamagedRecord) {
  DamageLastRecord();
  std::vector<std::string> listed;
  bool damaged = false;
  ASSERT_TRUE(MailStoreListFolderNotes(folder.c_str(), &listed, &damaged));
  EXPECT_TRUE(damaged);
  // With a damaged last record the call still returns true and gives the notes before it, here two
  // of three; damaged is what tells that the list is short. False is for a folder that can't be
  // listed, as in the next check.
  EXPECT_EQ(listed, std::vector<std::string>(notes.begin(), notes.end() - 1));
  EXPECT_FALSE(MailStoreListFolderNotes((tmp.path() + "/nowhere").c_str(), &listed, &damaged));
}

}  // namespace
