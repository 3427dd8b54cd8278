// What `mailstor ls` and `mailstor show` share: a client session of the
// store on one folder, opened the way a server opens a session's root, and
// the small helpers that turn store data into terminal text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "mailstor/mailctrl/client_objects.h"
#include "mailstor/mailctrl/handle.h"
#include "mailstor/server/sobjects.h"
#include "mailstor/server/ssession.h"

// A server session whose root is one folder, with the folder's handle
// (HandleCreate without parent, on an existing-folder object), made and
// freed by ClientObjects: its close frees the handles under it. The
// notification handler runs during the session's notifications.
class ToolClient {
 public:
  using Handler = std::function<void(std::uint32_t code, QLOBJ** objects, std::uint32_t count)>;

  explicit ToolClient(const std::string& folderDir);
  ToolClient(const ToolClient&) = delete;
  ToolClient& operator=(const ToolClient&) = delete;

  Environment* ev() { return &ev_; }
  SSESSION* session() const { return objects_.session(); }
  HANDLE* folder() const { return objects_.folderHandle(); }
  SFOLDER* folderObject() const { return objects_.folder(); }
  void setHandler(Handler h) { handler_ = std::move(h); }

 private:
  static std::uint32_t notify(void* self, SESSION*, std::uint32_t code, QLOBJ** objects,
                              std::uint32_t count, std::uint32_t mode);
  Environment ev_;
  Handler handler_;
  ClientObjects objects_{&ev_};  // last: freed before the handler and the environment
};

// The path made absolute, with symbolic links resolved when it exists, and
// without a trailing '/'.
std::string ToolAbsolutePath(const std::string& path);
// The directory that holds path ("/" for a name in the root).
std::string ToolDirectoryOf(const std::string& path);
std::string ToolBaseName(const std::string& path);

// The top folder of the store that holds dir: the highest directory above
// it, dir itself included, that is a folder of a store.
std::string ToolStoreTopOf(const std::string& dir);
// A path an admin names (a note or folder) leads into the store at the top
// folder above it; from there down no component may be a symbolic link, or
// a link planted in one user's store would lead the command into another's
// (the rebuild and serve refuse them too). True when none is; else the
// reason is printed as "CMD: ARG: ..." and false.
bool ToolRefuseLinks(const char* cmd, const char* arg, const std::string& path);

// A command run by root on a store works as the store's owner, so that no
// file of it ends up root's (serve, running as that owner, could not write
// it). When the process runs as root and the directory (the store's top
// folder) belongs to another user, the process takes on that user, its
// groups and the directory's group for good. True when it may go on; else
// the reason is printed as "CMD: ..." and false.
bool ToolActAsStoreOwner(const char* cmd, const std::string& dir);

enum class ToolPathKind { Missing, StoreFolder, PlainDirectory, File };
ToolPathKind ToolQueryPathKind(const std::string& path);
// True when the folder's index file name would be longer than a path of the
// store may be (SFOLDER_PATH_BUFFER - 1 characters): no folder index can be
// there, and the store can't make one.
bool ToolFolderPathTooLong(const std::string& folder);

// How far the folder index of a folder reads: openRc is the result of
// opening it (0, or a PipeOpen code); entries counts the entries read before
// lastRc, the result that ended the reading (INDEX_RC_END when it read whole).
struct ToolIndexCheck {
  std::uint32_t openRc = 0;
  std::uint32_t lastRc = 0;
  std::uint32_t entries = 0;
  bool torn = false;  // the reading ended at a record cut short (lastRc is INDEX_RC_END)
};
ToolIndexCheck ToolCheckIndex(const std::string& folder);
