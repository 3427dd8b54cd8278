// LMTP: what a session needs from the store, apart from the protocol: the
// limits of the moment, a verdict on each recipient, and a letter that is
// written as it comes and then delivered. The session speaks LMTP; this
// interface decides nothing about the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lmtp {

struct Limits {
  std::uint64_t maxSize = 0;  // the largest letter taken, in bytes as stored
};

// What becomes of one RCPT.
struct RecipientVerdict {
  enum Kind { kAccepted, kUnknown, kTemporary } kind = kUnknown;
  std::string userId;  // the ID the arrival log names (accepted only)
  std::string why;     // for a refusal: said to the client
};

// The outcome for one recipient of a delivered letter: the reply line
// without its CR LF ("250 2.0.0 ...", "451 4.3.0 ...").
using Reply = std::string;

// One letter in the making; what was written goes when it is dropped
// before deliver() was called.
class Letter {
 public:
  virtual ~Letter() = default;
  // Appends bytes of the letter. False when they could not be kept (the
  // letter is then abandoned; failure() says why).
  virtual bool write(const char* data, std::size_t size) = 0;
  virtual std::string failure() const = 0;
  // Hands the complete letter to the store for the recipients (user IDs as
  // the verdicts gave them, in RCPT order) and delivers it: one reply per
  // recipient, in their order, each given only once its copy is on disk.
  // queueId is the MTA's own ID for the letter, or empty; peer names the
  // client (MailStoreHandoverPeerOf), or is empty. A recipient who got the
  // same hand-over before (same peer, same queue ID or bytes) is answered
  // as delivered and gets no second copy.
  virtual std::vector<Reply> deliver(const std::vector<std::string>& recipients,
                                     const std::string& queueId, const std::string& peer) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Limits limits() = 0;
  // The verdict on an address's local part.
  virtual RecipientVerdict recipient(const std::string& localPart) = 0;
  // A new letter, or null with *error saying why (a temporary failure).
  virtual std::unique_ptr<Letter> begin(std::string* error) = 0;
};

}  // namespace lmtp
