// mailstor cell: the cells of a site of several hosts — made, listed,
// drained and made active again, and users moved between them
// (docs/cluster.md).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mailstor/cluster/cells.h"
#include "mailstor/mailutil/cell.h"
#include "tools/mailstor/commands.h"
#include "tools/mailstor/site_tool.h"

namespace {

// Turns one command line into one operation on a site's cells. run_cell parses and checks the
// words first, and only then has SiteToolOpen fill the SiteTool, whose site profile and etcd
// client the operations share. Making, listing and changing the state of a cell are done here;
// moving a user is passed to CellMoveUser. What an operation returns becomes the exit status.
constexpr const char* kWho = "mailstor cell";

// Goes to stdout with status 0 when help is asked for, and to stderr with status 2 when the
// command has no words.
void usage(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor cell create NAME --profile SITE\n"
               "       mailstor cell list --profile SITE [--format=text|tsv]\n"
               "       mailstor cell drain NAME --profile SITE\n"
               "       mailstor cell activate NAME --profile SITE\n"
               "       mailstor cell move USER TO --profile SITE\n"
               "\n"
               "The cells of a site of several hosts (docs/cluster.md).\n"
               "\n"
               "  create    makes the cell's mail root under the site's shared root: its mail\n"
               "            profile, arrival directory, Nowhere, users/ and CELL.MARK (last, so\n"
               "            that a root half made is never served); marks it active in etcd.\n"
               "            NAME must be one of the site profile's cells. A cell that exists\n"
               "            is left as it is.\n"
               "  list      each cell with its state, owner, epoch, users and whether its root\n"
               "            is there (CELL.MARK)\n"
               "  drain     the cell's owner takes no new mail (its LMTP address closes, so\n"
               "            MTAs keep the mail and try again); what is in hand is delivered\n"
               "  activate  the cell takes mail again\n"
               "  move      moves USER to the cell TO: mail for the user waits while the\n"
               "            user's mail in hand is delivered, then the user's tree and profile\n"
               "            entry move and the site routes the user to TO\n"
               "\n"
               "Exit status: 0 when done; 1 when etcd or the file system failed; 2 for a\n"
               "usage error.\n");
}

// Works in two steps, the mail root first and the etcd key second, so etcd is not told of a cell
// whose root could not be made. When the second step fails the root stays, and running the command
// again finds it there and retries the key.
int create(SiteTool& t, const std::string& cell) {
  bool existed = false;
  std::string error;
  if (MailStoreCellCreate(t.site, cell, &existed, &error) != 0) {
    std::fprintf(stderr, "%s: %s\n", kWho, error.c_str());
    // The status depends on the error's wording: a text with "names no cell" counts as a usage
    // error (2), any other as a failure (1). Rewording that message changes the exit status.
    return error.find("names no cell") != std::string::npos ? 2 : 1;
  }
  const std::string key = MailStoreSiteKey(t.site, "cells", cell);
  MailStoreEtcdTxnResult r;
  MailStoreEtcdError e;
  // The key is put only while it is absent, so create on a cell that is draining does not make it
  // active again.
  if (!t.etcd->txn({MailStoreEtcdCompare::absent(key)},
                   {MailStoreEtcdOp::put(key, MailStoreCellStateJson(false))}, {}, &r, &e)) {
    std::fprintf(stderr, "%s: %s is made, but etcd could not be told: %s (run it again)\n", kWho,
                 t.site.cellRoot(cell).c_str(), e.message.c_str());
    return 1;
  }
  std::printf("mailstor cell: %s %s at %s\n", cell.c_str(), existed ? "is there already" : "made",
              t.site.cellRoot(cell).c_str());
  return 0;
}

int list(SiteTool& t, bool tsv) {
  MailStoreSiteState s;
  MailStoreEtcdError e;
  if (!MailStoreSiteRead(*t.etcd, t.site, true, &s, &e)) {
    std::fprintf(stderr, "%s: can't read the site from etcd: %s\n", kWho, e.message.c_str());
    return 1;
  }
  if (!tsv)
    std::printf("%-16s %-9s %-16s %10s %6s %s\n", "CELL", "STATE", "OWNER", "EPOCH", "USERS",
                "ROOT");
  for (const MailStoreSiteCell& c : s.cells) {
    std::size_t users = 0;
    // The users map leads from user to cell, so each cell counts its own: with ann and carol on c1
    // and bob on c2, c1 shows 2 and c2 shows 1.
    for (const auto& [u, v] : s.users)
      if (v == c.name) ++users;
    const std::string root = t.site.cellRoot(c.name);
    const bool marked = MailStoreCellIsMarked(root.c_str());
    // A cell without an owner shows "-" for owner and epoch, which keeps the columns in place and
    // is not mistaken for an epoch of 0.
    const std::string owner = c.hasOwner ? c.owner.host : "-";
    const std::string epoch = c.hasOwner ? std::to_string(c.owner.epoch) : "-";
    const char* state = c.draining ? "draining" : "active";
    // The tsv form has no heading line and gives the mark a seventh field of its own; the text
    // form adds a remark only when the mark is absent.
    if (tsv)
      std::printf("%s\t%s\t%s\t%s\t%zu\t%s\t%s\n", c.name.c_str(), state, owner.c_str(),
                  epoch.c_str(), users, root.c_str(), marked ? "marked" : "unmarked");
    else
      std::printf("%-16s %-9s %-16s %10s %6zu %s%s\n", c.name.c_str(), state, owner.c_str(),
                  epoch.c_str(), users, root.c_str(), marked ? "" : " (no CELL.MARK)");
  }
  return 0;
}

int set_state(SiteTool& t, const std::string& cell, bool draining) {
  // Checked before the put, which would otherwise write a state for a cell the profile doesn't
  // have.
  if (!t.site.hasCell(cell)) {
    std::fprintf(stderr, "%s: the site profile %s names no cell %s\n", kWho, t.site.source.c_str(),
                 cell.c_str());
    return 2;
  }
  MailStoreEtcdError e;
  // Unlike create, this put has no condition: it replaces whatever state is there, so repeating a
  // drain or activate does no harm.
  if (!t.etcd->put(MailStoreSiteKey(t.site, "cells", cell), MailStoreCellStateJson(draining), 0,
                   nullptr, &e)) {
    std::fprintf(stderr, "%s: can't change the state of %s: %s\n", kWho, cell.c_str(),
                 e.message.c_str());
    return 1;
  }
  std::printf("mailstor cell: %s is %s\n", cell.c_str(), draining ? "draining" : "active");
  return 0;
}

int run_cell(int argc, char** argv) {
  std::vector<std::string> words;
  const char* profile = nullptr;
  bool tsv = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (ToolIsHelp(argv[i])) {
      usage(stdout);
      return 0;
    }
    // As the last argument, "--profile" has no value to take; it falls through to the unknown
    // option branch and ends with status 2.
    if (a == "--profile" && i + 1 < argc) {
      profile = argv[++i];
    } else if (a.rfind("--profile=", 0) == 0) {
      // Skips the 10 characters of "--profile=", so "--profile=a.prof" gives "a.prof".
      profile = argv[i] + 10;
    } else if (a == "--format=tsv" || a == "--format=text") {
      tsv = a == "--format=tsv";
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "%s: unknown option '%s' (try mailstor cell --help)\n", kWho, a.c_str());
      return 2;
    } else {
      words.push_back(a);
    }
  }
  if (words.empty()) {
    usage(stderr);
    return 2;
  }
  const std::string sub = words[0];
  // The count includes the subcommand itself: "list" is 1 word, "drain c1" is 2 and "move ann c2"
  // is 3.
  const std::size_t want = sub == "list" ? 1 : sub == "move" ? 3 : 2;
  if ((sub != "create" && sub != "list" && sub != "drain" && sub != "activate" && sub != "move") ||
      words.size() != want) {
    std::fprintf(stderr, "%s: %s\n", kWho,
                 words.size() != want && sub != "list" && sub != "move" && want == 2
                     ? "which cell? (try mailstor cell --help)"
                     : "unknown use (try mailstor cell --help)");
    return 2;
  }
  SiteTool t;
  if (int rc = SiteToolOpen(kWho, profile, &t)) return rc;
  if (sub == "create") return create(t, words[1]);
  if (sub == "list") return list(t, tsv);
  if (sub == "drain") return set_state(t, words[1], true);
  if (sub == "activate") return set_state(t, words[1], false);
  return CellMoveUser(t, words[1], words[2]);
}

const CommandRegistration kRegistration(
    {"cell", "make, list and drain the cells of a site of several hosts; move users", &run_cell});

}  // namespace
