// Runtime library start-up of a module.
#include "mailstor/host/runtime.h"
#include "internal/host/test_hooks.h"

#include <atomic>

namespace {
std::atomic<bool> g_fail{false};
}

int HostRuntimeInit() { return g_fail.load() ? -1 : 0; }

void HostRuntimeTestFail(bool fail) { g_fail.store(fail); }
