// mailstor cell move USER TO: a user's mailbox moves from one cell to
// another without a letter lost or delivered twice.
//
//   1. users/<user> becomes "moving:FROM:TO": the site's routing answers
//      "try again later" for the user, so new mail waits in the MTAs;
//   2. what the old cell has in hand for the user is delivered: the move
//      waits until no arrival log of the old cell names the user;
//   3. the user leaves the old cell's profile, the mailbox tree is renamed
//      into the new cell, and the user enters the new cell's profile with
//      the mailbox as it is;
//   4. users/<user> becomes TO, and the mail that waited goes there.
// A step that fails puts back what the steps before changed.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "mailstor/base/file.h"
#include "mailstor/mailutil/arrival_protocol.h"
#include "mailstor/mailutil/cell.h"
#include "mailstor/mailutil/profile_editor.h"
#include "tools/mailstor/site_tool.h"

namespace {

constexpr const char* kWho = "mailstor cell move";
// How long the move waits for the old cell's mail in hand.
constexpr int kDrainSeconds = 120;
// How long routing may still give the old cell's address after the switch
// (its cache), and an MTA take to hand over a letter it was given then.
constexpr int kRouteSettleMs = 3000;

bool set_user(SiteTool& t, const std::string& user, const std::string& was,
              const std::string& now) {
  const std::string key = MailStoreSiteKey(t.site, "users", user);
  MailStoreEtcdTxnResult r;
  MailStoreEtcdError e;
  if (!t.etcd->txn({MailStoreEtcdCompare::valueIs(key, was)}, {MailStoreEtcdOp::put(key, now)}, {},
                   &r, &e)) {
    std::fprintf(stderr, "%s: etcd: %s\n", kWho, e.message.c_str());
    return false;
  }
  if (!r.succeeded)
    std::fprintf(stderr, "%s: users/%s changed meanwhile (it is not '%s')\n", kWho, user.c_str(),
                 was.c_str());
  return r.succeeded;
}

// Whether an arrival log of the directory names the user.
bool mail_in_hand(const std::string& arrival, const std::string& user) {
  DIR* d = ::opendir(arrival.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() < 5) continue;
    const std::string ext = name.substr(name.size() - 4);
    if (strcasecmp(ext.c_str(), ".QLL") != 0 && strcasecmp(ext.c_str(), ".QLX") != 0) continue;
    void* data = nullptr;
    std::uint32_t size = 0;
    if (FileLoadIntoMemory((arrival + "/" + name).c_str(), &data, &size) != 0) continue;
    MailStoreArrivalLogContent c =
        MailStoreArrivalReadLog(std::string(static_cast<char*>(data), size));
    std::free(data);
    std::size_t served = 0;
    for (const auto& s : c.served)
      if (strcasecmp(s.user.c_str(), user.c_str()) == 0) ++served;
    std::size_t named = 0;
    for (const auto& f : c.fields)
      if (strcasecmp(f.id.c_str(), user.c_str()) == 0) ++named;
    if (named > served) found = true;
  }
  ::closedir(d);
  return found;
}

}  // namespace

int CellMoveUser(SiteTool& t, const std::string& user, const std::string& to) {
  if (!t.site.hasCell(to)) {
    std::fprintf(stderr, "%s: the site profile %s names no cell %s\n", kWho, t.site.source.c_str(),
                 to.c_str());
    return 2;
  }
  MailStoreEtcdRange r;
  MailStoreEtcdError e;
  if (!t.etcd->get(MailStoreSiteKey(t.site, "users", user), &r, &e)) {
    std::fprintf(stderr, "%s: etcd: %s\n", kWho, e.message.c_str());
    return 1;
  }
  if (r.kvs.empty()) {
    std::fprintf(stderr, "%s: %s is no user of the site\n", kWho, user.c_str());
    return 2;
  }
  const std::string from = r.kvs[0].value;
  if (from.rfind(MAILSTOR_USER_MOVING_PREFIX, 0) == 0) {
    std::fprintf(stderr, "%s: %s is being moved already (%s)\n", kWho, user.c_str(), from.c_str());
    return 1;
  }
  if (from == to) {
    std::printf("mailstor cell: %s is in %s already\n", user.c_str(), to.c_str());
    return 0;
  }
  const std::string toRoot = t.site.cellRoot(to), fromRoot = t.site.cellRoot(from);
  if (!MailStoreCellIsMarked(toRoot.c_str()) || !MailStoreCellIsMarked(fromRoot.c_str())) {
    std::fprintf(stderr, "%s: %s or %s is no cell's root (no %s)\n", kWho, fromRoot.c_str(),
                 toRoot.c_str(), MAILSTOR_CELL_MARK_NAME);
    return 1;
  }

  // The user's entry in the old cell's profile.
  MailProfileEditor fromProfile;
  MailProfileUser values;
  {
    MailProfileOutcome o = fromProfile.open(MailStoreCellProfilePath(t.site, from).c_str(), false);
    std::vector<MailProfileListed> users;
    if (o.ok()) o = fromProfile.list(&users);
    if (!o.ok()) {
      std::fprintf(stderr, "%s: %s\n", kWho, o.message.c_str());
      return 1;
    }
    bool found = false;
    for (const MailProfileListed& u : users)
      if (strcasecmp(u.values.user.c_str(), user.c_str()) == 0) values = u.values, found = true;
    if (!found) {
      std::fprintf(stderr, "%s: %s is not in the profile of cell %s\n", kWho, user.c_str(),
                   from.c_str());
      return 1;
    }
  }
  const std::string newRoot = toRoot + "/users/" + user;
  struct stat st;
  if (::lstat(newRoot.c_str(), &st) == 0) {
    std::fprintf(stderr, "%s: %s is there already\n", kWho, newRoot.c_str());
    return 1;
  }

  const std::string moving = SiteToolMovingValue(from, to);
  if (!set_user(t, user, from, moving)) return 1;
  auto undo = [&](const char* why) {
    std::fprintf(stderr, "%s: %s; %s stays in %s\n", kWho, why, user.c_str(), from.c_str());
    set_user(t, user, moving, from);
    return 1;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(kRouteSettleMs));
  const std::string arrival = fromRoot + "/InBox";
  for (int waited = 0; mail_in_hand(arrival, user); ++waited) {
    if (waited >= kDrainSeconds * 5) return undo("the old cell still holds mail for the user");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  MailProfileRemoval plan;
  bool postmasterGone = false;
  MailProfileOutcome o = fromProfile.loadIntoServer();
  if (o.ok()) o = fromProfile.planRemoval(values.user, false, &plan);
  if (o.ok()) o = fromProfile.removeUser(plan, &postmasterGone);
  if (!o.ok()) return undo(o.message.c_str());
  auto restoreEntry = [&] {
    MailProfileEditor back;
    MailProfileAdded added;
    if (!back.open(MailStoreCellProfilePath(t.site, from).c_str(), false).ok() ||
        !back.loadIntoServer().ok() || !back.addUser(values, &added).ok())
      std::fprintf(stderr, "%s: put %s back into %s by hand: mailstor user add\n", kWho,
                   user.c_str(), MailStoreCellProfilePath(t.site, from).c_str());
  };
  if (std::uint32_t rc = FileRename(values.root.c_str(), newRoot.c_str())) {
    restoreEntry();
    return undo(
        (std::string("can't move ") + values.root + " to " + newRoot + ": " + FileErrorText(rc))
            .c_str());
  }
  MailProfileEditor toProfile;
  MailProfileUser moved = values;
  moved.root = newRoot;
  MailProfileAdded added;
  o = toProfile.open(MailStoreCellProfilePath(t.site, to).c_str(), false);
  if (o.ok()) o = MailProfileCheckNewUser(&moved);
  if (o.ok()) o = toProfile.loadIntoServer();
  if (o.ok()) o = toProfile.addUser(moved, &added);
  if (!o.ok()) {
    FileRename(newRoot.c_str(), values.root.c_str());
    restoreEntry();
    return undo(o.message.c_str());
  }
  if (!SiteToolCommitUser(kWho, t, user, to, from)) {
    std::fprintf(stderr, "%s: %s is in %s now, but users/%s could not say so: set it by hand\n",
                 kWho, user.c_str(), to.c_str(), user.c_str());
    return 1;
  }
  if (postmasterGone)
    std::fprintf(stderr, "%s: %s was the postmaster of %s; that cell has none now\n", kWho,
                 user.c_str(), from.c_str());
  std::printf("mailstor cell: %s moved from %s to %s (%s)\n", user.c_str(), from.c_str(),
              to.c_str(), newRoot.c_str());
  return 0;
}
