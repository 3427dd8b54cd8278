// Shared by the handle tests: the registry, server sessions and helpers to
// make handles and look at what the registry holds.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/test_hooks.h"
#include "mailstor/base/index.h"
#include "mailstor/base/pipe.h"
#include "mailstor/base/sem.h"
#include "mailstor/mailctrl/globalst.h"
#include "mailstor/mailctrl/handle.h"
#include "mailstor/mailctrl/objstate.h"
#include "mailstor/mailctrl/shp.h"
#include "mailstor/server/ssession.h"
#include "mailstor/store/storage.h"
#include "support/start_up.h"

// One record of a folder index as read back.
struct Record {
  std::string fileName;
  std::string name;
  std::uint32_t kind = 0;
  std::uint32_t childCount = 0;
  bool created = false;   // date field 2
  bool accessed = false;  // date field 8
};

// The records of a folder's index, in file order.
inline std::vector<Record> ReadIndex(const std::string& dir) {
  Environment ev;
  std::vector<Record> out;
  auto* store = qorNew<MSFILE>(MSFILEClass(), &ev);
  PIPE* pipe = store->MailStoreOpenIndex(&ev, (dir + "/QLBOX.NDX").c_str(), 'R');
  if (pipe) {
    auto* e = static_cast<INDEX*>(INDEXClass()->M_IndexCreate(&ev));
    while (true) {
      std::uint32_t rc = store->MailStoreReadIndex(&ev, pipe, e);
      if (rc != 0 && rc != 0xE0000401) break;
      Record r;
      r.fileName = e->IndexQueryFileName(&ev) ? e->IndexQueryFileName(&ev) : "";
      r.name = e->ObjQueryName(&ev) ? e->ObjQueryName(&ev) : "";
      r.kind = e->IndexQueryKind(&ev);
      r.childCount = e->IndexQueryChildCount(&ev);
      r.created = e->IndexQueryDate(&ev, 2) != nullptr;
      r.accessed = e->IndexQueryDate(&ev, 8) != nullptr;
      out.push_back(r);
      e->IndexClear(&ev);
    }
    qorFree(e, &ev);
    store->MailStoreCloseIndex(&ev, pipe);
  }
  qorFree(store, &ev);
  return out;
}

class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartRegistry();
    gs = GlobalStateQueryGlobalState();
    ASSERT_NE(gs, nullptr);
    HANDLEClass();  // the classes exist before objects are counted
    OBJSTATEClass();
    SHPClass();
    PTRClass();
  }
  void TearDown() override { SemTestFailMutexRequests(0); }

  // A bare handle in the session (no object state, no parent), to make
  // children under.
  HANDLE* Root(SESSION* session = nullptr, std::uint32_t type = HT_FOLDER) {
    HANDLE* h = qorNew<HANDLE>(HANDLEClass(), &ev);
    h->HandleInsertItem(&ev, HI_SESSION, session);
    h->HandleSetType(&ev, type);
    return h;
  }
  // The registry keeps the bucket list of a name once it has been used:
  // filing the names once before objects are counted keeps those lists out
  // of the count.
  void Prime(const std::vector<std::string>& names) {
    for (const std::string& n : names) {
      auto* os = qorNew<OBJSTATE>(OBJSTATEClass(), &ev);
      os->ObjStateSetPhysName(&ev, n.c_str());
      GlobalStateLock lock(&ev);
      gs->GlobalStateDeleteItem(&ev, GLOBALST_KIND_OBJSTATE, os);
    }
  }
  OBJSTATE* Find(const std::string& name) {
    return gs->GlobalStateFindObjFromPhysName(&ev, name.c_str());
  }
  static OBJSTATE* StateOf(Environment* ev, HANDLE* h) {
    return static_cast<OBJSTATE*>(h->HandleQueryFirstItem(ev, HI_OBJSTATE));
  }
  OBJSTATE* StateOf(HANDLE* h) { return StateOf(&ev, h); }
  std::uint32_t Pairs(OBJSTATE* os) { return os->ObjStateQueryItemCount(&ev, OBJSTATE_KIND_SHP); }
  HANDLE* ParentOf(HANDLE* h) {
    return static_cast<HANDLE*>(h->HandleQueryFirstItem(&ev, HI_PARENT));
  }
  // The children in list order.
  std::vector<HANDLE*> Children(HANDLE* h) {
    std::vector<HANDLE*> out;
    for (auto* c = static_cast<HANDLE*>(h->HandleQueryFirstItem(&ev, HI_CHILDREN)); c;
         c = h->HandleQueryNextItem(&ev, HI_CHILDREN, c)) {
      out.push_back(c);
      if (out.size() > 100000) break;  // a cycle would never end
    }
    return out;
  }

  Environment ev;
  GLOBALST* gs = nullptr;
};
