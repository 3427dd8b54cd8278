// mailstor-drop: the hand-over of one letter, as an MTA's local delivery
// starts it for every letter (drop_command.h).
#include "tools/drop/drop_command.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sys/auxv.h>
// In a sanitizer build: the leak check at exit stops the process as a tracer
// would, which a set-group-ID process does not allow.
extern "C" int __lsan_is_turned_off() { return ::getauxval(AT_SECURE) != 0; }
#endif

int main(int argc, char** argv) {
  return MailStoreDropCommand(argc, argv, "mailstor-drop", nullptr);
}
