// Utilities of the base services library.
#pragma once

#include <cstdint>
#include <cstring>

#include "mailstor/export.h"
#include "mailstor/qor.h"

MAILSTOR_API_BEGIN

// Waits ms milliseconds; 0 yields the processor (at most once per tick of
// the coarse clock: a thread that calls it in a loop gives up the processor
// every few milliseconds, not on every call).
void UtilDelay(std::uint32_t ms);
// 1 lowers the calling thread's priority (its nice value goes up by 10, at
// most to 19; lowering again changes nothing); 0 restores the normal level
// where the process has the right to raise it back.
void UtilSetPriority(int lower);
// Ends the object's validity: afterwards no validity check accepts it. The
// memory itself is freed by the runtime.
void UtilEatCookie(QorObject* obj, Environment* ev);
// Nonzero when obj is a live instance of cls or of a class derived from it.
// Never reads the memory of a freed object.
int ObjIsA(const void* obj, const QorClass* cls);

// Threads (the runtime library's _beginthread / _endthread): starts fn(arg)
// on a new detached thread with at least stackSize bytes of stack (never less
// than 1 MiB, which mail parsing needs; rounded up to whole pages). Returns a
// number of the thread (1, 2, ... in the order of starting), or -1.
long ThreadBegin(void (*fn)(void*), std::uint32_t stackSize, void* arg);
// Ends the calling thread started by ThreadBegin.
[[noreturn]] void ThreadEnd();

// The file extension (without a dot, upper case, 1 to 8 of [A-Z0-9]) for a
// content type and subtype (any case), from the system's media-types table
// where it lists the type (the first extension listed that fits), else from a
// built-in table; "DAT" when unknown. New malloc'd string.
char* IndexTypeSubType2Ext(const char* type, const char* subtype);
// Setting: the media-types table to read (default /etc/mime.types; null gives
// the default back, "" uses the built-in table alone). Read once, on first use.
void IndexSetMimeTypesFile(const char* path);

// A new malloc'd copy of s that the caller frees, or null for null (or when
// memory is short): the heap strings the store hands to its callers.
inline char* UtilCopyString(const char* s) { return s ? strdup(s) : nullptr; }

MAILSTOR_API_END
