// mailstor mv: moves a note or a folder into another folder of its store,
// as a client session of the server files mail.
#include <cstdio>

#include "tools/mailstor/commands.h"
#include "tools/mailstor/filing.h"

namespace {

// Offers the mv command as a thin front: the code here holds only the help text and the
// registration, while ToolFileMail takes the whole command line and decides the exit status.
void usage(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor mv SOURCE TARGET-FOLDER\n"
               "\n"
               "Moves SOURCE into the folder TARGET-FOLDER of the same store. SOURCE is a\n"
               "note (an envelope such as InBox/17.ENV) or a folder (a directory with a\n"
               "folder index, QLBOX.NDX).\n"
               "\n"
               "A note becomes the next note of the target folder (a new number, n.ENV,\n"
               "with its parts in n/) and leaves its old folder; its index entry goes with\n"
               "it. A folder keeps its name when it is free in the target (else Work1,\n"
               "Work2, ...), and everything in it. The copy in the target is complete and\n"
               "on disk before anything of the original is removed: if the move is cut\n"
               "short, the mail is in the old place, the new one or both.\n"
               "\n"
               "A folder can't go into itself or a folder below it, nor anything into\n"
               "the folder it is in already.\n"
               "\n"
               "Exit status: 0 moved (the new name is printed); 1 refused or failed\n"
               "(the message says why); 2 wrong usage.\n");
}

// The arguments go on unparsed, and usage is passed as a function pointer so that the shared
// filing code can print this command's own help. The result is returned as it comes, so it has to
// follow the exit statuses the help promises.
int run(int argc, char** argv) { return ToolFileMail(argc, argv, true, &usage); }

// Ties the name "mv" to run; the text is a short description, separate from the full help.
const CommandRegistration kRegistration(Command{
    "mv", "move a note or folder into another folder of its store", &run});

}  // namespace
