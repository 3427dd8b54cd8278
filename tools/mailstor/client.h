// What `mailstor ls` and `mailstor show` share: a client session of the
// store on one folder, opened the way a server opens a session's root, and
// the small helpers that turn store data into terminal text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "mailstor/mailctrl/handle.h"
#include "mailstor/server/sobjects.h"
#include "mailstor/server/ssession.h"

// A server session whose root is one folder, with the folder's handle
// (HandleCreate without parent, on an existing-folder object). The
// notification handler runs during the session's notifications.
class ToolClient {
 public:
  using Handler = std::function<void(std::uint32_t code, QLOBJ** objects, std::uint32_t count)>;

  explicit ToolClient(const std::string& folderDir);
  // Closes the folder handle (which frees the handles under it) and frees
  // the session.
  ~ToolClient();
  ToolClient(const ToolClient&) = delete;
  ToolClient& operator=(const ToolClient&) = delete;

  Environment* ev() { return &ev_; }
  SSESSION* session() const { return session_; }
  HANDLE* folder() const { return folder_; }
  SFOLDER* folderObject() const { return folderObject_; }
  void setHandler(Handler h) { handler_ = std::move(h); }

 private:
  static std::uint32_t notify(void* self, SESSION*, std::uint32_t code, QLOBJ** objects,
                              std::uint32_t count, std::uint32_t mode);
  Environment ev_;
  SSESSION* session_ = nullptr;
  SFOLDER* folderObject_ = nullptr;
  HANDLE* folder_ = nullptr;
  Handler handler_;
};

// The path made absolute, with symbolic links resolved when it exists, and
// without a trailing '/'.
std::string ToolAbsolutePath(const std::string& path);
// The directory that holds path ("/" for a name in the root).
std::string ToolDirectoryOf(const std::string& path);
std::string ToolBaseName(const std::string& path);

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
};
ToolIndexCheck ToolCheckIndex(const std::string& folder);
