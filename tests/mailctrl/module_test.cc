// Module start-up and shutdown: the host's exit list and string resources,
// the attach, the exit routine and the class initialiser.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "internal/host/test_hooks.h"
#include "internal/mailctrl/module_heap.h"
#include "mailstor/host/exit_list.h"
#include "mailstor/host/resources.h"
#include "mailstor/host/runtime.h"
#include "mailstor/mailctrl/globalst.h"
#include "mailstor/mailctrl/handle.h"
#include "mailstor/mailctrl/objstate.h"
#include "mailstor/mailctrl/shp.h"
#include "mailstor/module.h"
#include "mailstor/store/storage.h"

namespace {

// --- The host layer ---------------------------------------------------------

std::vector<int> g_ran;
// The reason is added to a base of 10, so one number in g_ran tells both which routine ran and
// why. EXLST_EXIT reports that the routine has finished, and this is what the completion counter
// counts.
void routine_a(unsigned long reason) {
  g_ran.push_back(10 + static_cast<int>(reason));
  HostExitList(EXLST_EXIT, nullptr);
}
void routine_b(unsigned long reason) {
  g_ran.push_back(20 + static_cast<int>(reason));
  HostExitList(EXLST_EXIT, nullptr);
}
// Leaves out the EXLST_EXIT call on purpose: the list must still run it, but must not count it as
// completed.
void routine_c(unsigned long reason) { g_ran.push_back(30 + static_cast<int>(reason)); }

// The high byte of the first argument is the order and the low byte is the function, so 0x1001
// adds at order 0x10 and 0x8001 at 0x80. The list belongs to the process, not to the test, hence
// the final check that the run left nothing registered.
TEST(HostExitList, RunsLowOrderFirstEachOnceAndCountsCompletions) {
  g_ran.clear();
  ASSERT_EQ(HostExitList(0x8001, &routine_a), 0u);
  ASSERT_EQ(HostExitList(0x1001, &routine_b), 0u);
  ASSERT_EQ(HostExitList(0x8001, &routine_c), 0u);
  EXPECT_EQ(HostExitList(0x8001, &routine_c), 0u);  // added again: still once
  // One removal takes routine_c out and the next finds nothing, which proves that the repeated add
  // left a single entry.
  EXPECT_EQ(HostExitList(EXLST_REMOVE, &routine_c), 0u);
  EXPECT_EQ(HostExitList(EXLST_REMOVE, &routine_c), EXLST_ERROR_INVALID_FUNCTION);
  // Registered anew at order 0xFF, routine_c now runs last. The next call is refused for its low
  // byte, 7, although the routine is known.
  ASSERT_EQ(HostExitList(0xFF01, &routine_c), 0u);
  EXPECT_EQ(HostExitList(0x0007, &routine_c), EXLST_ERROR_INVALID_FUNCTION);
  std::uint32_t before = HostExitListQueryCompletions();
  HostExitListRun(TC_TRAP);
  // Order 0x10 runs first, then 0x80, then 0xFF. TC_TRAP is 2, so routine_b logs 20 + 2, routine_a
  // 10 + 2 and routine_c 30 + 2.
  EXPECT_EQ(g_ran, (std::vector<int>{22, 12, 32}));
  EXPECT_EQ(HostExitListQueryCompletions() - before, 2u);  // routine_c never reports
  // A run uses up the registrations, so a second one calls nothing and g_ran keeps its three
  // entries.
  HostExitListRun(TC_EXIT);
  EXPECT_EQ(g_ran.size(), 3u);
  EXPECT_EQ(HostExitListQueryRegistered(&routine_a), 0);
}

TEST(HostExitList, TheRegistrationCanBeMadeToFail) {
  // The argument is how many registrations fail: the next one does, and the same call made again
  // succeeds.
  HostExitListTestFailRegistration(1);
  EXPECT_EQ(HostExitList(0xFF01, &routine_a), EXLST_ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(HostExitListQueryRegistered(&routine_a), 0);
  EXPECT_EQ(HostExitList(0xFF01, &routine_a), 0u);
  EXPECT_EQ(HostExitListQueryRegistered(&routine_a), 1);
  // Taken out again because the list outlives this test and a later run would call routine_a.
  HostExitList(EXLST_REMOVE, &routine_a);
}

// Loads string id through a buffer of size bytes, terminator included, and checks that the
// returned length leaves the terminator out. The x filling keeps stale zeros from passing for a
// terminator the host wrote.
std::string load(std::uint32_t id, std::uint32_t size = 256) {
  std::vector<char> buf(size + 1, 'x');
  std::uint32_t n = HostLoadString(0, id, buf.data(), size);
  EXPECT_EQ(n, std::strlen(buf.data()));
  return buf.data();
}

TEST(HostResources, ParsesNumbersEscapesAndCommentsAndCutsToTheBuffer) {
  std::string image =
      "# comment\n"
      "\n"
      "0\tline\\nfeed\\ttab\\\\back \\q\r\n"
      "7\tfirst\n"
      "7\tsecond\n"
      "x\tnot a number\n"
      "8 no tab\n"
      "9\t" +
      std::string(300, 'a') +
      "\n"
      "10\tlast line without line feed";
  // Lines without a numeric id or without a tab are skipped, the later of two equal ids wins, and
  // an unknown escape such as \q keeps its backslash. An id that is not there loads as an empty
  // string.
  HostSetStringResources(image.data(), image.size());
  EXPECT_EQ(load(0), "line\nfeed\ttab\\back \\q");
  EXPECT_EQ(load(7), "second");
  EXPECT_EQ(load(8), "");
  EXPECT_EQ(load(9), std::string(255, 'a'));
  // A size of 4 leaves room for three characters and the terminator; likewise the default 256 cuts
  // the 300 characters to 255.
  EXPECT_EQ(load(9, 4), "aaa");
  EXPECT_EQ(load(10), "last line without line feed");
  EXPECT_EQ(load(11), "");
  // A null image brings the built-in texts back, as the load of id 3 shows.
  HostSetStringResources(nullptr, 0);
  EXPECT_EQ(load(3), "Processing directory:");
}

// --- The attach and the exit routine ----------------------------------------

// Counts what the module allocates and frees for its texts.
struct HeapLog {
  std::map<void*, int> frees;  // pointer -> times freed
  std::vector<void*> allocs;
  // Counted from 0; the default of -1 matches no allocation, so nothing fails.
  int failAt = -1;  // allocation number that fails
};
HeapLog g_heapLog;
void* counting_alloc(std::size_t n) {
  if (static_cast<int>(g_heapLog.allocs.size()) == g_heapLog.failAt) {
    // The failed attempt is logged too, so the count moves past failAt and the allocations after
    // it succeed.
    g_heapLog.allocs.push_back(nullptr);
    return nullptr;
  }
  void* p = std::malloc(n);
  g_heapLog.allocs.push_back(p);
  return p;
}
void counting_free(void* p) {
  ++g_heapLog.frees[p];
  std::free(p);
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_heapLog = HeapLog();
    // Static, so the table stays valid for as long as the module may use it.
    static const MailStoreTextHeap heap = {&counting_alloc, &counting_free};
    MailStoreSetTextHeap(&heap);
  }
  void TearDown() override {
    // Must come before the heap is reset: texts that counting_alloc handed out have to go back
    // through counting_free. It also frees what a test left loaded after an abnormal end or a
    // failed registration.
    MailStoreModuleExit(TC_EXIT);
    // The result is ignored, since in several tests the routine was never registered or has
    // already been run off the list.
    HostExitList(EXLST_REMOVE, &MailStoreModuleExit);
    MailStoreSetTextHeap(nullptr);
    HostSetStringResources(nullptr, 0);
    HostRuntimeTestFail(false);
  }
  static int texts_loaded() {
    int n = 0;
    // Counts entries that are not null; a text missing from the resources is an empty string and
    // still counts as loaded.
    for (unsigned k = 0; k < MAILSTOR_MSG_TEXT_COUNT; ++k) n += MailStoreQueryMsgText(k) != nullptr;
    return n;
  }
};

TEST_F(ModuleTest, AttachLoadsTheTwentyTwoTextsAndANormalEndFreesEachOnce) {
  ASSERT_EQ(MailStoreModuleInitTerm(0, 0), 1u);
  EXPECT_EQ(HostExitListQueryRegistered(&MailStoreModuleExit), 1);
  EXPECT_EQ(texts_loaded(), 22);
  EXPECT_STREQ(MailStoreQueryMsgText(0), "*** Warning! ***\n");
  EXPECT_STREQ(MailStoreQueryMsgText(1),
               "All index files under directory tree %s\nwill be overwritten!\n");
  EXPECT_STREQ(MailStoreQueryMsgText(11), "TraverseDir: can't create a file pipe");
  EXPECT_STREQ(MailStoreQueryMsgText(21), "Undeliverable mail for %s (%.50s)");
  // Valid indexes are 0 to 21; one past the end gives null.
  EXPECT_EQ(MailStoreQueryMsgText(22), nullptr);

  EXPECT_EQ(MailStoreModuleInitTerm(0, 1), 1u);  // a detach frees nothing
  EXPECT_TRUE(g_heapLog.frees.empty());

  std::uint32_t done = HostExitListQueryCompletions();
  HostExitListRun(TC_EXIT);  // what the process end does
  EXPECT_EQ(HostExitListQueryCompletions() - done, 1u);
  ASSERT_EQ(g_heapLog.allocs.size(), 22u);
  for (void* p : g_heapLog.allocs) EXPECT_EQ(g_heapLog.frees[p], 1) << p;  // text 11 too
  // With each of the 22 pointers checked above, an unchanged map size means that no other pointer,
  // null included, was freed.
  EXPECT_EQ(g_heapLog.frees.size(), 22u);
  EXPECT_EQ(texts_loaded(), 0);
  MailStoreModuleExit(TC_EXIT);  // a second run finds nothing left to free
  EXPECT_EQ(g_heapLog.frees.size(), 22u);
}

TEST_F(ModuleTest, AnAbnormalEndFreesNothingAndStillReportsCompletion) {
  ASSERT_EQ(MailStoreModuleInitTerm(0, 0), 1u);
  for (unsigned long reason : {TC_HARDERROR, TC_TRAP, TC_KILLPROCESS}) {
    std::uint32_t done = HostExitListQueryCompletions();
    // Called directly instead of through the list, which would drop the registration after the
    // first reason.
    MailStoreModuleExit(reason);
    EXPECT_EQ(HostExitListQueryCompletions() - done, 1u) << reason;
  }
  EXPECT_TRUE(g_heapLog.frees.empty());
  EXPECT_EQ(texts_loaded(), 22);
}

TEST_F(ModuleTest, FlagsOtherThanAttachAndDetachAreRefusedAndChangeNothing) {
  for (unsigned long flag : {2ul, 3ul, 0xFFFFFFFFul}) {
    EXPECT_EQ(MailStoreModuleInitTerm(0, flag), 0u) << flag;
  }
  EXPECT_EQ(texts_loaded(), 0);
  EXPECT_EQ(HostExitListQueryRegistered(&MailStoreModuleExit), 0);
}

TEST_F(ModuleTest, ARuntimeThatFailsToStartRefusesTheLoad) {
  HostRuntimeTestFail(true);
  // The runtime has to start before anything else is set up, so a refusal leaves no texts and no
  // exit routine behind.
  EXPECT_EQ(MailStoreModuleInitTerm(0, 0), 0u);
  EXPECT_EQ(texts_loaded(), 0);
  EXPECT_EQ(HostExitListQueryRegistered(&MailStoreModuleExit), 0);
}

TEST_F(ModuleTest, AFailedRegistrationGoesUnnoticed) {
  HostExitListTestFailRegistration(1);
  // The attach still reports success, but no exit routine will free the texts at process end; here
  // TearDown does it by calling the routine itself.
  EXPECT_EQ(MailStoreModuleInitTerm(0, 0), 1u);
  EXPECT_EQ(HostExitListQueryRegistered(&MailStoreModuleExit), 0);
  EXPECT_EQ(texts_loaded(), 22);
}

TEST_F(ModuleTest, AFailedAllocationLeavesOnlyThatEntryNull) {
  // Texts are allocated one each in index order, so allocation 5 belongs to text 5. The other 21
  // load, and text 6 keeps its own index.
  g_heapLog.failAt = 5;
  ASSERT_EQ(MailStoreModuleInitTerm(0, 0), 1u);
  EXPECT_EQ(MailStoreQueryMsgText(5), nullptr);
  EXPECT_EQ(texts_loaded(), 21);
  EXPECT_STREQ(MailStoreQueryMsgText(6), "processed book");
}

TEST_F(ModuleTest, LongTextsAreCutTo255CharactersAndMissingOnesAreEmpty) {
  // Text 0 is exactly at the limit of 255 characters and must come through whole; text 1 is far
  // over it and is cut. Id 2 is not in the image.
  std::string image = "0\t" + std::string(255, 'b') + "\n1\t" + std::string(1000, 'c') + "\n";
  HostSetStringResources(image.data(), image.size());
  ASSERT_EQ(MailStoreModuleInitTerm(0, 0), 1u);
  EXPECT_EQ(std::string(MailStoreQueryMsgText(0)), std::string(255, 'b'));
  EXPECT_EQ(std::string(MailStoreQueryMsgText(1)), std::string(255, 'c'));
  EXPECT_STREQ(MailStoreQueryMsgText(2), "");
}

// --- The class initialiser --------------------------------------------------

TEST(ModuleClasses, TheInitialiserMakesEveryClassAndTheGlobalState) {
  // The global state is made once and stays for the whole process, so the null check below holds
  // only if no earlier test has made it.
  if (GlobalStateQueryGlobalState())
    GTEST_SKIP() << "an earlier test of this process made the global state";
  EXPECT_EQ(GLOBALSTClassData.classObject, nullptr);
  MAILSTOR_QORInitModule(1, 2);
  GLOBALST* gs = GlobalStateQueryGlobalState();
  ASSERT_NE(gs, nullptr);
  EXPECT_EQ(gs->qorGetClass(), GLOBALSTClassData.classObject);
  EXPECT_NE(gs->GlobalStateQueryMutexHandle(nullptr), 0u);

  struct Expect {
    QorClass* cls;
    const char* name;
    const char* parent;
    const char* meta;
    int methods;  // -1: the storage classes count their own
    int major;
  };
  // Built only after the initialiser has run, because the table copies the classObject pointers,
  // which are null until then.
  const Expect cases[] = {
      {GLOBALSTClassData.classObject, "GLOBALST", "QLOBJ", "QorClass", 5, 1},
      {OBJSTATEClassData.classObject, "OBJSTATE", "LISTITEM", "QorClass", 13, 1},
      {HANDLEClassData.classObject, "HANDLE", "LISTITEM", "M_HANDLE", 26, 1},
      {M_HANDLEClassData.classObject, "M_HANDLE", "M_QLANY", "QorClass", 2, 0},
      {SHPClassData.classObject, "SHP", "LISTITEM", "QorClass", 4, 1},
      {MAILSTORClassData.classObject, "MAILSTOR", "QLANY", "QorClass", -1, 0},
      {MSFILEClassData.classObject, "MSFILE", "MAILSTOR", "QorClass", -1, 0},
  };
  for (const Expect& e : cases) {
    ASSERT_NE(e.cls, nullptr) << e.name;
    EXPECT_STREQ(e.cls->qorGetName(), e.name);
    EXPECT_STREQ(e.cls->qorGetParent()->qorGetName(), e.parent) << e.name;
    EXPECT_STREQ(e.cls->qorGetMetaclass()->qorGetName(), e.meta) << e.name;
    if (e.methods >= 0) {
      EXPECT_EQ(e.cls->qorGetMethodNames().size(), static_cast<std::size_t>(e.methods)) << e.name;
    }
    EXPECT_EQ(e.cls->qorGetMajorVersion(), e.major) << e.name;
  }
  // Slots count from 1, so the last method's slot equals the class's method count in the table
  // above: 26 for HANDLE, 13 for OBJSTATE and 2 for M_HANDLE. A method added or moved shows up
  // here.
  EXPECT_EQ(HANDLEClassData.classObject->qorGetMethodSlot("HandleDeleteCheck"), 25);
  EXPECT_EQ(HANDLEClassData.classObject->qorGetMethodSlot("HandleTreeCopy"), 26);
  EXPECT_EQ(OBJSTATEClassData.classObject->qorGetMethodSlot("ObjStateDeleteCheck"), 13);
  EXPECT_EQ(M_HANDLEClassData.classObject->qorGetMethodSlot("HandleQueryHandleFromPhysName"), 2);

  MAILSTOR_QORInitModule(0, 0);  // once per process: the global state stays
  EXPECT_EQ(GlobalStateQueryGlobalState(), gs);
}

}  // namespace
