// mailstor: the command-line program that plays the host server's part.
#include <cstdio>
#include <cstring>
#include <string>

namespace {

void usage(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor [--help] [--version] COMMAND [ARGS]\n"
               "\n"
               "The mailstor mail store. Commands arrive as the store grows;\n"
               "run 'mailstor COMMAND --help' for the flags of one.\n"
               "\n"
               "Options:\n"
               "  --help      show this text\n"
               "  --version   show the version\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    usage(stdout);
    return 0;
  }
  if (cmd == "--version") {
    std::printf("mailstor %s\n", MAILSTOR_VERSION);
    return 0;
  }
  std::fprintf(stderr, "mailstor: unknown command '%s' (try mailstor --help)\n", cmd.c_str());
  return 2;
}
