// Closing handles: the deferred close of a handle in use, handles never
// opened, busy children and HF_DISCARDCHILDREN, closing up the tree.
#include <memory>
#include <string>

#include "open_fixture.h"

namespace {

using ::testing::ElementsAre;

// A store root R with folder F, which holds three notes: the root handle
// lists F, F's handle lists the notes.
class CloseTest : public OpenTest {
 protected:
  void SetUp() override {
    OpenTest::SetUp();
    WriteIndex("", {{"F", 0x00010000, 3}});
    WriteIndex("F", Notes(3));
    session = std::make_unique<WatchedSession>(store.path());
    root = FolderHandle(session->get(), "");
    obj = qorNew<SFOLDER>(SFOLDERClass(), &ev);
    root->HandleOpen(&ev, obj);
    ASSERT_EQ(Children(root).size(), 1u);
    f = Children(root)[0];
    f->HandleOpen(&ev, obj);
    notes = Children(f);
    ASSERT_EQ(notes.size(), 3u);
  }
  void TearDown() override {
    if (qorIsLive(root)) {
      root->HandleSetFlag(&ev, HF_OPEN, 1);
      root->HandleSetFlag(&ev, HF_DISCARDCHILDREN, 1);
      root->HandleClose(&ev);
    }
    qorFree(obj, &ev);
    OpenTest::TearDown();
  }
  static std::vector<bool> Live(const std::vector<HANDLE*>& hs) {
    std::vector<bool> out;
    for (HANDLE* h : hs) out.push_back(qorIsLive(h));
    return out;
  }

  std::unique_ptr<WatchedSession> session;
  HANDLE* root = nullptr;
  HANDLE* f = nullptr;
  std::vector<HANDLE*> notes;
  SFOLDER* obj = nullptr;
};

TEST_F(CloseTest, FreesTheChildrenWhenNoneIsBusy) {
  EXPECT_EQ(f->HandleClose(&ev), 0u);
  EXPECT_THAT(Live(notes), ElementsAre(false, false, false));
  EXPECT_TRUE(qorIsLive(f));  // stays, closed, in its open parent's list
  EXPECT_EQ(f->HandleQueryFlag(&ev, HF_OPEN), 0u);
  EXPECT_EQ(f->HandleQueryFlag(&ev, HF_OPENED), 1u);
  EXPECT_THAT(Children(root), ElementsAre(f));
}

TEST_F(CloseTest, KeepsEveryChildWhileOneIsBusy) {
  // Busy: open, or the parent of a handle of its own.
  for (const char* busy : {"open", "parent"}) {
    SCOPED_TRACE(busy);
    HANDLE* grandchild = nullptr;
    if (std::string(busy) == "open") {
      notes[1]->HandleSetFlag(&ev, HF_OPEN, 1);
    } else {
      grandchild = notes[2]->HandleMakeChild(&ev, nullptr, HT_NOTEPART);
      notes[2]->HandleSetFlag(&ev, HF_OPEN, 0);
    }
    EXPECT_EQ(f->HandleClose(&ev), 0u);
    EXPECT_THAT(Live(notes), ElementsAre(true, true, true));
    EXPECT_EQ(f->HandleQueryFlag(&ev, HF_OPEN), 0u);

    // Discarding frees them anyway, once.
    f->HandleSetFlag(&ev, HF_OPEN, 1);
    f->HandleSetFlag(&ev, HF_DISCARDCHILDREN, 1);
    EXPECT_EQ(f->HandleClose(&ev), 0u);
    EXPECT_THAT(Live(notes), ElementsAre(false, false, false));
    EXPECT_EQ(f->HandleQueryFlag(&ev, HF_DISCARDCHILDREN), 0u);
    if (grandchild) {
      EXPECT_EQ(grandchild->HandleQueryFirstItem(&ev, HI_PARENT), nullptr);
      qorFree(grandchild, &ev);
    }

    // Listed again for the next case.
    f->HandleOpen(&ev, obj);
    notes = Children(f);
    ASSERT_EQ(notes.size(), 3u);
  }
}

TEST_F(CloseTest, ClosingTheLastOpenChildClosesItsClosedParents) {
  notes[0]->HandleSetFlag(&ev, HF_OPEN, 1);  // a note open in the session
  notes[0]->HandleSetFlag(&ev, HF_OPENED, 1);
  EXPECT_EQ(f->HandleClose(&ev), 0u);  // the note is busy: all stay
  EXPECT_THAT(Live(notes), ElementsAre(true, true, true));
  // A root handle is freed by its close; F, busy with its children, lives
  // on without it.
  EXPECT_EQ(root->HandleClose(&ev), 0u);
  EXPECT_FALSE(qorIsLive(root));
  EXPECT_TRUE(qorIsLive(f));
  EXPECT_EQ(f->HandleQueryFirstItem(&ev, HI_PARENT), nullptr);

  // Closing the note closes F (no longer open), which now frees its
  // children, the note among them, and, without a parent, itself.
  EXPECT_EQ(notes[0]->HandleClose(&ev), 0u);
  EXPECT_THAT(Live(notes), ElementsAre(false, false, false));
  EXPECT_FALSE(qorIsLive(f));
}

TEST_F(CloseTest, ClosingUpTheTreeStopsAtAnOpenParent) {
  HANDLE* n = notes[0];
  n->HandleSetFlag(&ev, HF_OPEN, 1);
  n->HandleSetFlag(&ev, HF_OPENED, 1);
  f->HandleClose(&ev);
  ASSERT_TRUE(qorIsLive(n));

  EXPECT_EQ(n->HandleClose(&ev), 0u);  // F is closed: it frees the notes; R is open: stop

  EXPECT_THAT(Live(notes), ElementsAre(false, false, false));
  EXPECT_TRUE(qorIsLive(f));
  EXPECT_EQ(Children(f).size(), 0u);
  EXPECT_TRUE(qorIsLive(root));
  EXPECT_EQ(root->HandleQueryFlag(&ev, HF_OPEN), 1u);
}

TEST_F(CloseTest, ARootCloseFreesTheWholeClosedTree) {
  const std::string rootName = NameOf(&ev, root);
  EXPECT_EQ(f->HandleClose(&ev), 0u);
  EXPECT_EQ(root->HandleClose(&ev), 0u);
  EXPECT_FALSE(qorIsLive(root));
  EXPECT_FALSE(qorIsLive(f));
  EXPECT_THAT(Live(notes), ElementsAre(false, false, false));
  Environment e;
  EXPECT_EQ(GlobalStateQueryGlobalState()->GlobalStateFindObjFromPhysName(&e, rootName.c_str()),
            nullptr);
  EXPECT_EQ(session->get()->SSessionQueryItemCount(&e), 0u);
}

TEST_F(CloseTest, ANeverOpenedHandleIsLeftAsItIs) {
  HANDLE* n = notes[1];
  LogCapture log;
  EXPECT_EQ(n->HandleClose(&ev), 1u);
  char text[80];
  std::snprintf(text, sizeof text, "HandleClose: The handle %p has never been opened!",
                static_cast<void*>(n));
  EXPECT_EQ(log.count(text, 4), 1);
  EXPECT_TRUE(qorIsLive(n));
  EXPECT_EQ(n->HandleQueryFlag(&ev, HF_OPENED), 0u);
}

TEST_F(CloseTest, AParentNeverOpenedAnswersItsCloseUpTheTree) {
  // A handle linked under a parent by hand: the parent was never opened.
  HANDLE* p = qorNew<HANDLE>(HANDLEClass(), &ev);
  HANDLE* c = qorNew<HANDLE>(HANDLEClass(), &ev);
  c->HandleInsertItem(&ev, HI_PARENT, p);
  p->HandleAppendItem(&ev, HI_CHILDREN, c);
  c->HandleSetFlag(&ev, HF_OPEN | HF_OPENED, 1);
  LogCapture log;

  EXPECT_EQ(c->HandleClose(&ev), 0u);

  char text[80];
  std::snprintf(text, sizeof text, "HandleClose: The handle %p has never been opened!",
                static_cast<void*>(p));
  EXPECT_EQ(log.count(text, 4), 1);
  EXPECT_TRUE(qorIsLive(c));
  EXPECT_EQ(p->HandleQueryItemCount(&ev, HI_CHILDREN), 1u);
  qorFree(c, &ev);
  qorFree(p, &ev);
}

TEST_F(CloseTest, ACloseOfAHandleInUseIsOnlyMarked) {
  f->HandleSetFlag(&ev, HF_INUSE, 1);
  LogCapture log;
  EXPECT_EQ(f->HandleClose(&ev), 0u);
  EXPECT_TRUE(log.contains("HandleClose: Deferring close of in-use handle", 3));
  EXPECT_EQ(f->HandleQueryFlag(&ev, HF_OBSOLETE | HF_OPEN | HF_INUSE), 1u);
  EXPECT_THAT(Live(notes), ElementsAre(true, true, true));
  f->HandleSetFlag(&ev, HF_INUSE, 0);
}

}  // namespace
