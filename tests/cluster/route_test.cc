// Routing of recipients to their cell's owner, against a real etcd, and
// through Postfix's own lookup client (postmap).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "mailstor/cluster/route.h"
#include "support/etcd_cluster.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace {

using namespace std::chrono_literals;
using Kind = MailStoreRouteAnswer::Kind;

// The domains mix a comma, a space and capitals, and each endpoint is followed by a comma, even
// the last, so the parser's tolerance is used as well. An empty separator is written as "none".
// The check is an EXPECT because ASSERT cannot be used in a function that returns a value.
MailStoreSiteProfile siteFor(const EtcdCluster& etcd, const std::string& separator = "+") {
  MailStoreSiteProfile site;
  std::string error;
  std::string text = "SITE :name.ex :domains.example.org, Example.NET :separator." +
                     (separator.empty() ? std::string("none") : separator) + "\nETCD :endpoints.";
  for (const std::string& e : etcd.endpoints()) text += e + ",";
  text += " :timeout.1000\nCELL :name.c1\nCELL :name.c2\n";
  EXPECT_TRUE(MailStoreSiteProfileParse(text, "site", &site, &error)) << error;
  return site;
}

// The prefix belongs to the site name "ex" used in these profiles, so a profile with another name
// would not find the keys. Lease 0 ties them to no lease. A failed ASSERT leaves only this helper,
// and the calling test goes on.
void put(MailStoreEtcdClient& c, const std::string& key, const std::string& value) {
  MailStoreEtcdError error;
  ASSERT_TRUE(c.put("/mailstor/ex/" + key, value, 0, nullptr, &error)) << error.message;
}

TEST(Route, RecipientsAreReadAsTheSiteUsersTheyStandFor) {
  MailStoreSiteProfile site;
  std::string error;
  ASSERT_TRUE(MailStoreSiteProfileParse(
      "SITE :name.ex :domains.example.org example.net :separator.+-\nETCD :endpoints.x:1\n", "s",
      &site, &error));
  // No cluster is started here: userOf needs only the profile's domains and separators, so an
  // endpoint that leads nowhere will do.
  MailStoreEtcdClient etcd(site.etcd);
  MailStoreRouter router(site, &etcd);
  // The domain is compared without regard to case or a final dot, and the local part is put in
  // lower case and cut at the first separator of either kind: "ann-x+y" is cut at the '-' and
  // gives "ann". An empty user means that the address stands for nobody on this site, as when
  // nothing is left before the separator in "+x" or when the local part has 34 characters.
  struct Case {
    const char* address;
    const char* user;
  } cases[] = {
      {"ann@example.org", "ann"},
      {"Ann@EXAMPLE.org", "ann"},
      {"ann+lists@example.org", "ann"},
      {"ann-x+y@example.net", "ann"},
      {"ann@example.org.", "ann"},
      {"ann@other.org", ""},        // not the site's domain
      {"ann@sub.example.org", ""},  // nor is a subdomain
      {"ann", ""},                  // no domain: no recipient Postfix routes
      {"example.org", ""},          // a domain key
      {"@example.org", ""},
      {"+x@example.org", ""},
      {"a/b@example.org", ""},
      {"\"a b\"@example.org", ""},
      {"..@example.org", ""},
      {"averyveryveryveryverylonglocalpart@example.org", ""},
      {"ann@bob@example.org", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(router.userOf(c.address), c.user) << c.address;
  ASSERT_TRUE(MailStoreSiteProfileParse(
      "SITE :name.ex :domains.example.org :separator.none\nETCD :endpoints.x:1\n", "s", &site,
      &error));
  // Without a separator nothing is cut, so the '+' stays part of the user's name.
  MailStoreRouter plain(site, &etcd);
  EXPECT_EQ(plain.userOf("ann+lists@example.org"), "ann+lists");
}

TEST(Route, EachRecipientGoesToItsCellsOwnerOrWaits) {
  EtcdCluster etcd;
  if (!etcd.ok()) GTEST_SKIP() << etcd.error();
  MailStoreSiteProfile site = siteFor(etcd);
  MailStoreEtcdClient client(site.etcd);
  // A lookup goes in steps: the user's key names a cell, and the cell's owner key holds the
  // addresses. Cell c2 is left without an owner for now, so bob can be placed but not delivered
  // to.
  put(client, "users/ann", "c1");
  put(client, "users/bob", "c2");
  put(client, "users/eve", "c9");  // a cell the site does not have
  put(client, "owners/c1", R"({"host":"h1","lmtp":"10.0.0.1:2003","imap":"10.0.0.1:143"})");
  MailStoreRouter router(site, &client);
  // The pauses of 250 ms below are chosen to outlast this cache time, so the two must be changed
  // together.
  router.setCacheMs(200);
  // The kind decides what happens to the mail. An unknown user or a foreign domain is "not found",
  // but a known user whose cell has no owner, or is not in the profile, gets a temporary answer,
  // so that the mail waits and does not bounce. The mailbox table stops at the cell's name, so bob
  // has an answer there even without an owner.
  struct Case {
    const char* table;
    const char* key;
    Kind kind;
    const char* text;
  } cases[] = {
      {"transport", "ann@example.org", Kind::ok, "lmtp:inet:10.0.0.1:2003"},
      {"transport", "Ann+x@example.net", Kind::ok, "lmtp:inet:10.0.0.1:2003"},
      {"transport", "bob@example.org", Kind::temporary, "cell c2 has no owner now"},
      {"transport", "carl@example.org", Kind::notFound, ""},
      {"transport", "ann@elsewhere.org", Kind::notFound, ""},
      {"transport", "eve@example.org", Kind::temporary, "the user's cell is not one of the site's"},
      {"mailbox", "bob@example.org", Kind::ok, "c2"},
      {"mailbox", "carl@example.org", Kind::notFound, ""},
      {"virtual", "ann@example.org", Kind::permanent, "no table virtual (transport, mailbox)"},
  };
  for (const Case& c : cases) {
    MailStoreRouteAnswer a = router.lookup(c.table, c.key);
    EXPECT_EQ(a.kind, c.kind) << c.table << " " << c.key;
    EXPECT_EQ(a.text, c.text) << c.table << " " << c.key;
  }
  // A new owner, a cell drained, a user added: seen once the cache ages.
  put(client, "owners/c2", R"({"host":"h2","lmtp":"10.0.0.2:2003","imap":"10.0.0.2:143"})");
  put(client, "cells/c1", R"({"state":"draining"})");
  put(client, "users/carl", "c2");
  // carl was looked up above and not found, so that answer has to age as well as the ones that
  // were found.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(router.lookup("transport", "bob@example.org").text, "lmtp:inet:10.0.0.2:2003");
  EXPECT_EQ(router.lookup("transport", "carl@example.org").text, "lmtp:inet:10.0.0.2:2003");
  MailStoreRouteAnswer a = router.lookup("transport", "ann@example.org");
  // The owner key of c1 is still there, so the state alone turns the answer. Earlier ann was
  // routed with no state key at all, which shows that a missing state does not hold mail back.
  EXPECT_EQ(a.kind, Kind::temporary);
  EXPECT_EQ(a.text, "cell c1 is draining");
  // Without etcd, every answer is "try again later", none "no such user".
  for (int i = 0; i < etcd.size(); ++i) etcd.kill(i);
  // Without this pause bob's good answer could still come from the cache, and the loss of etcd
  // would not show.
  std::this_thread::sleep_for(250ms);
  for (const char* key : {"ann@example.org", "bob@example.org", "nobody@example.org"}) {
    a = router.lookup("transport", key);
    EXPECT_EQ(a.kind, Kind::temporary) << key;
    EXPECT_EQ(a.text, "the site's etcd cannot be reached") << key;
  }
}

// Postfix's own lookup client against `mailstor route`.
class RoutePostfix : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/sbin/postmap", X_OK) != 0) GTEST_SKIP() << "Postfix is not installed";
    if (!etcd_.ok()) GTEST_SKIP() << etcd_.error();
    std::string text = "SITE :name.ex :domains.example.org\nETCD :endpoints.";
    for (const std::string& e : etcd_.endpoints()) text += e + " ";
    text += "\nCELL :name.c1\nCELL :name.c2\n";
    std::string profile = dir_.write("site.profile", text);
    ToolOptions o;
    o.stdoutFile = dir_.file("route.out");
    o.stderrFile = dir_.file("route.err");
    // Port 0 lets the system choose a free port, so parallel runs do not collide. The tool prints
    // the address it got, which is read below. A cache time of 0 keeps earlier answers from hiding
    // a change.
    pid_ =
        StartTool({"route", "--profile", profile, "--listen", "127.0.0.1:0", "--cache-ms", "0"}, o);
    // Waiting for the newline, and not just for some output, means that the address is never read
    // half written.
    ASSERT_TRUE(
        WaitFor([&] { return ReadFile(o.stdoutFile).find('\n') != std::string::npos; }, 20s))
        << ReadFile(o.stderrFile);
    std::string out = ReadFile(o.stdoutFile);
    ASSERT_EQ(out.rfind("listening on ", 0), 0u) << out;
    address_ = out.substr(13, out.find('\n') - 13);
  }
  void TearDown() override {
    // This runs after a skipped or failed SetUp too, when the number may still be -1, and kill
    // with -1 would signal every process that the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // The tool must end with status 0 on SIGTERM, so a crash during the test or at the stop
      // fails it.
      EXPECT_EQ(WaitTool(pid_), 0);
    }
  }
  // postmap -q KEY MAP: its exit status and what it printed.
  ToolResult postmap(const std::string& key, const std::string& map) {
    // Its own configuration directory: the machine's Postfix may have none.
    std::string config = dir_.file("postfix");
    // An empty main.cf is enough for postmap to start, and it is written only at the first call of
    // a test.
    if (!PathExists(config + "/main.cf")) dir_.write("postfix/main.cf", "");
    ToolOptions o;
    o.program = "/usr/sbin/postmap";
    return RunToolForOutput({"-c", config, "-q", key, map}, o);
  }

  TempDir dir_;
  EtcdCluster etcd_;
  pid_t pid_ = -1;
  std::string address_;
};

TEST_F(RoutePostfix, PostmapGetsTheOwnersLmtpOverSocketmapAndTcpTable) {
  MailStoreEtcdOptions o;
  o.endpoints = etcd_.endpoints();
  MailStoreEtcdClient client(o);
  put(client, "users/ann", "c1");
  put(client, "users/bob", "c2");
  put(client, "owners/c1", R"({"host":"h1","lmtp":"127.0.0.1:2003","imap":"127.0.0.1:143"})");
  // A socketmap address carries the table's name at its end, while the tcp form has no place for
  // one. The same results are expected from both, so a tcp lookup has to be answered from the
  // transport table.
  const std::string socketmap = "socketmap:inet:" + address_ + ":transport";
  const std::string tcp = "tcp:" + address_;

  for (const std::string& map : {socketmap, tcp}) {
    ToolResult r = postmap("ann+box@example.org", map);
    EXPECT_EQ(r.status, 0) << map << ": " << r.err;
    EXPECT_EQ(r.out, "lmtp:inet:127.0.0.1:2003\n") << map;
    // No such user: not found, and no error.
    r = postmap("carl@example.org", map);
    // postmap exits with 1 both for "not found" and for a failed lookup, so only its error output
    // tells carl from bob.
    EXPECT_EQ(r.status, 1) << map;
    EXPECT_EQ(r.out, "") << map;
    EXPECT_EQ(r.err, "") << map;
    // No owner: a lookup error, which makes Postfix defer the recipient.
    r = postmap("bob@example.org", map);
    EXPECT_EQ(r.status, 1) << map;
    EXPECT_EQ(r.out, "") << map;
    EXPECT_NE(r.err.find("query error"), std::string::npos) << map << ": " << r.err;
  }
  // The reason itself is looked for only over socketmap. The loop above asks of both maps no more
  // than "query error".
  EXPECT_NE(
      postmap("bob@example.org", socketmap).err.find("temporary error: cell c2 has no owner now"),
      std::string::npos);
  ToolResult r = postmap("bob@example.org", "socketmap:inet:" + address_ + ":mailbox");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "c2\n");
}

}  // namespace
