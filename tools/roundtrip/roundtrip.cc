// mailstor-roundtrip: the proof that the store keeps letters whole. Every
// letter found under the paths given is burst, rebuilt and compared with
// the rebuilt message through GMime (MailStoreRoundTrip); differences are
// printed letter by letter.
//
//   mailstor-roundtrip [--quiet] PATH...
//
// A PATH is a letter, an mbox file, a maildir, or a directory searched
// through for them. Exit status: 0 no letter differs; 1 some differ; 2
// wrong usage or a scratch folder that can't be made.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mailstor/base/file.h"
#include "mailstor/mailutil/roundtrip.h"

namespace {

void print_line(void*, const char* line) { std::printf("%s\n", line); }

}  // namespace

int main(int argc, char** argv) {
  MAILSTORROUNDTRIPSTATS stats;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quiet") {
      stats.quiet = true;
    } else if (a == "-h" || a == "--help") {
      std::printf(
          "Usage: mailstor-roundtrip [--quiet] PATH...\n\n"
          "Bursts every letter under PATH (letters, mbox files, maildirs, directories\n"
          "of them), rebuilds it as mailstor export does, and compares the two with\n"
          "GMime: header fields, MIME tree and every part's decoded bytes.\n"
          "--quiet leaves out the files that are not letters.\n\n"
          "Exit status: 0 no letter differs; 1 some differ or can't be rebuilt; 2 wrong usage.\n");
      return 0;
    } else if (a[0] == '-') {
      std::fprintf(stderr, "mailstor-roundtrip: unknown option '%s'\n", a.c_str());
      return 2;
    } else {
      paths.push_back(a);
    }
  }
  if (paths.empty()) {
    std::fprintf(stderr, "Usage: mailstor-roundtrip [--quiet] PATH...\n");
    return 2;
  }
  FileSetFlushing(false);  // a scratch folder: nothing to keep across a crash
  stats.report = &print_line;
  for (const std::string& p : paths)
    if (MailStoreRoundTrip(p.c_str(), &stats) == 2) {
      std::fprintf(stderr, "mailstor-roundtrip: can't make a scratch folder: %s\n",
                   std::strerror(errno));
      return 2;
    }
  std::printf(
      "%d letters: %d the same after the round trip, %d differ, %d can't be rebuilt, %d not "
      "letters\n",
      stats.letters, stats.same, stats.differ, stats.failed, stats.notMail);
  return stats.differ || stats.failed ? 1 : 0;
}
