// Links planted in one user's store must not lead a command into another
// user's mail. Ann's store holds a note whose part directory is a symbolic
// link to one of Bob's notes, a note whose part file is a hard link to Bob's
// part file, and a folder that is a symbolic link to Bob's inbox. Every
// command that takes a note or folder is run on each: it refuses, prints
// none of Bob's mail, writes none of it into Ann's store and changes nothing
// of Bob's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/letter_store.h"
#include "support/start_up.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSecret = "BOB-SECRET-7c1f";
constexpr const char* kSubject = "Bob private";

std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    out[fs::relative(e.path(), dir).string()] =
        e.is_regular_file() ? ReadFile(e.path().string()) : std::string("<dir>");
  return out;
}

// Files below dir that hold the secret, not counting the planted names.
std::vector<std::string> FilesWithSecret(const std::string& dir) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if (name == "60" || name == "61" || name == "Evil") {
      it.disable_recursion_pending();
      continue;
    }
    if (fs::is_regular_file(fs::symlink_status(it->path())) &&
        ReadFile(it->path().string()).find(kSecret) != std::string::npos)
      found.push_back(it->path().string());
  }
  return found;
}

// What one row runs: the arguments, with A/ for Ann's store and OUT/ for the
// test's directory outside both stores.
struct LinkCase {
  const char* name;
  std::vector<std::string> args;
  int status = 1;
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LinksInAStore : public ModuleTest, public ::testing::WithParamInterface<LinkCase> {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    bob = std::make_unique<LetterStore>(dir.file("bob"));
    bob->AddFolder("", "InBox", 0x00110000);
    bobNote = bob->AddLetter(
        "InBox",
        dir.write("bob.eml", std::string("From: bob@example.org\nTo: bob@example.org\n"
                                         "Subject: ") +
                                 kSubject + "\nMessage-ID: <b1@example.org>\n\n" + kSecret + "\n"));
    bob->Write();
    ann = std::make_unique<LetterStore>(dir.file("ann"));
    ann->AddFolder("", "InBox", 0x00110000);
    ann->AddFolder("", "SentMail");
    ASSERT_EQ(ann->AddLetter("InBox", "plain.eml"), A("InBox/1.ENV"));
    ann->Write();

    const std::string bobParts = bobNote.substr(0, bobNote.size() - 4);  // bob/InBox/1
    const std::string envelope = ReadFile(bobNote);
    const std::string stem = fs::path(bobParts).filename().string() + "/";
    auto renamed = [&](const std::string& to) {
      std::string text = envelope;
      for (std::size_t at = 0; (at = text.find("filename=" + stem, at)) != std::string::npos;)
        text.replace(at + 9, stem.size(), to + "/");
      return text;
    };
    // 60: the part directory is a symbolic link to Bob's note's parts.
    fs::create_directory_symlink(bobParts, A("InBox/60"));
    dir.write("ann/InBox/60.ENV", renamed("60"));
    // 61: the part file is a hard link to Bob's part file.
    fs::create_directory(A("InBox/61"));
    for (auto& e : fs::directory_iterator(bobParts))
      fs::create_hard_link(e.path(), A("InBox/61/") + e.path().filename().string());
    dir.write("ann/InBox/61.ENV", renamed("61"));
    // Evil: a folder that is a symbolic link to Bob's inbox.
    fs::create_directory_symlink(dir.file("bob/InBox"), A("Evil"));
    bobBefore = Tree(dir.file("bob"));
  }
  std::string A(const std::string& rel) { return dir.file("ann/" + rel); }
  std::vector<std::string> Args(const std::vector<std::string>& pattern) {
    std::vector<std::string> out;
    for (const std::string& a : pattern) {
      if (a.rfind("A/", 0) == 0)
        out.push_back(A(a.substr(2)));
      else if (a.rfind("OUT/", 0) == 0)
        out.push_back(dir.file("out/" + a.substr(4)));
      else
        out.push_back(a);
    }
    return out;
  }

  std::unique_ptr<LetterStore> ann, bob;
  std::string bobNote;
  std::map<std::string, std::string> bobBefore;
};

TEST_P(LinksInAStore, TheCommandRefusesAndNothingOfBobsLeaks) {
  dir.write("out/x.eml", ReadFile(CorpusLetter("plain.eml")));
  ToolResult r = RunMailstor(Args(GetParam().args));

  EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr(kSecret)));
  EXPECT_THAT(r.out, Not(HasSubstr(kSubject)));
  EXPECT_THAT(r.err, Not(HasSubstr(kSecret)));
  EXPECT_THAT(r.err, HasSubstr("link")) << "the refusal names its cause";
  EXPECT_THAT(FilesWithSecret(dir.file("ann")), ::testing::IsEmpty());
  EXPECT_THAT(FilesWithSecret(dir.file("out")), ::testing::IsEmpty());
  EXPECT_EQ(Tree(dir.file("bob")), bobBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, LinksInAStore,
    ::testing::Values(
        LinkCase{"CpOfANoteWhosePartsAreALink", {"cp", "A/InBox/60.ENV", "A/SentMail"}},
        LinkCase{"MvOfANoteWhosePartsAreALink", {"mv", "A/InBox/60.ENV", "A/SentMail"}},
        LinkCase{"CpOfANoteWithAHardLinkedPart", {"cp", "A/InBox/61.ENV", "A/SentMail"}},
        LinkCase{"MvOfANoteWithAHardLinkedPart", {"mv", "A/InBox/61.ENV", "A/SentMail"}},
        LinkCase{"ExportOfANoteWhosePartsAreALink", {"export", "A/InBox/60.ENV"}},
        LinkCase{"ExportOfANoteWithAHardLinkedPart", {"export", "A/InBox/61.ENV"}},
        LinkCase{"ShowOfAHardLinkedPart", {"show", "A/InBox/61.ENV", "--part", "1"}},
        LinkCase{"LsOfAFolderThatIsALink", {"ls", "A/Evil"}},
        LinkCase{"ExportOfAFolderThatIsALinkToAnMbox",
                 {"export", "A/Evil", "--mbox", "OUT/evil.mbox"}},
        LinkCase{"ExportOfAFolderThatIsALinkToAMaildir",
                 {"export", "A/Evil", "--maildir", "OUT/evil"}},
        LinkCase{"ShowOfANoteInAFolderThatIsALink", {"show", "A/Evil/1.ENV", "--part", "1"}},
        LinkCase{"MvOfANoteInAFolderThatIsALink", {"mv", "A/Evil/1.ENV", "A/SentMail"}},
        LinkCase{"CpOfAFolderThatIsALink", {"cp", "A/Evil", "A/SentMail"}},
        LinkCase{"MvIntoAFolderThatIsALink", {"mv", "A/InBox/1.ENV", "A/Evil"}},
        LinkCase{"ImportIntoAFolderThatIsALink", {"import", "--to", "A/Evil", "OUT/x.eml"}},
        LinkCase{"ReindexOfAFolderThatIsALink", {"reindex", "A/Evil"}, 2}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

}  // namespace
