// mailstor cp: copies a note or a folder into a folder of its store.
#include <cstdio>

#include "tools/mailstor/commands.h"
#include "tools/mailstor/filing.h"

namespace {

// Hands the whole command line to ToolFileMail, and adds only the help text and the entry that
// makes the command known.
void usage(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor cp SOURCE TARGET-FOLDER\n"
               "\n"
               "Copies SOURCE into the folder TARGET-FOLDER of the same store. SOURCE is a\n"
               "note (an envelope such as InBox/17.ENV) or a folder (a directory with a\n"
               "folder index, QLBOX.NDX).\n"
               "\n"
               "A note's copy is the next note of the target folder (n.ENV, its parts in\n"
               "n/) with its own index entry. A folder's copy holds everything the folder\n"
               "holds and keeps its name when that is free in the target (else Work1,\n"
               "Work2, ...). A copy appears in the target only once it is complete and on\n"
               "disk. A folder can't be copied into itself or a folder below it.\n"
               "\n"
               "Exit status: 0 copied (the copy's name is printed); 1 refused or failed\n"
               "(the message says why); 2 wrong usage.\n");
}

// The usage text goes along as a function taking a stream, so the callee can pick where it is
// printed. The result is returned unchanged as the exit status, so it has to keep to the 0, 1 and
// 2 promised in the help.
int run(int argc, char** argv) { return ToolFileMail(argc, argv, false, &usage); }

// Commands are looked up by this name and called through the pointer, as the demo's run_command
// does.
const CommandRegistration kRegistration(Command{
    "cp", "copy a note or folder into a folder of its store", &run});

}  // namespace
