// mailstor drop: the hand-over of a letter, the same command as the small
// program mailstor-drop (tools/drop/drop_command.h).
#include "tools/drop/drop_command.h"
#include "tools/mailstor/commands.h"

namespace {

int run_drop(int argc, char** argv) {
  return MailStoreDropCommand(argc, argv, "mailstor drop", g_toolProfilePath);
}

const CommandRegistration kRegistration(
    {"drop", "hand a letter over for delivery (an MTA's local delivery command)", &run_drop});

}  // namespace
