// mailstor: the command-line program that plays the host server's part.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/mailstor/commands.h"

namespace {

void usage(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor [--profile FILE] COMMAND [ARGS]\n"
               "       mailstor --help | --version\n"
               "\n"
               "The mailstor mail store.\n"
               "\n"
               "Commands:\n");
  // Commands come in the order they registered; a name longer than ten characters pushes its
  // summary to the right.
  for (const Command& c : ToolCommands()) std::fprintf(out, "  %-10s %s\n", c.name, c.summary);
  std::fprintf(out,
               "\n"
               "Run 'mailstor COMMAND --help' for the flags of one.\n"
               "\n"
               "Options:\n"
               "  --profile FILE  the server mail engine's profile (mail root, users);\n"
               "                  also MAILSTOR_PROFILE. See docs/profile.md.\n"
               "  --help          show this text\n"
               "  --version       show the version\n"
               "\n"
               "Environment: MAILSTOR_LOG_LEVEL (default 4; 3 shows traces),\n"
               "MAILSTOR_LOG_FILE (records go to this file instead of standard error).\n");
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  // Only options ahead of the command's name are read here; whatever follows the name is left for
  // the command to parse. Options act in order, so --help ends the program before anything after
  // it is looked at.
  while (i < argc && argv[i][0] == '-') {
    std::string opt = argv[i];
    if (opt == "--help" || opt == "-h") {
      usage(stdout);
      return 0;
    }
    if (opt == "--version") {
      std::printf("mailstor %s\n", MAILSTOR_VERSION);
      return 0;
    }
    if (opt == "--profile") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "mailstor: --profile needs a file\n");
        return 2;
      }
      // Keeps a pointer into argv, which lasts as long as the program. When the option is
      // repeated, the last file wins.
      g_toolProfilePath = argv[i + 1];
      i += 2;
      continue;
    }
    std::fprintf(stderr, "mailstor: unknown option '%s' (try mailstor --help)\n", opt.c_str());
    return 2;
  }
  // Without a command the help goes to standard error with status 2, unlike --help, which was
  // asked for and returns 0.
  if (i >= argc) {
    usage(stderr);
    return 2;
  }
  std::string name = argv[i];
  if (name == "help") {
    usage(stdout);
    return 0;
  }
  // The command sees its own name as argv[0]. For `mailstor --profile p mv a b`, argc is 6 and i
  // is 3, so run gets 3 arguments: mv, a and b.
  for (const Command& c : ToolCommands())
    if (name == c.name) return c.run(argc - i, argv + i);
  std::fprintf(stderr, "mailstor: unknown command '%s' (try mailstor --help)\n", name.c_str());
  return 2;
}
