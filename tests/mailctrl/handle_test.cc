// The handle object: flags, item methods over the handle tree, names, child
// handles, duplicates, the teardown, HandleValidate and the dumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "internal/base/test_hooks.h"
#include "mailctrl/handle_fixture.h"
#include "mailstor/base/util.h"
#include "support/dump_capture.h"
#include "support/log_capture.h"
#include "support/recording_session.h"

namespace {

// Drops const, so that typed pointers can be compared with the void* results of the item queries
// and passed to %p in the expected texts.
void* V(const void* p) { return const_cast<void*>(p); }

// The slot numbers are pinned as literals: a method added or moved ahead of one of these shifts
// its number and fails here, before callers that count on the slot do.
TEST_F(HandleTest, ClassDataAndSlots) {
  QorClass* cls = HANDLEClass();
  EXPECT_STREQ(cls->qorGetName(), "HANDLE");
  EXPECT_STREQ(cls->qorGetParent()->qorGetName(), "LISTITEM");
  EXPECT_STREQ(cls->qorGetMetaclass()->qorGetName(), "M_HANDLE");
  EXPECT_EQ(cls->qorGetMethodSlot("HandleMakeChild"), 1);
  EXPECT_EQ(cls->qorGetMethodSlot("HandleInsertItem"), 9);
  EXPECT_EQ(cls->qorGetMethodSlot("HandleQueryItemCount"), 22);
  EXPECT_EQ(cls->qorGetMethodSlot("HandleTreeCopy"), 26);
  EXPECT_EQ(HANDLEClassData.HandleMakeChild, &HANDLE::HandleMakeChild);
  EXPECT_EQ(HANDLEClassData.HandleDeleteCheck, &HANDLE::HandleDeleteCheck);
  EXPECT_EQ(HANDLECClassData.parentClass, LISTITEMClass());
  // Calls through the tokens reach the methods.
  HANDLE* h = Root();
  EXPECT_EQ((h->*HANDLEClassData.HandleSetType)(&ev, HT_NOTE), 0u);
  EXPECT_EQ((h->*HANDLEClassData.HandleQueryType)(&ev), HT_NOTE);
  qorFree(h, &ev);
}

TEST_F(HandleTest, ANewHandleHasAnEmptyChildListAndNothingElse) {
  // Created directly, with no session or type given, so the values read below are those that
  // construction itself leaves.
  HANDLE* h = qorNew<HANDLE>(HANDLEClass(), &ev);
  for (std::uint32_t sel : {HI_SESSION, HI_OBJSTATE, HI_PARENT, HI_CHILDREN})
    EXPECT_EQ(h->HandleQueryFirstItem(&ev, sel), nullptr) << sel;
  EXPECT_EQ(h->HandleQueryItemCount(&ev, HI_CHILDREN), 0u);
  EXPECT_EQ(h->HandleQueryFlag(&ev, HF_OPEN), 0u);
  EXPECT_EQ(h->HandleQueryType(&ev), HT_UNKNOWN);
  EXPECT_EQ(h->HandleQueryUserData(&ev), nullptr);
  EXPECT_EQ(h->HandleQueryName(&ev), nullptr);
  EXPECT_EQ(h->HandleDeleteCheck(&ev, OSDC_DELETE), 0u);  // no object state
  qorFree(h, &ev);
}

// A query answers 1 only if every bit of the mask is on. HandleSetFlag takes 1 as on and clears
// the mask's bits for other values, leaving the bits outside the mask alone.
TEST_F(HandleTest, FlagMasksAndOnValues) {
  HANDLE* h = Root();
  EXPECT_EQ(h->HandleQueryFlag(&ev, 0), 1u);  // a mask of 0 is always set
  EXPECT_EQ(h->HandleSetFlag(&ev, HF_OPEN, 1), 1u);
  EXPECT_EQ(h->HandleQueryFlag(&ev, HF_OPEN | HF_OPENED), 0u);  // only one of the two
  h->HandleSetFlag(&ev, HF_OPENED, 1);
  EXPECT_EQ(h->HandleQueryFlag(&ev, 0x06), 1u);
  // The return value is the on argument handed back, 2 here, and does not tell the state of the
  // flag: the next query finds HF_OPEN off.
  EXPECT_EQ(h->HandleSetFlag(&ev, HF_OPEN, 2), 2u);  // any on but 1 clears
  EXPECT_EQ(h->HandleQueryFlag(&ev, HF_OPEN), 0u);
  EXPECT_EQ(h->HandleQueryFlag(&ev, HF_OPENED), 1u);
  h->HandleSetFlag(&ev, HF_OPENED | HF_DISCARDCHILDREN, 1);
  h->HandleSetFlag(&ev, HF_OPENED | HF_DISCARDCHILDREN, 0);
  EXPECT_EQ(h->HandleQueryFlag(&ev, HF_OPENED), 0u);
  qorFree(h, &ev);
}

// The return values for a bad selector differ by method: 1 from the calls that change one item, 0
// from HandleDeleteAllItems, nullptr from the queries for an item.
TEST_F(HandleTest, SelectorsOutsideOneToFour) {
  HANDLE* h = Root();
  HANDLE* other = Root();
  for (std::uint32_t sel : {0u, 5u, 99u}) {
    EXPECT_EQ(h->HandleInsertItem(&ev, sel, other), 1u);
    EXPECT_EQ(h->HandleAppendItem(&ev, sel, other), 1u);
    EXPECT_EQ(h->HandleRemoveItem(&ev, sel, other), 1u);
    EXPECT_EQ(h->HandleDeleteItem(&ev, sel, other), 1u);
    // The count for a bad selector is 1 as well, so a caller cannot tell it from a list of one
    // item and has to pass a valid selector.
    EXPECT_EQ(h->HandleQueryItemCount(&ev, sel), 1u);
    EXPECT_EQ(h->HandleDeleteAllItems(&ev, sel), 0u);
    EXPECT_EQ(h->HandleQueryFirstItem(&ev, sel), nullptr);
    EXPECT_EQ(h->HandleQueryNextItem(&ev, sel, other), nullptr);
  }
  // The single-value selectors are not lists.
  for (std::uint32_t sel : {HI_SESSION, HI_OBJSTATE, HI_PARENT}) {
    // Insert and append are left out of this loop because they do work on these selectors: they
    // would store other as the session or object state of h.
    EXPECT_EQ(h->HandleQueryItemCount(&ev, sel), 1u);
    EXPECT_EQ(h->HandleRemoveItem(&ev, sel, other), 1u);
    EXPECT_EQ(h->HandleDeleteItem(&ev, sel, other), 1u);
    EXPECT_EQ(h->HandleQueryNextItem(&ev, sel, other), nullptr);
  }
  EXPECT_TRUE(qorIsLive(other));  // no delete went through
  qorFree(other, &ev);
  qorFree(h, &ev);
}

TEST_F(HandleTest, SingleValueItemsAreStoredInTheirFields) {
  HANDLE* h = Root();
  HANDLE* parent = Root();
  RecordingSession s;
  OBJSTATE* os = qorNew<OBJSTATE>(OBJSTATEClass(), &ev);
  // Insert and append come to the same for a single-value selector, as there is only one field to
  // fill; both report 0.
  EXPECT_EQ(h->HandleInsertItem(&ev, HI_SESSION, s.session()), 0u);
  EXPECT_EQ(h->HandleAppendItem(&ev, HI_OBJSTATE, os), 0u);
  EXPECT_EQ(h->HandleInsertItem(&ev, HI_PARENT, parent), 0u);
  EXPECT_EQ(h->HandleQueryFirstItem(&ev, HI_SESSION), V(s.session()));
  EXPECT_EQ(h->HandleQueryFirstItem(&ev, HI_OBJSTATE), V(os));
  EXPECT_EQ(h->HandleQueryFirstItem(&ev, HI_PARENT), V(parent));
  // The user data is a plain pointer to the handle, so any address will do for the test.
  EXPECT_EQ(h->HandleSetUserData(&ev, V(&ev)), 0u);
  EXPECT_EQ(h->HandleQueryUserData(&ev), V(&ev));
  // Not a child of the parent it names: its teardown leaves the parent alone.
  h->HandleInsertItem(&ev, HI_OBJSTATE, nullptr);
  // The object state field was set to null just before, so this teardown has no state to release
  // and os remains the test's own to free.
  qorFree(h, &ev);
  qorFree(os, &ev);
  // Storing a parent through HI_PARENT is one-sided: the parent's child list is not touched, in
  // contrast to HandleMakeChild, which sets both ends.
  EXPECT_EQ(parent->HandleQueryItemCount(&ev, HI_CHILDREN), 0u);
  qorFree(parent, &ev);
}

// The child list against a model, on short lists and on long ones (where
// the child index is used), with children listed more than once.
TEST_F(HandleTest, ChildListFollowsTheListModel) {
  for (int size : {4, 40, 400}) {
    HANDLE* h = Root();
    std::vector<HANDLE*> pool;
    for (int i = 0; i < size; ++i) pool.push_back(Root());
    std::list<HANDLE*> model;
    // Seeded with the size, so each run repeats the same steps and the size:step in a failure
    // message leads back to the same operation.
    std::mt19937 rng(size);
    // Three of the five cases add and one removes, so the list outgrows the pool. For size 400 the
    // 8000 steps make about 4800 additions against some 1600 removals, leaving over 3000 elements
    // for 400 handles, most of them listed many times.
    for (int step = 0; step < size * 20; ++step) {
      HANDLE* c = pool[rng() % pool.size()];
      switch (rng() % 5) {
        case 0:
          ASSERT_EQ(h->HandleInsertItem(&ev, HI_CHILDREN, c), 0u);
          model.push_front(c);
          break;
        case 1:
        case 2:
          ASSERT_EQ(h->HandleAppendItem(&ev, HI_CHILDREN, c), 0u);
          model.push_back(c);
          break;
        case 3: {
          // Only the first element for c goes, and the result is 0 even if there is none. With a
          // list of a, b, a, removing a leaves b, a.
          ASSERT_EQ(h->HandleRemoveItem(&ev, HI_CHILDREN, c), 0u);
          auto it = std::find(model.begin(), model.end(), c);
          if (it != model.end()) model.erase(it);
          break;
        }
        case 4: {
          // The successor is that of the first element for c: in a, b, a the answer for a is b. A
          // handle that is last at its first place, or not listed, gives nullptr.
          auto it = std::find(model.begin(), model.end(), c);
          HANDLE* expected =
              it != model.end() && std::next(it) != model.end() ? *std::next(it) : nullptr;
          ASSERT_EQ(h->HandleQueryNextItem(&ev, HI_CHILDREN, c), expected) << size << ":" << step;
          break;
        }
      }
      // Checked after every step, lookups included, so a count or head that drifts is caught at
      // the operation that caused it.
      ASSERT_EQ(h->HandleQueryItemCount(&ev, HI_CHILDREN), model.size());
      ASSERT_EQ(h->HandleQueryFirstItem(&ev, HI_CHILDREN),
                model.empty() ? nullptr : V(model.front()));
    }
    // The children were never told of this parent: they stay when it goes.
    qorFree(h, &ev);
    for (HANDLE* c : pool) {
      EXPECT_TRUE(qorIsLive(c));
      qorFree(c, &ev);
    }
  }
}

// Children made under the handle (each listed once), with walks, lookups
// and removals mixed: the cursor of a walk never gives a wrong answer.
TEST_F(HandleTest, WalksAndRemovalsOfChildrenMadeUnderTheHandle) {
  for (int size : {6, 300}) {
    HANDLE* h = Root();
    std::list<HANDLE*> model;
    std::vector<HANDLE*> all;
    for (int i = 0; i < size; ++i) {
      all.push_back(h->HandleMakeChild(&ev, nullptr, HT_NOTE));
      // HandleMakeChild appends, so the model grows at its back to match.
      model.push_back(all.back());
    }
    std::mt19937 rng(size);
    // The walker lives across steps, so lookups, removals and teardowns fall between two steps of
    // one walk. That is what puts a remembered position in the list to the test.
    HANDLE* walker = static_cast<HANDLE*>(h->HandleQueryFirstItem(&ev, HI_CHILDREN));
    for (int step = 0; step < size * 10 && !model.empty(); ++step) {
      HANDLE* c = all[rng() % all.size()];
      // Looked up before the switch because the teardown case frees c and then still needs its
      // place in the model. It is end() for a child that an earlier step removed from the list but
      // left in all.
      auto it = std::find(model.begin(), model.end(), c);
      switch (rng() % 4) {
        case 0:  // a step of the walk
          if (walker) {
            // The walker is dropped whenever its element leaves the list, so it is found here. At
            // the last element the expected answer is nullptr, and the next walk step then starts
            // again from the first child.
            auto w = std::find(model.begin(), model.end(), walker);
            HANDLE* expected =
                w != model.end() && std::next(w) != model.end() ? *std::next(w) : nullptr;
            walker = h->HandleQueryNextItem(&ev, HI_CHILDREN, walker);
            ASSERT_EQ(walker, expected) << size << ":" << step;
          } else {
            walker = static_cast<HANDLE*>(h->HandleQueryFirstItem(&ev, HI_CHILDREN));
          }
          break;
        case 1: {  // a lookup anywhere
          HANDLE* expected =
              it != model.end() && std::next(it) != model.end() ? *std::next(it) : nullptr;
          // For a child already removed from the list the expected answer is nullptr, even if the
          // list used that child as its position a moment ago.
          ASSERT_EQ(h->HandleQueryNextItem(&ev, HI_CHILDREN, c), expected) << size << ":" << step;
          break;
        }
        case 2:  // a removal, the walker's own element among them
          h->HandleRemoveItem(&ev, HI_CHILDREN, c);
          if (it != model.end()) model.erase(it);
          // The walk starts over after losing its element, as a removed child has no successor to
          // go on from.
          if (c == walker) walker = nullptr;
          break;
        case 3:  // a child's teardown takes it out of the list
          // Children already taken off the list are skipped here. They stay alive in all and are
          // freed after the loop.
          if (it != model.end()) {
            qorFree(c, &ev);
            model.erase(it);
            // Taken out of all too, or a later step could pick the freed handle and the loop at
            // the end would free it a second time.
            all.erase(std::find(all.begin(), all.end(), c));
            if (c == walker) walker = nullptr;
          }
          break;
      }
      ASSERT_EQ(h->HandleQueryItemCount(&ev, HI_CHILDREN), model.size());
      if (all.empty()) break;
    }
    std::vector<HANDLE*> expected(model.begin(), model.end());
    // The steps compare only the count, the head and single successors; this compares the whole
    // order of what is left.
    ASSERT_EQ(Children(h), expected);
    for (HANDLE* c : all) qorFree(c, &ev);
    qorFree(h, &ev);
  }
}

TEST_F(HandleTest, RemoveAndDeleteOfAHandleThatIsNotAChild) {
  HANDLE* h = Root();
  HANDLE* child = h->HandleMakeChild(&ev, "/s/a", HT_NOTE);
  HANDLE* stranger = Root();
  // The result is 0 although nothing was removed, so it cannot serve as a test for membership.
  EXPECT_EQ(h->HandleRemoveItem(&ev, HI_CHILDREN, stranger), 0u);
  EXPECT_EQ(Children(h), std::vector<HANDLE*>{child});
  EXPECT_EQ(h->HandleDeleteItem(&ev, HI_CHILDREN, stranger), 0u);
  EXPECT_FALSE(qorIsLive(stranger));  // destroyed all the same
  EXPECT_EQ(h->HandleDeleteItem(&ev, HI_CHILDREN, child), 0u);
  EXPECT_FALSE(qorIsLive(child));
  EXPECT_EQ(h->HandleQueryItemCount(&ev, HI_CHILDREN), 0u);
  qorFree(h, &ev);
}

TEST_F(HandleTest, DeleteAllItemsDestroysEveryChild) {
  std::vector<std::string> names{"/s/x"};
  for (int i = 0; i < 20; ++i) names.push_back("/s/d/" + std::to_string(i));
  // Runs before the live objects are counted, with all the names used below, so that whatever it
  // leaves alive belongs to the baseline and does not show up as a difference at the end.
  Prime(names);
  std::size_t before = qorLiveObjectCount();
  HANDLE* h = Root();
  HANDLE* other = Root();
  std::vector<HANDLE*> kids;
  for (int i = 0; i < 20; ++i)
    kids.push_back(h->HandleMakeChild(&ev, ("/s/d/" + std::to_string(i)).c_str(), HT_NOTE));
  // A handle listed here whose parent is another handle, and an element
  // without a handle: neither stops the loop or leaves a stale element.
  HANDLE* foreign = other->HandleMakeChild(&ev, "/s/x", HT_NOTE);
  h->HandleAppendItem(&ev, HI_CHILDREN, foreign);
  h->HandleInsertItem(&ev, HI_CHILDREN, nullptr);
  // The list holds 22 elements at this point: the null one in front, the 20 children and foreign
  // at the back. The null element comes first, so a loop that stopped at it would leave all the
  // others.
  EXPECT_EQ(h->HandleDeleteAllItems(&ev, HI_CHILDREN), 0u);
  EXPECT_EQ(h->HandleQueryItemCount(&ev, HI_CHILDREN), 0u);
  for (HANDLE* k : kids) EXPECT_FALSE(qorIsLive(k));
  EXPECT_FALSE(qorIsLive(foreign));
  EXPECT_EQ(other->HandleQueryItemCount(&ev, HI_CHILDREN), 0u);  // its teardown left other
  // The object states go with the last handle on each name, so the table no longer knows the name
  // either.
  EXPECT_EQ(Find("/s/d/3"), nullptr);
  qorFree(other, &ev);
  qorFree(h, &ev);
  EXPECT_EQ(qorLiveObjectCount(), before);
}

TEST_F(HandleTest, SetNameTrimsOneSeparatorAndRenamesOnlyFolders) {
  HANDLE* root = Root();
  HANDLE* folder = root->HandleMakeChild(&ev, "/s/old", HT_FOLDER);
  // A writable array and not a literal, because HandleSetName shortens the caller's string in
  // place. One separator goes: "/s/new//" becomes "/s/new/", and the folder takes that form as its
  // name.
  char name[] = "/s/new//";
  EXPECT_EQ(folder->HandleSetName(&ev, name), 0u);
  EXPECT_STREQ(name, "/s/new/");  // the caller's string, one separator shorter
  EXPECT_STREQ(folder->HandleQueryName(&ev), "/s/new/");
  // The rename keeps the folder's object state and moves it in the table: the new name finds the
  // same state, the old one finds nothing.
  EXPECT_EQ(Find("/s/new/"), StateOf(folder));
  EXPECT_EQ(Find("/s/old"), nullptr);

  HANDLE* note = root->HandleMakeChild(&ev, "/s/1.ENV", HT_NOTE);
  char other[] = "/s/2.ENV/";
  // The result is 0 although the note keeps its name; a caller that needs to know has to query the
  // name afterwards.
  EXPECT_EQ(note->HandleSetName(&ev, other), 0u);
  EXPECT_STREQ(other, "/s/2.ENV");  // trimmed all the same
  EXPECT_STREQ(note->HandleQueryName(&ev), "/s/1.ENV");

  char rootDir[] = "/";
  char empty[] = "";
  EXPECT_EQ(folder->HandleSetName(&ev, rootDir), 0u);
  // A lone separator is the whole name and is left as it is, where trimming would make it empty.
  EXPECT_STREQ(rootDir, "/");
  EXPECT_EQ(folder->HandleSetName(&ev, empty), 0u);
  // A null name is accepted and leaves the folder without one, which the name query reports as
  // nullptr.
  EXPECT_EQ(folder->HandleSetName(&ev, nullptr), 0u);
  EXPECT_EQ(folder->HandleQueryName(&ev), nullptr);
  qorFree(folder, &ev);
  qorFree(note, &ev);
  qorFree(root, &ev);
}

TEST_F(HandleTest, StoreHandleView) {
  RecordingSession s;
  HANDLE* root = Root(s.session());
  HANDLE* note = root->HandleMakeChild(&ev, "/s/f/1.ENV", HT_NOTE);
  StoreHandle* view = note;
  EXPECT_STREQ(view->StoreHandleQueryName(&ev), "/s/f/1.ENV");
  // The view hands out the parent as a StoreHandle, so root is converted to the same base before
  // the two pointers are compared.
  EXPECT_EQ(view->StoreHandleQueryParent(&ev), static_cast<StoreHandle*>(root));
  EXPECT_EQ(view->StoreHandleQuerySession(&ev), s.session());
  EXPECT_EQ(view->StoreHandleQueryType(&ev), HT_NOTE);
  // Whatever the type: the burst gives a letter's handle its envelope name.
  EXPECT_EQ(view->StoreHandleSetPhysName(&ev, "/s/f/2.ENV"), 0u);
  // The note is renamed here, which HandleSetName would not do, and its object state is found
  // under the new name.
  EXPECT_EQ(Find("/s/f/2.ENV"), StateOf(note));
  // The root has no object state to carry a name, so the call fails with 1.
  EXPECT_EQ(static_cast<StoreHandle*>(root)->StoreHandleSetPhysName(&ev, "/x"), 1u);
  qorFree(note, &ev);
  qorFree(root, &ev);
}

TEST_F(HandleTest, MakeChildRegistersTheChild) {
  RecordingSession s;
  HANDLE* root = Root(s.session());
  HANDLE* first = root->HandleMakeChild(&ev, "/s/f/a", HT_NOTE);
  EXPECT_EQ(root->HandleQueryFlag(&ev, HF_OPEN | HF_OPENED), 1u);  // marks the parent open
  HANDLE* second = root->HandleMakeChild(&ev, "/s/f/b", HT_FOLDER);
  HANDLE* again = root->HandleMakeChild(&ev, "/s/f/a", HT_NOTE);
  ASSERT_TRUE(first && second && again);
  EXPECT_EQ(Children(root), (std::vector<HANDLE*>{first, second, again}));  // appended
  EXPECT_EQ(ParentOf(first), root);
  EXPECT_EQ(first->HandleQueryFirstItem(&ev, HI_SESSION), V(s.session()));
  // Only the parent is marked open by HandleMakeChild; the new child starts with the flag off.
  EXPECT_EQ(first->HandleQueryFlag(&ev, HF_OPEN), 0u);
  EXPECT_EQ(second->HandleQueryType(&ev), HT_FOLDER);
  EXPECT_TRUE(s.session()->SSessionContainsItem(&ev, first));
  // One object state per name, one pair per handle.
  OBJSTATE* os = Find("/s/f/a");
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(StateOf(first), os);
  EXPECT_EQ(StateOf(again), os);
  EXPECT_EQ(Pairs(os), 2u);
  // A null session does not narrow the search: the pair is found by its handle alone, though it
  // does hold a session.
  SHP* pair = os->ObjStateFindSHP(&ev, nullptr, again);
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->SHPQuerySession(&ev), s.session());
  EXPECT_STREQ(first->HandleQueryName(&ev), "/s/f/a");
  // A child without a name has an object state of its own, out of the table.
  HANDLE* unnamed = root->HandleMakeChild(&ev, nullptr, HT_NOTE);
  ASSERT_NE(StateOf(unnamed), nullptr);
  EXPECT_EQ(StateOf(unnamed)->ObjStateQueryPhysName(&ev), nullptr);
  // The first two frees leave "/s/f/a" with one pair, held by again. The state and its name go
  // only when that handle is freed.
  for (HANDLE* h : {first, second, again, unnamed}) qorFree(h, &ev);
  EXPECT_EQ(Find("/s/f/a"), nullptr);
  EXPECT_EQ(s.session()->SSessionQueryItemCount(&ev), 0u);
  qorFree(root, &ev);
}

TEST_F(HandleTest, TeardownOfAHandleWithParentAndChildren) {
  RecordingSession s;
  Prime({"/s/mid", "/s/mid/a", "/s/mid/b"});
  std::size_t before = qorLiveObjectCount();
  HANDLE* top = Root(s.session());
  HANDLE* mid = top->HandleMakeChild(&ev, "/s/mid", HT_NOTE);
  HANDLE* a = mid->HandleMakeChild(&ev, "/s/mid/a", HT_NOTEPART);
  HANDLE* b = mid->HandleMakeChild(&ev, "/s/mid/b", HT_NOTEPART);
  HANDLE* other = top->HandleMakeChild(&ev, "/s/mid", HT_NOTE);  // a second handle on mid's state
  OBJSTATE* midState = StateOf(mid);
  EXPECT_EQ(Pairs(midState), 2u);

  LogCapture log;
  qorFree(mid, &ev);
  // Its children live on without parent, logged in list order.
  char text[128];
  std::snprintf(text, sizeof text, "HandleUninit: Removing %p as parent for %p", V(mid), V(a));
  // Exactly one entry per child, so a child that is orphaned twice or not at all fails the test.
  EXPECT_EQ(log.count(text, 4), 1);
  std::snprintf(text, sizeof text, "HandleUninit: Removing %p as parent for %p", V(mid), V(b));
  EXPECT_EQ(log.count(text, 4), 1);
  EXPECT_TRUE(qorIsLive(a) && qorIsLive(b));
  EXPECT_EQ(ParentOf(a), nullptr);
  EXPECT_EQ(ParentOf(b), nullptr);
  // Its parent, session and object state let it go; the object state stays
  // for the other handle, with one pair.
  EXPECT_EQ(Children(top), std::vector<HANDLE*>{other});
  EXPECT_FALSE(s.session()->SSessionContainsItem(&ev, mid));
  EXPECT_EQ(Find("/s/mid"), midState);
  EXPECT_EQ(Pairs(midState), 1u);
  // mid is freed by now and only its address is passed; the check answers 0 instead of reading the
  // memory.
  EXPECT_EQ(HandleValidate(mid, nullptr), 0);

  // The last handle on a name takes its object state with it.
  qorFree(other, &ev);
  EXPECT_EQ(Find("/s/mid"), nullptr);
  EXPECT_FALSE(qorIsLive(midState));
  // Freed one by one because the teardown of a handle detaches its children and does not destroy
  // them; HandleDeleteAllItems is the call that does.
  qorFree(a, &ev);
  qorFree(b, &ev);
  qorFree(top, &ev);
  EXPECT_EQ(qorLiveObjectCount(), before);
}

TEST_F(HandleTest, DestroyingAParentFirstThenItsChildren) {
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) names.push_back("/p/" + std::to_string(i));
  Prime(names);
  std::size_t before = qorLiveObjectCount();
  HANDLE* top = Root();
  std::vector<HANDLE*> kids;
  for (int i = 0; i < 30; ++i)
    kids.push_back(top->HandleMakeChild(&ev, ("/p/" + std::to_string(i)).c_str(), HT_NOTE));
  // Clears the parent field of each child. Without that, a child's own teardown would go to the
  // child list of a parent that no longer exists.
  qorFree(top, &ev);
  for (HANDLE* k : kids) {
    EXPECT_EQ(ParentOf(k), nullptr);
    qorFree(k, &ev);  // reaches no freed parent
  }
  EXPECT_EQ(qorLiveObjectCount(), before);
}

TEST_F(HandleTest, DuplicateForAnotherSession) {
  RecordingSession s1;
  RecordingSession s2;
  HANDLE* root = Root(s1.session());
  HANDLE* h = root->HandleMakeChild(&ev, "/s/dup", HT_ADDRBOOK);
  h->HandleSetFlag(&ev, HF_OPEN | HF_OPENED | HF_WRITABLE, 1);
  h->HandleSetUserData(&ev, V(&ev));
  h->HandleMakeChild(&ev, "/s/dup/x", HT_NOTE);
  // The duplicate takes over the type and the object state. Flags, parent, children and user data
  // stay with the original, and the session is the one passed in.
  HANDLE* d = h->HandleDuplicate(&ev, s2.session());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->HandleQueryType(&ev), HT_ADDRBOOK);
  EXPECT_EQ(d->HandleQueryFlag(&ev, HF_OPEN), 0u);
  EXPECT_EQ(d->HandleQueryFlag(&ev, HF_WRITABLE), 0u);
  EXPECT_EQ(ParentOf(d), nullptr);
  EXPECT_EQ(d->HandleQueryItemCount(&ev, HI_CHILDREN), 0u);
  EXPECT_EQ(d->HandleQueryUserData(&ev), nullptr);
  EXPECT_EQ(d->HandleQueryFirstItem(&ev, HI_SESSION), V(s2.session()));
  EXPECT_TRUE(s2.session()->SSessionContainsItem(&ev, d));
  EXPECT_EQ(StateOf(d), StateOf(h));
  // Both handles share one object state with a pair for each, the new pair being filed under the
  // second session. That pair keeps the state alive when the original is freed below.
  EXPECT_EQ(Pairs(StateOf(h)), 2u);
  EXPECT_NE(StateOf(h)->ObjStateFindSHP(&ev, s2.session(), d), nullptr);
  qorFree(h, &ev);
  EXPECT_NE(Find("/s/dup"), nullptr);  // held by the duplicate
  qorFree(d, &ev);
  EXPECT_EQ(Find("/s/dup"), nullptr);
  // A handle without object state duplicates into one without either.
  HANDLE* bare = root->HandleDuplicate(&ev, nullptr);
  EXPECT_EQ(StateOf(bare), nullptr);
  qorFree(bare, &ev);
  HANDLE* orphan = static_cast<HANDLE*>(root->HandleQueryFirstItem(&ev, HI_CHILDREN));
  EXPECT_EQ(orphan, nullptr);  // h left root's list with its teardown
  qorFree(root, &ev);
}

TEST_F(HandleTest, DeleteCheckIsTheObjectStates) {
  HANDLE* root = Root();
  HANDLE* a = root->HandleMakeChild(&ev, "/s/dc", HT_NOTE);
  HANDLE* b = root->HandleMakeChild(&ev, "/s/dc", HT_NOTE);
  // The block is kept in the object state and not in the handle, so it holds for b as well, which
  // was made with the same name.
  EXPECT_EQ(a->HandleDeleteCheck(&ev, OSDC_BLOCK), 1u);
  EXPECT_EQ(b->HandleDeleteCheck(&ev, OSDC_DELETE), 0u);   // blocked through a
  EXPECT_EQ(a->HandleDeleteCheck(&ev, OSDC_UNBLOCK), 1u);  // the deletion may go on
  qorFree(a, &ev);
  qorFree(b, &ev);
  qorFree(root, &ev);
}

TEST_F(HandleTest, MutexTimeOuts) {
  Prime({"/s/mt"});
  std::size_t before = qorLiveObjectCount();
  HANDLE* root = Root();
  {
    LogCapture log;
    // Arms one failure, used up by the next mutex request, so the call under test has to follow
    // directly.
    SemTestFailMutexRequests(1);
    EXPECT_EQ(root->HandleMakeChild(&ev, "/s/mt", HT_NOTE), nullptr);
    EXPECT_TRUE(log.contains("HandleMakeChild: DosRequestMutex failed, rc=640", 5));
    EXPECT_EQ(Find("/s/mt"), nullptr);
    // A child that cannot be registered is not left half made: the name has no object state and
    // the parent's list is still empty.
    EXPECT_EQ(root->HandleQueryItemCount(&ev, HI_CHILDREN), 0u);
    EXPECT_EQ(root->HandleQueryFlag(&ev, HF_OPEN), 1u);  // marked open before the mutex
  }
  // The one armed failure is spent, so the same call succeeds now and gives the handle for the
  // next two cases.
  HANDLE* h = root->HandleMakeChild(&ev, "/s/mt", HT_NOTE);
  {
    LogCapture log;
    SemTestFailMutexRequests(1);
    EXPECT_EQ(h->HandleDuplicate(&ev, nullptr), nullptr);
    EXPECT_TRUE(log.contains("HandleDuplicate: DosRequestMutex failed, rc=640", 5));
    // The failed duplicate added no pair; the state still has only that of h.
    EXPECT_EQ(Pairs(StateOf(h)), 1u);
  }
  {
    // The teardown logs the time-out and still leaves no pair behind.
    LogCapture log;
    SemTestFailMutexRequests(1);
    qorFree(h, &ev);
    EXPECT_TRUE(log.contains("Handle: DosRequestMutex failed, rc=640", 5));
    EXPECT_EQ(Find("/s/mt"), nullptr);
  }
  qorFree(root, &ev);
  // Also shows that neither the two failed calls nor the teardown without the mutex left an object
  // behind.
  EXPECT_EQ(qorLiveObjectCount(), before);
}

TEST_F(HandleTest, Validate) {
  RecordingSession s;
  LogCapture log;
  char text[128];
  EXPECT_EQ(HandleValidate(nullptr, s.session()), 0);
  std::snprintf(text, sizeof text, "HandleValidate: Null handle (Session=%p)", V(s.session()));
  EXPECT_TRUE(log.contains(text, 5));

  HANDLE* h = Root();
  EXPECT_EQ(HandleValidate(h, s.session()), 1);
  LIST* list = qorNew<LIST>(LISTClass(), &ev);
  int local = 0;
  // A live object of another class and an address that is no object at all are turned down alike,
  // with the same message.
  for (const void* p : {static_cast<const void*>(list), static_cast<const void*>(&local)}) {
    EXPECT_EQ(HandleValidate(p, s.session()), 0);
    std::snprintf(text, sizeof text, "HandleValidate: %p is not a QOR object (Session=%p)", p,
                  V(s.session()));
    EXPECT_TRUE(log.contains(text, 5)) << log.dump();
  }
  qorFree(list, &ev);
  qorFree(h, &ev);
  // The variable still holds the old address, which is no longer that of a live object, so the
  // answer is 0.
  EXPECT_EQ(HandleValidate(h, nullptr), 0);  // gone: its memory is not read
}

TEST_F(HandleTest, DumpOfAHandleTree) {
  RecordingSession s;
  HANDLE* top = Root(s.session(), HT_ADDRBOOK);
  HANDLE* child = top->HandleMakeChild(&ev, "/s/book/x", HT_NOTE);
  DumpCapture out;
  top->qorDumpSelf(&ev, 1);
  LIST* topList = nullptr;
  // The list pointer shows in the line the dump writes for it.
  std::vector<std::string> lines = out.lines();
  // Guards the access to lines[6] below: a shorter dump ends the test here instead of reading past
  // the vector.
  ASSERT_GE(lines.size(), 7u);
  // The dump is the test's source for the address of the list, so this one value is taken from the
  // output and then put into the expected lines.
  std::sscanf(lines[6].c_str(), "    Child Handle List: %p", reinterpret_cast<void**>(&topList));
  ASSERT_NE(topList, nullptr);
  std::vector<std::string> expected = {
      Format("  { --- Handle (type=ADDRBOOK): %p", V(top)),
      Format("    //-- Handle (%p) instance data:", V(top)),
      Format("    Session:           %p", V(s.session())),
      Format("    Object State:      %p", V(nullptr)),
      Format("    Parent Handle:     %p", V(nullptr)),
      Format("    User Data:         %p", V(nullptr)),
      Format("    Child Handle List: %p", V(topList)),
      "      { -- Child Handle List (1 items):",
      Format("  --- Handle: %p", V(child)),
      Format("        //-- Handle (%p) instance data:", V(child)),
      Format("        Session:           %p", V(s.session())),
      Format("        Object State:      %p", V(StateOf(child))),
      Format("        Parent Handle:     %p", V(top)),
      Format("        User Data:         %p", V(nullptr)),
  };
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << i;
  // 23 lines: 8 for top up to the opening of its list, 11 for the child, one closing the list,
  // then the flags, type and closing brace of top.
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines[15], "          { -- Child Handle List (0 items):");
  EXPECT_EQ(lines[16], "          }");
  // Zero flags print as 0000 while top shows 0x06 below, just as printf's %#04x does: the # form
  // puts no 0x before a zero.
  EXPECT_EQ(lines[17], "        Handle Flags:      0000");
  EXPECT_EQ(lines[18], "        Handle Type:       0x02 (NOTE)");
  EXPECT_EQ(lines[19], "      }");
  // Nobody set these flags by hand: making the child marked top as open and opened.
  EXPECT_EQ(lines[20], "    Handle Flags:      0x06");
  EXPECT_EQ(lines[21], "    Handle Type:       0x04 (ADDRBOOK)");
  EXPECT_EQ(lines[22], "  }");
  EXPECT_EQ(out.text().back(), '\n');

  out.clear();
  // A type without a name, to show both fallbacks: the header puts the number after unknown, the
  // type line puts unknown after the number.
  top->HandleSetType(&ev, 7);
  top->qorDumpSelf(&ev, 0);
  lines = out.lines();
  // At level 0 the header starts in the first column; level 1 above moved it two columns to the
  // right.
  EXPECT_EQ(lines.front(), Format("{ --- Handle (type=unknown=0x07): %p", V(top)));
  EXPECT_EQ(lines[lines.size() - 2], "  Handle Type:       0x07 (unknown)");
  EXPECT_EQ(lines.back(), "}");
  qorFree(child, &ev);
  qorFree(top, &ev);
}

}  // namespace
