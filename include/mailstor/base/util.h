// Utilities of the base services library.
#pragma once

#include <cstdint>

#include "mailstor/qor.h"

// Waits ms milliseconds; 0 yields the processor.
void UtilDelay(std::uint32_t ms);
// 1 lowers the calling thread's priority (for good); 0 restores normal.
void UtilSetPriority(int lower);
// Ends the object's validity: afterwards no validity check accepts it. The
// memory itself is freed by the runtime.
void UtilEatCookie(QorObject* obj, Environment* ev);
// Nonzero when obj is a live instance of cls or of a class derived from it.
// Never reads the memory of a freed object.
int ObjIsA(const void* obj, const QorClass* cls);

// Threads (the runtime library's _beginthread / _endthread): starts fn(arg)
// on a new detached thread with at least stackSize bytes of stack. Returns
// the thread id, or -1.
long ThreadBegin(void (*fn)(void*), std::uint32_t stackSize, void* arg);
// Ends the calling thread started by ThreadBegin.
[[noreturn]] void ThreadEnd();

// The file extension (without a dot, upper case, at most 8 characters) for a
// content type and subtype, from the system's media-types table where present
// (/etc/mime.types), else from a built-in table; "DAT" when unknown. New
// malloc'd string.
char* IndexTypeSubType2Ext(const char* type, const char* subtype);
