// Object states and (session, handle) pairs: the pair list, names, the
// delete check, the dumps and the lock.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/test_hooks.h"
#include "mailctrl/registry_fixture.h"
#include "mailstor/mailctrl/handle.h"
#include "support/dump_capture.h"
#include "support/log_capture.h"

namespace {

SESSION* fake_session(std::uintptr_t n) { return reinterpret_cast<SESSION*>(n * 0x100); }
HANDLE* fake_handle(std::uintptr_t n) { return reinterpret_cast<HANDLE*>(n * 0x1000); }

class ObjStateTest : public RegistryTest {
 protected:
  SHP* Pair(SESSION* s, HANDLE* h) {
    SHP* p = qorNew<SHP>(SHPClass(), &ev);
    p->SHPSetSession(&ev, s);
    p->SHPSetHandle(&ev, h);
    return p;
  }
};

TEST_F(ObjStateTest, ANewObjectStateIsEmpty) {
  OBJSTATE* os = Named(nullptr);
  EXPECT_EQ(os->ObjStateQueryPhysName(&ev), nullptr);
  EXPECT_EQ(os->ObjStateQueryUserData(&ev), nullptr);
  EXPECT_EQ(os->ObjStateQueryItemCount(&ev, 1), 0u);
  EXPECT_EQ(os->ObjStateQueryFirstItem(&ev, 1), nullptr);
  EXPECT_EQ(os->ObjStateDeleteCheck(&ev, OSDC_DELETE), 1u);  // counters start at 0
  qorFree(os, &ev);
}

TEST_F(ObjStateTest, FindSHPMatchesNullArgumentsAsAnything) {
  OBJSTATE* os = Named("/f/a");
  SESSION* s1 = fake_session(1);
  SESSION* s2 = fake_session(2);
  EXPECT_EQ(os->ObjStateFindSHP(&ev, nullptr, nullptr), nullptr);
  SHP* p3 = Pair(s1, fake_handle(3));
  SHP* p2 = Pair(s2, fake_handle(2));
  SHP* p1 = Pair(s1, fake_handle(1));
  for (SHP* p : {p3, p2, p1}) os->ObjStateInsertItem(&ev, 1, p);  // at the head: p1 p2 p3
  const struct {
    SESSION* session;
    HANDLE* handle;
    SHP* found;
  } cases[] = {
      {nullptr, fake_handle(2), p2}, {s1, nullptr, p1},
      {nullptr, nullptr, p1},        {s1, fake_handle(3), p3},
      {s2, fake_handle(1), nullptr}, {fake_session(9), nullptr, nullptr},
  };
  for (const auto& c : cases)
    EXPECT_EQ(os->ObjStateFindSHP(&ev, c.session, c.handle), c.found)
        << c.session << " " << c.handle;
  os->ObjStateInsertItem(&ev, 1, p1);  // listed twice: the walk still ends
  EXPECT_EQ(os->ObjStateFindSHP(&ev, s2, fake_handle(9)), nullptr);
  os->ObjStateRemoveItem(&ev, 1, p1);
  qorFree(os, &ev);  // destroys the pairs
  EXPECT_FALSE(qorIsLive(p2));
}

TEST_F(ObjStateTest, ThePairListUnlinksDestroysAndRefusesOtherKinds) {
  OBJSTATE* os = Named("/p/a");
  SHP* a = Pair(nullptr, fake_handle(1));
  SHP* b = Pair(nullptr, fake_handle(2));
  EXPECT_EQ(os->ObjStateInsertItem(&ev, 1, a), 0u);
  EXPECT_EQ(os->ObjStateInsertItem(&ev, 1, b), 0u);
  EXPECT_EQ(os->ObjStateQueryFirstItem(&ev, 1), b);
  EXPECT_EQ(os->ObjStateQueryNextItem(&ev, 1, b), a);
  EXPECT_EQ(os->ObjStateQueryNextItem(&ev, 1, a), nullptr);
  for (std::uint32_t kind : {0u, 2u}) {
    EXPECT_EQ(os->ObjStateInsertItem(&ev, kind, a), 1u);
    EXPECT_EQ(os->ObjStateRemoveItem(&ev, kind, a), 1u);
    EXPECT_EQ(os->ObjStateDeleteItem(&ev, kind, a), 1u);
    EXPECT_EQ(os->ObjStateDeleteAllItems(&ev, kind), 0u);
    EXPECT_EQ(os->ObjStateQueryItemCount(&ev, kind), 1u);
    EXPECT_EQ(os->ObjStateQueryFirstItem(&ev, kind), nullptr);
    EXPECT_EQ(os->ObjStateQueryNextItem(&ev, kind, b), nullptr);
  }
  EXPECT_EQ(os->ObjStateQueryItemCount(&ev, 1), 2u);
  EXPECT_EQ(os->ObjStateRemoveItem(&ev, 1, a), 0u);
  EXPECT_TRUE(qorIsLive(a));
  EXPECT_EQ(os->ObjStateDeleteItem(&ev, 1, b), 0u);
  EXPECT_FALSE(qorIsLive(b));
  os->ObjStateInsertItem(&ev, 1, a);
  os->ObjStateInsertItem(&ev, 1, Pair(nullptr, nullptr));
  EXPECT_EQ(os->ObjStateDeleteAllItems(&ev, 1), 0u);
  EXPECT_FALSE(qorIsLive(a));
  EXPECT_EQ(os->ObjStateQueryItemCount(&ev, 1), 0u);
  qorFree(os, &ev);
}

TEST_F(ObjStateTest, SetPhysNameRefilesTheObjectState) {
  OBJSTATE* os = Named("/n/Box");
  EXPECT_EQ(Find("/n/Box"), os);
  // Another case of the same name: a different name on this host.
  EXPECT_EQ(os->ObjStateSetPhysName(&ev, "/n/BOX"), 0u);
  EXPECT_EQ(Find("/n/BOX"), os);
  EXPECT_EQ(Find("/n/Box"), nullptr);
  // The name it already has.
  EXPECT_EQ(os->ObjStateSetPhysName(&ev, os->ObjStateQueryPhysName(&ev)), 0u);
  EXPECT_STREQ(os->ObjStateQueryPhysName(&ev), "/n/BOX");
  EXPECT_EQ(Find("/n/BOX"), os);
  // No name: out of the table, the old name freed (the sanitizer build would
  // report it otherwise).
  EXPECT_EQ(os->ObjStateSetPhysName(&ev, nullptr), 3u);
  EXPECT_EQ(os->ObjStateQueryPhysName(&ev), nullptr);
  EXPECT_EQ(Find("/n/BOX"), nullptr);
  EXPECT_EQ(os->ObjStateSetPhysName(&ev, "/n/again"), 0u);
  EXPECT_EQ(Find("/n/again"), os);
  qorFree(os, &ev);  // its teardown takes it out of the table
  EXPECT_EQ(Find("/n/again"), nullptr);
}

TEST_F(ObjStateTest, DeleteCheckFollowsTheDecisionTable) {
  const std::uint16_t D = OSDC_DELETE, B = OSDC_BLOCK, U = OSDC_UNBLOCK;
  const struct {
    std::vector<std::uint16_t> types;
    std::vector<std::uint32_t> results;
  } cases[] = {
      {{B, B, D, U, U}, {1, 1, 0, 0, 1}},
      {{D, B, D}, {1, 0, 0}},
      {{U, D}, {0, 1}},  // an unblock on a fresh state leaves the count at 0
      {{B, D, B, U, U, B}, {1, 0, 1, 0, 1, 0}},  // blocks are granted while a deletion waits
      {{D, U}, {1, 1}},                          // deleted: an unblock still tells of the deletion
      {{0, 4, D}, {0, 0, 1}},                    // invalid types change nothing
      {{B, 0xFFFF, U, D}, {1, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    OBJSTATE* os = Named(nullptr);
    std::vector<std::uint32_t> got;
    for (std::uint16_t t : c.types) got.push_back(os->ObjStateDeleteCheck(&ev, t));
    EXPECT_EQ(got, c.results) << ::testing::PrintToString(c.types);
    qorFree(os, &ev);
  }
}

TEST_F(ObjStateTest, DeleteCheckLogsItsStateBeforeAndAfter) {
  OBJSTATE* os = Named(nullptr);
  os->ObjStateDeleteCheck(&ev, OSDC_BLOCK);
  LogCapture log;
  os->ObjStateDeleteCheck(&ev, OSDC_DELETE);
  os->ObjStateDeleteCheck(&ev, 4);
  os->ObjStateDeleteCheck(&ev, 0);
  std::vector<std::string> texts;
  for (const LogRecord& r : log.records()) {
    EXPECT_EQ(r.module, "OBJSTATE");
    texts.push_back(std::to_string(r.level) + " " + r.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "3 ObjStateDeleteCheck: Flags=0, Block=1, Type=1",
                       "3 ObjStateDeleteCheck: Flags=1, Block=1, rc=0",
                       "3 ObjStateDeleteCheck: Flags=1, Block=1, Type=4",
                       "5 ObjStateDeleteCheck: Invalid type 4",
                       "3 ObjStateDeleteCheck: Flags=1, Block=1, rc=0",
                       "3 ObjStateDeleteCheck: Flags=1, Block=1, Type=0",
                       "5 ObjStateDeleteCheck: Invalid type 0",
                       "3 ObjStateDeleteCheck: Flags=1, Block=1, rc=0",
                   }));
  qorFree(os, &ev);
}

TEST_F(ObjStateTest, TheBlockCountStopsAt65535) {
  OBJSTATE* os = Named(nullptr);
  LogCapture log(5);
  for (int i = 0; i < 0xFFFF; ++i) ASSERT_EQ(os->ObjStateDeleteCheck(&ev, OSDC_BLOCK), 1u);
  EXPECT_EQ(os->ObjStateDeleteCheck(&ev, OSDC_BLOCK), 0u);
  EXPECT_TRUE(log.contains("ObjStateDeleteCheck: too many blocks (65535)", 5));
  EXPECT_EQ(os->ObjStateDeleteCheck(&ev, OSDC_DELETE), 0u);  // still blocked
  for (int i = 1; i < 0xFFFF; ++i) ASSERT_EQ(os->ObjStateDeleteCheck(&ev, OSDC_UNBLOCK), 0u);
  EXPECT_EQ(os->ObjStateDeleteCheck(&ev, OSDC_UNBLOCK), 1u);
  qorFree(os, &ev);
}

TEST_F(ObjStateTest, WithoutTheMutexEveryLockingMethodFailsAndChangesNothing) {
  OBJSTATE* os = Named("/l/a");
  SHP* in = Pair(fake_session(1), fake_handle(1));
  SHP* out = Pair(nullptr, fake_handle(2));
  os->ObjStateInsertItem(&ev, 1, in);
  os->ObjStateDeleteCheck(&ev, OSDC_BLOCK);
  const struct {
    const char* message;
    std::function<bool()> failed;  // the call's failure value came back
  } cases[] = {
      {"ObjStateInsertItem", [&] { return os->ObjStateInsertItem(&ev, 1, out) == 1; }},
      {"ObjStateRemoveItem", [&] { return os->ObjStateRemoveItem(&ev, 1, in) == 1; }},
      {"ObjStateDeleteItem", [&] { return os->ObjStateDeleteItem(&ev, 1, in) == 1; }},
      {"ObjStateDeleteAllItems", [&] { return os->ObjStateDeleteAllItems(&ev, 1) == 1; }},
      {"ObjStateQueryFirstItem", [&] { return os->ObjStateQueryFirstItem(&ev, 1) == nullptr; }},
      {"ObjStateQueryNextItem", [&] { return os->ObjStateQueryNextItem(&ev, 1, in) == nullptr; }},
      {"ObjStateSetPhysName", [&] { return os->ObjStateSetPhysName(&ev, "/l/b") == 3; }},
      {"ObjStateQueryItemCount", [&] { return os->ObjStateQueryItemCount(&ev, 1) == 1; }},
      {"ObjStateFindSHP", [&] { return os->ObjStateFindSHP(&ev, nullptr, nullptr) == nullptr; }},
      {"ObjStateDeleteCheck", [&] { return os->ObjStateDeleteCheck(&ev, OSDC_DELETE) == 0; }},
      {"OBJSTATEqorDumpSelfInt",
       [&] {
         DumpCapture dump;
         os->qorDumpSelfInt(&ev, 0);
         return dump.text().empty();
       }},
  };
  for (const auto& c : cases) {
    LogCapture log;
    SemTestFailMutexRequests(1);
    EXPECT_TRUE(c.failed()) << c.message;
    SemTestFailMutexRequests(0);
    EXPECT_EQ(log.count(std::string(c.message) + ": SemRequestMutex failed, rc=640", 5), 1)
        << log.dump();
    // Nothing changed.
    EXPECT_EQ(os->ObjStateQueryItemCount(&ev, 1), 1u) << c.message;
    EXPECT_EQ(os->ObjStateQueryFirstItem(&ev, 1), in) << c.message;
    EXPECT_STREQ(os->ObjStateQueryPhysName(&ev), "/l/a") << c.message;
    EXPECT_EQ(Find("/l/a"), os) << c.message;
  }
  // The block still holds: the deletion waits for its unblock.
  EXPECT_EQ(os->ObjStateDeleteCheck(&ev, OSDC_DELETE), 0u);
  EXPECT_EQ(os->ObjStateDeleteCheck(&ev, OSDC_UNBLOCK), 1u);
  qorFree(out, &ev);
  qorFree(os, &ev);
}

TEST_F(ObjStateTest, TheDumpsShowNamesPairsAndHandles) {
  OBJSTATE* os = Named("/d/InBox");
  int marker;
  os->ObjStateSetUserData(&ev, &marker);
  HANDLE* folder = qorNew<HANDLE>(HANDLEClass(), &ev);
  folder->HandleSetType(&ev, HT_FOLDER);
  folder->HandleSetFlag(&ev, HF_OPEN | HF_OPENED, 1);
  HANDLE* odd = qorNew<HANDLE>(HANDLEClass(), &ev);
  odd->HandleSetType(&ev, 7);
  odd->HandleSetFlag(&ev, HF_OPENED, 1);
  SHP* none = Pair(nullptr, nullptr);
  SHP* sevens = Pair(fake_session(5), odd);
  SHP* open = Pair(fake_session(6), folder);
  for (SHP* p : {none, sevens, open}) os->ObjStateInsertItem(&ev, 1, p);

  DumpCapture dump;
  os->qorDumpSelf(&ev, 0);
  auto ptr = [](const void* p) { return Format("%p", p); };
  std::vector<std::string> expected = {
      "{ --- Object State: " + ptr(os),
      "  //-- Object State (" + ptr(os) + ") instance data:",
      "  Physical name:          /d/InBox",
      "  User Data:              " + ptr(&marker),
      "  (Session, Handle) List: ",  // the list's address follows
      "    { -- (Session, Handle) List (3 items):",
      "      //-- (Session, Handle) (" + ptr(open) + ") instance data:",
      "      Session: " + ptr(fake_session(6)),
      "      Handle:  " + ptr(folder) + " (FOLDER, open)",
      "      //-- (Session, Handle) (" + ptr(sevens) + ") instance data:",
      "      Session: " + ptr(fake_session(5)),
      "      Handle:  " + ptr(odd) + " (unknown=0x07)",
      "      //-- (Session, Handle) (" + ptr(none) + ") instance data:",
      "      Session: (null)",
      "      Handle:  (null) (null)",
      "    }",
      "}",
  };
  std::vector<std::string> lines = dump.lines();
  ASSERT_EQ(lines.size(), expected.size()) << dump.text();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == 4)
      EXPECT_EQ(lines[i].rfind(expected[i] + "0x", 0), 0u) << lines[i];
    else
      EXPECT_EQ(lines[i], expected[i]);
  }

  dump.clear();
  open->qorDumpSelf(&ev, 2);
  EXPECT_EQ(dump.lines(), (std::vector<std::string>{
                              "    { --- (Session, Handle) Pair: " + ptr(open),
                              "      //-- (Session, Handle) (" + ptr(open) + ") instance data:",
                              "      Session: " + ptr(fake_session(6)),
                              "      Handle:  " + ptr(folder) + " (FOLDER, open)",
                              "    }",
                          }));
  const struct {
    std::uint32_t type;
    const char* text;
  } types[] = {{HT_NOTE, "NOTE"},
               {HT_NOTEPART, "NOTEPART"},
               {HT_ADDRBOOK, "ADDRBOOK"},
               {HT_UNKNOWN, "unknown=0000"},
               {0x123, "unknown=0x123"}};
  for (const auto& t : types) {
    odd->HandleSetType(&ev, t.type);
    dump.clear();
    sevens->qorDumpSelfInt(&ev, 0);
    EXPECT_EQ(dump.lines().at(2), "Handle:  " + ptr(odd) + " (" + t.text + ")");
  }
  qorFree(os, &ev);
  qorFree(folder, &ev);
  qorFree(odd, &ev);
}

}  // namespace
