// Shared by the note-part and deletion tests: a small store on disk (a root
// folder with an Inbox and its indexes), server sessions that record their
// notifications, handle trees on folders, notes and parts, notes burst from
// the letter corpus or written by hand, and what the indexes record.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/sysio.h"
#include "mailctrl/handle_fixture.h"
#include "mailstor/base/file.h"
#include "mailstor/base/index.h"
#include "mailstor/base/note.h"
#include "mailstor/mime/mime.h"
#include "mailstor/server/sindex.h"
#include "mailstor/server/sobjects.h"
#include "mailstor/store/storage.h"
#include "support/failing_storage.h"
#include "support/log_capture.h"
#include "support/recording_session.h"
#include "support/temp_dir.h"

template <class T>
using Owned = std::unique_ptr<T, QorDeleter>;

inline std::string CorpusLetter(const std::string& name) {
  return std::string(MAILSTOR_TEST_DATA) + "/mail/" + name;
}

// Names in a directory that start with a dot (temporary files left behind).
inline std::vector<std::string> DotFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string()[0] == '.') out.push_back(e.path().string());
  return out;
}

// A hand-written note: its envelope and part files, in the form the store writes.
struct HandNote {
  std::string envelope;            // D/n.ENV
  std::vector<std::string> parts;  // part file paths, in section order
};

class NoteStore : public HandleTest {
 protected:
  void SetUp() override {
    HandleTest::SetUp();
    FileSetFlushing(false);
    root = tmp.mkdir("root");
    inbox = tmp.mkdir("root/Inbox");
    s1 = std::make_unique<RecordingSession>(root, "ann");
    s2 = std::make_unique<RecordingSession>(root, "ann");
    root1 = FolderRoot(s1->session());
    inbox1 = root1->HandleMakeChild(&ev, inbox.c_str(), HT_FOLDER);
  }
  void TearDown() override {
    for (HANDLE* h : roots_)
      if (HandleValidate(h, nullptr)) DestroyTree(h);
    sysio::ResetFaults();
    FileSetFlushing(true);
    HandleTest::TearDown();
  }

  // The handle on the root folder in a session (like a session's first
  // HandleCreate): it shares the root's object state with the other sessions.
  HANDLE* FolderRoot(SSESSION* session) {
    HANDLE* h = Root(session, HT_FOLDER);
    OBJSTATE* os = Find(root);
    if (!os) {
      os = qorNew<OBJSTATE>(OBJSTATEClass(), &ev);
      os->ObjStateSetPhysName(&ev, root.c_str());
    }
    h->HandleInsertItem(&ev, HI_OBJSTATE, os);
    SHP* pair = qorNew<SHP>(SHPClass(), &ev);
    pair->SHPSetSession(&ev, session);
    pair->SHPSetHandle(&ev, h);
    os->ObjStateInsertItem(&ev, OBJSTATE_KIND_SHP, pair);
    if (session) session->SSessionInsertItem(&ev, SSESSION_ITEM_HANDLE, h);
    roots_.push_back(h);
    return h;
  }
  void DestroyTree(HANDLE* h) {
    while (auto* c = static_cast<HANDLE*>(h->HandleQueryFirstItem(&ev, HI_CHILDREN)))
      DestroyTree(c);
    qorFree(h, &ev);
  }

  // A letter of the corpus dropped into the folder and burst into a note:
  // the note handle (a child of folder, named by its envelope after the
  // burst), the note object filled with its parts, and a part handle per part.
  HANDLE* Burst(HANDLE* folder, const std::string& letter, Owned<SNOTE>* noteOut = nullptr) {
    std::string dir = folder->HandleQueryName(&ev);
    std::string raw = dir + "/" + letter;
    std::filesystem::copy_file(CorpusLetter(letter), raw);
    HANDLE* note = folder->HandleMakeChild(&ev, raw.c_str(), HT_NOTE);
    Owned<SNOTE> obj(qorNew<SNOTE>(SNOTEClass(), &ev));
    obj->ObjSetHandle(&ev, note);
    obj->ObjSetParentHandle(&ev, folder);
    {
      Owned<MIME> parser(MIMEClass()->M_MimeCreate(&ev, obj.get()));
      EXPECT_GT(MIMEParse(parser.get(), raw.c_str(), 0), 0) << letter;
    }
    std::filesystem::remove(raw);
    for (QLOBJ* p = obj->ObjQueryFirstItem(&ev); p; p = obj->ObjQueryNextItem(&ev, p))
      note->HandleMakeChild(&ev, p->ObjQueryName(&ev), HT_NOTEPART);
    if (noteOut) *noteOut = std::move(obj);
    return note;
  }

  // The three-part note 7 of the Inbox, written by hand: header lines the
  // rewrite drops in the sections, and a note header it keeps.
  HandNote WriteThreeParts(const std::string& dir, const std::string& n = "7") {
    HandNote note;
    note.envelope = dir + "/" + n + ".ENV";
    note.parts = {dir + "/" + n + "/1.TXT", dir + "/" + n + "/2.HTML", dir + "/" + n + "/3.PNG"};
    std::filesystem::create_directories(dir + "/" + n);
    tmpWrite(note.parts[0], "one\n");
    tmpWrite(note.parts[1], "<p>two</p>\n");
    tmpWrite(note.parts[2], "three");
    tmpWrite(note.envelope, ThreePartsText(n));
    return note;
  }
  static std::string ThreePartsText(const std::string& n) {
    return "X-Mailstor-Envelope: 1\n"
           "From: Ann Lee <ann@example.org>\n"
           "Subject: three parts\n"
           "\n"
           "--=_mailstor_part\n"
           "Content-Type: text/plain; filename=" +
           n +
           "/1.TXT; charset=us-ascii\n"
           "X-Junk: dropped\n"
           "Content-Description: first\n"
           "\n"
           "--=_mailstor_part\n"
           "Content-Type: text/html; filename=" +
           n +
           "/2.HTML\n"
           "Content-Transfer-Encoding: quoted-printable\n"
           "\n"
           "--=_mailstor_part\n"
           "Content-Type: image/png; filename=" +
           n +
           "/3.PNG; name=pic.png\n"
           "Content-ID: <pic@example.org>\n"
           "\n"
           "--=_mailstor_part--\n";
  }
  static void tmpWrite(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // A note handle under folder with a part handle per name.
  HANDLE* NoteHandle(HANDLE* folder, const HandNote& note) {
    HANDLE* h = folder->HandleMakeChild(&ev, note.envelope.c_str(), HT_NOTE);
    for (const std::string& p : note.parts) h->HandleMakeChild(&ev, p.c_str(), HT_NOTEPART);
    return h;
  }

  // Index entries: added to the index of the folder handle's directory.
  void AddEntry(HANDLE* folder, const std::string& fileName, std::uint32_t kind,
                std::uint32_t childCount) {
    Owned<SINDEX> e(static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(&ev)));
    e->ObjSetParentHandle(&ev, folder);
    e->SIndexSetFileName(&ev, fileName.c_str());
    e->IndexSetKind(&ev, kind);
    e->IndexSetChildCount(&ev, childCount);
    ASSERT_EQ(e->SIndexAddEntry(&ev), 0u) << fileName;
  }
  // The file names an index records, in order.
  std::vector<std::string> IndexNames(const std::string& dir) {
    std::vector<std::string> out;
    Owned<MSFILE> store(qorNew<MSFILE>(MSFILEClass(), &ev));
    PIPE* p = store->MailStoreOpenIndex(&ev, (dir + "/QLBOX.NDX").c_str(), 'R');
    if (!p) return out;
    Owned<INDEX> e(INDEXClass()->M_IndexCreate(&ev));
    while (store->MailStoreReadIndex(&ev, p, e.get()) == 0)
      out.push_back(e->IndexQueryFileName(&ev));
    store->MailStoreCloseIndex(&ev, p);
    return out;
  }
  // The child count recorded for the object of the handle in its folder's index.
  std::uint32_t RecordedChildCount(HANDLE* h) {
    Owned<SINDEX> e(static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(&ev)));
    e->ObjSetHandle(&ev, h);
    EXPECT_EQ(e->SIndexReadEntry(&ev), 0u);
    return e->IndexQueryChildCount(&ev);
  }

  // The data object of a part, as HandleRead makes it.
  Owned<SNPDATA> Read(HANDLE* part, std::uint32_t expect = 0) {
    QLOBJ* obj = nullptr;
    EXPECT_EQ(part->HandleRead(&ev, &obj), expect);
    return Owned<SNPDATA>(static_cast<SNPDATA*>(obj));
  }

  TempDir tmp;
  std::string root, inbox;
  std::unique_ptr<RecordingSession> s1, s2;
  HANDLE* root1 = nullptr;
  HANDLE* inbox1 = nullptr;

 private:
  std::vector<HANDLE*> roots_;
};
