// Listening addresses and sockets of the LMTP server.
#include "internal/lmtp/lmtp_listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "support/temp_dir.h"

namespace {

// Follows a listening address from its text to a bound socket: parsing yields either a host and
// port or a socket path, a listener is opened from that result, and the bound address is read back
// from the descriptor. The socket tests open real listeners, on loopback and in a temporary
// directory, and close the descriptors themselves. What is already at a Unix path decides whether
// opening may take it over.
TEST(LmtpListener, AddressForms) {
  struct Case {
    const char* text;
    bool ok, unix;
    const char *host, *port, *path;
  } cases[] = {
      {"unix:/run/mailstor/lmtp", true, true, "", "", "/run/mailstor/lmtp"},
      {"127.0.0.1:2003", true, false, "127.0.0.1", "2003", ""},
      {"[::1]:24", true, false, "::1", "24", ""},
      {"unix:relative", false, false, "", "", ""},
      {"unix:", false, false, "", "", ""},
      {"::1:24", false, false, "", "", ""},  // IPv6 needs its brackets
      {"[::1]24", false, false, "", "", ""},
      {"127.0.0.1", false, false, "", "", ""},
      {"127.0.0.1:", false, false, "", "", ""},
      {"127.0.0.1:65536", false, false, "", "", ""},
      {":2003", false, false, "", "", ""},
  };
  for (const Case& c : cases) {
    lmtp::ListenAddress a;
    std::string error;
    ASSERT_EQ(lmtp::ParseListenAddress(c.text, &a, &error), c.ok) << c.text;
    // A refused text must explain itself; the address fields are not compared then.
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(a.unix, c.unix) << c.text;
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
    EXPECT_EQ(a.path, c.path) << c.text;
  }
}

TEST(LmtpListener, TcpPortZeroIsReportedAsBound) {
  lmtp::ListenAddress a;
  std::string error;
  ASSERT_TRUE(lmtp::ParseListenAddress("127.0.0.1:0", &a, &error));
  int fd = lmtp::OpenListener(a, &error);
  ASSERT_GE(fd, 0) << error;
  std::string bound = lmtp::BoundAddress(fd, a);
  EXPECT_EQ(bound.rfind("127.0.0.1:", 0), 0u) << bound;
  // Port 0 lets the kernel choose, so the port has to come from the socket: the parsed text would
  // still say 0.
  EXPECT_NE(bound, "127.0.0.1:0");
  ::close(fd);
}

// A socket a killed server left is replaced; a live one, or a file that is
// no socket, is not.
TEST(LmtpListener, OnlyAStaleSocketIsReplaced) {
  TempDir dir;
  lmtp::ListenAddress a;
  std::string error;
  ASSERT_TRUE(lmtp::ParseListenAddress("unix:" + dir.file("lmtp"), &a, &error));
  int first = lmtp::OpenListener(a, &error);
  ASSERT_GE(first, 0) << error;
  struct stat st {};
  ASSERT_EQ(::stat(a.path.c_str(), &st), 0);
  // Owner and group may connect, others may not.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_LT(lmtp::OpenListener(a, &error), 0);  // it is alive
  EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;
  ::close(first);  // as if killed: the file stays
  // Closing a Unix socket doesn't unlink its path, so the name exists but nobody listens there,
  // and opening must succeed.
  int second = lmtp::OpenListener(a, &error);
  EXPECT_GE(second, 0) << error;
  ::close(second);

  lmtp::ListenAddress f;
  ASSERT_TRUE(lmtp::ParseListenAddress("unix:" + dir.write("letter", "keep me"), &f, &error));
  // Replacing a regular file would destroy somebody's data, so opening must fail and the contents
  // must survive.
  EXPECT_LT(lmtp::OpenListener(f, &error), 0);
  EXPECT_EQ(ReadFile(f.path), "keep me");
}

}  // namespace
