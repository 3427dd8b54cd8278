// What a session offers before login, by where the client is: LOGIN only
// over TLS or loopback unless a setting allows it.
#include "internal/imap/imap_session.h"

#include <gtest/gtest.h>

namespace imap {
namespace {

// Drives a session object directly, without a socket: the helper hands it one command line, line
// end included, and returns the reply text for the tests to compare. One test builds a fresh
// session for each kind of connection and checks that the advertised capabilities agree with what
// the login commands then get. The other sends a run of commands to a single session, so the later
// ones meet whatever state the earlier ones left.
std::string run(Session& s, const std::string& cmd) {
  Reply r;
  s.command(cmd, &r);
  return r.out;
}

TEST(Session, LoginIsDisabledOnPlainRemoteConnections) {
  // The fourth row is already under TLS, so STARTTLS must go although TLS is available; in the
  // last row the setting alone allows LOGIN.
  struct {
    bool loopback, tls, setting, tlsAvailable;
    bool loginOffered;
    bool starttls;
  } cases[] = {
      {false, false, false, true, false, true}, {false, false, false, false, false, false},
      {true, false, false, true, true, true},   {false, true, false, true, true, false},
      {false, false, true, false, true, false},
  };
  for (const auto& c : cases) {
    ServerShared shared;
    shared.loginWithoutTls = c.setting;
    shared.tlsAvailable = c.tlsAvailable;
    ConnectionInfo info;
    info.address = "192.0.2.7";
    info.peer = "192.0.2.7:4000";
    info.loopback = c.loopback;
    info.tls = c.tls;
    Session s(&shared, info);
    const std::string caps = run(s, "a CAPABILITY\r\n");
    EXPECT_EQ(caps.find("LOGINDISABLED") == std::string::npos, c.loginOffered) << caps;
    EXPECT_EQ(caps.find("AUTH=PLAIN") != std::string::npos, c.loginOffered) << caps;
    EXPECT_EQ(caps.find("STARTTLS") != std::string::npos, c.starttls) << caps;
    // A client can send a login command that was never advertised, so the refusal itself is tested
    // too.
    if (!c.loginOffered) {
      EXPECT_EQ(run(s, "b LOGIN ann secret\r\n").rfind("b NO [PRIVACYREQUIRED]", 0), 0u);
      EXPECT_EQ(
          run(s, "c AUTHENTICATE PLAIN AGFubgBzZWNyZXQ=\r\n").rfind("c NO [PRIVACYREQUIRED]", 0),
          0u);
    }
  }
}

TEST(Session, CommandsOutOfStateAreBadAndTheSessionGoesOn) {
  ServerShared shared;
  ConnectionInfo info;
  info.loopback = true;
  Session s(&shared, info);
  EXPECT_EQ(run(s, "a SELECT INBOX\r\n").rfind("a BAD", 0), 0u);
  EXPECT_EQ(run(s, "b FETCH 1 FLAGS\r\n").rfind("b BAD", 0), 0u);
  EXPECT_EQ(run(s, "c UID FROB 1\r\n").rfind("c BAD", 0), 0u);
  // "+" can't be part of an IMAP tag, so there is no tag to echo and the reply is untagged.
  EXPECT_EQ(run(s, "+ NOOP\r\n").rfind("* BAD", 0), 0u);
  EXPECT_EQ(run(s, "d NOOP\r\n"), "d OK NOOP done\r\n");
  // run() drops the Reply, and the close flag is needed here.
  Reply r;
  s.command("e LOGOUT\r\n", &r);
  EXPECT_TRUE(r.close);
  EXPECT_EQ(r.out, "* BYE logging out\r\ne OK LOGOUT done\r\n");
}

}  // namespace
}  // namespace imap
