// Module start-up and shutdown, and the module's message texts.
//
// The host attaches the module when a process loads the library: the
// attach readies the runtime library, registers the exit routine and loads
// the message texts. The object-model runtime then calls the class
// initialiser, which creates the library's classes and the global state.
#pragma once

#include <cstdint>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

extern "C" {
// The host calls it when a process attaches the library (flag 0) and when it
// detaches it (flag 1). 1 on success, 0 refuses the load.
unsigned long MailStoreModuleInitTerm(unsigned long moduleHandle, unsigned long flag);
// The host's exit list calls it at process end; reason 0 is a normal end.
void MailStoreModuleExit(unsigned long reason);
// The object-model runtime calls it to create the library's classes.
void MAILSTOR_QORInitModule(int major, int minor);
}

// Number of message texts (0 to 21).
constexpr unsigned MAILSTOR_MSG_TEXT_COUNT = 22;

// Message text k as loaded at attach; null for a k out of range, before the
// attach, after the exit routine, or when the text could not be allocated.
// The table does not change while the process runs: no lock is needed.
const char* MailStoreQueryMsgText(unsigned k);

MAILSTOR_API_END
