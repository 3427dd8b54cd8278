// Shared by the registry tests: the global state and named object states.
#pragma once

#include <gtest/gtest.h>

#include "internal/base/test_hooks.h"
#include "mailstor/mailctrl/globalst.h"
#include "mailstor/mailctrl/objstate.h"
#include "mailstor/mailctrl/shp.h"
#include "support/start_up.h"

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartRegistry();
    gs = GlobalStateQueryGlobalState();
    ASSERT_NE(gs, nullptr);
  }
  void TearDown() override { SemTestFailMutexRequests(0); }

  // A new object state filed under name (or unnamed for null).
  OBJSTATE* Named(const char* name) {
    auto* os = qorNew<OBJSTATE>(OBJSTATEClass(), &ev);
    if (name) os->ObjStateSetPhysName(&ev, name);
    return os;
  }
  OBJSTATE* Find(const char* name) { return gs->GlobalStateFindObjFromPhysName(&ev, name); }

  Environment ev;
  GLOBALST* gs = nullptr;
};
