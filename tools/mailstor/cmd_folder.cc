// mailstor folder: makes, removes, renames and lists the folders of a
// user's tree by name, through the library's folder calls
// (mailstor/mailutil/folders.h), as a mail client's server does.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mailstor/mailutil/folders.h"
#include "tools/mailstor/client.h"
#include "tools/mailstor/commands.h"

namespace {

// Maps four subcommands onto the library's folder calls and turns their result codes into a
// message and an exit status. The command line is settled completely, down to the number of
// operands, before the library is started, so a usage error touches no store. ROOT is made
// absolute, while folder names go to the library as they were typed, and judging them is left to
// it. In all four calls a result of 0 means success.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

void usage(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor folder create ROOT NAME\n"
               "       mailstor folder delete [--tree] ROOT NAME\n"
               "       mailstor folder rename ROOT OLD-NAME NEW-NAME\n"
               "       mailstor folder list ROOT\n"
               "\n"
               "Makes, removes, renames and lists the folders of the mailbox whose root\n"
               "directory is ROOT (a user's root, as the profile gives it). NAME is the\n"
               "folder's name below ROOT, its levels separated by '/': Work/Projects.\n"
               "Each level is one name: not empty, not . or .., not beginning with a dot,\n"
               "without control characters, in UTF-8, and not a name the store keeps for\n"
               "its own files (QLBOX.NDX, QLBOX.SEQ, QLBOX.UID, *.ENV, *.XTR, *.HNM). A\n"
               "name never leads out of ROOT: a symbolic link on the way is no folder.\n"
               "\n"
               "  create   makes the folder, with its index, its extended information\n"
               "           (NAME.XTR beside it) and its UIDVALIDITY, and enters it in the\n"
               "           index of the folder above; missing levels above are made too\n"
               "  delete   removes the folder with all the mail in it; a folder that holds\n"
               "           other folders only with --tree (they go too). The top-level\n"
               "           InBox and ROOT itself are never removed\n"
               "  rename   gives the folder a new name, which may lie under another\n"
               "           folder (missing levels are made); its mail keeps its numbers.\n"
               "           The top-level InBox is not renamed\n"
               "  list     prints the folders, one name a line, each after the folder\n"
               "           that holds it\n"
               "\n"
               "Every change is safe against a crash: what is left is the old folder or\n"
               "the new one, and `mailstor reindex` tidies what a change cut short left.\n"
               "\n"
               "Exit status: 0 done; 1 refused or failed (the message says why); 2 wrong\n"
               "usage.\n");
}

// Prints nothing on success, so a caller can return its value directly as the exit status.
int report(const char* what, const std::string& name, std::uint32_t rc) {
  if (rc == 0) return kOk;
  std::fprintf(stderr, "mailstor folder %s: %s: %s\n", what, name.c_str(),
               MailStoreFolderResultText(rc));
  return kFailed;
}

int run(int argc, char** argv) {
  // The count is tested first, so argv[1] is not looked at when it is absent. The same test then
  // picks stream and status: a missing subcommand is an error, a request for help is not.
  if (argc < 2 || ToolIsHelp(argv[1])) {
    usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? kUsage : kOk;
  }
  const std::string sub = argv[1];
  std::vector<std::string> args;
  bool tree = false;
  for (int i = 2; i < argc; ++i) {
    if (ToolIsHelp(argv[i])) {
      usage(stdout);
      return kOk;
    }
    // The option may stand anywhere after the subcommand, but counts as one for delete alone.
    // Elsewhere it is an operand: `create --tree R N` has three of them and fails the count below.
    if (sub == "delete" && std::strcmp(argv[i], "--tree") == 0) {
      tree = true;
      continue;
    }
    args.emplace_back(argv[i]);
  }
  // An unknown subcommand also gets 2 here; the test of the names that follows turns it away
  // whatever its count.
  const std::size_t want = sub == "rename" ? 3 : sub == "list" ? 1 : 2;
  // The exact count is what makes the fixed indexes into args below valid, args[2] for rename
  // included.
  if ((sub != "create" && sub != "delete" && sub != "rename" && sub != "list") ||
      args.size() != want) {
    usage(stderr);
    return kUsage;
  }
  if (ToolStartLibraryQuiet() != 0) return kFailed;
  const std::string root = ToolAbsolutePath(args[0]);
  if (sub == "list") {
    std::vector<std::string> names;
    // There is no folder name to blame here, so a failure is reported under ROOT as the user typed
    // it. Names are printed after the whole listing has succeeded, never in part.
    if (std::uint32_t rc = MailStoreListFolders(root.c_str(), &names))
      return report("list", args[0], rc);
    for (const std::string& n : names) std::printf("%s\n", n.c_str());
    return kOk;
  }
  if (sub == "create")
    return report("create", args[1], MailStoreCreateFolder(root.c_str(), args[1].c_str()));
  if (sub == "delete")
    return report("delete", args[1],
                  MailStoreDeleteFolder(root.c_str(), args[1].c_str(),
                                        tree ? MAILSTOR_FOLDER_DELETE_TREE : 0));
  // Needs no test of its own, as the subcommand was narrowed to four names above and three have
  // returned. A failure is shown under the old name, even when the reason lies with the new one.
  return report("rename", args[1],
                MailStoreRenameFolder(root.c_str(), args[1].c_str(), args[2].c_str()));
}

const CommandRegistration kRegistration(Command{
    "folder", "make, remove, rename or list the folders of a mailbox", &run});

}  // namespace
