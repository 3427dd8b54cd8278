// Work done as the owner of a store. A command run by root on a store must
// leave no file the server cannot act on: it works as the user and group that
// own the store (its mail root, or a user's root) for as long as it touches
// it, and as root again after (to write the profile in /etc, say).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The owner of the nearest directory at or above path that exists: its user
// and group, and the user's name when the system knows it. False with *why
// when none can be read.
struct StoreOwner {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string dir;  // the directory asked
};
bool StoreOwnerOf(const std::string& path, StoreOwner* owner, std::string* why);

// For the scope, the process's effective user and group and its groups are
// the owner's (only when it runs as root and the owner is not root); then
// root's again. ok() false (with why()) when the switch could not be made:
// nothing of the store may be touched then.
class ActAsOwner {
 public:
  explicit ActAsOwner(const StoreOwner& owner);
  ~ActAsOwner();
  ActAsOwner(const ActAsOwner&) = delete;
  ActAsOwner& operator=(const ActAsOwner&) = delete;

  bool ok() const { return why_.empty(); }
  bool switched() const { return active_; }
  const std::string& why() const { return why_; }

 private:
  void restore();
  bool active_ = false;
  gid_t egid_ = 0;
  std::vector<gid_t> groups_;
  std::string why_;
};
