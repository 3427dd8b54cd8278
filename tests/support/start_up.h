// Starting the library in a test program: the whole module as a host
// starts it, or only the registry of the handle layer, for tests of that
// layer alone. Each is done once per process however often it is asked for.
#pragma once

#include <gtest/gtest.h>

#include "support/temp_dir.h"

// The module attached (its message texts loaded, the registry made) and the
// object runtime up.
void StartModule();

// The global state of the handle layer (the registry), without the rest of
// the module.
void StartRegistry();

// A test of the started module with a temporary directory of its own.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { StartModule(); }
  TempDir dir;
};
