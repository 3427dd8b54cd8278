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

// What one filing command was given.
struct FilingArgs {
  const char* cmd = nullptr;  // "mailstor mv" or "mailstor cp", for messages
  bool move = false;
  const char* sourceArg = nullptr;
  const char* targetArg = nullptr;
  std::string source, target;  // made absolute
};

// -1 when the arguments are taken, else the exit status.
int parse_args(int argc, char** argv, void (*usage)(FILE*), FilingArgs* f) {
  const char* args[2] = {nullptr, nullptr};
  int n = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (ToolIsHelp(a)) {
      usage(stdout);
      return 0;
    }
    if (a[0] == '-' && a[1] != '\0') {
      std::fprintf(stderr, "%s: unknown option '%s' (try %s --help)\n", f->cmd, a, f->cmd);
      return 2;
    }
    if (n == 2) {
      std::fprintf(stderr, "%s: one SOURCE and one TARGET-FOLDER (try %s --help)\n", f->cmd,
                   f->cmd);
      return 2;
    }
    args[n++] = a;
  }
  if (n < 2) {
    usage(stderr);
    return 2;
  }
  f->sourceArg = args[0];
  f->targetArg = args[1];
  f->source = ToolAbsolutePath(f->sourceArg);
  f->target = ToolAbsolutePath(f->targetArg);
  return -1;
}

// SOURCE: a note (an envelope in a folder of a store) or a folder of a
// store. *isFolder says which, *in is the folder it is in (a note) or is
// (a folder). False with the reason printed.
bool check_source(const FilingArgs& f, bool* isFolder, std::string* in) {
  const char* cmd = f.cmd;
  switch (ToolQueryPathKind(f.source)) {
    case ToolPathKind::Missing:
      std::fprintf(stderr, "%s: %s: no such note or folder\n", cmd, f.sourceArg);
      return false;
    case ToolPathKind::PlainDirectory:
      std::fprintf(stderr,
                   "%s: %s is not a folder of a store: it has no folder index (QLBOX.NDX)\n", cmd,
                   f.sourceArg);
      return false;
    case ToolPathKind::StoreFolder:
      *isFolder = true;
      *in = f.source;
      return true;
    case ToolPathKind::File:
      *in = ToolDirectoryOf(f.source);
      if (ToolQueryPathKind(*in) != ToolPathKind::StoreFolder) {
        std::fprintf(stderr,
                     "%s: %s is not in a store: its directory has no folder index (QLBOX.NDX)\n",
                     cmd, f.sourceArg);
        return false;
      }
      if (!is_envelope_name(f.source)) {
        std::fprintf(stderr, "%s: %s is not a note of a store (notes are envelopes, n.ENV)\n", cmd,
                     f.sourceArg);
        return false;
      }
      return true;
  }
  return false;
}

// TARGET-FOLDER: a folder of a store. False with the reason printed.
bool check_target(const FilingArgs& f) {
  switch (ToolQueryPathKind(f.target)) {
    case ToolPathKind::Missing:
      std::fprintf(stderr, "%s: %s: no such folder\n", f.cmd, f.targetArg);
      return false;
    case ToolPathKind::File:
      std::fprintf(stderr, "%s: %s is a file, not a folder\n", f.cmd, f.targetArg);
      return false;
    case ToolPathKind::PlainDirectory:
      std::fprintf(stderr,
                   "%s: %s is not a folder of a store: it has no folder index (QLBOX.NDX)\n", f.cmd,
                   f.targetArg);
      return false;
    case ToolPathKind::StoreFolder:
      return true;
  }
  return false;
}

// One store: the top folders above both must be the same, and a store's
// top folder goes nowhere. The store's top folder in *store, or false with
// the reason printed.
bool check_one_store(const FilingArgs& f, bool isFolder, const std::string& in,
                     std::string* store) {
  const std::string sourceStore = ToolStoreTopOf(isFolder ? ToolDirectoryOf(f.source) : in);
  const std::string targetStore = ToolStoreTopOf(f.target);
  if (isFolder && ToolQueryPathKind(ToolDirectoryOf(f.source)) != ToolPathKind::StoreFolder) {
    std::fprintf(stderr, "%s: %s is the top folder of its store; it can't be put into a folder\n",
                 f.cmd, f.sourceArg);
    return false;
  }
  if (sourceStore != targetStore) {
    std::fprintf(stderr, "%s: %s and %s are in different stores (%s and %s)\n", f.cmd, f.sourceArg,
                 f.targetArg, sourceStore.c_str(), targetStore.c_str());
    return false;
  }
  *store = sourceStore;
  return true;
}

// What the library answered, said.
int report(const FilingArgs& f, std::uint32_t rc, const char* newName) {
  if (rc == 0) {
    std::printf("%s %s -> %s\n", f.move ? "moved" : "copied", f.source.c_str(),
                newName ? newName : "?");
    return 0;
  }
  if (rc == MAILSTOR_MOVE_SOURCE_KEPT)
    std::fprintf(stderr, "%s: %s: %s; the copy is %s\n", f.cmd, f.sourceArg,
                 MailStoreMoveResultText(rc), newName ? newName : "?");
  else if (rc == MAILSTOR_MOVE_NOT_A_NOTE)
    std::fprintf(stderr,
                 "%s: %s is not a note the store can read (a raw letter is burst by "
                 "mailstor reindex first)\n",
                 f.cmd, f.sourceArg);
  else
    std::fprintf(stderr, "%s: %s -> %s: %s\n", f.cmd, f.sourceArg, f.targetArg,
                 MailStoreMoveResultText(rc));
  return 1;
}

// Files the source through a client session on the store, with handles
// down to both and the target open, as a session of the server files mail.
int file_mail(const FilingArgs& f, bool isFolder, const std::string& in, const std::string& store) {
  ToolClient client(store);
  Environment* ev = client.ev();
  if (!client.folder()) {
    std::fprintf(stderr, "%s: %s: can't open the store\n", f.cmd, store.c_str());
    return 1;
  }
  FolderHandles folders(ev, client.folder(), store);
  HANDLE* targetHandle = folders.get(f.target);
  HANDLE* sourceHandle = isFolder ? folders.get(f.source) : nullptr;
  if (!isFolder) {
    HANDLE* folder = folders.get(in);
    sourceHandle = folder ? folder->HandleMakeChild(ev, f.source.c_str(), HT_NOTE) : nullptr;
  }
  if (!targetHandle || !sourceHandle) {
    std::fprintf(stderr, "%s: can't open %s or %s\n", f.cmd, f.sourceArg, f.targetArg);
    return 1;
  }
  targetHandle->HandleSetFlag(ev, HF_OPEN | HF_OPENED, 1);
  char* newName = nullptr;
  std::uint32_t rc = f.move
                         ? MailStoreMoveObject(ev, sourceHandle, targetHandle, &newName, nullptr)
                         : MailStoreCopyObject(ev, sourceHandle, targetHandle, &newName, nullptr);
  int status = report(f, rc, newName);
  std::free(newName);
  return status;
}

}  // namespace

int ToolFileMail(int argc, char** argv, bool move, void (*usage)(FILE*)) {
  FilingArgs f;
  f.cmd = move ? "mailstor mv" : "mailstor cp";
  f.move = move;
  if (int status = parse_args(argc, argv, usage, &f); status >= 0) return status;
  bool isFolder = false;
  std::string in, store;
  if (!check_source(f, &isFolder, &in) || !check_target(f) ||
      !ToolRefuseLinks(f.cmd, f.sourceArg, f.source) ||
      !ToolRefuseLinks(f.cmd, f.targetArg, f.target) || !check_one_store(f, isFolder, in, &store) ||
      !ToolActAsStoreOwner(f.cmd, store))
    return 1;
  if (ToolStartLibraryQuiet() != 0) return 1;
  return file_mail(f, isFolder, in, store);
}
