// mailstor imap beside Dovecot's imap: runs bench/imap_vs_dovecot.py with
// this build's program, and serves it as the filler of the store's folders
// (imap_bench --fill FOLDER DIR puts every file of DIR, in name order, into
// the folder as APPEND does, with flushing off as a scratch store allows;
// the same letters go into Dovecot's maildir).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mailstor/base/file.h"
#include "mailstor/mailutil/letter.h"
#include "mailstor/mailutil/mailutil.h"
#include "mailstor/module.h"

namespace {

int fill(const char* folder, const char* dir) {
  MailStoreModuleInitTerm(0, 0);
  MAILSTOR_QORInitModule(0, 0);
  FileSetFlushing(false);
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::ifstream in(std::string(dir) + "/" + n, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    char* why = nullptr;
    if (MailStoreAppendLetter(folder, data.data(), data.size(), -1, nullptr, nullptr, &why) !=
        MAILSTOR_IMPORT_DONE) {
      std::fprintf(stderr, "imap_bench: %s not put into %s: %s\n", n.c_str(), folder,
                   why ? why : "?");
      return 1;
    }
    std::free(why);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--fill") == 0) return fill(argv[2], argv[3]);
  std::vector<std::string> a = {"python3",  MAILSTOR_SOURCE_DIR "/bench/imap_vs_dovecot.py",
                                "--tool",   MAILSTOR_TOOL_PATH,
                                "--filler", argv[0]};
  for (int i = 1; i < argc; ++i) a.emplace_back(argv[i]);
  std::vector<char*> v;
  for (std::string& s : a) v.push_back(s.data());
  v.push_back(nullptr);
  ::execvp("python3", v.data());
  std::perror("imap_bench: python3");
  return 1;
}
