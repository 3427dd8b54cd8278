// Moving objects and copying handle trees: which handles follow a moved
// note into the target folder and which go, what every session is told,
// the moving session's own handle during and after the walk, and the
// handle trees of copies (names, types, the NOTEPART rule, free folder
// names, refused targets, failing data objects).
#include <filesystem>

#include "internal/base/test_hooks.h"
#include "internal/mailctrl/test_hooks.h"
#include "mailctrl/note_fixture.h"

namespace {

class HandleMoveTest : public NoteStore {
 protected:
  void SetUp() override {
    NoteStore::SetUp();
    work = tmp.mkdir("root/Work");
    AddEntry(root1, "Inbox", INDEX_KIND_FOLDER, 1);
    AddEntry(root1, "Work", INDEX_KIND_FOLDER, 0);
    env = inbox + "/7.ENV";
    root2 = FolderRoot(s2->session());
    inbox2 = root2->HandleMakeChild(&ev, inbox.c_str(), HT_FOLDER);
    // B's handles first, so that A's pair comes first in the note's list
    // (pairs are inserted at the head) and A's own handle must outlive the
    // notifications to B.
    note2 = inbox2->HandleMakeChild(&ev, env.c_str(), HT_NOTE);
    part2 = note2->HandleMakeChild(&ev, (inbox + "/7/1.TXT").c_str(), HT_NOTEPART);
    note1 = inbox1->HandleMakeChild(&ev, env.c_str(), HT_NOTE);
    part1 = note1->HandleMakeChild(&ev, (inbox + "/7/1.TXT").c_str(), HT_NOTEPART);
    ASSERT_EQ(Pairs(Find(env)), 2u);
  }
  // A's or B's handle on the target folder, open or closed.
  HANDLE* Target(HANDLE* root, bool open) {
    HANDLE* t = root->HandleMakeChild(&ev, work.c_str(), HT_FOLDER);
    t->HandleSetFlag(&ev, HF_OPEN | HF_OPENED, 0);
    if (open) t->HandleSetFlag(&ev, HF_OPEN | HF_OPENED, 1);
    return t;
  }
  static bool Live(HANDLE* h) { return qorObjIsA(h, HANDLEClass()); }
  HANDLE* Open(HANDLE* h) {
    h->HandleSetFlag(&ev, HF_OPEN | HF_OPENED, 1);
    return h;
  }

  std::string work, env;
  HANDLE* root2 = nullptr;
  HANDLE* inbox2 = nullptr;
  HANDLE *note1 = nullptr, *part1 = nullptr, *note2 = nullptr, *part2 = nullptr;
};

TEST_F(HandleMoveTest, BothSessionsWithTheTargetOpenKeepTheirHandlesUnderIt) {
  HANDLE* work1 = Target(root1, true);
  HANDLE* work2 = Target(root2, true);
  OBJSTATE* state = Find(env);
  s1->clear();
  s2->clear();

  EXPECT_EQ(note1->HandleMove(&ev, work1), state);

  EXPECT_EQ(ParentOf(note1), work1);
  EXPECT_EQ(ParentOf(note2), work2);
  EXPECT_EQ(Children(work1), std::vector<HANDLE*>{note1});
  EXPECT_EQ(Children(work2), std::vector<HANDLE*>{note2});
  EXPECT_TRUE(Children(inbox1).empty());
  EXPECT_TRUE(Children(inbox2).empty());
  EXPECT_EQ(Children(note1), std::vector<HANDLE*>{part1});  // children move along
  EXPECT_EQ(Pairs(state), 2u);

  ASSERT_EQ(s1->count(), 1u);
  RecordedNotification a = s1->notifications()[0];
  EXPECT_EQ(a.code, SESSION_NOTIFY_MOVED_SELF);
  EXPECT_EQ(a.count, 1u);
  EXPECT_EQ(a.mode, 1u);
  EXPECT_EQ(a.classes[0], "SNOTE");
  EXPECT_EQ(a.handles[0], static_cast<StoreHandle*>(note1));
  EXPECT_EQ(a.parentHandles[0], static_cast<StoreHandle*>(work1));

  ASSERT_EQ(s2->count(), 1u);
  RecordedNotification b = s2->notifications()[0];
  EXPECT_EQ(b.code, SESSION_NOTIFY_MOVED);
  EXPECT_EQ(b.count, 2u);
  EXPECT_EQ(b.mode, 1u);
  ASSERT_EQ(b.objects.size(), 2u);
  EXPECT_EQ(b.classes, (std::vector<std::string>{"SNOTE", "SFOLDER"}));
  // The moved object carries the mover's handle and target, the folder the
  // target and its parent.
  EXPECT_EQ(b.handles[0], static_cast<StoreHandle*>(note1));
  EXPECT_EQ(b.parentHandles[0], static_cast<StoreHandle*>(work1));
  EXPECT_EQ(b.handles[1], static_cast<StoreHandle*>(work1));
  EXPECT_EQ(b.parentHandles[1], static_cast<StoreHandle*>(root1));
}

// B without an open handle on the target loses its handle and its children;
// what B is told depends on whether it has the target at all.
TEST_F(HandleMoveTest, ASessionWithoutTheTargetOpenLosesItsHandle) {
  struct Case {
    const char* what;
    bool bHasTarget;
    std::uint32_t code;
    std::uint32_t mode;
  };
  for (const Case& c : {Case{"closed target", true, SESSION_NOTIFY_CHANGED, 0},
                        Case{"no target", false, SESSION_NOTIFY_DELETED, 1}}) {
    SCOPED_TRACE(c.what);
    HANDLE* work1 = Target(root1, true);
    HANDLE* work2 = c.bHasTarget ? Target(root2, false) : nullptr;
    OBJSTATE* state = Find(env);
    s1->clear();
    s2->clear();

    EXPECT_EQ(note1->HandleMove(&ev, work1), state);

    EXPECT_FALSE(Live(note2));
    EXPECT_FALSE(Live(part2));
    EXPECT_TRUE(Children(inbox2).empty());
    EXPECT_EQ(Pairs(state), 1u);
    EXPECT_EQ(ParentOf(note1), work1);
    EXPECT_EQ(s1->withCode(SESSION_NOTIFY_MOVED_SELF).size(), 1u);
    ASSERT_EQ(s2->count(), 1u);
    RecordedNotification b = s2->notifications()[0];
    EXPECT_EQ(b.code, c.code);
    EXPECT_EQ(b.count, 1u);
    EXPECT_EQ(b.mode, c.mode);
    if (c.bHasTarget) {
      // The target folder's own entry, read fresh, bound to B's handle on it.
      EXPECT_EQ(b.fileNames[0], "Work");
      EXPECT_EQ(b.kinds[0], INDEX_KIND_FOLDER);
      EXPECT_EQ(b.handles[0], static_cast<StoreHandle*>(work2));
    } else {
      EXPECT_EQ(b.classes[0], "SNOTE");
      EXPECT_EQ(b.handles[0], static_cast<StoreHandle*>(note1));
      EXPECT_TRUE(b.handlesLive[0]);
    }

    // Back for the next case: B's note handle again, under its Inbox.
    DestroyTree(note1);
    if (work2) DestroyTree(work2);
    DestroyTree(work1);
    note2 = inbox2->HandleMakeChild(&ev, env.c_str(), HT_NOTE);
    part2 = note2->HandleMakeChild(&ev, (inbox + "/7/1.TXT").c_str(), HT_NOTEPART);
    note1 = inbox1->HandleMakeChild(&ev, env.c_str(), HT_NOTE);
  }
}

// Nothing re-hung: null. A's own handle carries the notification to B,
// whose pair comes after A's, and goes only when the walk is done.
TEST_F(HandleMoveTest, NothingReHungGivesNullAndTheMoversHandleLastsTheWalk) {
  HANDLE* work1 = Target(root1, false);
  s1->clear();
  s2->clear();

  EXPECT_EQ(note1->HandleMove(&ev, work1), nullptr);

  std::vector<RecordedNotification> b = s2->withCode(SESSION_NOTIFY_DELETED);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(b[0].handlesLive[0]);
  EXPECT_EQ(b[0].handles[0], static_cast<StoreHandle*>(note1));
  // A has a (closed) handle on the target: it is told, with its own handle.
  std::vector<RecordedNotification> a = s1->withCode(SESSION_NOTIFY_MOVED_SELF);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_TRUE(a[0].handlesLive[0]);
  EXPECT_EQ(s1->count(), 1u);
  // After the walk every handle on the note is gone, and so is its state.
  EXPECT_FALSE(Live(note1));
  EXPECT_FALSE(Live(part1));
  EXPECT_FALSE(Live(note2));
  EXPECT_EQ(Find(env), nullptr);
  EXPECT_TRUE(Children(inbox1).empty());
}

// The moving session without any handle on the target is not told; its
// handle goes after the walk.
TEST_F(HandleMoveTest, TheMoverWithoutATargetHandleIsNotToldAndLosesItsHandle) {
  HANDLE* work2 = Target(root2, true);
  s1->clear();
  s2->clear();
  // The moving session passes a handle on the target that is not its own
  // (a sessionless one), so neither of its pairs matches.
  HANDLE* bare = Root(nullptr, HT_FOLDER);
  bare->HandleInsertItem(&ev, HI_OBJSTATE, StateOf(work2));

  EXPECT_EQ(note1->HandleMove(&ev, bare), Find(env));

  EXPECT_EQ(s1->count(), 0u);
  EXPECT_FALSE(Live(note1));
  EXPECT_EQ(ParentOf(note2), work2);
  ASSERT_EQ(s2->withCode(SESSION_NOTIFY_MOVED).size(), 1u);
  bare->HandleInsertItem(&ev, HI_OBJSTATE, nullptr);
  qorFree(bare, &ev);
}

// A handle without a session is matched only by a target handle without
// one, and nobody is told about it.
TEST_F(HandleMoveTest, AHandleWithoutASessionIsToldNothing) {
  HANDLE* work1 = Target(root1, true);
  HANDLE* loose = Root(nullptr, HT_FOLDER);
  HANDLE* looseNote = loose->HandleMakeChild(&ev, env.c_str(), HT_NOTE);
  HANDLE* looseWork = Open(loose->HandleMakeChild(&ev, work.c_str(), HT_FOLDER));
  HANDLE* other = Root(nullptr, HT_FOLDER);
  HANDLE* otherNote = other->HandleMakeChild(&ev, env.c_str(), HT_NOTE);
  s1->clear();
  s2->clear();

  EXPECT_NE(note1->HandleMove(&ev, work1), nullptr);

  // Both sessionless handles hang under the sessionless target handle.
  EXPECT_EQ(ParentOf(looseNote), looseWork);
  EXPECT_EQ(ParentOf(otherNote), looseWork);
  EXPECT_TRUE(Children(other).empty());
  EXPECT_EQ(s1->count(), 1u);  // 0x72 for A only
  EXPECT_EQ(s2->count(), 1u);  // 0x90 for B only
  DestroyTree(loose);
  qorFree(other, &ev);
}

TEST_F(HandleMoveTest, AnEntryObjectThatCantBeMadeLeavesTheSessionUntold) {
  HANDLE* work1 = Target(root1, true);
  Target(root2, false);
  s2->clear();
  LogCapture log;
  HandleTestFailMoveObjects(1, 1);  // A's moved object is made, B's entry not

  EXPECT_NE(note1->HandleMove(&ev, work1), nullptr);
  HandleTestFailMoveObjects(0, 0);

  EXPECT_EQ(
      log.count("HandleMove: could not create target folder index object to update client icon", 5),
      1);
  EXPECT_EQ(s2->count(), 0u);
  EXPECT_FALSE(Live(note2));
}

// A mutex request that times out is logged and made again: the views of a
// moved object must follow it.
TEST_F(HandleMoveTest, AMutexTimeOutIsLoggedAndTheWalkStillDone) {
  HANDLE* work1 = Target(root1, true);
  OBJSTATE* state = Find(env);
  LogCapture log;
  SemTestFailMutexRequests(1);

  EXPECT_EQ(note1->HandleMove(&ev, work1), state);

  EXPECT_EQ(log.count("HandleMove: DosRequestMutex failed, rc=", 5), 1);
  EXPECT_EQ(ParentOf(note1), work1);
  EXPECT_FALSE(Live(note2));
}

class HandleTreeCopyTest : public HandleMoveTest {};

// A note with two parts, the second with two sub-parts: the new note handle
// gets the target folder's next note name; the plain part keeps its type and
// name; the part with sub-parts and its sub-parts become NOTEPART handles on
// the names of what they copy, joined to those objects' states.
TEST_F(HandleTreeCopyTest, ANotesTreeIsCopiedWithTheNotePartRule) {
  HANDLE* work1 = Target(root1, true);
  const std::string p2 = inbox + "/7/2", p2a = inbox + "/7/2/a.TXT", p2b = inbox + "/7/2/b.HTML";
  HANDLE* second = note1->HandleMakeChild(&ev, p2.c_str(), HT_FOLDER);  // any type
  second->HandleMakeChild(&ev, p2a.c_str(), HT_NOTE);
  second->HandleMakeChild(&ev, p2b.c_str(), HT_NOTEPART);
  s1->clear();

  HANDLE* copy = note1->HandleTreeCopy(&ev, work1, "ignored for notes");

  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(ParentOf(copy), work1);
  EXPECT_EQ(copy->HandleQueryType(&ev), HT_NOTE);
  EXPECT_EQ(std::string(copy->HandleQueryName(&ev)), work + "/1.ENV");
  EXPECT_EQ(Find(work + "/1.ENV"), StateOf(copy));
  std::vector<HANDLE*> kids = Children(copy);
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0]->HandleQueryType(&ev), HT_NOTEPART);
  EXPECT_EQ(StateOf(kids[0]), StateOf(part1));
  EXPECT_EQ(kids[1]->HandleQueryType(&ev), HT_NOTEPART);
  EXPECT_EQ(std::string(kids[1]->HandleQueryName(&ev)), p2);
  std::vector<HANDLE*> subs = Children(kids[1]);
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(std::string(subs[0]->HandleQueryName(&ev)), p2a);
  EXPECT_EQ(subs[0]->HandleQueryType(&ev), HT_NOTEPART);
  EXPECT_EQ(std::string(subs[1]->HandleQueryName(&ev)), p2b);
  EXPECT_EQ(subs[1]->HandleQueryType(&ev), HT_NOTEPART);
  EXPECT_EQ(Pairs(StateOf(part1)), 3u);
  // The source is untouched, nothing is written, and no session is told.
  EXPECT_EQ(Children(note1).size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(work + "/1.ENV"));
  EXPECT_EQ(s1->count(), 0u);
  EXPECT_EQ(s2->count(), 0u);
}

TEST_F(HandleTreeCopyTest, AFolderGetsANameThatIsFreeInTheTarget) {
  HANDLE* work1 = Target(root1, true);
  tmp.mkdir("root/Work/Inbox");

  HANDLE* byBase = inbox1->HandleTreeCopy(&ev, work1, nullptr);
  HANDLE* byName = inbox1->HandleTreeCopy(&ev, work1, "Archive");

  ASSERT_NE(byBase, nullptr);
  ASSERT_NE(byName, nullptr);
  EXPECT_EQ(std::string(byBase->HandleQueryName(&ev)), work + "/Inbox1");
  EXPECT_EQ(std::string(byName->HandleQueryName(&ev)), work + "/Archive");
  EXPECT_EQ(byBase->HandleQueryType(&ev), HT_FOLDER);
  // The source's note handle has children of its own: NOTEPART, its name.
  std::vector<HANDLE*> kids = Children(byBase);
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0]->HandleQueryType(&ev), HT_NOTEPART);
  EXPECT_EQ(StateOf(kids[0]), Find(env));
  EXPECT_FALSE(std::filesystem::exists(work + "/Inbox1"));
}

// A part copied under another note gets a new name beside that note's envelope.
TEST_F(HandleTreeCopyTest, APartGetsANewNameBesideTheTargetNote) {
  HANDLE* copy = part1->HandleTreeCopy(&ev, note2, nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(ParentOf(copy), note2);
  EXPECT_EQ(copy->HandleQueryType(&ev), HT_NOTEPART);
  const std::string name = copy->HandleQueryName(&ev);
  EXPECT_EQ(name.rfind(inbox + "/", 0), 0u);
  EXPECT_NE(name, inbox + "/7/1.TXT");
  EXPECT_EQ(Find(name), StateOf(copy));
}

TEST_F(HandleTreeCopyTest, MissingOrEnclosedTargetsMakeNothing) {
  LogCapture log;
  const std::size_t before = Children(inbox1).size();

  EXPECT_EQ(note1->HandleTreeCopy(&ev, nullptr, nullptr), nullptr);
  EXPECT_EQ(inbox1->HandleTreeCopy(&ev, inbox1, nullptr), nullptr);
  EXPECT_EQ(root1->HandleTreeCopy(&ev, inbox1, nullptr), nullptr);

  EXPECT_EQ(log.count("HandleTreeCopy: no target handle specified", 5), 1);
  EXPECT_EQ(log.count("lies below it", 5), 2);
  EXPECT_EQ(Children(inbox1).size(), before);
}

// Data objects that can't be made are logged; the handles are made all the
// same, and a root without a new name keeps its temporary one.
TEST_F(HandleTreeCopyTest, FailingDataObjectsAreLoggedAndTheHandlesStillMade) {
  HANDLE* work1 = Target(root1, true);
  LogCapture log;
  HandleTestFailMoveObjects(0, 2);  // the root's object and the part's

  HANDLE* copy = note1->HandleTreeCopy(&ev, work1, nullptr);
  HandleTestFailMoveObjects(0, 0);

  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(copy->HandleQueryName(&ev)).rfind("HND", 0), 0u);
  EXPECT_EQ(Children(copy).size(), 1u);
  EXPECT_EQ(log.count("HandleTreeCopy: can't create note object for root handle notification", 5),
            1);
  EXPECT_EQ(
      log.count("HandleTreeCopy: can't set up handle & session for root handle notification", 5),
      1);
  EXPECT_EQ(
      log.count(
          "HandleTreeCopy: can't create object or determine session for child handle notification",
          5),
      1);

  // The folder's and the part's roots.
  HandleTestFailMoveObjects(0, 1);
  ASSERT_NE(inbox1->HandleTreeCopy(&ev, work1, nullptr), nullptr);
  HandleTestFailMoveObjects(0, 1);
  ASSERT_NE(part1->HandleTreeCopy(&ev, note2, nullptr), nullptr);
  HandleTestFailMoveObjects(0, 0);
  EXPECT_EQ(log.count("HandleTreeCopy: can't create folder object for root handle notification", 5),
            1);
  EXPECT_EQ(
      log.count("HandleTreeCopy: can't create note part object for root handle notification", 5),
      1);

  // A part with sub-parts whose object can't be made.
  HANDLE* deep = note1->HandleMakeChild(&ev, (inbox + "/7/9").c_str(), HT_NOTEPART);
  deep->HandleMakeChild(&ev, (inbox + "/7/9/x.TXT").c_str(), HT_NOTEPART);
  HandleTestFailMoveObjects(2, 1);  // root, plain part, then the deep part's
  ASSERT_NE(note1->HandleTreeCopy(&ev, work1, nullptr), nullptr);
  HandleTestFailMoveObjects(0, 0);
  EXPECT_EQ(
      log.count("RecurseHandleTreeCopy: can't create note part object for handle notification", 5),
      1);
}

}  // namespace
