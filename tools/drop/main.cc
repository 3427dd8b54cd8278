// mailstor-drop: the hand-over of one letter, as an MTA's local delivery
// starts it for every letter (drop_command.h).
#include "tools/drop/drop_command.h"

int main(int argc, char** argv) {
  return MailStoreDropCommand(argc, argv, "mailstor-drop", nullptr);
}
