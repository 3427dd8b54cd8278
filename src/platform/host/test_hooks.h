// Test hooks of the host services: seams through which tests make a
// registration or a load fail, or give texts of their own. Inside the library
// only: this header is not installed, and nothing here is exported.
#pragma once

#include <cstddef>

// Testing seam: the next n EXLST_ADD requests fail with
// EXLST_ERROR_NOT_ENOUGH_MEMORY and add nothing.
void HostExitListTestFailRegistration(int n);

// Testing seam: while on, HostRuntimeInit reports -1.
void HostRuntimeTestFail(bool fail);

// Replaces the module's resource file by another image in the same format,
// which is copied; null restores the embedded file. Tests use it to give
// texts of their own (a text longer than a load buffer, a missing number).
void HostSetStringResources(const char* image, std::size_t size);
