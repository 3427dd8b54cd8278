/*
 * Brings the library up once per process, by a static initialiser or a check for existing global
 * state.
 */
#include "support/start_up.h"

#include "mailstor/mailctrl/globalst.h"
#include "mailstor/module.h"

void StartModule() {
  static const bool started = [] {
    MailStoreModuleInitTerm(0, 0);
    MAILSTOR_QORInitModule(0, 0);
    return true;
  }();
  (void)started;
}

void StartRegistry() {
  if (!GlobalStateQueryGlobalState()) GlobalStateInitialize();
}
