/*
 * Gives site profiles to the parser as text and checks the fields it fills in, the defaults it
 * uses and the message it gives for a broken line. Most cases never touch a file: only the
 * password file, which is read during the parse, and the load of a whole profile go to the disk.
 * No etcd is contacted, so the endpoints are plain text here. Each test builds its own profiles,
 * and the tests share no state.
 */
#include <gtest/gtest.h>

#include "mailstor/cluster/site.h"
#include "support/temp_dir.h"

namespace {

TEST(SiteProfile, AWholeSiteIsRead) {
  TempDir dir;
  // The newline at the end of the file is not part of the password, which is expected as "s3cret".
  std::string pw = dir.write("etcd.pw", "s3cret\n");
  // The text varies its form on purpose: a comment that ends in CR LF, words and tags in either
  // case, lists split by commas or spaces, and endpoints with and without a scheme.
  std::string text =
      "# the site\r\n"
      "SITE :name.example :domains.Example.ORG, mail.example.org :separator.+-\n"
      "ETCD :endpoints.http://10.0.0.1:2379,https://10.0.0.2:2379/ 10.0.0.3:2379 :ttl.7 "
      ":timeout.900 :user.mailstor :passwordfile." +
      pw +
      "\n"
      "SHARED :root./mnt/ceph/mail/\n"
      "CELL :name.c1\n"
      "cell :Name.c2\n"
      "HOST :name.h1 :lmtp.10.0.0.1:2003 :imap.[fe80::1]:143 :fence./usr/sbin/fence --site "
      "example\n"
      "PROXY :backend.loopback\n";
  MailStoreSiteProfile p;
  std::string error;
  ASSERT_TRUE(MailStoreSiteProfileParse(text, "site.profile", &p, &error)) << error;
  EXPECT_EQ(p.name, "example");
  EXPECT_EQ(p.keyPrefix(), "/mailstor/example/");
  EXPECT_EQ(p.domains, (std::vector<std::string>{"example.org", "mail.example.org"}));
  EXPECT_EQ(p.separator, "+-");
  EXPECT_EQ(p.etcd.endpoints.size(), 3u);
  EXPECT_EQ(p.leaseTtl, 7);
  EXPECT_EQ(p.etcd.timeoutMs, 900);
  EXPECT_EQ(p.etcd.user, "mailstor");
  EXPECT_EQ(p.etcd.password, "s3cret");
  // The root was written with a slash at its end, and the path must still have a single one before
  // the cell.
  EXPECT_EQ(p.cellRoot("c2"), "/mnt/ceph/mail/c2");
  EXPECT_EQ(p.cells, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(p.host.name, "h1");
  EXPECT_EQ(p.host.lmtp, "10.0.0.1:2003");
  EXPECT_EQ(p.host.imap, "[fe80::1]:143");
  // The command is split at its spaces into a program and its arguments.
  EXPECT_EQ(p.host.fence, (std::vector<std::string>{"/usr/sbin/fence", "--site", "example"}));
  EXPECT_EQ(p.proxyBackend, "loopback");

  MailStoreSiteProfile q;
  ASSERT_TRUE(
      MailStoreSiteProfileParse("SITE :name.s\nETCD :endpoints.127.0.0.1:1\n", "x", &q, &error));
  EXPECT_EQ(q.separator, "+");
  EXPECT_EQ(q.leaseTtl, 10);
  EXPECT_EQ(q.proxyBackend, "tls");
  // The same object still holds "+" from the parse before, so "none" has to replace it with an
  // empty text.
  ASSERT_TRUE(MailStoreSiteProfileParse(
      "SITE :name.s :separator.none\nETCD :endpoints.127.0.0.1:1\n", "x", &q, &error));
  EXPECT_EQ(q.separator, "");
}

TEST(SiteProfile, ABrokenLineIsNamedWithItsRule) {
  const std::string etcd = "ETCD :endpoints.127.0.0.1:2379\n";
  // The number after "x:" is the line at fault, counted from 1. It is 0 where no single line is to
  // blame, as for a missing SITE line or an unreadable password file.
  struct Case {
    std::string text, message;
  } cases[] = {
      {"SITE :name.a/b\n" + etcd, "x:1: the SITE line needs a :name."},
      {"SITE :name.s\n" + etcd + "CELL :name.../x\n", "x:3: a CELL line needs a :name."},
      {"SITE :name.s\n" + etcd + "CELL :name.c\nCELL :name.c\n", "x:4: the cell c is named twice"},
      {"SITE :name.s\n" + etcd + "SITE :name.t\n", "x:3: a second SITE line"},
      {"SITE :name.s :colour.red\n" + etcd, "x:1: no :colour. tag on a SITE line"},
      {"SITE :name.s :name.t\n" + etcd, "x:1: a second :name. tag"},
      {"SITE name\n" + etcd, "x:1: text before the first tag"},
      {"MAIL :directory./x\n", "x:1: \"MAIL\" is no word of a site profile"},
      {"SITE :name.s\nETCD :endpoints.ftp://x:1\n", "x:2: \"ftp://x:1\" is no etcd endpoint"},
      {"SITE :name.s\nETCD :endpoints.x:1 :ttl.1\n", "x:2: the :ttl. is 2 to 3600 seconds"},
      {"SITE :name.s\nETCD :endpoints.x:1 :passwordfile./p\n",
       "x:2: a :passwordfile. without a :user."},
      {"SITE :name.s\n" + etcd + "SHARED :root.relative\n",
       "x:3: the SHARED line needs an absolute :root."},
      {"SITE :name.s\n" + etcd + "HOST :name.h :lmtp.nowhere\n", "x:3: the :lmtp. is HOST:PORT"},
      {"SITE :name.s\n" + etcd + "HOST :name.h :fence.evict --now\n",
       "x:3: the :fence. program is named by its absolute path"},
      {"SITE :name.s\n" + etcd + "PROXY :backend.plain\n", "x:3: the :backend. is loopback or tls"},
      {"SITE :name.s :separator.x\n" + etcd, "x:1: the :separator."},
      {"SITE :name.s\tb\x01\n" + etcd, "x:1: the line holds a control character"},
      {etcd, "x:0: no SITE line"},
      {"SITE :name.s\n", "x:0: no ETCD line"},
      {"SITE :name.s\nETCD :endpoints.x:1 :user.u :passwordfile./nonexistent/pw\n",
       "x:0: cannot read the etcd :passwordfile. /nonexistent/pw"},
  };
  for (const Case& c : cases) {
    MailStoreSiteProfile p;
    std::string error;
    EXPECT_FALSE(MailStoreSiteProfileParse(c.text, "x", &p, &error)) << c.text;
    // Only the start of the message is compared, so a case may give a part of it, such as "x:1:
    // the :separator."
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.text << "\n gave: " << error;
  }
  std::string error;
  MailStoreSiteProfile p;
  // The loader puts the path where the parser puts the given name, with no line number, since no
  // line was read.
  EXPECT_FALSE(MailStoreSiteProfileLoad("/nonexistent/site.profile", &p, &error));
  EXPECT_EQ(error.rfind("/nonexistent/site.profile: cannot read the site profile", 0), 0u) << error;
}

}  // namespace
