// The program's host side: library start-up and the command table.
#include <cstdio>
#include <cstdlib>

#include "mailstor/base/log.h"
#include "mailstor/base/mengine.h"
#include "mailstor/module.h"
#include "tools/mailstor/commands.h"

const char* g_toolProfilePath = nullptr;

namespace {
// Built on first use, because the static CommandRegistration objects of other files run before
// main() in no fixed order among files. A plain global vector might not be constructed yet when
// the first of them pushes into it.
std::vector<Command>& table() {
  static std::vector<Command> commands;
  return commands;
}
}  // namespace

CommandRegistration::CommandRegistration(const Command& command) { table().push_back(command); }

const std::vector<Command>& ToolCommands() { return table(); }

bool ToolIsHelp(const char* arg) {
  std::string a = arg ? arg : "";
  return a == "-h" || a == "--help";
}

// The flag is set only after both start-up steps, so a refused start can be tried again, while a
// call after success returns 0 at once.
int ToolStartModule() {
  static bool started = false;
  if (started) return 0;
  LogConfigureFromEnvironment();
  if (!MailStoreModuleInitTerm(0, 0)) {
    std::fprintf(stderr, "mailstor: the library refused to start\n");
    return 1;
  }
  MAILSTOR_QORInitModule(0, 0);
  started = true;
  return 0;
}

// A --profile given as an empty string still hides MAILSTOR_PROFILE: the result is then null, as
// if no profile was named.
const char* ToolProfilePath() {
  const char* profile = g_toolProfilePath ? g_toolProfilePath : std::getenv("MAILSTOR_PROFILE");
  return profile && *profile ? profile : nullptr;
}

// Keeps a flag apart from ToolStartModule's, since the module may be up already with no profile
// loaded. When the profile fails to load, the flag stays false and a later call tries the profile
// again without starting the module twice.
int ToolStartLibrary() {
  static bool started = false;
  if (started) return 0;
  if (ToolStartModule() != 0) return 1;
  const char* profile = ToolProfilePath();
  if (profile && *profile) {
    char* error = nullptr;
    if (MEngineLoadServerProfile(profile, &error) != 0) {
      std::fprintf(stderr, "mailstor: %s\n", error ? error : "cannot load the profile");
      std::free(error);
      return 1;
    }
  }
  started = true;
  return 0;
}

int ToolStartLibraryQuiet() {
  const char* level = std::getenv("MAILSTOR_LOG_LEVEL");
  const char* file = std::getenv("MAILSTOR_LOG_FILE");
  // An empty variable counts as unset; either one with a value leaves the threshold alone.
  if (!(level && *level) && !(file && *file)) LogSetThreshold(7);  // above every level in use
  return ToolStartLibrary();
}
