// Module start-up and shutdown.
#pragma once

#include <cstdint>

extern "C" {
// The host calls it when a process attaches the library (flag 0) and when it
// detaches it (flag 1). 1 on success, 0 refuses the load.
unsigned long MailStoreModuleInitTerm(unsigned long moduleHandle, unsigned long flag);
// The host's exit list calls it at process end; reason 0 is a normal end.
void MailStoreModuleExit(unsigned long reason);
// The object-model runtime calls it to create the library's classes.
void MAILSTOR_QORInitModule(int major, int minor);
}
