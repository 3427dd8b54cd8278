// The cells of a site: their etcd keys and values, the site's state read
// at one revision, and a cell's mail root made on the shared file system.
#include "mailstor/cluster/cells.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "mailstor/base/file.h"
#include "mailstor/mailutil/cell.h"

namespace {

using json = nlohmann::json;

// Parses with exceptions turned off: broken text comes back as a discarded value, and an array or
// a bare scalar is refused as well, so callers can look up fields without a type check.
bool parse_object(const std::string& text, json* out) {
  *out = json::parse(text, nullptr, false);
  return !out->is_discarded() && out->is_object();
}

// A field that is absent or of another type reads as an empty string; the readers below use that
// to tell whether a required field such as host was given.
std::string string_field(const json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Takes a JSON integer or a decimal string, so 12 and "12" both give 12. An absent field, another
// type or text that doesn't start with a number gives 0.
std::int64_t number_field(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_string()) return std::strtoll(it->get<std::string>().c_str(), nullptr, 10);
  return 0;
}

// The last segment of a key ("/mailstor/s/owners/c1" -> "c1").
std::string last_segment(const std::string& key, const std::string& prefix) {
  // Cuts off the prefix rather than searching for the last '/': with the prefix "/s/owners/", the
  // key "/s/owners/a/b" gives "a/b". A key outside the prefix gives an empty string.
  return key.compare(0, prefix.size(), prefix) == 0 ? key.substr(prefix.size()) : std::string();
}

}  // namespace

std::string MailStoreSiteKey(const MailStoreSiteProfile& site, const char* kind,
                             const std::string& name) {
  // The prefix is joined as it stands, so keyPrefix() has to bring its own trailing '/', while
  // kind is passed without one ("owners", not "owners/").
  return site.keyPrefix() + kind + "/" + name;
}

// An owner's epoch and lease are not part of this text; MailStoreSiteRead fills them from the
// metadata etcd keeps with the key.
std::string MailStoreCellOwnerJson(const MailStoreCellOwner& o) {
  return json{{"host", o.host}, {"lmtp", o.lmtp}, {"imap", o.imap}}.dump();
}

std::string MailStoreSiteHostJson(const MailStoreSiteHostEntry& h) {
  return json{{"lmtp", h.lmtp}, {"imap", h.imap}, {"client", h.client}}.dump();
}

std::string MailStoreCellLastJson(const MailStoreCellLast& l) {
  return json{{"host", l.host}, {"client", l.client}, {"epoch", l.epoch}, {"released", l.released}}
      .dump();
}

std::string MailStoreCellStateJson(bool draining) {
  return json{{"state", draining ? "draining" : "active"}}.dump();
}

// An owner without a host is refused. The fields are stored before that test, so *o may be changed
// even when the answer is false.
bool MailStoreCellOwnerFromJson(const std::string& text, MailStoreCellOwner* o) {
  json j;
  if (!parse_object(text, &j)) return false;
  o->host = string_field(j, "host");
  o->lmtp = string_field(j, "lmtp");
  o->imap = string_field(j, "imap");
  return !o->host.empty();
}

bool MailStoreSiteHostFromJson(const std::string& text, MailStoreSiteHostEntry* h) {
  json j;
  if (!parse_object(text, &j)) return false;
  h->lmtp = string_field(j, "lmtp");
  h->imap = string_field(j, "imap");
  h->client = string_field(j, "client");
  return true;
}

bool MailStoreCellLastFromJson(const std::string& text, MailStoreCellLast* l) {
  json j;
  if (!parse_object(text, &j)) return false;
  l->host = string_field(j, "host");
  l->client = string_field(j, "client");
  l->epoch = number_field(j, "epoch");
  auto r = j.find("released");
  l->released = r != j.end() && r->is_boolean() && r->get<bool>();
  return !l->host.empty();
}

// On false *draining keeps its earlier value, so MailStoreSiteRead can ignore the answer and leave
// the cell's default in place.
bool MailStoreCellDrainingFromJson(const std::string& text, bool* draining) {
  json j;
  if (!parse_object(text, &j)) return false;
  const std::string s = string_field(j, "state");
  if (s != "active" && s != "draining") return false;
  *draining = s == "draining";
  return true;
}

bool MailStoreSiteRead(MailStoreEtcdClient& etcd, const MailStoreSiteProfile& site, bool withUsers,
                       MailStoreSiteState* state, MailStoreEtcdError* error) {
  const std::string prefix = site.keyPrefix();
  std::vector<MailStoreEtcdOp> gets;
  for (const char* kind : {"cells/", "owners/", "last/", "hosts/"})
    gets.push_back(MailStoreEtcdOp::get(prefix + kind, true));
  if (withUsers) gets.push_back(MailStoreEtcdOp::get(prefix + "users/", true));
  MailStoreEtcdTxnResult r;
  // With no compares the transaction takes its success branch, so the gets run together and answer
  // from the same revision. Separate reads could show an owner from before a change and a last
  // record from after it.
  if (!etcd.txn({}, gets, {}, &r, error)) return false;
  // The ranges are read by position below (0 cells, 1 owners, 2 last, 3 hosts, 4 users), so their
  // number must match the gets before they are indexed.
  if (r.ranges.size() != gets.size()) {
    if (error) {
      error->status = MailStoreEtcdStatus::bad_answer;
      error->message = "the site's keys came back incomplete";
    }
    return false;
  }
  // Built aside and moved out at the end, so a failed read leaves the caller's *state untouched.
  MailStoreSiteState s;
  s.revision = r.revision;
  std::map<std::string, MailStoreSiteCell> byName;
  // The site profile decides which cells exist: keys in etcd for a cell it doesn't name find no
  // entry here and are passed over.
  for (const std::string& c : site.cells) byName[c].name = c;
  for (const auto& kv : r.ranges[0].kvs) {
    auto it = byName.find(last_segment(kv.key, prefix + "cells/"));
    if (it != byName.end()) MailStoreCellDrainingFromJson(kv.value, &it->second.draining);
  }
  for (const auto& kv : r.ranges[1].kvs) {
    auto it = byName.find(last_segment(kv.key, prefix + "owners/"));
    if (it == byName.end() || !MailStoreCellOwnerFromJson(kv.value, &it->second.owner)) continue;
    it->second.hasOwner = true;
    // The create revision serves as the epoch: etcd keeps it while the key is overwritten, and a
    // key deleted and made again gets a higher one, so a new ownership has a greater epoch.
    it->second.owner.epoch = kv.createRevision;
    it->second.owner.lease = kv.lease;
  }
  for (const auto& kv : r.ranges[2].kvs) {
    auto it = byName.find(last_segment(kv.key, prefix + "last/"));
    if (it != byName.end())
      it->second.hasLast = MailStoreCellLastFromJson(kv.value, &it->second.last);
  }
  for (const auto& kv : r.ranges[3].kvs) {
    MailStoreSiteHostEntry h;
    h.name = last_segment(kv.key, prefix + "hosts/");
    if (!h.name.empty() && MailStoreSiteHostFromJson(kv.value, &h)) s.hosts[h.name] = h;
  }
  if (withUsers)
    for (const auto& kv : r.ranges[4].kvs) {
      const std::string user = last_segment(kv.key, prefix + "users/");
      if (!user.empty()) s.users[user] = kv.value;
    }
  // Cells go out in the order of the profile, not in the map's sorted order.
  for (const std::string& c : site.cells) s.cells.push_back(byName[c]);
  *state = std::move(s);
  return true;
}

// The address of the cell at index: "host:2400" with index 2 gives "host:2402", and
// "unix:/run/lmtp" with cell c1 gives "unix:/run/lmtp.c1". An empty result means no address: no
// base, a negative index, a port that isn't a plain number, or a sum above 65535.
std::string MailStoreCellAddress(const std::string& base, int index, const std::string& cell) {
  if (base.empty() || index < 0) return std::string();
  if (base.rfind("unix:", 0) == 0) return base + "." + cell;
  std::size_t colon = base.rfind(':');
  if (colon == std::string::npos || colon + 1 >= base.size()) return std::string();
  char* end = nullptr;
  long port = std::strtol(base.c_str() + colon + 1, &end, 10);
  if (*end || port <= 0 || port + index > 65535) return std::string();
  return base.substr(0, colon + 1) + std::to_string(port + index);
}

// The index shifts a cell's ports in MailStoreCellAddress, so reordering the cells in the profile
// changes their addresses. The -1 for an unknown cell yields an empty address there.
int MailStoreSiteCellIndex(const MailStoreSiteProfile& site, const std::string& cell) {
  for (std::size_t i = 0; i < site.cells.size(); ++i)
    if (site.cells[i] == cell) return static_cast<int>(i);
  return -1;
}

std::string MailStoreCellProfilePath(const MailStoreSiteProfile& site, const std::string& cell) {
  return site.cellRoot(cell) + "/" + MAILSTOR_CELL_PROFILE_NAME;
}

// Makes the cell step by step and writes the mark last. A run that stops halfway leaves no mark,
// so the next call goes through the steps again, accepting the directories and the profile it
// finds.
int MailStoreCellCreate(const MailStoreSiteProfile& site, const std::string& cell, bool* existed,
                        std::string* error) {
  *existed = false;
  if (!site.hasCell(cell)) {
    *error = "the site profile " + site.source + " names no cell " + cell;
    return EINVAL;
  }
  const std::string root = site.cellRoot(cell);
  if (MailStoreCellIsMarked(root.c_str())) {
    *existed = true;
    return 0;
  }
  struct stat st;
  if (::stat(site.sharedRoot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    int err = errno ? errno : ENOTDIR;
    *error = "the shared root " + site.sharedRoot + ": " + std::strerror(err) +
             " (is its file system mounted?)";
    return err;
  }
  // The root comes first because mkdir makes one level at a time.
  for (const std::string& dir : {root, root + "/InBox", root + "/Nowhere", root + "/users"}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      int err = errno;
      *error = "can't make " + dir + ": " + std::strerror(err);
      return err;
    }
  }
  const std::string profile = MailStoreCellProfilePath(site, cell);
  // A profile that is already there is kept, so local edits to it survive a repeated create.
  if (!FileQueryExist(profile.c_str())) {
    const std::string text = "# The mail profile of the cell " + cell + " of the site " +
                             site.name + " (mailstor cell create).\nMAIL :directory." + root + "\n";
    if (std::uint32_t rc = FileWriteMemoryToFile(profile.c_str(), text.data(),
                                                 static_cast<std::uint32_t>(text.size()), 0)) {
      *error = "can't write " + profile + ": " + FileErrorText(rc);
      return EIO;
    }
  }
  if (int err = MailStoreCellWriteMark(root.c_str(), cell.c_str())) {
    *error = "can't write " + root + "/" + MAILSTOR_CELL_MARK_NAME + ": " + std::strerror(err);
    return err;
  }
  return 0;
}
