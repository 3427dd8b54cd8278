// The program's commands: each lives in its own file and registers itself
// with a static CommandRegistration; main() dispatches by name.
#pragma once

#include <string>
#include <vector>

struct Command {
  const char* name;
  const char* summary;  // one line for `mailstor --help`
  // argv[0] is the command's name; returns the exit status.
  int (*run)(int argc, char** argv);
};

struct CommandRegistration {
  explicit CommandRegistration(const Command& command);
};

const std::vector<Command>& ToolCommands();

// Starts the library as a host server does: attaches the module, builds its
// classes, reads the log settings from the environment, and loads the
// profile named by --profile or MAILSTOR_PROFILE when one is given. Returns 0,
// or prints the reason to standard error and returns 1.
int ToolStartLibrary();
// The same for a command that says everything in its own messages
// ("mailstor show: ..."): the library's log records are written only when
// MAILSTOR_LOG_LEVEL or MAILSTOR_LOG_FILE asks for them.
int ToolStartLibraryQuiet();

// The library's part of ToolStartLibrary, without loading a profile.
int ToolStartModule();
// The profile file named by --profile, else by MAILSTOR_PROFILE, or null.
const char* ToolProfilePath();

// The profile file named on the command line (--profile FILE), or null.
extern const char* g_toolProfilePath;

// True when arg is "-h" or "--help".
bool ToolIsHelp(const char* arg);
