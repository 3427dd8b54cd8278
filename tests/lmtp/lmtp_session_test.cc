// The LMTP session against a recording backend over a socket pair: the
// protocol's replies, pipelining, the letter as the store gets it, and the
// limits.
#include "internal/lmtp/lmtp_session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <mutex>
#include <thread>

namespace {

// Runs the LMTP session loop in a thread on one end of a socket pair, while the test plays the
// client on the other end and the backend keeps everything in memory. The backend judges
// recipients, a letter object collects the bytes that follow DATA, and its delivery copies them
// into the backend's lists and answers per recipient. Switches on the backend make single steps
// fail. Tests compare the reply codes in order and then what the backend recorded, which is read
// without the lock because the session thread has been joined by then.
struct FakeBackend : lmtp::Backend {
  struct FakeLetter : lmtp::Letter {
    // Not owned: the backend must outlive its letters, which holds because the session thread is
    // joined before the test's backend goes out of scope.
    FakeBackend* b;
    std::string bytes;
    explicit FakeLetter(FakeBackend* backend) : b(backend) {}
    // A letter destroyed without deliver() counts as abandoned, which is how the tests see that
    // the session let go of it and stored nothing.
    ~FakeLetter() override {
      std::lock_guard<std::mutex> g(b->mutex);
      if (!delivered) ++b->abandoned;
    }
    bool write(const char* data, std::size_t size) override {
      if (b->failWrites) return false;
      bytes.append(data, size);
      return true;
    }
    // The session is expected to pass this on: with failWrites set, the replies after the final
    // dot carry 452 4.3.1.
    std::string failure() const override { return "452 4.3.1 no space"; }
    // Returns one reply for each entry of to, in the same order, since LMTP answers the letter
    // separately for each accepted recipient.
    std::vector<lmtp::Reply> deliver(const std::vector<std::string>& to, const std::string& queueId,
                                     const std::string& peer) override {
      // Set even if an inbox refuses: it means the letter was handed over, not that everyone got
      // it.
      delivered = true;
      std::lock_guard<std::mutex> g(b->mutex);
      b->letters.push_back(bytes);
      b->queueIds.push_back(queueId);
      b->peers.push_back(peer);
      std::vector<lmtp::Reply> r;
      for (const std::string& u : to)
        r.push_back(b->fullInbox.count(u) ? "452 4.2.2 " + u + "'s inbox can't take it"
                                          : "250 2.0.0 " + u + " OK");
      return r;
    }
    bool delivered = false;
  };

  lmtp::Limits limits() override { return {maxSize}; }
  // A name that is neither "busy" nor in users keeps the verdict's default kind, which the session
  // answers with 550 5.1.1. The lookup is exact, so "Bob" is refused where "bob" is taken.
  lmtp::RecipientVerdict recipient(const std::string& local) override {
    lmtp::RecipientVerdict v;
    if (local == "busy") {
      v.kind = lmtp::RecipientVerdict::kTemporary;
      v.why = "try later";
    } else if (users.count(local)) {
      v.kind = lmtp::RecipientVerdict::kAccepted;
      v.userId = local;
    }
    return v;
  }
  std::unique_ptr<lmtp::Letter> begin(std::string* error) override {
    // No letter object means no 354: the session answers DATA with 451 4.3.0 and the client never
    // sends the body.
    if (failBegin) {
      *error = "the arrival directory is missing";
      return nullptr;
    }
    return std::make_unique<FakeLetter>(this);
  }

  // Advertised as "SIZE 1000" after LHLO; a declared SIZE=1001 is one byte over and is refused at
  // MAIL.
  std::uint64_t maxSize = 1000;
  std::map<std::string, int> users{{"alice", 1}, {"bob", 1}, {"carol", 1}};
  // Only the keys count. A user listed here is still accepted at RCPT and fails at delivery.
  std::map<std::string, int> fullInbox;
  bool failBegin = false, failWrites = false;
  // Guards the lists and the counter below, which the session thread writes.
  std::mutex mutex;
  std::vector<std::string> letters, queueIds, peers;
  int abandoned = 0;
};

// Sends the input at once (as a pipelining client may), then half-closes
// unless told not to, and returns every reply the session sent.
std::string Converse(FakeBackend& backend, const std::string& input, bool close = true,
                     lmtp::SessionOptions o = {}) {
  // sv[0] is the session's end, sv[1] the client's.
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::atomic<bool> stopping{false};
  // The shutdown after the session returns gives the client its end of file. Without it the read
  // loop below would wait forever, because sv[0] is closed only after the join.
  std::thread server([&] {
    lmtp::RunSession(sv[0], backend, o, stopping, -1);
    ::shutdown(sv[0], SHUT_RDWR);
  });
  std::size_t done = 0;
  // send() may take only part of the input. No reply is read until all of it is sent, so keep
  // inputs and their replies small enough for the socket buffers.
  while (done < input.size()) {
    ssize_t n = ::send(sv[1], input.data() + done, input.size() - done, MSG_NOSIGNAL);
    // The session may have ended already; MSG_NOSIGNAL turns the broken pipe into an error return
    // instead of a signal that would kill the test process.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // A half-close shows the session the end of its input while its replies can still come back.
  // With close false the input has to end the session itself, for instance with QUIT.
  if (close) ::shutdown(sv[1], SHUT_WR);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(sv[1], buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  server.join();
  ::close(sv[0]);
  ::close(sv[1]);
  return out;
}

// The reply codes, one a line, in order (with the enhanced code).
std::vector<std::string> Codes(const std::string& replies) {
  std::vector<std::string> codes;
  std::size_t pos = 0;
  while (pos < replies.size()) {
    std::size_t nl = replies.find("\r\n", pos);
    std::string line = replies.substr(pos, nl - pos);
    pos = nl == std::string::npos ? replies.size() : nl + 2;
    // A multi-line reply counts once, by its last line: the LHLO answer becomes the single "250"
    // of "250 SIZE 1000".
    if (line.size() > 3 && line[3] == '-') continue;  // a continued reply
    // The enhanced code when the reply has one ("250 2.1.5 ...").
    std::size_t sp = line.find(' ', 4);
    // When no second space follows, sp is npos and substr takes the rest of the line.
    std::string second = line.size() > 4 ? line.substr(4, sp - 4) : "";
    // The shortest enhanced code, such as "2.1.5", has five characters. "250 2.1.5 ok" gives "250
    // 2.1.5", while "250 SIZE 1000" has the second word "SIZE" and gives "250".
    bool enhanced = second.size() >= 5 && second[1] == '.' && std::isdigit(second[0]);
    codes.push_back(enhanced ? line.substr(0, sp) : line.substr(0, 3));
  }
  return codes;
}

// Holds no final dot line; each test appends its own.
const char kLetter[] = "Subject: hi\r\n\r\nbody\r\n";

TEST(LmtpSession, PipelinedTransactionGetsOneReplyPerCommandAndOnePerRecipient) {
  FakeBackend b;
  std::string out = Converse(b, std::string("LHLO mta\r\nMAIL FROM:<s@x> SIZE=20 BODY=8BITMIME\r\n"
                                            "RCPT TO:<alice@example.org>\r\nRCPT TO:<ghost@x>\r\n"
                                            "RCPT TO:<Bob@x>\r\nRCPT TO:<bob@x>\r\nDATA\r\n") +
                                    kLetter + ".\r\nQUIT\r\n");
  EXPECT_NE(
      out.find("250-PIPELINING\r\n250-ENHANCEDSTATUSCODES\r\n250-8BITMIME\r\n250 SIZE 1000\r\n"),
      std::string::npos)
      << out;
  // Reading the codes in order: greeting, LHLO, MAIL, then alice, ghost, Bob and bob, then 354 for
  // DATA. Two recipients were accepted, so two replies follow the final dot, and QUIT gets the
  // last.
  EXPECT_EQ(Codes(out), (std::vector<std::string>{"220", "250", "250 2.1.0", "250 2.1.5",
                                                  "550 5.1.1", "550 5.1.1", "250 2.1.5", "354",
                                                  "250 2.0.0", "250 2.0.0", "221 2.0.0"}))
      << out;
  ASSERT_EQ(b.letters.size(), 1u);
  // The MAIL address becomes a Return-Path line in front, and CRLF becomes LF.
  EXPECT_EQ(b.letters[0], "Return-Path: <s@x>\nSubject: hi\n\nbody\n");
}

TEST(LmtpSession, LetterIsUnstuffedAndGetsLfLineEnds) {
  FakeBackend b;
  Converse(b,
           "LHLO m\r\nMAIL FROM:<>\r\nRCPT TO:<alice>\r\nDATA\r\n"
           "Received: from a by b (Postfix) with ESMTP id 4AbC12;\r\n\tThu, 1 Jan 2026\r\n"
           "Received: from c by d with SMTP id older\r\n"
           "\r\n..leading dot\r\n.\r\n"
           "bare lf\n...\r\nend\r\n.\r\n");
  // The first lone dot ends the letter. What follows it is read as commands, and none of that may
  // produce a second letter.
  ASSERT_EQ(b.letters.size(), 1u);
  EXPECT_EQ(b.letters[0],
            "Return-Path: <>\n"
            "Received: from a by b (Postfix) with ESMTP id 4AbC12;\n\tThu, 1 Jan 2026\n"
            "Received: from c by d with SMTP id older\n\n.leading dot\n");
  // The topmost Received line is the latest hop, so its ID wins over "older"; the semicolon after
  // it is not part of the ID.
  EXPECT_EQ(b.queueIds[0], "4AbC12");
  // A local client is known by its user ID, as a sender through the drop is.
  EXPECT_EQ(b.peers[0], std::to_string(::geteuid()));
}

TEST(LmtpSession, QueueIdIsTheTokenAfterIdOutsideComments) {
  // The third value has "id fake" only inside parentheses, which are skipped. The last two have no
  // usable token after "id": one ends there, the other contains a slash. All three give an empty
  // ID.
  struct Case {
    const char* value;
    const char* id;
  } cases[] = {
      {" from a (a [1.2.3.4]) by mx (Postfix) with ESMTP id 4Xyz9; Thu", "4Xyz9"},
      {" from a by b with esmtp (Exim 4.96) id 1rAbCd-000Xy-2Z for <u@x>; Mon", "1rAbCd-000Xy-2Z"},
      {" from a (comment with id fake) by b", ""},
      {" by b id", ""},
      {" by b id bad/token", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(lmtp::QueueIdOfReceived(c.value), c.id) << c.value;
}

TEST(LmtpSession, BadCommandsAreRefusedAndTheSessionGoesOn) {
  FakeBackend b;
  // The order of the rows matters, because they all go to one session and each expected code
  // depends on the state the rows above left. The MAIL with SIZE=1001, for example, must not open
  // a transaction, or the plain MAIL after it would get 503 instead of 250.
  struct Case {
    const char* command;
    const char* code;
  } cases[] = {
      {"HELO x", "500 5.5.1"},
      {"EHLO x", "500 5.5.1"},
      {"FOO", "500 5.5.1"},
      {"MAIL FROM:<a@b>", "503 5.5.1"},  // before LHLO
      {"LHLO", "501 5.5.4"},
      {"LHLO m", "250"},
      {"RCPT TO:<alice>", "503 5.5.1"},
      {"DATA", "503 5.5.1"},
      {"MAIL FROM:a@b", "501 5.1.7"},
      {"MAIL", "501 5.5.4"},
      {"MAIL FROM:<a@b> SIZE=x", "501 5.5.4"},
      {"MAIL FROM:<a@b> XFOO=1", "555 5.5.4"},
      {"MAIL FROM:<a@b> SIZE=1001", "552 5.3.4"},
      {"MAIL FROM:<a@b>", "250 2.1.0"},
      {"MAIL FROM:<c@d>", "503 5.5.1"},
      {"RCPT TO:<alice> NOTIFY=NEVER", "555 5.5.4"},
      {"RCPT TO:<>", "501 5.1.3"},
      {"RCPT TO:alice", "501 5.1.3"},
      {"RCPT TO:<busy>", "451 4.3.0"},
      {"DATA", "503 5.5.1"},  // no recipient taken
      {"VRFY alice", "502 5.5.1"},
      {"EXPN list", "502 5.5.1"},
      {"RSET x", "501 5.5.4"},
      {"NOOP", "250 2.0.0"},
      {"RSET", "250 2.0.0"},
      {"RCPT TO:<alice>", "503 5.5.1"},  // RSET ended the mail
      {"QUIT", "221 2.0.0"},
  };
  std::string input;
  // The greeting comes before any command is answered.
  std::vector<std::string> expected{"220"};
  for (const Case& c : cases) {
    input += std::string(c.command) + "\r\n";
    expected.push_back(c.code);
  }
  // The whole list is compared, so a missing or surplus reply shows up as well as a wrong one.
  EXPECT_EQ(Codes(Converse(b, input)), expected);
  EXPECT_TRUE(b.letters.empty());
}

TEST(LmtpSession, LongLinesAreRefused) {
  FakeBackend b;
  // Raised far above the input, so that only the line limits can be what refuses the letter.
  b.maxSize = 1 << 20;
  lmtp::SessionOptions o;
  o.maxCommandLine = 64;
  o.maxDataLine = 100;
  std::string out = Converse(b,
                             "LHLO m\r\nNOOP " + std::string(200, 'x') +
                                 "\r\nMAIL FROM:<a@b>\r\nRCPT TO:<alice>\r\nRCPT TO:<bob>\r\n"
                                 "DATA\r\nok\r\n" +
                                 std::string(300, 'y') + "\r\nmore\r\n.\r\nNOOP\r\n",
                             true, o);
  // The overlong NOOP gets one 500, and its tail is not taken for another command. The letter with
  // a 300-character line is still read up to its dot, then refused once per recipient, and the
  // NOOP after it is answered normally.
  EXPECT_EQ(Codes(out),
            (std::vector<std::string>{"220", "250", "500 5.5.2", "250 2.1.0", "250 2.1.5",
                                      "250 2.1.5", "354", "554 5.6.0", "554 5.6.0", "250 2.0.0"}))
      << out;
  EXPECT_TRUE(b.letters.empty());
  EXPECT_EQ(b.abandoned, 1);
}

TEST(LmtpSession, LetterOverTheSizeLimitIsRefusedForEveryRecipient) {
  FakeBackend b;
  b.maxSize = 100;
  std::string big;
  // 50 lines of 12 bytes make 600 bytes, or 550 with LF ends: over the limit of 100 either way.
  for (int i = 0; i < 50; ++i) big += "0123456789\r\n";
  std::string out = Converse(b,
                             "LHLO m\r\nMAIL FROM:<a@b>\r\nRCPT TO:<alice>\r\nRCPT TO:<bob>\r\n"
                             "DATA\r\n" +
                                 big +
                                 ".\r\n"
                                 "MAIL FROM:<a@b>\r\nRCPT TO:<carol>\r\nDATA\r\nsmall\r\n.\r\n");
  // The refusal comes only after the final dot, once for each of the two recipients. The next
  // transaction then runs normally, so neither the byte count nor the refusal may carry over.
  EXPECT_EQ(Codes(out), (std::vector<std::string>{"220", "250", "250 2.1.0", "250 2.1.5",
                                                  "250 2.1.5", "354", "552 5.3.4", "552 5.3.4",
                                                  "250 2.1.0", "250 2.1.5", "354", "250 2.0.0"}))
      << out;
  ASSERT_EQ(b.letters.size(), 1u);  // the second letter only
  EXPECT_EQ(b.letters[0], "Return-Path: <a@b>\nsmall\n");
  EXPECT_EQ(b.abandoned, 1);
}

TEST(LmtpSession, EachRecipientGetsItsOwnOutcome) {
  FakeBackend b;
  // bob passes RCPT and fails only at delivery, between two successes, so a reply given out of
  // order would be noticed.
  b.fullInbox["bob"] = 1;
  std::string out = Converse(b, std::string("LHLO m\r\nMAIL FROM:<a@b>\r\nRCPT TO:<alice>\r\n"
                                            "RCPT TO:<bob>\r\nRCPT TO:<carol>\r\nDATA\r\n") +
                                    kLetter + ".\r\n");
  EXPECT_EQ(Codes(out),
            (std::vector<std::string>{"220", "250", "250 2.1.0", "250 2.1.5", "250 2.1.5",
                                      "250 2.1.5", "354", "250 2.0.0", "452 4.2.2", "250 2.0.0"}));
}

TEST(LmtpSession, FailuresOfTheStoreAreTemporary) {
  FakeBackend b;
  // The RCPT sent after the failed DATA must get 503: the failure ends the transaction.
  b.failBegin = true;
  EXPECT_EQ(
      Codes(Converse(b,
                     "LHLO m\r\nMAIL FROM:<a@b>\r\nRCPT TO:<alice>\r\nDATA\r\n"
                     "RCPT TO:<alice>\r\n")),
      (std::vector<std::string>{"220", "250", "250 2.1.0", "250 2.1.5", "451 4.3.0", "503 5.5.1"}));
  FakeBackend w;
  // Here 354 has already gone out when writing fails, so the session has to read the rest of the
  // letter before it may answer, once per recipient.
  w.failWrites = true;
  EXPECT_EQ(Codes(Converse(w, std::string("LHLO m\r\nMAIL FROM:<a@b>\r\nRCPT TO:<alice>\r\n"
                                          "RCPT TO:<bob>\r\nDATA\r\n") +
                                  kLetter + ".\r\n")),
            (std::vector<std::string>{"220", "250", "250 2.1.0", "250 2.1.5", "250 2.1.5", "354",
                                      "452 4.3.1", "452 4.3.1"}));
  EXPECT_TRUE(w.letters.empty());
}

TEST(LmtpSession, DisconnectInTheMiddleOfALetterLeavesNothing) {
  FakeBackend b;
  // The input stops inside a line with no final dot. 354 stays the last reply, and the partial
  // letter must be dropped undelivered.
  std::string out = Converse(
      b, "LHLO m\r\nMAIL FROM:<a@b>\r\nRCPT TO:<alice>\r\nDATA\r\nSubject: cut\r\n\r\nhal");
  EXPECT_EQ(Codes(out), (std::vector<std::string>{"220", "250", "250 2.1.0", "250 2.1.5", "354"}));
  EXPECT_TRUE(b.letters.empty());
  EXPECT_EQ(b.abandoned, 1);
}

TEST(LmtpSession, StopEndsAnIdleSessionWith421) {
  FakeBackend b;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int wake[2];
  ASSERT_EQ(::pipe(wake), 0);
  std::atomic<bool> stopping{false};
  lmtp::SessionOptions o;
  // Doesn't use Converse(), which passes -1 in place of the wake descriptor and keeps the stop
  // flag to itself.
  std::thread server([&] { lmtp::RunSession(sv[0], b, o, stopping, wake[0]); });
  char buf[512];
  // Waiting for the greeting makes sure that the session is running before it is stopped.
  ASSERT_GT(::recv(sv[1], buf, sizeof buf, 0), 0);  // the greeting
  // The flag is set before the byte is written, so a session woken by the pipe finds it set.
  stopping = true;
  char one = 1;
  ASSERT_EQ(::write(wake[1], &one, 1), 1);
  server.join();
  // The reply was sent before the thread ended and waits in the socket buffer, so reading after
  // the join loses nothing.
  ssize_t n = ::recv(sv[1], buf, sizeof buf - 1, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, 9), "421 4.3.2");
  for (int fd : {sv[0], sv[1], wake[0], wake[1]}) ::close(fd);
}

}  // namespace
