// What `mailstor mv` and `mailstor cp` share: the checks of SOURCE and
// TARGET-FOLDER, a client session on their store with handles on both, and
// the call into the library that files the mail.
#include "tools/mailstor/filing.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "mailstor/mailutil/filing.h"
#include "tools/mailstor/client.h"
#include "tools/mailstor/commands.h"

namespace {

bool is_envelope_name(const std::string& path) {
  return path.size() > 4 && strcasecmp(path.c_str() + path.size() - 4, ".ENV") == 0;
}

// The top folder of the store that holds the folder: the highest directory
// above it, the folder itself included, that is a folder of a store.
std::string store_root_of(const std::string& folder) {
  std::string root = folder;
  for (std::string up = ToolDirectoryOf(root);
       up != root && ToolQueryPathKind(up) == ToolPathKind::StoreFolder; up = ToolDirectoryOf(up))
    root = up;
  return root;
}

// Folder handles from the session's root down to dir, made once each.
class FolderHandles {
 public:
  FolderHandles(Environment* ev, HANDLE* root, std::string rootDir)
      : ev_(ev), rootDir_(std::move(rootDir)) {
    made_[rootDir_] = root;
  }
  HANDLE* get(const std::string& dir) {
    auto it = made_.find(dir);
    if (it != made_.end()) return it->second;
    if (dir.size() <= rootDir_.size()) return nullptr;
    HANDLE* parent = get(ToolDirectoryOf(dir));
    HANDLE* h = parent ? parent->HandleMakeChild(ev_, dir.c_str(), HT_FOLDER) : nullptr;
    made_[dir] = h;
    return h;
  }

 private:
  Environment* ev_;
  std::string rootDir_;
  std::map<std::string, HANDLE*> made_;
};

}  // namespace

int ToolFileMail(int argc, char** argv, bool move, void (*usage)(FILE*)) {
  const char* cmd = move ? "mailstor mv" : "mailstor cp";
  const char* args[2] = {nullptr, nullptr};
  int n = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (ToolIsHelp(a)) {
      usage(stdout);
      return 0;
    }
    if (a[0] == '-' && a[1] != '\0') {
      std::fprintf(stderr, "%s: unknown option '%s' (try %s --help)\n", cmd, a, cmd);
      return 2;
    }
    if (n == 2) {
      std::fprintf(stderr, "%s: one SOURCE and one TARGET-FOLDER (try %s --help)\n", cmd, cmd);
      return 2;
    }
    args[n++] = a;
  }
  if (n < 2) {
    usage(stderr);
    return 2;
  }
  const char* sourceArg = args[0];
  const char* targetArg = args[1];
  const std::string source = ToolAbsolutePath(sourceArg);
  const std::string target = ToolAbsolutePath(targetArg);

  // SOURCE: a note (an envelope in a folder of a store) or a folder of a store.
  bool isFolder = false;
  std::string sourceFolder;  // the folder the source is in (a note) or is (a folder)
  switch (ToolQueryPathKind(source)) {
    case ToolPathKind::Missing:
      std::fprintf(stderr, "%s: %s: no such note or folder\n", cmd, sourceArg);
      return 1;
    case ToolPathKind::PlainDirectory:
      std::fprintf(stderr,
                   "%s: %s is not a folder of a store: it has no folder index (QLBOX.NDX)\n", cmd,
                   sourceArg);
      return 1;
    case ToolPathKind::StoreFolder:
      isFolder = true;
      sourceFolder = source;
      break;
    case ToolPathKind::File:
      sourceFolder = ToolDirectoryOf(source);
      if (ToolQueryPathKind(sourceFolder) != ToolPathKind::StoreFolder) {
        std::fprintf(stderr,
                     "%s: %s is not in a store: its directory has no folder index (QLBOX.NDX)\n",
                     cmd, sourceArg);
        return 1;
      }
      if (!is_envelope_name(source)) {
        std::fprintf(stderr, "%s: %s is not a note of a store (notes are envelopes, n.ENV)\n", cmd,
                     sourceArg);
        return 1;
      }
      break;
  }
  // TARGET-FOLDER: a folder of a store.
  switch (ToolQueryPathKind(target)) {
    case ToolPathKind::Missing:
      std::fprintf(stderr, "%s: %s: no such folder\n", cmd, targetArg);
      return 1;
    case ToolPathKind::File:
      std::fprintf(stderr, "%s: %s is a file, not a folder\n", cmd, targetArg);
      return 1;
    case ToolPathKind::PlainDirectory:
      std::fprintf(stderr,
                   "%s: %s is not a folder of a store: it has no folder index (QLBOX.NDX)\n", cmd,
                   targetArg);
      return 1;
    case ToolPathKind::StoreFolder:
      break;
  }
  // One store: the top folders above both must be the same.
  const std::string sourceStore = store_root_of(isFolder ? ToolDirectoryOf(source) : sourceFolder);
  const std::string targetStore = store_root_of(target);
  const bool sourceIsTop =
      isFolder && ToolQueryPathKind(ToolDirectoryOf(source)) != ToolPathKind::StoreFolder;
  if (sourceIsTop) {
    std::fprintf(stderr, "%s: %s is the top folder of its store; it can't be put into a folder\n",
                 cmd, sourceArg);
    return 1;
  }
  if (sourceStore != targetStore) {
    std::fprintf(stderr, "%s: %s and %s are in different stores (%s and %s)\n", cmd, sourceArg,
                 targetArg, sourceStore.c_str(), targetStore.c_str());
    return 1;
  }
  if (ToolStartLibraryQuiet() != 0) return 1;

  // A client session on the store, with handles down to both, the target open.
  ToolClient client(sourceStore);
  Environment* ev = client.ev();
  if (!client.folder()) {
    std::fprintf(stderr, "%s: %s: can't open the store\n", cmd, sourceStore.c_str());
    return 1;
  }
  FolderHandles folders(ev, client.folder(), sourceStore);
  HANDLE* targetHandle = folders.get(target);
  HANDLE* sourceHandle = isFolder ? folders.get(source) : nullptr;
  if (!isFolder) {
    HANDLE* in = folders.get(sourceFolder);
    sourceHandle = in ? in->HandleMakeChild(ev, source.c_str(), HT_NOTE) : nullptr;
  }
  if (!targetHandle || !sourceHandle) {
    std::fprintf(stderr, "%s: can't open %s or %s\n", cmd, sourceArg, targetArg);
    return 1;
  }
  targetHandle->HandleSetFlag(ev, HF_OPEN | HF_OPENED, 1);

  char* newName = nullptr;
  std::uint32_t rc = move ? MailStoreMoveObject(ev, sourceHandle, targetHandle, &newName, nullptr)
                          : MailStoreCopyObject(ev, sourceHandle, targetHandle, &newName, nullptr);
  int status = 0;
  if (rc == 0) {
    std::printf("%s %s -> %s\n", move ? "moved" : "copied", source.c_str(),
                newName ? newName : "?");
  } else if (rc == MAILSTOR_MOVE_SOURCE_KEPT) {
    std::fprintf(stderr, "%s: %s: %s; the copy is %s\n", cmd, sourceArg,
                 MailStoreMoveResultText(rc), newName ? newName : "?");
    status = 1;
  } else if (rc == MAILSTOR_MOVE_NOT_A_NOTE) {
    std::fprintf(stderr,
                 "%s: %s is not a note the store can read (a raw letter is burst by "
                 "mailstor reindex first)\n",
                 cmd, sourceArg);
    status = 1;
  } else {
    std::fprintf(stderr, "%s: %s -> %s: %s\n", cmd, sourceArg, targetArg,
                 MailStoreMoveResultText(rc));
    status = 1;
  }
  std::free(newName);
  return status;
}
