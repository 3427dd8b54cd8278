// Test hooks of the base services: seams through which tests make a request
// fail. Inside the library only: this header is not installed, and nothing
// here is exported.
#pragma once

// Testing seam: the next n mutex requests fail with SEM_ERROR_TIMEOUT at once.
void SemTestFailMutexRequests(int n);
