/*
 * Enters a user into a site's etcd records in two steps, so that two runs can't claim the same
 * name. A first transaction puts a moving value under the user's key, and a second replaces it
 * with the plain cell name; a claim that is given up is removed instead. Each transaction is
 * conditional on what the key holds. SiteToolOpen has to succeed first, because the other steps
 * use the client it makes.
 */
#include "tools/mailstor/site_tool.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <thread>

#include "tools/mailstor/commands.h"

// The client is made last, from the loaded profile's etcd settings, so out->etcd is not set by a
// call that fails. Returns 2 when no profile is named and 1 when loading or start-up fails.
int SiteToolOpen(const char* who, const char* path, SiteTool* out) {
  if (!path) path = ToolProfilePath();
  if (!path) {
    std::fprintf(stderr, "%s: no site profile: give --profile SITE\n", who);
    return 2;
  }
  std::string error;
  if (!MailStoreSiteProfileLoad(path, &out->site, &error)) {
    std::fprintf(stderr, "%s: %s\n", who, error.c_str());
    return 1;
  }
  if (ToolStartModule() != 0) return 1;
  out->etcd = std::make_unique<MailStoreEtcdClient>(out->site.etcd);
  return 0;
}

// An empty *cell asks for one to be chosen and receives the choice. *profile and *root are filled
// in only on success, when the user's key already holds the moving value.
int SiteToolEnterUser(const char* who, SiteTool& t, const std::string& user, std::string* cell,
                      std::string* profile, std::string* root) {
  MailStoreSiteState s;
  MailStoreEtcdError e;
  if (!MailStoreSiteRead(*t.etcd, t.site, true, &s, &e)) {
    std::fprintf(stderr, "%s: can't read the site from etcd: %s\n", who, e.message.c_str());
    return 1;
  }
  for (const auto& [u, c] : s.users)
    if (u == user) {
      std::fprintf(stderr, "%s: %s is a user of the site already (cell %s)\n", who, user.c_str(),
                   c.c_str());
      return 2;
    }
  if (cell->empty()) {
    std::map<std::string, std::size_t> count;
    for (const std::string& c : t.site.cells) count[c] = 0;
    // Users whose cell the profile doesn't list are left out; the test also keeps count[c] from
    // adding such a cell.
    for (const auto& [u, c] : s.users)
      if (count.count(c)) ++count[c];
    std::size_t fewest = std::numeric_limits<std::size_t>::max();
    // The strict comparison gives a tie to the cell listed first: with counts 3, 1 and 1 the
    // second cell is taken.
    for (const std::string& c : t.site.cells)
      if (count[c] < fewest) fewest = count[c], *cell = c;
  }
  if (!t.site.hasCell(*cell)) {
    std::fprintf(stderr, "%s: the site profile %s names no cell %s\n", who, t.site.source.c_str(),
                 cell->c_str());
    return 2;
  }
  const std::string key = MailStoreSiteKey(t.site, "users", user);
  MailStoreEtcdTxnResult r;
  // The user list read above may be out of date by now, so the key must still be absent when it is
  // written. A false return means the call failed; r.succeeded false means someone else's key was
  // there.
  if (!t.etcd->txn({MailStoreEtcdCompare::absent(key)},
                   {MailStoreEtcdOp::put(key, SiteToolMovingValue("", *cell))}, {}, &r, &e)) {
    std::fprintf(stderr, "%s: can't enter %s in etcd: %s\n", who, user.c_str(), e.message.c_str());
    return 1;
  }
  if (!r.succeeded) {
    std::fprintf(stderr, "%s: %s was entered into the site at the same time by someone else\n", who,
                 user.c_str());
    return 2;
  }
  *profile = MailStoreCellProfilePath(t.site, *cell);
  *root = t.site.cellRoot(*cell) + "/users/" + user;
  return 0;
}

// Entering, committing and forgetting must build the same string, since the later two compare the
// key's whole value with it. A new user has an empty from, so the prefix is followed directly by
// ":" and the cell.
std::string SiteToolMovingValue(const std::string& from, const std::string& to) {
  return std::string(MAILSTOR_USER_MOVING_PREFIX) + from + ":" + to;
}

// from must be the one the moving value was written with, empty after SiteToolEnterUser; otherwise
// the comparison fails and the key is left alone.
bool SiteToolCommitUser(const char* who, SiteTool& t, const std::string& user,
                        const std::string& cell, const std::string& from) {
  // The owner's node sees the profile change within a round of its own and
  // has its serve read it again (SIGHUP).
  MailStoreSiteState s;
  MailStoreEtcdError e;
  bool served = true;  // where etcd cannot say, wait as if it were
  if (MailStoreSiteRead(*t.etcd, t.site, false, &s, &e))
    for (const MailStoreSiteCell& c : s.cells)
      if (c.name == cell) served = c.hasOwner;
  // The wait comes before the key is switched, so the owner has time to pick up the profile first.
  // A cell that isn't in the list read is waited for as well.
  if (served) std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string key = MailStoreSiteKey(t.site, "users", user);
  MailStoreEtcdTxnResult r;
  if (!t.etcd->txn({MailStoreEtcdCompare::valueIs(key, SiteToolMovingValue(from, cell))},
                   {MailStoreEtcdOp::put(key, cell)}, {}, &r, &e)) {
    std::fprintf(stderr, "%s: %s is in the profile of cell %s, but etcd could not be told: %s\n",
                 who, user.c_str(), cell.c_str(), e.message.c_str());
    return false;
  }
  if (!r.succeeded)
    std::fprintf(stderr, "%s: users/%s was changed by someone else meanwhile\n", who, user.c_str());
  return r.succeeded;
}

// Removes the key only while it holds the moving value for a new user in this cell, so an entry
// already committed stays. The outcome is not reported to the caller.
void SiteToolForgetUser(SiteTool& t, const std::string& user, const std::string& cell) {
  const std::string key = MailStoreSiteKey(t.site, "users", user);
  MailStoreEtcdTxnResult r;
  MailStoreEtcdError e;
  t.etcd->txn({MailStoreEtcdCompare::valueIs(key, SiteToolMovingValue("", cell))},
              {MailStoreEtcdOp::remove(key)}, {}, &r, &e);
}
