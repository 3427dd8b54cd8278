// The object-model runtime: class building, init and uninit order, validity.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mailstor/qor.h"

namespace {

// Written by the init and uninit hooks below, so its order is the order of the calls. It outlives
// a test, so clear it just before the call whose hooks are to be checked.
std::vector<std::string> g_calls;

class TBASE : public QorObject {
 public:
  void qorInit(Environment*) { g_calls.push_back("init BASE"); }
  void qorUninit(Environment*) { g_calls.push_back("uninit BASE"); }
};
// A TMID still has TBASE's hooks by C++ inheritance, so the single "init BASE" expected for a
// TLEAF shows that this class in between does not run them a second time.
class TMID : public TBASE {};  // overrides neither
class TLEAF : public TMID {
 public:
  void qorInit(Environment*) { g_calls.push_back("init LEAF"); }
  void qorUninit(Environment*) { g_calls.push_back("uninit LEAF"); }
};
class M_TLEAF : public QorClass {
 public:
  int M_Hello(Environment*) { return 42; }
};

// The second argument is the type of the class object: TLEAF names M_TLEAF, which is why
// TLEAFClass() can be held as an M_TLEAF* and M_Hello called on it. In the definitions, the two
// closing flags are true just for the classes that write their own qorInit and qorUninit.
QOR_DECLARE_CLASS(TBASE, QorClass)
QOR_DECLARE_CLASS(TMID, QorClass)
QOR_DECLARE_CLASS(M_TLEAF, QorClass)
QOR_DECLARE_CLASS(TLEAF, M_TLEAF)
QOR_DEFINE_CLASS(TBASE, QorClass, nullptr, nullptr,
                 qorDescribe<TBASE>("TBASE", "QorObject", {"A", "B"}, true, true))
QOR_DEFINE_CLASS(TMID, QorClass, &TBASENewClass, nullptr,
                 qorDescribe<TMID>("TMID", "TBASE", {}, false, false))
QOR_DEFINE_CLASS(M_TLEAF, QorClass, nullptr, nullptr,
                 qorDescribe<M_TLEAF>("M_TLEAF", "QorClass", {"M_Hello"}, false, false))
QOR_DEFINE_CLASS(TLEAF, M_TLEAF, &TMIDNewClass, &M_TLEAFNewClass,
                 qorDescribe<TLEAF>("TLEAF", "TMID", {"C"}, true, true))

TEST(Qor, InitRunsRootDownAndUninitMostDerivedUp) {
  Environment ev;
  g_calls.clear();
  TLEAF* obj = qorNew<TLEAF>(TLEAFClass(), &ev);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"init BASE", "init LEAF"}));
  g_calls.clear();
  qorFree(obj, &ev);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"uninit LEAF", "uninit BASE"}));
}

TEST(Qor, ClassObjectsAreInstancesOfTheirMetaclass) {
  Environment ev;
  M_TLEAF* cls = TLEAFClass();
  EXPECT_STREQ(cls->qorGetName(), "TLEAF");
  EXPECT_STREQ(cls->qorGetMetaclass()->qorGetName(), "M_TLEAF");
  EXPECT_EQ(cls->qorGetMetaclass(), M_TLEAFClass());
  EXPECT_EQ(cls->M_Hello(&ev), 42);
  EXPECT_EQ(cls->qorGetParent(), TMIDClass());
  // Slots start at 1 within the class's own method list: C is 1 in TLEAF, not 3 after the
  // inherited A and B.
  EXPECT_EQ(cls->qorGetMethodSlot("C"), 1);
  EXPECT_EQ(TBASEClass()->qorGetMethodSlot("B"), 2);
  EXPECT_EQ(qorFindClass("TLEAF"), cls);
  EXPECT_EQ(TLEAFCClassData.parentClass, TMIDClass());
}

TEST(Qor, ObjIsAFollowsInheritanceAndNeverAcceptsFreedObjects) {
  Environment ev;
  TLEAF* leaf = qorNew<TLEAF>(TLEAFClass(), &ev);
  TBASE* base = qorNew<TBASE>(TBASEClass(), &ev);
  EXPECT_EQ(qorObjIsA(leaf, TBASEClass()), 1);
  EXPECT_EQ(qorObjIsA(leaf, TLEAFClass()), 1);
  EXPECT_EQ(qorObjIsA(base, TLEAFClass()), 0);
  int onStack = 0;
  EXPECT_EQ(qorObjIsA(&onStack, TBASEClass()), 0);
  EXPECT_EQ(qorObjIsA(nullptr, TBASEClass()), 0);
  // The object is still allocated here; losing its cookie is enough to fail the check.
  qorEatCookie(base);
  EXPECT_EQ(qorObjIsA(base, TBASEClass()), 0);
  qorFree(base, &ev);
  const void* freed = leaf;
  qorFree(leaf, &ev);
  EXPECT_EQ(qorObjIsA(freed, TBASEClass()), 0);
}

// qorFree asks the registry before it reads anything of what it is given:
// a second free, a free from inside the object's own teardown, and a pointer
// that never was an object are all left alone (under ASan, a read of freed
// memory would fail the test); an object whose cookie was eaten is freed.
TEST(Qor, FreeLeavesAloneWhatIsNotALiveObject) {
  Environment ev;
  TLEAF* leaf = qorNew<TLEAF>(TLEAFClass(), &ev);
  qorFree(leaf, &ev);
  // Cleared after the first free, so an empty list means the second one ran no hooks.
  g_calls.clear();
  qorFree(leaf, &ev);  // freed already
  EXPECT_TRUE(g_calls.empty());

  int onStack = 7;
  qorFree(reinterpret_cast<QorObject*>(&onStack), &ev);
  EXPECT_EQ(onStack, 7);
  void* raw = std::malloc(64);
  // Fills the block with nonzero garbage where an object's fields would be. The std::free below
  // also relies on qorFree not having released it.
  std::memset(raw, 0xA5, 64);
  qorFree(static_cast<QorObject*>(raw), &ev);
  std::free(raw);

  TBASE* eaten = qorNew<TBASE>(TBASEClass(), &ev);
  qorEatCookie(eaten);
  g_calls.clear();
  qorFree(eaten, &ev);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"uninit BASE"}));
}

TEST(Qor, DumpsGoThroughTheSettableCharacterOutput) {
  std::string out;
  // A lambda without captures converts to a plain function pointer, so the string has to travel
  // through ctx.
  qorSetCharOutput([](char c, void* ctx) { static_cast<std::string*>(ctx)->push_back(c); }, &out);
  qorIndentPrintf(2, "x=%d\n", 7);
  // Must come before out is destroyed, or a later dump would write through a dangling pointer.
  qorSetCharOutput(nullptr, nullptr);
  // Indent 2 gives four spaces, two for each level.
  EXPECT_EQ(out, "    x=7\n");
}

}  // namespace
