// Deleting store objects through their handles: notes open in two sessions,
// notes with their part files and directories, note parts and their
// sections, folders with their extended information, address books, the
// failure paths, and envelopes that name files outside the note.
#include <cstdio>

#include "internal/base/test_hooks.h"
#include "mailctrl/note_fixture.h"

namespace {

class HandleDeleteTest : public NoteStore {
 protected:
  // The Inbox's entry in the root index and the note's in the Inbox index.
  void Index(const std::string& noteFile, std::uint32_t parts) {
    AddEntry(root1, "Inbox", INDEX_KIND_FOLDER, 1);
    AddEntry(inbox1, noteFile, INDEX_KIND_NEW, parts);
  }
  std::string Printf(const char* fmt, const std::string& s, const void* p) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, fmt, s.c_str(), p);
    return buf;
  }
};

TEST_F(HandleDeleteTest, ANoteOpenInTwoSessionsGoesFromBothAndOnlyTheOtherIsTold) {
  Owned<SNOTE> obj;
  HANDLE* note1 = Burst(inbox1, "mixed_base64.eml", &obj);
  const std::string env = note1->HandleQueryName(&ev);
  const std::string partDir = env.substr(0, env.size() - 4);
  ASSERT_TRUE(PathExists(partDir));
  Index(FileQueryBaseName(env.c_str()), 2);
  HANDLE* root2 = FolderRoot(s2->session());
  HANDLE* inbox2 = root2->HandleMakeChild(&ev, inbox.c_str(), HT_FOLDER);
  HANDLE* note2 = inbox2->HandleMakeChild(&ev, env.c_str(), HT_NOTE);
  ASSERT_EQ(Pairs(Find(env)), 2u);
  s1->clear();
  s2->clear();

  EXPECT_EQ(note1->HandleDelete(&ev, obj.get()), 0u);

  EXPECT_EQ(s1->count(), 0u);
  std::vector<RecordedNotification> told = s2->withCode(SESSION_NOTIFY_DELETED);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].mode, 1u);
  EXPECT_EQ(told[0].count, 1u);
  ASSERT_EQ(told[0].objects.size(), 1u);
  EXPECT_EQ(told[0].objects[0], static_cast<QLOBJ*>(obj.get()));
  // Every handle on the note and its object state are gone.
  EXPECT_FALSE(qorObjIsA(note2, HANDLEClass()));
  EXPECT_FALSE(qorObjIsA(note1, HANDLEClass()));
  EXPECT_EQ(Find(env), nullptr);
  EXPECT_TRUE(Children(inbox1).empty());
  EXPECT_TRUE(Children(inbox2).empty());
  EXPECT_EQ(s1->session()->SSessionQueryItemCount(&ev), 2u);  // root and Inbox
  EXPECT_EQ(s2->session()->SSessionQueryItemCount(&ev), 2u);
  // And so are its files, its entry and one of the Inbox's children.
  EXPECT_FALSE(PathExists(env));
  EXPECT_FALSE(PathExists(partDir));
  EXPECT_TRUE(IndexNames(inbox).empty());
  EXPECT_EQ(RecordedChildCount(inbox1), 0u);
}

// Every "filename=" of a Content-Type line names a part file, up to a blank,
// a semicolon or the line's end; a Content-Type without one names nothing.
TEST_F(HandleDeleteTest, ANoteTakesItsPartFilesEnvelopeAndPartDirectoryWithIt) {
  HandNote hand = WriteThreeParts(inbox);
  std::string loose = tmp.write("root/Inbox/X1.TXT", "loose part");
  std::string keep = tmp.write("root/Inbox/keep.TXT", "not a part");
  std::string text = ThreePartsText("7");
  text.insert(text.rfind("--=_mailstor_part--"),
              "--=_mailstor_part\n"
              "Content-Type: text/plain;filename=X1.TXT;charset=x\n\n"
              "--=_mailstor_part\n"
              "Content-Type: text/plain; name=keep.TXT\n\n");
  tmpWrite(hand.envelope, text);
  Index("7.ENV", 4);
  HANDLE* note = NoteHandle(inbox1, hand);
  Owned<SNOTE> obj(qorNew<SNOTE>(SNOTEClass(), &ev));
  obj->ObjSetParentHandle(&ev, inbox1);
  LogCapture log;

  EXPECT_EQ(note->HandleDelete(&ev, obj.get()), 0u);

  for (const std::string& p : hand.parts) EXPECT_FALSE(PathExists(p)) << p;
  EXPECT_FALSE(PathExists(loose));
  EXPECT_TRUE(PathExists(keep));
  EXPECT_FALSE(PathExists(hand.envelope));
  EXPECT_FALSE(PathExists(inbox + "/7"));
  EXPECT_TRUE(IndexNames(inbox).empty());
  EXPECT_EQ(RecordedChildCount(inbox1), 0u);
  EXPECT_EQ(log.count(Printf("HandleDelete: deleted note '%s'; handle=%p", hand.envelope, note), 3),
            1);
  EXPECT_FALSE(log.contains("HandleDelete: failed", 5));
}

// The deleted part's section goes; every kept section names the part handle
// at its position, so the third section names the handle now second.
TEST_F(HandleDeleteTest, APartLeavesTheEnvelopeAndLowersTheNotesCount) {
  HandNote hand = WriteThreeParts(inbox);
  std::string moved = tmp.write("root/Inbox/7/3b.PNG", "three, moved");
  Index("7.ENV", 3);
  HANDLE* note = inbox1->HandleMakeChild(&ev, hand.envelope.c_str(), HT_NOTE);
  HANDLE* first = note->HandleMakeChild(&ev, hand.parts[0].c_str(), HT_NOTEPART);
  HANDLE* second = note->HandleMakeChild(&ev, hand.parts[1].c_str(), HT_NOTEPART);
  HANDLE* third = note->HandleMakeChild(&ev, moved.c_str(), HT_NOTEPART);
  Owned<SNPDATA> obj = Read(second);
  LogCapture log;

  EXPECT_EQ(second->HandleDelete(&ev, obj.get()), 0u);

  EXPECT_EQ(ReadFile(hand.envelope),
            "X-Mailstor-Envelope: 1\n"
            "From: Ann Lee <ann@example.org>\n"
            "Subject: three parts\n"
            "\n"
            "--=_mailstor_part\n"
            "Content-Type: text/plain; filename=7/1.TXT; charset=us-ascii\n"
            "Content-Description: first\n"
            "\n"
            "--=_mailstor_part\n"
            "Content-Type: image/png; filename=7/3b.PNG; name=pic.png\n"
            "Content-ID: <pic@example.org>\n"
            "\n"
            "--=_mailstor_part--\n");
  EXPECT_FALSE(PathExists(hand.parts[1]));
  EXPECT_TRUE(PathExists(hand.parts[0]));
  EXPECT_EQ(Children(note), (std::vector<HANDLE*>{first, third}));
  EXPECT_EQ(Find(hand.parts[1]), nullptr);
  // No entry of its own to delete: the note's entry stays, one child fewer.
  EXPECT_EQ(IndexNames(inbox), std::vector<std::string>{"7.ENV"});
  EXPECT_EQ(RecordedChildCount(note), 2u);
  EXPECT_EQ(
      log.count(Printf("HandleDelete: deleted note part '%s'; handle=%p", hand.parts[1], second),
                3),
      1);
  EXPECT_TRUE(DotFiles(inbox).empty());
}

// Handles other sessions hold on objects inside the folder stay; only their
// handles on the folder itself go.
TEST_F(HandleDeleteTest, AFolderTakesItsTreeAndExtendedInformation) {
  std::string sub = tmp.mkdir("root/Inbox/Sub");
  tmp.write("root/Inbox/Sub/5.ENV", "x");
  tmp.write("root/Inbox/Sub.XTR", "extended");
  AddEntry(root1, "Inbox", INDEX_KIND_FOLDER, 1);
  AddEntry(inbox1, "Sub", INDEX_KIND_FOLDER, 1);
  HANDLE* sub1 = inbox1->HandleMakeChild(&ev, sub.c_str(), HT_FOLDER);
  HANDLE* inner1 = sub1->HandleMakeChild(&ev, (sub + "/5.ENV").c_str(), HT_NOTE);
  HANDLE* root2 = FolderRoot(s2->session());
  HANDLE* inbox2 = root2->HandleMakeChild(&ev, inbox.c_str(), HT_FOLDER);
  HANDLE* sub2 = inbox2->HandleMakeChild(&ev, sub.c_str(), HT_FOLDER);
  HANDLE* inner2 = sub2->HandleMakeChild(&ev, (sub + "/5.ENV").c_str(), HT_NOTE);
  Owned<SFOLDER> obj(qorNew<SFOLDER>(SFOLDERClass(), &ev));
  obj->ObjSetParentHandle(&ev, inbox1);
  s2->clear();
  LogCapture log;

  EXPECT_EQ(sub1->HandleDelete(&ev, obj.get()), 0u);

  EXPECT_FALSE(PathExists(sub));
  EXPECT_FALSE(PathExists(inbox + "/Sub.XTR"));
  EXPECT_TRUE(IndexNames(inbox).empty());
  EXPECT_EQ(RecordedChildCount(inbox1), 0u);
  EXPECT_FALSE(qorObjIsA(inner1, HANDLEClass()));
  EXPECT_FALSE(qorObjIsA(sub2, HANDLEClass()));
  EXPECT_EQ(s2->withCode(SESSION_NOTIFY_DELETED).size(), 1u);
  ASSERT_TRUE(qorObjIsA(inner2, HANDLEClass()));
  EXPECT_EQ(ParentOf(inner2), nullptr);
  EXPECT_EQ(log.count(Printf("HandleDelete: deleted folder '%s'; handle=%p", sub, sub1), 3), 1);
  qorFree(inner2, &ev);
}

TEST_F(HandleDeleteTest, AnAddressBookGoesWithItsFileAnUnknownObjectKeepsItsFile) {
  struct Case {
    std::uint32_t type;
    const char* file;
    const char* fmt;
    int level;
    bool fileGone;
  };
  for (const Case& c :
       {Case{HT_ADDRBOOK, "ADDR.HNM",
             "HandleDelete: deletion of address book '%s' not implemented; handle=%p", 4, true},
        Case{HT_UNKNOWN, "odd", "HandleDelete: unknown handle type=0 for object '%s'; handle=%p", 5,
             false}}) {
    SCOPED_TRACE(c.file);
    std::string path = tmp.write(std::string("root/Inbox/") + c.file, ":nick.ann\n");
    AddEntry(inbox1, c.file, c.type == HT_ADDRBOOK ? INDEX_KIND_ADDRBOOK : 0, 0);
    HANDLE* h = inbox1->HandleMakeChild(&ev, path.c_str(), c.type);
    Owned<QLOBJ> obj(qorNew<QLOBJ>(QLOBJClass(), &ev));
    LogCapture log;
    EXPECT_EQ(h->HandleDelete(&ev, obj.get()), 0u);
    EXPECT_EQ(log.count(Printf(c.fmt, path, h), c.level), 1) << log.dump();
    EXPECT_EQ(PathExists(path), !c.fileGone);
    EXPECT_TRUE(IndexNames(inbox).empty());
    EXPECT_EQ(Find(path), nullptr);
    EXPECT_TRUE(Children(inbox1).empty());
  }
}

TEST_F(HandleDeleteTest, PartFilesThatCannotBeReadOrDeletedLeaveTheRestToGo) {
  FailStorageScope failing;
  struct Case {
    const char* method;
    std::string record;  // with the part file or envelope name below
    bool looseKept;
  };
  for (const Case& c :
       {Case{"MailStoreOpen", "HandleDelete: can't open note file ", true},
        Case{"MailStoreDelete", "HandleDelete: failed to delete note part ", false}}) {
    SCOPED_TRACE(c.method);
    HandNote hand = WriteThreeParts(inbox);
    std::string loose = tmp.write("root/Inbox/X1.TXT", "loose part");
    std::string text = ThreePartsText("7");
    text.insert(text.rfind("--=_mailstor_part--"),
                "--=_mailstor_part\nContent-Type: text/plain; filename=X1.TXT\n\n");
    tmpWrite(hand.envelope, text);
    HANDLE* note = NoteHandle(inbox1, hand);
    Owned<SNOTE> obj(qorNew<SNOTE>(SNOTEClass(), &ev));
    FailStorageReset();
    FailStorageFailCall(c.method, 1);
    LogCapture log;
    EXPECT_EQ(note->HandleDelete(&ev, obj.get()), 0u);
    std::string named = c.looseKept ? hand.envelope : "'" + hand.parts[0] + "'";
    EXPECT_EQ(log.count(c.record + named, 5), 1) << log.dump();
    EXPECT_EQ(PathExists(loose), c.looseKept);
    EXPECT_FALSE(PathExists(hand.envelope));
    EXPECT_FALSE(PathExists(inbox + "/7"));
    std::filesystem::remove(loose);
  }
}

TEST_F(HandleDeleteTest, APartWhoseEnvelopeCannotBeRewrittenIsStillDeleted) {
  FailStorageScope failing;
  HandNote hand = WriteThreeParts(inbox);
  Index("7.ENV", 3);
  HANDLE* note = NoteHandle(inbox1, hand);
  HANDLE* second = Children(note)[1];
  Owned<SNPDATA> obj = Read(second);
  const std::string before = ReadFile(hand.envelope);
  FailStorageFailCall("MailStoreOpen", 1);
  LogCapture log;
  EXPECT_EQ(second->HandleDelete(&ev, obj.get()), 1u);
  EXPECT_EQ(log.count("HandleDelete: can't open note file " + hand.envelope + ", rc=0xffffffff", 5),
            1);
  EXPECT_EQ(ReadFile(hand.envelope), before);
  EXPECT_FALSE(PathExists(hand.parts[1]));
  EXPECT_FALSE(qorObjIsA(second, HANDLEClass()));
  EXPECT_EQ(Children(note).size(), 2u);
  EXPECT_EQ(RecordedChildCount(note), 2u);
}

TEST_F(HandleDeleteTest, WithoutTheGlobalMutexNothingIsDeleted) {
  HandNote hand = WriteThreeParts(inbox);
  Index("7.ENV", 3);
  HANDLE* note = NoteHandle(inbox1, hand);
  Owned<SNOTE> obj(qorNew<SNOTE>(SNOTEClass(), &ev));
  obj->ObjSetParentHandle(&ev, inbox1);
  SemTestFailMutexRequests(1);
  LogCapture log;
  EXPECT_EQ(note->HandleDelete(&ev, obj.get()), 1u);
  EXPECT_TRUE(log.contains("HandleDelete: DosRequestMutex failed, rc=640", 5));
  ASSERT_TRUE(qorObjIsA(note, HANDLEClass()));
  EXPECT_EQ(Children(note).size(), 3u);
  EXPECT_TRUE(PathExists(hand.envelope));
  EXPECT_EQ(IndexNames(inbox), std::vector<std::string>{"7.ENV"});
  EXPECT_EQ(RecordedChildCount(inbox1), 1u);
  // Once the mutex can be had the deletion goes through.
  EXPECT_EQ(note->HandleDelete(&ev, obj.get()), 0u);
  EXPECT_FALSE(PathExists(hand.envelope));
}

// Envelopes are outside input: a part file name that leaves the note's
// directory, or names one of the folder's own files, deletes nothing.
TEST_F(HandleDeleteTest, HostileFileNamesInAnEnvelopeAreRefused) {
  HandNote hand = WriteThreeParts(inbox);
  std::string outside = tmp.write("outside.txt", "keep");
  std::string book = tmp.write("root/Inbox/ADDRESSB.HNM", ":nick.ann\n");
  std::string other = tmp.write("root/Inbox/6.ENV", "another note");
  std::string xtr = tmp.write("root/Inbox/Sub.XTR", "extended");
  Index("7.ENV", 3);
  AddEntry(inbox1, "6.ENV", INDEX_KIND_NEW, 1);
  std::string text = ThreePartsText("7");
  const std::vector<std::string> hostile = {"../../outside.txt", "7/../../../outside.txt",
                                            "/etc/passwd",       "QLBOX.NDX",
                                            "ADDRESSB.HNM",      "6.ENV",
                                            "Sub.XTR",           "7/../6.ENV"};
  std::string sections;
  for (const std::string& h : hostile)
    sections += "--=_mailstor_part\nContent-Type: text/plain; filename=" + h + "\n\n";
  text.insert(text.rfind("--=_mailstor_part--"), sections);
  tmpWrite(hand.envelope, text);
  HANDLE* note = NoteHandle(inbox1, hand);
  Owned<SNOTE> obj(qorNew<SNOTE>(SNOTEClass(), &ev));
  obj->ObjSetParentHandle(&ev, inbox1);
  LogCapture log;

  EXPECT_EQ(note->HandleDelete(&ev, obj.get()), 0u);

  // The envelope reader that shows notes refuses the envelope whole, so its
  // sections name nothing to delete; its own part directory goes with it.
  EXPECT_TRUE(log.contains("HandleDelete: can't read note file " + hand.envelope, 5)) << log.dump();
  EXPECT_EQ(ReadFile(outside), "keep");
  EXPECT_TRUE(PathExists(book));
  EXPECT_TRUE(PathExists(other));
  EXPECT_TRUE(PathExists(xtr));
  EXPECT_EQ(IndexNames(inbox), std::vector<std::string>{"6.ENV"});
  EXPECT_FALSE(PathExists(hand.envelope));
  for (const std::string& p : hand.parts) EXPECT_FALSE(PathExists(p));
}

// A part handle's name came from an envelope too: a part outside the note's
// directory is not deleted, nor a folder or a note's part directory taken
// for a part kept as a directory.
TEST_F(HandleDeleteTest, APartHandleOnAFileOutsideItsNoteDeletesNothing) {
  HandNote hand = WriteThreeParts(inbox);
  std::string outside = tmp.write("outside.txt", "keep");
  std::string sub = tmp.mkdir("root/Inbox/Sub");
  std::string subIndex = tmp.write("root/Inbox/Sub/QLBOX.NDX", "index");
  std::string partDir = inbox + "/7";
  HANDLE* note = inbox1->HandleMakeChild(&ev, hand.envelope.c_str(), HT_NOTE);
  struct Case {
    std::string name;
    std::string record;
  };
  for (const Case& c : {Case{inbox + "/../../outside.txt", "is not inside the note's directory"},
                        Case{sub, "is a folder or a note's directory; not deleted"},
                        Case{partDir, "is a folder or a note's directory; not deleted"}}) {
    SCOPED_TRACE(c.name);
    HANDLE* part = note->HandleMakeChild(&ev, c.name.c_str(), HT_NOTEPART);
    Owned<SNPDATA> obj(qorNew<SNPDATA>(SNPDATAClass(), &ev));
    obj->ObjSetHandle(&ev, part);
    obj->ObjSetParentHandle(&ev, note);
    LogCapture log;
    part->HandleDelete(&ev, obj.get());
    EXPECT_TRUE(log.contains(c.record, 5)) << log.dump();
    EXPECT_EQ(ReadFile(outside), "keep");
    EXPECT_EQ(ReadFile(subIndex), "index");
    for (const std::string& p : hand.parts) EXPECT_TRUE(PathExists(p)) << p;
  }
}

}  // namespace
