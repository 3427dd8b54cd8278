// MAILUTIL: what the new-mail thread and delivery share about one mail item
// beyond the DELIVERY record: the open arrival directory and mail file, the
// claimed arrival log and what becomes of it.
//
// Lines of an arrival log after its first line are the server's own (readers
// of the protocol take only the first line):
//   try STAMP               a delivery began: every copy it makes carries
//                           STAMP as its time of arrival (flushed before
//                           the first copy)
//   served USER ADDRESSEE   a copy for USER (named as ADDRESSEE) is made
//   nowhere                 the copy in the Nowhere directory is on disk
//   burst N.ENV             the letter was burst into N.ENV (and N/) here
//   kept: REASON            why the mail stays in the arrival directory
// A copy whose "served" line a crash took is found again by its stamp: its
// index entry has the letter's name and the stamp as its arrival time.
// A log whose mail stays is renamed to a kept extension (docs/arrival.md,
// "What happens to each log").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/copy_turn.h"
#include "mailstor/base/datetime.h"
#include "mailstor/mailutil/arrival.h"
#include "mailstor/mailutil/arrival_protocol.h"

namespace arrival {

class SeenHandovers;

// Extensions of arrival logs (without the dot), as the protocol's module
// names them.
inline constexpr const char* kExtWaiting = MAILSTOR_ARRIVAL_EXT_WAITING;
inline constexpr const char* kExtClaimed = MAILSTOR_ARRIVAL_EXT_CLAIMED;
inline constexpr const char* kExtKept = MAILSTOR_ARRIVAL_EXT_KEPT;
inline constexpr const char* kExtRefused = MAILSTOR_ARRIVAL_EXT_REFUSED;

// One mail item in the making. Descriptors are -1 when not open; the item
// closes what it holds.
struct Item {
  Item() = default;
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
  ~Item();

  int dirFd = -1;              // the arrival directory
  int mailFd = -1;             // the mail file, opened without following links
  int logFd = -1;              // the arrival log, open for appending progress (or -1)
  bool nowhereFailed = false;  // an addressee's copy for Nowhere is not on disk
  // Envelopes an earlier delivery of the log burst the letter into; they go
  // with the letter.
  std::vector<std::string> earlierBursts;
  // Set by delivery: why the mail stays in the arrival directory, empty when
  // every copy is on disk and the mail was removed.
  std::string keptReason;
  // Set by delivery: what became of each recipient's copy, by its place in
  // the record (a MailStoreCopyResult of mailstor/mailutil/serve.h).
  std::vector<unsigned char> copies;
  // The turns of the copies into inboxes that other items are copied into
  // at the same time (serve's workers); null: no turns are taken.
  copyturn::LetterTurns* turns = nullptr;
  // Set by delivery: the cell's epoch moved on (mailstor/mailutil/cell.h)
  // before every copy was made. Nothing more is written for the item: its
  // claimed log stays as it is for the new owner's recovery.
  bool fenced = false;
  // Where each copy is recorded as a hand-over delivered (null: nowhere),
  // and the hand-over's key.
  SeenHandovers* seen = nullptr;
  std::string seenKey, seenStem;
  // The key is reserved for this item and released with it.
  bool seenReserved = false;
  // Whoever made the item decided about the record already (the new-mail
  // thread does); else delivery sets it up from the log (AttachSeen).
  bool seenDecided = false;
};

// A new item that takes over what from holds (from is left holding nothing).
std::unique_ptr<Item> TakeItem(Item& from);

// The protocol module's routines under the names delivery and the thread
// use (mailstor/mailutil/arrival_protocol.h).
inline bool LogAppendLine(int logFd, const std::string& line, bool flush = true) {
  return MailStoreArrivalAppendLine(logFd, line, flush);
}
inline std::string LogSetAside(int dirFd, const std::string& dir, const std::string& name,
                               int logFd, const char* ext, const std::string& reason) {
  return MailStoreArrivalSetAside(dirFd, dir, name, logFd, ext, reason);
}
inline std::string StampOf(const DATETIME& dt) { return MailStoreArrivalStamp(dt); }
inline std::string WithLogExtension(const std::string& name, const char* ext) {
  return MailStoreArrivalWithExtension(name, ext);
}

// Delivery of the item: MailStoreDeliveryThread's frame (report, incorporate,
// then the claimed log deleted or set aside) and MailStoreIncorporate's work.
// Both consume nothing; DeliveryRun frees the record.
void DeliveryRun(DELIVERY* pDelivery, Item* item);
void IncorporateItem(DELIVERY* pDelivery, Item* item);
// Removes a note the server burst into the directory dir (N.ENV, its part
// files and N/), when name is such a note of the server's own.
void RemoveBurstNote(const std::string& dir, const std::string& name);
// Frees the record, both arrays and every string in them.
void DeliveryFree(DELIVERY* pDelivery);

}  // namespace arrival
