// Entry of the shared library: the host loader attaches the module when the
// library is loaded into a process and detaches it when it is unloaded.
#include "mailstor/module.h"

namespace {
__attribute__((constructor)) void mailstor_attach() { MailStoreModuleInitTerm(0, 0); }
__attribute__((destructor)) void mailstor_detach() { MailStoreModuleInitTerm(0, 1); }
}  // namespace
