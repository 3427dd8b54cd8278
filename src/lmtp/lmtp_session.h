// LMTP: one session on a connection (RFC 2033 with PIPELINING,
// ENHANCEDSTATUSCODES, 8BITMIME and SIZE). Replies are sent when the client
// has nothing more in the pipe, so a pipelined batch gets its replies in one
// write.
#pragma once

#include <atomic>
#include <string>

#include "internal/lmtp/lmtp_backend.h"

namespace lmtp {

struct SessionOptions {
  std::string hostName = "localhost";
  int commandTimeoutMs = 300000;  // waiting for a command (RFC 5321: 5 minutes)
  int dataTimeoutMs = 600000;     // waiting for more of a letter
  // A command line (without CR LF); longer ones are refused.
  std::size_t maxCommandLine = 2048;
  // A line of a letter; a letter with a longer one is refused.
  std::size_t maxDataLine = 65536;
  std::size_t maxRecipients = 200;
};

// Serves the connection fd (a connected stream socket) until the client
// quits, the connection ends or fails, a time-out, or stopping is set and
// the session is between letters (then it says 421). Does not close fd.
// wakeFd, when not -1, becomes readable when stopping is set.
void RunSession(int fd, Backend& backend, const SessionOptions& options,
                const std::atomic<bool>& stopping, int wakeFd);

// The queue ID in a Received: header's value ("from x by y (Postfix) with
// ESMTP id 4Xyz; date"): the token after the word "id", or "".
std::string QueueIdOfReceived(const std::string& value);

}  // namespace lmtp
