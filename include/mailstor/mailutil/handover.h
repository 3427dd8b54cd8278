// MAILUTIL: a second hand-over of a letter, as a receiving server of the
// process (LMTP) meets it. An MTA that never heard the answer to a letter
// (the connection broke, the server was killed, its own time-out ran out)
// hands the letter over again. The store remembers, for the window the
// profile's MAIL :duplicatewindow. sets, which recipient got which
// hand-over (the record the new-mail thread keeps, docs/arrival.md), so such
// a letter is answered as delivered and not delivered twice.
//
// A hand-over is known by who handed it over (its peer), the MTA's queue
// ID when there is one, else the SHA-256 digest of the letter's bytes as
// the arrival directory holds them. The server names the same peer in each
// log it writes (MailStoreArrivalDropOptions::peer), so a delivery that
// recovery takes up after a crash is known as the same hand-over too.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// The peer of the connected socket fd as a hand-over's sender: a local
// client (a UNIX socket) by its user ID number, the way the record knows a
// sender through the drop, a client over TCP as "ip:" and its address. ""
// when it cannot be told.
std::string MailStoreHandoverPeerOf(int fd);

// One hand-over under way, from its check to the end of its delivery.
class MailStoreHandoverCheck {
 public:
  // Looks the hand-over up in the record of the arrival directory of the
  // loaded profile, and holds it: while this object lives, no other
  // delivery of the same hand-over runs in the process (the new-mail
  // thread takes such a log on a later pass). One already in progress is
  // waited for, at most waitMs. letter and size are the bytes the arrival
  // directory will hold; queueId is the MTA's ID of the letter, or "".
  MailStoreHandoverCheck(const std::string& peer, const std::string& queueId, const void* letter,
                         std::size_t size, int waitMs);
  ~MailStoreHandoverCheck();
  MailStoreHandoverCheck(const MailStoreHandoverCheck&) = delete;
  MailStoreHandoverCheck& operator=(const MailStoreHandoverCheck&) = delete;

  // False when another delivery of the same hand-over was still in progress
  // after the wait: the letter is not to be delivered now (a temporary
  // failure for its recipients).
  bool held() const;
  // Whether user (named as addressee: a user's own ID, or the unknown
  // recipient for whom the postmaster gets the letter) got this hand-over
  // already. Always false while the profile turns the check off.
  bool delivered(const std::string& user, const std::string& addressee) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

MAILSTOR_API_END
