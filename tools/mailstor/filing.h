// What `mailstor mv` and `mailstor cp` share.
#pragma once

#include <cstdio>

// Runs `mailstor mv` (move) or `mailstor cp` (copy) with its arguments
// (argv[0] is the command's name); usage writes the command's help. Returns
// the exit status: 0 done, 1 refused or failed, 2 wrong usage.
int ToolFileMail(int argc, char** argv, bool move, void (*usage)(FILE*));
