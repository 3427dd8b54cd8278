// LMTP (RFC 2033): the store's delivery server for an MTA. The MTA hands
// each letter over one connection per delivery agent, names its recipients
// (RCPT TO), and gets one answer per recipient once that recipient's copy is
// on disk in its inbox, or a temporary failure when it is not.
//
// A letter is written into the arrival directory as an item this process has
// already claimed, so the new-mail thread never takes it and recovery after
// a crash delivers it like any other; then it is delivered to its recipients
// and the claimed log is gone. Unknown recipients are refused at RCPT with
// 550 5.1.1, or, when the profile's LMTP line says so, accepted for the
// postmaster as the new-mail thread does with them.
//
// The profile's LMTP line (docs/profile.md) holds the settings, read at
// every transaction so a reloaded profile takes effect:
//   LMTP :size.BYTES :unknown.refuse|postmaster
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// The largest letter taken when the profile names no size (bytes, as
// stored: line ends as LF).
inline constexpr std::uint64_t MAILSTOR_LMTP_DEFAULT_MAX_SIZE = 52428800;

class MailStoreLmtpServer {
 public:
  MailStoreLmtpServer();
  ~MailStoreLmtpServer();  // stops first (stop())
  MailStoreLmtpServer(const MailStoreLmtpServer&) = delete;
  MailStoreLmtpServer& operator=(const MailStoreLmtpServer&) = delete;

  // Listens on address: "unix:/path" (a UNIX socket; a stale socket file at
  // the path is replaced, any other file is not), "HOST:PORT" or
  // "[IPV6]:PORT" (port 0: a free one, see boundAddress()). The server mail
  // engine's profile must be loaded. False with *error saying why.
  bool listen(const std::string& address, std::string* error);
  // The address it listens on, in the form listen() takes (the port chosen
  // for port 0).
  std::string boundAddress() const;
  // Accepts connections on a thread of its own, each served on a thread of
  // its own, until stop().
  bool start(std::string* error);
  // Stops accepting and waits for the sessions: a session waiting for a
  // command is told 421 and closed; one in the middle of a letter finishes
  // it first (its answers are given). A UNIX socket's file is removed.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

MAILSTOR_API_END
