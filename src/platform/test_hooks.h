// Test hooks of the platform layer: seams through which tests make a
// request, an allocation or a load fail or wait. Inside the library only:
// this header is not installed, and nothing here is exported.
#pragma once

#include <cstddef>
#include <cstdint>

class SNICKDB;

// Testing seam: the next n mutex requests fail with SEM_ERROR_TIMEOUT at once.
void SemTestFailMutexRequests(int n);

// Testing seam: the next n EXLST_ADD requests fail with
// EXLST_ERROR_NOT_ENOUGH_MEMORY and add nothing.
void HostExitListTestFailRegistration(int n);

// Testing seam: while on, HostRuntimeInit reports -1.
void HostRuntimeTestFail(bool fail);

// Replaces the module's resource file by another image in the same format,
// which is copied; null restores the embedded file. Tests use it to give
// texts of their own (a text longer than a load buffer, a missing number).
void HostSetStringResources(const char* image, std::size_t size);

// Testing seam: called by every background load once it is inside the
// database, before it reads the names file. Null removes the hook.
using SNickDbLoadHookFn = void (*)(SNICKDB* db, void* context);
void SNickDbSetLoadHook(SNickDbLoadHookFn hook, void* context);
