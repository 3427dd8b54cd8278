// Handles for new store objects (HandleCreate) on a real store tree, and the
// lookup of a session's handle by physical name.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/test_hooks.h"
#include "internal/mailctrl/test_hooks.h"
#include "mailctrl/handle_fixture.h"
#include "mailstor/base/folder.h"
#include "mailstor/base/index.h"
#include "mailstor/base/nickdb.h"
#include "mailstor/base/note.h"
#include "mailstor/base/pipe.h"
#include "mailstor/server/sindex.h"
#include "mailstor/server/sobjects.h"
#include "mailstor/store/storage.h"
#include "support/failing_storage.h"
#include "support/log_capture.h"
#include "support/recording_session.h"
#include "support/temp_dir.h"

namespace {

// Fixture for HandleCreate. Object makes a store object, Create makes a handle on it, and both are
// recorded so that TearDown can release them; Existing, Subfolder and Note are shorthands over
// these two. A test must not free what they return.
class HandleCreateTest : public HandleTest {
 protected:
  void SetUp() override {
    HandleTest::SetUp();
    cls = HANDLEClass();
    storeDir = tmp.mkdir("store");
  }
  void TearDown() override {
    // Disarms the injected failure first, because a test may end before the failure it armed has
    // been used up.
    HandleTestFailIndexObjects(0, 0);
    // Children first, so that no parent logs its children's release.
    for (auto it = handles.rbegin(); it != handles.rend(); ++it)
      if (qorIsLive(*it)) qorFree(*it, &ev);
    // Handles and their objects refer to each other, so the objects go after the handles made on
    // them.
    for (QorObject* o : objects) qorFree(o, &ev);
    HandleTest::TearDown();
  }
  // Without a name the object stays unnamed, which is a case of its own: HandleCreate may then
  // have nothing to derive a physical name from.
  template <class T>
  T* Object(QorClass* c, const char* name = nullptr) {
    T* o = qorNew<T>(c, &ev);
    if (name) o->ObjSetName(&ev, name);
    objects.push_back(o);
    return o;
  }
  // A null result is handed back but not recorded, so the tests of failing creation leave nothing
  // for TearDown to look at.
  HANDLE* Create(QorObject* parent, QLOBJ* obj, SESSION* session) {
    HANDLE* h = cls->HandleCreate(&ev, parent, obj, session);
    if (h) handles.push_back(h);
    return h;
  }
  // A handle on an existing directory, in the session.
  HANDLE* Existing(const std::string& dir, SESSION* session, QorObject* parent = nullptr) {
    // The object's name is the whole path here, not a single component as in Subfolder, and the
    // directory is expected to be there already.
    auto* f = Object<SFOLDER>(SFOLDERClass(), dir.c_str());
    f->FolderSetFlags(&ev, FOLDER_EXISTING);
    return Create(parent, f, session);
  }
  // A new subfolder under the parent: its directory and its entry.
  HANDLE* Subfolder(HANDLE* parent, const char* name) {
    // No session is passed: the new handle takes over its parent's, which is how a note two levels
    // down still ends up in the session of the top handle.
    return Create(parent, Object<SFOLDER>(SFOLDERClass(), name), nullptr);
  }
  // The parts are empty objects; what matters is their number, which becomes the child count of
  // the note's index entry. They go to the note and are not put in objects, so TearDown does not
  // free them itself.
  NOTE* Note(std::uint32_t flags, int parts = 0) {
    auto* n = Object<SNOTE>(SNOTEClass());
    n->NoteSetFlags(&ev, flags);
    for (int i = 0; i < parts; ++i) n->NoteAddPart(&ev, qorNew<SNPDATA>(SNPDATAClass(), &ev));
    return n;
  }

  M_HANDLE* cls = nullptr;
  TempDir tmp;
  std::string storeDir;
  // Kept in order of creation. A parent has to exist before its child is created, so walking
  // backwards reaches children first.
  std::vector<HANDLE*> handles;
  std::vector<QorObject*> objects;
};

TEST_F(HandleCreateTest, WithoutParentOrSessionAsDeliveryCallsIt) {
  std::string dir = tmp.mkdir("store/Inbox");
  LogCapture log;
  HANDLE* h = Create(nullptr, Object<SFOLDER>(SFOLDERClass(), dir.c_str()), nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(log.contains("HandleCreate: no parent object specified", 3));
  // The missing parent is logged, yet the object's own name, a full path, is enough to name the
  // handle.
  EXPECT_FALSE(log.contains("can't find parent physical name"));
  EXPECT_EQ(h->HandleQueryFlag(&ev, HF_OPEN), 0u);
  EXPECT_EQ(h->HandleQueryFlag(&ev, HF_OPENED), 0u);
  EXPECT_EQ(h->HandleQueryType(&ev), HT_FOLDER);
  EXPECT_EQ(Find(dir), StateOf(h));
  EXPECT_STREQ(h->HandleQueryName(&ev), dir.c_str());
  // With no parent there is no folder index to enter the object in, so neither directory gets an
  // index file.
  EXPECT_FALSE(PathExists(storeDir + "/QLBOX.NDX"));
  EXPECT_FALSE(PathExists(dir + "/QLBOX.NDX"));
  EXPECT_FALSE(log.contains("SIndex"));
}

TEST_F(HandleCreateTest, ANoteUnderAFolderThatIsNotOpen) {
  RecordingSession s(storeDir);
  HANDLE* top = Existing(storeDir, s.session());
  HANDLE* inbox = Subfolder(top, "Inbox");
  ASSERT_NE(inbox, nullptr);
  std::string dir = storeDir + "/Inbox";
  EXPECT_STREQ(inbox->HandleQueryName(&ev), dir.c_str());
  EXPECT_TRUE(PathExists(dir));
  tmp.write("store/Inbox/16.ENV", "");  // the sequence goes on above it
  // Lowers both flags by hand, so that finding them set after Create shows that creating a child
  // opens the parent.
  inbox->HandleSetFlag(&ev, HF_OPEN | HF_OPENED, 0);

  NOTE* note = Note(NOTE_FLAG_READ, 3);
  HANDLE* h = Create(inbox, note, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(inbox->HandleQueryFlag(&ev, HF_OPEN | HF_OPENED), 1u);
  EXPECT_EQ(Children(inbox).back(), h);
  EXPECT_EQ(ParentOf(h), inbox);
  EXPECT_EQ(h->HandleQueryFirstItem(&ev, HI_SESSION),
            static_cast<void*>(s.session()));  // the parent's
  EXPECT_TRUE(s.session()->SSessionContainsItem(&ev, h));
  // The highest number on disk is 16, so the note becomes 17. The handle carries the full path,
  // while the note object gets just the file name.
  EXPECT_STREQ(h->HandleQueryName(&ev), (dir + "/17.ENV").c_str());
  EXPECT_STREQ(note->ObjQueryFileName(&ev), "17.ENV");
  EXPECT_EQ(note->ObjQueryHandle(&ev), static_cast<StoreHandle*>(h));
  EXPECT_EQ(note->ObjQueryParentHandle(&ev), static_cast<StoreHandle*>(inbox));

  std::vector<Record> entries = ReadIndex(dir);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].fileName, "17.ENV");
  EXPECT_EQ(entries[0].kind, INDEX_KIND_READ);
  EXPECT_EQ(entries[0].childCount, 3u);  // the note's parts
  EXPECT_TRUE(entries[0].created && entries[0].accessed);
  // The folder's own entry, in the index of the folder above, counts it.
  std::vector<Record> above = ReadIndex(storeDir);
  ASSERT_EQ(above.size(), 1u);
  EXPECT_EQ(above[0].fileName, "Inbox");
  EXPECT_EQ(above[0].kind, INDEX_KIND_FOLDER);
  // The count is 1 and not 2: 16.ENV was written straight to disk, so it influences the numbering
  // but was never entered or counted.
  EXPECT_EQ(above[0].childCount, 1u);
}

TEST_F(HandleCreateTest, NewFolderAndAddressBookUnderAFolder) {
  HANDLE* top = Existing(storeDir, nullptr);
  // The directory name loses what follows the dot, so Work.2024 becomes Work on disk, while the
  // index entry keeps the full name for display.
  HANDLE* work = Subfolder(top, "Work.2024");
  EXPECT_STREQ(work->HandleQueryName(&ev), (storeDir + "/Work").c_str());
  EXPECT_TRUE(PathExists(storeDir + "/Work"));
  HANDLE* book = Create(top, Object<NICKDB>(NICKDBClass(), "Friends"), nullptr);
  EXPECT_EQ(book->HandleQueryType(&ev), HT_ADDRBOOK);
  // The address book's file name is the object's name with .HNM added; unlike a folder, nothing is
  // made on disk for it.
  EXPECT_STREQ(book->HandleQueryName(&ev), (storeDir + "/Friends.HNM").c_str());
  EXPECT_FALSE(PathExists(storeDir + "/Friends.HNM"));  // the name only
  std::vector<Record> entries = ReadIndex(storeDir);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].fileName, "Work");
  EXPECT_EQ(entries[0].name, "Work.2024");
  EXPECT_EQ(entries[0].kind, INDEX_KIND_FOLDER);
  EXPECT_EQ(entries[1].fileName, "Friends.HNM");
  EXPECT_EQ(entries[1].kind, INDEX_KIND_ADDRBOOK);
}

// The object state belongs to the physical name, not to the session: both handles share one state,
// which holds a session and handle pair for each.
TEST_F(HandleCreateTest, TwoHandlesOnOneObjectState) {
  std::string dir = tmp.mkdir("store/Shared");
  RecordingSession s1;
  RecordingSession s2;
  HANDLE* a = Existing(dir, s1.session());
  HANDLE* b = Existing(dir, s2.session());
  ASSERT_NE(a, b);
  EXPECT_EQ(StateOf(a), StateOf(b));
  EXPECT_EQ(Pairs(StateOf(a)), 2u);
}

TEST_F(HandleCreateTest, NotificationsGoToTheOtherSessionsOnly) {
  std::string dir = tmp.mkdir("store/Team");
  RecordingSession s1, s2, s3;
  HANDLE* h1 = Existing(dir, s1.session());
  Existing(dir, s2.session());
  Existing(dir, s3.session());
  Existing(dir, nullptr);       // a pair without session
  Existing(dir, s2.session());  // S2 twice: one notification per pair
  // The other two sessions are not cleared, so their exact counts below also show that making the
  // handles above told them nothing.
  s1.clear();
  // S3 is passed, but the parent is in S1, so S1 counts as the session that acts and is not told.
  // S3 has one pair on the folder and gets one notification; S2 has two pairs and gets two.
  HANDLE* h = Create(h1, Note(0), s3.session());  // the parent's session wins
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(s1.count(), 0u);
  EXPECT_EQ(s3.count(), 1u);
  EXPECT_EQ(s2.count(), 2u);
  for (const RecordedNotification& n : s3.notifications()) {
    EXPECT_EQ(n.code, 0xA0u);
    EXPECT_EQ(n.count, 1u);
    EXPECT_EQ(n.mode, 0u);
    ASSERT_EQ(n.fileNames.size(), 1u);
    // The notification carries the bare file name, not the path.
    EXPECT_EQ(n.fileNames[0], FileQueryBaseName(h->HandleQueryName(&ev)));
    EXPECT_EQ(n.kinds[0], INDEX_KIND_NEW);
  }
}

TEST_F(HandleCreateTest, TheSessionRootLosesOneTrailingSeparator) {
  std::string root = storeDir + "//";
  RecordingSession s(root);
  // A session root takes precedence over the object's name, so "ignored" leaves no trace. Of the
  // two trailing separators one is dropped, in the session's own root path as well as in the
  // handle's name.
  HANDLE* h = Create(nullptr, Object<SFOLDER>(SFOLDERClass(), "ignored"), s.session());
  EXPECT_STREQ(s.session()->SessionQueryRootPath(&ev), (storeDir + "/").c_str());
  EXPECT_STREQ(h->HandleQueryName(&ev), (storeDir + "/").c_str());  // the root as it now is
  // Without any name to go by.
  RecordingSession bare;
  LogCapture log;
  // This session has no root and the object no name, so both sources are empty and the error is
  // logged.
  Create(nullptr, Object<SFOLDER>(SFOLDERClass()), bare.session());
  EXPECT_TRUE(log.contains("HandleCreate: can't find parent physical name", 5));
}

TEST_F(HandleCreateTest, ANotePartWithoutParent) {
  LogCapture log;
  auto* part = Object<SNPDATA>(SNPDATAClass(), "/somewhere/part");
  HANDLE* h = Create(nullptr, part, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(log.contains("HandleCreate: no parent object for note part specified", 5));
  EXPECT_EQ(h->HandleQueryType(&ev), HT_NOTEPART);
  // The part's own name is not used as a physical name. The handle still has an object state with
  // one pair, but a lookup by that name cannot find it.
  EXPECT_EQ(h->HandleQueryName(&ev), nullptr);
  ASSERT_NE(StateOf(h), nullptr);
  EXPECT_EQ(Pairs(StateOf(h)), 1u);
  EXPECT_EQ(cls->HandleQueryHandleFromPhysName(&ev, "/somewhere/part", nullptr), nullptr);
  EXPECT_EQ(part->ObjQueryFileName(&ev), nullptr);
}

TEST_F(HandleCreateTest, TypeMapping) {
  struct Case {
    QLOBJ* object;
    std::uint32_t type;
    // Otherwise the number expected in the log record; such a case must also log the unknown
    // handle type.
    int unknownCode;  // -1: no "unknown object type" record
  };
  // An index entry has no handle type of its own: its kind decides. The first kind maps to a note
  // part, the second to no type at all.
  auto* partEntry = Object<SINDEX>(SINDEXClass());
  partEntry->IndexSetKind(&ev, 0x00000100);
  auto* folderEntry = Object<SINDEX>(SINDEXClass());
  folderEntry->IndexSetKind(&ev, 0x00010000);
  Case cases[] = {
      {Object<SFOLDER>(SFOLDERClass(), "/x/f"), HT_FOLDER, -1},
      {Note(0), HT_NOTE, -1},
      {Object<SNPDATA>(SNPDATAClass()), HT_NOTEPART, -1},
      {Object<NICKDB>(NICKDBClass(), "/x/b"), HT_ADDRBOOK, -1},
      {partEntry, HT_NOTEPART, -1},
      {folderEntry, HT_UNKNOWN, 12},
      {Object<QLOBJ>(QLOBJClass()), HT_UNKNOWN, 0},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps the records of one from satisfying or breaking the
    // checks of the next.
    LogCapture log;
    HANDLE* h = Create(nullptr, c.object, nullptr);
    // An unknown type is logged but is no failure: a handle comes back all the same.
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->HandleQueryType(&ev), c.type);
    if (c.unknownCode >= 0) {
      EXPECT_TRUE(
          log.contains("HandleCreate: unknown object type=" + std::to_string(c.unknownCode), 4));
      EXPECT_TRUE(log.contains("HandleCreate: unknown handle type=0", 4));
    } else {
      EXPECT_FALSE(log.contains("unknown object type"));
    }
  }
}

// The lowest flag bit is looked at first: with 0x02000000 it gives 0x10, without it 0x04. Failing
// that, 0x10 or 0x20 gives 0x02, and anything else here gives 0x01. So 0x02000021 gives 0x10
// despite its 0x20, and 0x02000000 alone changes nothing.
TEST_F(HandleCreateTest, KindMapping) {
  std::string dir = tmp.mkdir("store/Kinds");
  RecordingSession mine, other;
  HANDLE* parent = Existing(dir, mine.session());
  // A second session on the folder is needed to see the kind in a notification, as the parent's
  // own session is not told.
  Existing(dir, other.session());
  const struct {
    std::uint32_t flags;
    std::uint32_t kind;
  } notes[] = {
      {0x02000001, 0x10}, {0x00000001, 0x04}, {0x02000021, 0x10}, {0x00000020, 0x02},
      {0x00000010, 0x02}, {0x02000000, 0x01}, {0x00000000, 0x01},
  };
  for (const auto& c : notes) {
    other.clear();
    Create(parent, Note(c.flags), nullptr);
    ASSERT_EQ(other.count(), 1u);
    EXPECT_EQ(other.notifications()[0].kinds[0], c.kind) << std::hex << c.flags;
  }
  // The same kinds must stand in the index, one entry for each note in the order of creation.
  std::vector<Record> entries = ReadIndex(dir);
  ASSERT_EQ(entries.size(), std::size(notes));
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].kind, notes[i].kind) << i;
}

TEST_F(HandleCreateTest, AnInvalidParentIsNeverUsed) {
  RecordingSession s(storeDir);
  LIST* notAHandle = qorNew<LIST>(LISTClass(), &ev);
  objects.push_back(notAHandle);
  LogCapture log;
  // A live object of the wrong class. HandleCreate logs it and goes on as if no parent had been
  // given, taking name and session from the session argument.
  HANDLE* h = Create(notAHandle, Object<SFOLDER>(SFOLDERClass()), s.session());
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(log.contains("HandleCreate: invalid parent object specified", 5));
  EXPECT_EQ(ParentOf(h), nullptr);
  EXPECT_EQ(notAHandle->ListQueryItemCount(&ev), 0u);
  EXPECT_STREQ(h->HandleQueryName(&ev), storeDir.c_str());  // as without a parent
  EXPECT_EQ(h->HandleQueryFirstItem(&ev, HI_SESSION), static_cast<void*>(s.session()));
}

TEST_F(HandleCreateTest, WithoutTheIndexEntryObjects) {
  HANDLE* top = Existing(storeDir, nullptr);
  HANDLE* inbox = Subfolder(top, "Inbox");
  std::string dir = storeDir + "/Inbox";
  RecordingSession other;
  // Gives the folder a listener, so that a notification left out can be told from one that had
  // nobody to go to.
  Existing(dir, other.session());
  {
    // The object's entry: the handle is still made, named and registered.
    HandleTestFailIndexObjects(0, 1);
    LogCapture log;
    HANDLE* h = Create(inbox, Note(0), nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(log.contains("HandleCreate: could not create index object to update object", 5));
    ASSERT_NE(h->HandleQueryName(&ev), nullptr);
    EXPECT_EQ(Find(h->HandleQueryName(&ev)), StateOf(h));
    EXPECT_TRUE(ReadIndex(dir).empty());  // nothing to add
    EXPECT_EQ(other.count(), 0u);         // nothing to tell
    // The parent's count went up to 1 although the note itself has no entry: the two updates do
    // not depend on each other.
    EXPECT_EQ(ReadIndex(storeDir)[0].childCount, 1u);
  }
  {
    // The parent's entry: its count stays.
    HandleTestFailIndexObjects(1, 1);
    // The arguments are how many creations to let pass and how many then to fail. The note's entry
    // object is made first and succeeds; the parent's comes second and fails.
    LogCapture log;
    HANDLE* h = Create(inbox, Note(0), nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(
        log.contains("HandleCreate: could not create index object to update parent folder", 5));
    EXPECT_EQ(ReadIndex(dir).size(), 1u);
    EXPECT_EQ(ReadIndex(storeDir)[0].childCount, 1u);
    // The note's entry exists this time, so the other session is told even though the parent's
    // count was not updated.
    EXPECT_EQ(other.count(), 1u);
  }
  // A folder made without its entry object still gets its directory.
  HandleTestFailIndexObjects(0, 1);
  HANDLE* sub = Subfolder(inbox, "Sub");
  EXPECT_STREQ(sub->HandleQueryName(&ev), (dir + "/Sub").c_str());
  EXPECT_TRUE(PathExists(dir + "/Sub"));
}

TEST_F(HandleCreateTest, AMutexTimeOutUndoesTheHandle) {
  HANDLE* top = Existing(storeDir, nullptr);
  HANDLE* inbox = Subfolder(top, "Inbox");
  std::string dir = storeDir + "/Inbox";
  NOTE* note = Note(0);
  // And the child list the folder's handle makes with its first child, which
  // stays with the handle.
  std::size_t before = qorLiveObjectCount() + 1;
  LogCapture log;
  // Armed after the folders are set up, so that the request which fails is the one made inside the
  // Create below.
  SemTestFailMutexRequests(1);
  EXPECT_EQ(Create(inbox, note, nullptr), nullptr);
  EXPECT_TRUE(log.contains("HandleCreate: DosRequestMutex failed, rc=640", 5));
  EXPECT_EQ(inbox->HandleQueryItemCount(&ev, HI_CHILDREN), 0u);
  EXPECT_EQ(note->ObjQueryHandle(&ev), nullptr);
  EXPECT_EQ(ReadIndex(storeDir)[0].childCount, 0u);  // raised and lowered again
  EXPECT_TRUE(ReadIndex(dir).empty());
  // The half-made handle and its helper objects must all have been released again.
  EXPECT_EQ(qorLiveObjectCount(), before);
}

TEST_F(HandleCreateTest, TheFailingStorage) {
  HANDLE* top = Existing(storeDir, nullptr);
  // Covers both blocks and the index check after them; each block names the storage call that is
  // to fail.
  FailStorageScope scope;
  {
    // The directory of a new folder cannot be made: the name stays.
    FailStorageFailCall("MailStoreMakeTree");
    LogCapture log;
    HANDLE* h = Subfolder(top, "Lost");
    EXPECT_STREQ(h->HandleQueryName(&ev), (storeDir + "/Lost").c_str());
    EXPECT_TRUE(log.contains("could not create directory", 5));
  }
  {
    // No unique name: the handle has no name, and no entry is added.
    FailStorageFailCall("MailStoreMakeUniqueName");
    HANDLE* h = Create(top, Object<NICKDB>(NICKDBClass(), "Book"), nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->HandleQueryName(&ev), nullptr);
  }
  // Lost is entered although its directory could not be made, because it had a name; Book had none
  // and is absent.
  std::vector<Record> entries = ReadIndex(storeDir);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].fileName, "Lost");
}

TEST_F(HandleCreateTest, AnExistingFolderWhoseNameEndsInNoComponent) {
  HANDLE* top = Existing(storeDir, nullptr);
  LogCapture log;
  // The parent matters here: it makes HandleCreate enter the folder in the index above, under the
  // last component of its path. That component is "..", so the entry is refused while the handle
  // is still made.
  HANDLE* h = Existing(storeDir + "/Inbox/..", nullptr, top);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(log.contains("is not a single file name, refused", 5));
  EXPECT_TRUE(ReadIndex(storeDir).empty());
}

TEST_F(HandleCreateTest, QueryHandleFromPhysName) {
  std::string dir = tmp.mkdir("store/Q");
  RecordingSession s1, s2, s3;
  HANDLE* a = Existing(dir, s1.session());
  HANDLE* b = Existing(dir, s2.session());
  EXPECT_EQ(cls->HandleQueryHandleFromPhysName(&ev, dir.c_str(), s1.session()), a);
  EXPECT_EQ(cls->HandleQueryHandleFromPhysName(&ev, dir.c_str(), s2.session()), b);
  // Any session: the first pair in list order (the newest at the head).
  EXPECT_EQ(cls->HandleQueryHandleFromPhysName(&ev, dir.c_str(), nullptr), b);
  LogCapture log;
  // The two misses are logged differently: here the name has an object state but no pair for S3,
  // below there is no state for the name at all.
  EXPECT_EQ(cls->HandleQueryHandleFromPhysName(&ev, dir.c_str(), s3.session()), nullptr);
  EXPECT_TRUE(log.contains("HandleQueryHandleFromPhysName can't find SHP for phys name=" + dir, 4));
  EXPECT_EQ(cls->HandleQueryHandleFromPhysName(&ev, "/no/such", nullptr), nullptr);
  EXPECT_TRUE(log.contains(
      "HandleQueryHandleFromPhysName can't find object state for phys name=/no/such", 4));
  EXPECT_EQ(cls->HandleQueryHandleFromPhysName(&ev, nullptr, nullptr), nullptr);
  EXPECT_TRUE(log.contains(
      "HandleQueryHandleFromPhysName can't find object state for phys name=(null)", 4));
  // A lookup needs the mutex as well, and without it answers null even for a name that is
  // registered.
  SemTestFailMutexRequests(1);
  EXPECT_EQ(cls->HandleQueryHandleFromPhysName(&ev, dir.c_str(), nullptr), nullptr);
  EXPECT_TRUE(log.contains("HandleQueryHandleFromPhysName: DosRequestMutex failed, rc=640", 5));
  // Through the class data record.
  auto token = M_HANDLEClassData.HandleQueryHandleFromPhysName;
  M_HANDLE* classObject = cls;
  // The class data record holds a pointer to member, so it is called on a class object and must
  // give the same answer as the direct call.
  HANDLE* viaToken = (classObject->*token)(&ev, dir.c_str(), s1.session());
  EXPECT_EQ(viaToken, a);
}

// Parent and session may both be null, as the tests above show; without an object no handle is
// made.
TEST_F(HandleCreateTest, NoObject) {
  LogCapture log;
  EXPECT_EQ(Create(nullptr, nullptr, nullptr), nullptr);
  EXPECT_TRUE(log.contains("HandleCreate: no object specified", 5));
}

}  // namespace
