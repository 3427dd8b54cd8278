// A user who can write their own folders plants links and forged envelopes
// in them: nothing outside the folder is read, replaced or deleted through
// the handles of a note (links are never followed below the envelope's
// directory), and every use of an envelope reads it the same way.
#include <unistd.h>

#include "mailctrl/note_fixture.h"

namespace fs = std::filesystem;

namespace {

class HostileTree : public NoteStore {
 protected:
  void SetUp() override {
    NoteStore::SetUp();
    // Another user's note, outside ann's tree.
    bobDir = tmp.mkdir("bob/InBox");
    bobPart = tmp.write("bob/InBox/1/2.PDF", "bob's report");
    bobEnvelope = tmp.write("bob/InBox/1.ENV", ThreePartsText("1"));
  }

  // The forged note 9 of ann's inbox, naming the part file 9/2.PDF.
  HANDLE* ForgedNote() {
    tmpWrite(inbox + "/9.ENV",
             "X-Mailstor-Envelope: 1\nSubject: forged\n\n--=_mailstor_part\n"
             "Content-Type: application/pdf; filename=9/2.PDF\n\n--=_mailstor_part--\n");
    AddEntry(inbox1, "9.ENV", INDEX_KIND_NEW, 1);
    HANDLE* note = inbox1->HandleMakeChild(&ev, (inbox + "/9.ENV").c_str(), HT_NOTE);
    part = note->HandleMakeChild(&ev, (inbox + "/9/2.PDF").c_str(), HT_NOTEPART);
    return note;
  }

  // Reading, writing, then deleting the part, then the note: all refused
  // or kept inside ann's folder; bob's file is as it was.
  void ExpectBobUntouched(HANDLE* note) {
    {
      LogCapture log;
      Owned<SNPDATA> obj = Read(part, 1);
      EXPECT_EQ(obj->NpDataQueryData(&ev), nullptr);
      EXPECT_TRUE(log.contains("leads through a symbolic link", 5)) << log.dump();
      obj->NpDataSetData(&ev, "overwritten", 11);
      obj->NpDataSetFormat(&ev, NPDATA_FORMAT_MEMORY);
      obj->ObjSetParentHandle(&ev, note);
      EXPECT_EQ(part->HandleWrite(&ev, obj.get()), 1u);
      EXPECT_EQ(ReadFile(bobPart), "bob's report");
    }
    Owned<SNOTE> obj(qorNew<SNOTE>(SNOTEClass(), &ev));
    obj->ObjSetParentHandle(&ev, inbox1);
    note->HandleDelete(&ev, obj.get());
    EXPECT_EQ(ReadFile(bobPart), "bob's report");
    EXPECT_EQ(ReadFile(bobEnvelope), ThreePartsText("1"));
    EXPECT_FALSE(PathExists(inbox + "/9.ENV"));
  }

  std::string bobDir, bobPart, bobEnvelope;
  HANDLE* part = nullptr;
};

TEST_F(HostileTree, APartDirectoryThatIsALinkLeadsNowhere) {
  ASSERT_EQ(::symlink((bobDir + "/1").c_str(), (inbox + "/9").c_str()), 0);
  ExpectBobUntouched(ForgedNote());
  EXPECT_TRUE(PathExists(bobDir + "/1"));
}

TEST_F(HostileTree, APartFileThatIsALinkLeadsNowhere) {
  fs::create_directories(inbox + "/9");
  ASSERT_EQ(::symlink(bobPart.c_str(), (inbox + "/9/2.PDF").c_str()), 0);
  ExpectBobUntouched(ForgedNote());
}

TEST_F(HostileTree, AnEnvelopeThatIsALinkIsNotRead) {
  ASSERT_EQ(::symlink(bobEnvelope.c_str(), (inbox + "/9.ENV").c_str()), 0);
  Owned<SNOTE> obj(qorNew<SNOTE>(SNOTEClass(), &ev));
  EXPECT_NE(MIMENOTEParse(obj.get(), (inbox + "/9.ENV").c_str(), 1), 0u);
  EXPECT_EQ(obj->ObjQueryFirstItem(&ev), nullptr);
}

// A folder whose name an index gives is one of the directory's own, never a
// link to another user's folder.
TEST_F(HostileTree, AFolderThatIsALinkIsNotListed) {
  HANDLE* bob = root1->HandleMakeChild(&ev, bobDir.c_str(), HT_FOLDER);
  AddEntry(bob, "1.ENV", INDEX_KIND_NEW, 1);
  ASSERT_EQ(::symlink(bobDir.c_str(), (inbox + "/Shared").c_str()), 0);
  AddEntry(inbox1, "Shared", INDEX_KIND_FOLDER, 1);
  HANDLE* shared = inbox1->HandleMakeChild(&ev, (inbox + "/Shared").c_str(), HT_FOLDER);
  Owned<SFOLDER> folder(qorNew<SFOLDER>(SFOLDERClass(), &ev));
  LogCapture log;
  EXPECT_EQ(shared->HandleOpen(&ev, folder.get()), nullptr);
  EXPECT_EQ(shared->HandleQueryItemCount(&ev, HI_CHILDREN), 0u);
  EXPECT_TRUE(log.contains("is a symbolic link", 5)) << log.dump();
}

// Every use of an envelope reads it alike: the parts a listing of the note
// shows are the parts its deletion removes, and no other note's part goes
// with it, however its lines are laid out.
TEST_F(HostileTree, WhatIsShownOfANoteIsWhatItsDeletionRemoves) {
  const std::string prefix = "Content-Type: text/plain; filename=9/1.TXT; name=";
  // A line read in 256-byte pieces would show a second "Content-Type" line.
  const std::string longLine = prefix + std::string(255 - prefix.size(), 'A') +
                               "Content-Type: text/plain; filename=1/1.TXT\n";
  struct Case {
    const char* what;
    std::string text;
  };
  for (const Case& c :
       {Case{"a Content-Type line longer than 255 characters",
             "X-Mailstor-Envelope: 1\nSubject: long\n\n--=_mailstor_part\n" + longLine +
                 "\n--=_mailstor_part--\n"},
        Case{"a boundary line in the header",
             "X-Mailstor-Envelope: 1\nSubject: dashes\n--=_mailstor_part\n"
             "Content-Type: text/plain; filename=9/1.TXT\n\n--=_mailstor_part--\n"}}) {
    SCOPED_TRACE(c.what);
    const std::string other = tmp.write("root/Inbox/1/1.TXT", "note 1's part");
    tmpWrite(inbox + "/1.ENV", ThreePartsText("1"));
    const std::string own = tmp.write("root/Inbox/9/1.TXT", "note 9's part");
    tmpWrite(inbox + "/9.ENV", c.text);
    Owned<SNOTE> shown(qorNew<SNOTE>(SNOTEClass(), &ev));
    ASSERT_EQ(MIMENOTEParse(shown.get(), (inbox + "/9.ENV").c_str(), 1), 0u);
    std::vector<std::string> names;
    for (QLOBJ* p = shown->ObjQueryFirstItem(&ev); p; p = shown->ObjQueryNextItem(&ev, p))
      names.push_back(p->ObjQueryName(&ev));
    EXPECT_EQ(names, std::vector<std::string>{own});

    HANDLE* note = inbox1->HandleMakeChild(&ev, (inbox + "/9.ENV").c_str(), HT_NOTE);
    Owned<SNOTE> obj(qorNew<SNOTE>(SNOTEClass(), &ev));
    obj->ObjSetParentHandle(&ev, inbox1);
    note->HandleDelete(&ev, obj.get());
    EXPECT_FALSE(PathExists(own));
    EXPECT_EQ(ReadFile(other), "note 1's part");
  }
}

}  // namespace
