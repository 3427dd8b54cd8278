// What the commands of a site of several hosts share: the site profile and
// its etcd client, and a user's place in a cell.
#pragma once

#include <memory>
#include <string>

#include "mailstor/cluster/cells.h"
#include "mailstor/cluster/etcd.h"
#include "mailstor/cluster/site.h"

struct SiteTool {
  MailStoreSiteProfile site;
  std::unique_ptr<MailStoreEtcdClient> etcd;
};

// Loads the site profile (path, or --profile / MAILSTOR_PROFILE where null)
// and makes its client: 0, or the exit status after saying why not, with
// who ("mailstor cell") before the message.
int SiteToolOpen(const char* who, const char* path, SiteTool* out);

// Enters user into a cell of the site before the user is added to the
// cell's profile: the users/<user> key put only where absent. cell may be
// empty: the cell with the fewest users is taken. Sets *cell, *profile (the
// cell's mail profile) and *root (the user's mailbox in the cell). 0, or the
// exit status after saying why not.
int SiteToolEnterUser(const char* who, SiteTool& t, const std::string& user, std::string* cell,
                      std::string* profile, std::string* root);
// The value of users/<user> while the user is being set up in the cell, or
// moved into it from another (from empty): routing answers "try again
// later" for the user then.
std::string SiteToolMovingValue(const std::string& from, const std::string& to);
// The user is in the cell's profile now: once the cell's serve has had the
// time to read it again (where the cell has an owner), users/<user> names
// the cell, and mail for the user goes there. False after saying why not.
bool SiteToolCommitUser(const char* who, SiteTool& t, const std::string& user,
                        const std::string& cell, const std::string& from = "");
// Takes the users/<user> key back (the user could not be added after all).
void SiteToolForgetUser(SiteTool& t, const std::string& user, const std::string& cell);

// mailstor cell move USER TO: 0, or the exit status after saying why not.
int CellMoveUser(SiteTool& t, const std::string& user, const std::string& to);
