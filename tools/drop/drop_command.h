// The drop command, shared by the small program mailstor-drop and by
// `mailstor drop`: the same options, messages and exit statuses.
#pragma once

// Runs the command: argv[0] is the program's (or the command's) name, and
// the options follow. program names it in messages ("mailstor-drop");
// profile is a profile file given before the command (`mailstor --profile
// FILE drop`), or null. The exit status (sysexits.h: 0, 64, 66, 75).
int MailStoreDropCommand(int argc, char** argv, const char* program, const char* profile);
