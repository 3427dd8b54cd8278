// A folder's lock held for a scope: the steps of a command that must not be
// seen half done by another command on the same folder (a rebuild, an
// import, a filing) run inside one.
#pragma once

#include <string>

#include "mailstor/server/folder_files.h"

class FolderHold {
 public:
  // folder: the folder's directory. Taken in the lock order's terms: the
  // caller holds no lock of a folder below it.
  explicit FolderHold(const std::string& folder) {
    const std::string index = folder + "/" + SFOLDER_INDEX_FILE_NAME;
    lock_ = SFolderLockFileName(nullptr, index.c_str());
  }
  ~FolderHold() { release(); }
  FolderHold(const FolderHold&) = delete;
  FolderHold& operator=(const FolderHold&) = delete;

  void release() {
    if (lock_) SFolderLockFileName(lock_, nullptr);
    lock_ = nullptr;
  }

 private:
  SFolderLock* lock_ = nullptr;
};
