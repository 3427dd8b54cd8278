// MAILUTIL: work done as the owner of a store (act_as.h).
#include "internal/mailutil/act_as.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Finds the user and group that own a store and lets the process work under them for a scope.
// StoreOwnerOf climbs from a path that may not exist yet to the nearest existing directory; any
// error but ENOENT ends the climb. ActAsOwner saves root's groups, switches, and puts them back
// when destroyed. The switch affects the whole process, so other work done meanwhile runs as the
// owner too.
bool StoreOwnerOf(const std::string& path, StoreOwner* owner, std::string* why) {
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st;
  for (;;) {
    if (::stat(dir.c_str(), &st) == 0) break;
    if (errno != ENOENT || dir == "/" || dir.empty()) {
      *why = "can't read the owner of " + dir + ": " + std::strerror(errno);
      return false;
    }
    std::string::size_type slash = dir.find_last_of('/');
    dir = slash == std::string::npos || slash == 0 ? "/" : dir.substr(0, slash);
  }
  owner->uid = st.st_uid;
  owner->gid = st.st_gid;
  owner->dir = dir;
  owner->name.clear();
  if (const passwd* pw = ::getpwuid(st.st_uid)) owner->name = pw->pw_name;
  return true;
}

ActAsOwner::ActAsOwner(const StoreOwner& owner) {
  // Nothing to switch: ok() is true and switched() false.
  if (::geteuid() != 0 || owner.uid == 0) return;
  egid_ = ::getegid();
  int n = ::getgroups(0, nullptr);
  if (n > 0) {
    groups_.resize(static_cast<std::size_t>(n));
    n = ::getgroups(n, groups_.data());
    groups_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  // The owner's groups as the system has them (a user of the store's group
  // and of others), else its group alone.
  std::vector<gid_t> groups{owner.gid};
  if (!owner.name.empty()) {
    int count = 64;
    groups.resize(static_cast<std::size_t>(count));
    // When 64 entries are too few, count comes back as the number needed, say 80, and the list is
    // fetched again at that size.
    if (::getgrouplist(owner.name.c_str(), owner.gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<std::size_t>(count));
      ::getgrouplist(owner.name.c_str(), owner.gid, groups.data(), &count);
    }
    groups.resize(static_cast<std::size_t>(count));
  }
  // The user comes last, because changing groups needs the root privilege that seteuid gives up.
  if (::setgroups(groups.size(), groups.data()) != 0 || ::setegid(owner.gid) != 0 ||
      ::seteuid(owner.uid) != 0) {
    why_ = "can't act as the owner of " + owner.dir + " (" +
           (owner.name.empty() ? "user " + std::to_string(owner.uid) : owner.name) +
           "): " + std::strerror(errno);
    restore();
    return;
  }
  active_ = true;
}

ActAsOwner::~ActAsOwner() {
  if (active_) restore();
}

// Runs in the reverse order: user 0 first, to regain the privilege the group calls need.
void ActAsOwner::restore() {
  ::seteuid(0);
  ::setegid(egid_);
  ::setgroups(groups_.size(), groups_.data());
  active_ = false;
}
