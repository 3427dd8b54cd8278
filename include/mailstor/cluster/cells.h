// The cells of a site of several hosts, as etcd and the shared file system
// hold them (docs/cluster.md). Under the site's prefix /mailstor/<site>/:
//   cells/<cell>   {"state":"active"|"draining"}  written by `mailstor cell`
//   owners/<cell>  {"host","lmtp","imap"}  under the owner's lease, put only
//                  where absent; its create revision is the cell's epoch
//   last/<cell>    {"host","client","epoch","released"}  the owner that last won the
//                  cell (no lease: it outlives its host, so that the next
//                  owner knows whom to fence)
//   users/<user>   the user's cell, or "moving:<from>:<to>" while `cell
//                  move` moves the user and "moving::<to>" while `user add
//                  --site` sets the user up (mail for the user waits then)
//   hosts/<host>   {"lmtp","imap","client"}  under the host's lease
// A cell's mail root is <shared root>/<cell>/: its mail profile
// (mailstor.profile), arrival directory, Nowhere, users' trees, CELL.MARK
// and CELL.EPOCH (mailstor/mailutil/cell.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mailstor/cluster/etcd.h"
#include "mailstor/cluster/site.h"
#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// The mail profile inside a cell's root.
inline constexpr const char* MAILSTOR_CELL_PROFILE_NAME = "mailstor.profile";
// The prefix of a users/<user> value while the user moves between cells.
inline constexpr const char* MAILSTOR_USER_MOVING_PREFIX = "moving:";

struct MailStoreCellOwner {
  std::string host, lmtp, imap;
  std::int64_t epoch = 0;  // the key's create revision
  std::int64_t lease = 0;
};

struct MailStoreSiteHostEntry {
  std::string name, lmtp, imap, client;
};

struct MailStoreCellLast {
  std::string host, client;
  std::int64_t epoch = 0;
  // The host stopped the cell's servers and gave it up itself: the next
  // owner need not fence it.
  bool released = false;
};

struct MailStoreSiteCell {
  std::string name;
  bool draining = false;
  bool hasOwner = false;
  MailStoreCellOwner owner;
  bool hasLast = false;
  MailStoreCellLast last;
};

// What etcd holds of a site, read in one transaction (one revision).
struct MailStoreSiteState {
  std::int64_t revision = 0;
  std::vector<MailStoreSiteCell> cells;  // in the profile's order
  std::map<std::string, MailStoreSiteHostEntry> hosts;
  std::map<std::string, std::string> users;  // user -> value of users/<user>
};

// "/mailstor/<site>/<kind>/<name>"
std::string MailStoreSiteKey(const MailStoreSiteProfile& site, const char* kind,
                             const std::string& name);

std::string MailStoreCellOwnerJson(const MailStoreCellOwner& owner);
std::string MailStoreSiteHostJson(const MailStoreSiteHostEntry& host);
std::string MailStoreCellLastJson(const MailStoreCellLast& last);
std::string MailStoreCellStateJson(bool draining);
// False for a value that is no such object.
bool MailStoreCellOwnerFromJson(const std::string& json, MailStoreCellOwner* owner);
bool MailStoreSiteHostFromJson(const std::string& json, MailStoreSiteHostEntry* host);
bool MailStoreCellLastFromJson(const std::string& json, MailStoreCellLast* last);
bool MailStoreCellDrainingFromJson(const std::string& json, bool* draining);

// Reads the cells, owners, hosts and (with users) the users of the site.
bool MailStoreSiteRead(MailStoreEtcdClient& etcd, const MailStoreSiteProfile& site, bool withUsers,
                       MailStoreSiteState* state, MailStoreEtcdError* error);

// The address a cell's server listens on at this host: the host's address
// with its port raised by the cell's place in the profile's list (the
// first cell takes the port itself), or for "unix:/path" the path with
// ".<cell>" added. Empty where base is empty or index is negative.
std::string MailStoreCellAddress(const std::string& base, int index, const std::string& cell);
// The cell's place in the profile's list, -1 where it has none.
int MailStoreSiteCellIndex(const MailStoreSiteProfile& site, const std::string& cell);

// The cell's mail profile file.
std::string MailStoreCellProfilePath(const MailStoreSiteProfile& site, const std::string& cell);

// Makes the cell's mail root at <shared root>/<cell>: the directory, its
// arrival directory (InBox), Nowhere, users/, the mail profile, and last
// CELL.MARK, so that a root half made is never served. A root that is a
// cell already is left as it is (*existed set). 0, or an errno with *error
// saying what failed.
int MailStoreCellCreate(const MailStoreSiteProfile& site, const std::string& cell, bool* existed,
                        std::string* error);

MAILSTOR_API_END
