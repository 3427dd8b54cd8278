// Test hooks of the server objects: seams through which tests make a load
// wait. Inside the library only: this header is not installed, and nothing
// here is exported.
#pragma once

class SNICKDB;

// Testing seam: called by every background load once it is inside the
// database, before it reads the names file. Null removes the hook.
using SNickDbLoadHookFn = void (*)(SNICKDB* db, void* context);
void SNickDbSetLoadHook(SNickDbLoadHookFn hook, void* context);
