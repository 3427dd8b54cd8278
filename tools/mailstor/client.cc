// The client session of the store used by `mailstor ls` and `mailstor show`.
#include "tools/mailstor/client.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "mailstor/base/file.h"
#include "mailstor/base/folder.h"
#include "mailstor/base/index.h"
#include "mailstor/base/index_entries.h"
#include "mailstor/base/log.h"
#include "mailstor/base/pipe.h"
#include "mailstor/server/folder_files.h"

namespace fs = std::filesystem;

ToolClient::ToolClient(const std::string& folderDir) {
  if (objects_.makeSession(folderDir.c_str(), &ToolClient::notify, this))
    objects_.makeFolder(folderDir.c_str(), {});
}

std::uint32_t ToolClient::notify(void* self, SESSION*, std::uint32_t code, QLOBJ** objects,
                                 std::uint32_t count, std::uint32_t) {
  auto* c = static_cast<ToolClient*>(self);
  if (c->handler_) c->handler_(code, objects, count);
  return 0;
}

std::string ToolAbsolutePath(const std::string& path) {
  // Made absolute by its text alone: a link at the end of the path (a note
  // or folder planted in a store as a link to another's) is not resolved
  // here, and the store then refuses it as it refuses every link.
  std::error_code ec;
  fs::path p = fs::absolute(path, ec).lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string ToolDirectoryOf(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string ToolBaseName(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ToolStoreTopOf(const std::string& dir) {
  std::string top = dir;
  for (std::string up = ToolDirectoryOf(top);
       up != top && ToolQueryPathKind(up) == ToolPathKind::StoreFolder; up = ToolDirectoryOf(up))
    top = up;
  return top;
}

bool ToolRefuseLinks(const char* cmd, const char* arg, const std::string& path) {
  // The nearest directory of the path that is a folder of a store (a note's
  // own folder, or a folder about to be made): the store starts above it.
  std::string folder = path;
  while (folder != "/" && ToolQueryPathKind(folder) != ToolPathKind::StoreFolder)
    folder = ToolDirectoryOf(folder);
  if (folder == "/") return true;
  const std::string top = ToolStoreTopOf(folder);
  for (std::string::size_type at = top.size(); at < path.size();) {
    std::string::size_type slash = path.find('/', at + 1);
    const std::string step = path.substr(0, slash);
    struct stat st;
    if (::lstat(step.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::fprintf(stderr,
                   "%s: %s: %s is a symbolic link inside the store %s; links in a store are "
                   "not followed\n",
                   cmd, arg, step.c_str(), top.c_str());
      return false;
    }
    if (slash == std::string::npos) break;
    at = slash;
  }
  return true;
}

bool ToolActAsStoreOwner(const char* cmd, const std::string& dir) {
  if (::geteuid() != 0) return true;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    std::fprintf(stderr, "%s: %s: %s\n", cmd, dir.c_str(), std::strerror(errno));
    return false;
  }
  if (st.st_uid == 0) return true;
  const passwd* pw = ::getpwuid(st.st_uid);
  const std::string who = pw ? pw->pw_name : "user " + std::to_string(st.st_uid);
  // The owner's groups as the system has them, else the store's group alone;
  // then the group and the user, for good: nothing of the store is written
  // as root.
  const int rc = pw ? ::initgroups(pw->pw_name, st.st_gid) : ::setgroups(1, &st.st_gid);
  if (rc != 0 || ::setgid(st.st_gid) != 0 || ::setuid(st.st_uid) != 0) {
    std::fprintf(stderr,
                 "%s: the store %s belongs to %s, and the command can't act as its owner: %s; "
                 "nothing was changed\n",
                 cmd, dir.c_str(), who.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

ToolPathKind ToolQueryPathKind(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return ToolPathKind::Missing;
  if (S_ISDIR(st.st_mode)) {
    std::string index = path + "/" + SFOLDER_INDEX_FILE_NAME;
    return ::stat(index.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? ToolPathKind::StoreFolder
                                                                  : ToolPathKind::PlainDirectory;
  }
  return ToolPathKind::File;
}

bool ToolFolderPathTooLong(const std::string& folder) {
  return folder.size() + 1 + std::strlen(SFOLDER_INDEX_FILE_NAME) >= SFOLDER_PATH_BUFFER;
}

ToolIndexCheck ToolCheckIndex(const std::string& folder) {
  ToolIndexCheck out;
  Environment ev;
  std::unique_ptr<PIPEF, QorDeleter> pipe(static_cast<PIPEF*>(PIPEFClass()->M_PipeCreate(&ev, 0)));
  std::unique_ptr<INDEX, QorDeleter> entry(INDEXClass()->M_IndexCreate(&ev));
  if (!pipe || !entry) {
    out.openRc = FILE_ERROR_NOT_ENOUGH_MEMORY;
    return out;
  }
  const std::string index = folder + "/" + SFOLDER_INDEX_FILE_NAME;
  // The reading before this one logged what it found.
  const int threshold = LogQueryThreshold();
  LogSetThreshold(7);
  pipe->PipeFSetFileName(&ev, index.c_str());
  pipe->PipeFSetMode(&ev, "r");
  out.openRc = pipe->PipeOpen(&ev);
  if (out.openRc == 0) {
    IndexEntries entries(&ev, pipe.get(), entry.get());
    out.lastRc = entries.readToEnd();
    out.entries = entries.count();
    out.torn = out.lastRc == INDEX_RC_END && pipe->PipeFQueryEndedTorn(&ev);
    pipe->PipeClose(&ev);
  }
  LogSetThreshold(threshold);
  return out;
}
