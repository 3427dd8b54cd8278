// A host of a site of several hosts (`mailstor node`): it joins the site
// under a lease of its own, campaigns for the cells that have no owner,
// and serves each cell it wins with a `mailstor serve --epoch` of its own
// (and `mailstor imap` where the host has an IMAP address), until the lease
// lapses or the node is stopped (docs/cluster.md).
//
// What it does, in order, for a cell it wins:
//   1. owners/<cell> is put under its lease only where absent (one etcd
//      transaction); the key's create revision is the cell's epoch;
//   2. where the cell's last owner was another host that did not give it
//      up cleanly, that host is fenced first (the site's fence command,
//      with its name and file-system client id); no fence, no start;
//   3. CELL.EPOCH is written and flushed; last/<cell> names this host;
//   4. serve is started for the cell (restarted when it dies while the
//      cell is still this host's).
// It never campaigns for a cell whose root lacks CELL.MARK, takes no more
// than its share of the cells while other hosts live (and hands cells over
// to a host that has fewer), and kills its cells' servers at once when its
// lease has not been renewed for the lease's time to live: by then another
// host may own them.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "mailstor/cluster/site.h"
#include "mailstor/export.h"

MAILSTOR_API_BEGIN

struct MailStoreNodeOptions {
  MailStoreSiteProfile site;
  // The mailstor program that serves each cell (serve, imap).
  std::string program;
  // More arguments for every serve (--log-level 3) and every imap
  // (--tls-cert FILE --tls-key FILE).
  std::vector<std::string> serveArgs;
  std::vector<std::string> imapArgs;
  // Where each cell's servers log (<dir>/<cell>.serve.log); empty: the
  // node's standard error.
  std::string logDir;
  // The host's file-system client id, told to the next owner of its cells
  // so that it can fence this host (empty: none).
  std::string client;
  // How often the node looks at the site (ms).
  int pollMs = 500;
};

class MailStoreCellNode {
 public:
  explicit MailStoreCellNode(MailStoreNodeOptions options);
  ~MailStoreCellNode();
  MailStoreCellNode(const MailStoreCellNode&) = delete;
  MailStoreCellNode& operator=(const MailStoreCellNode&) = delete;

  // Runs until *stop is set: then every cell's servers are stopped (they
  // finish the letters in hand), the cells given up cleanly and the site
  // left. 0, or 1 with *error where the node could not start.
  int run(const std::atomic<bool>* stop, std::string* error);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

MAILSTOR_API_END
