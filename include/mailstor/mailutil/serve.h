// MAILUTIL: serve, the arrival thread with delivery workers. A host that
// wants mail delivered as fast as the disk allows runs MailStoreServe on a
// thread of its own in place of MailStoreNewMailThread: it reads and claims
// the arrival logs in the same way, and delivers several claimed items at
// once, each through the same steps (MailStoreIncorporate's). Copies into
// one inbox are made one after another, in the order their items were
// claimed; items for other inboxes are delivered beside them.
//
// A receiving server in the same process (an LMTP server) that writes its
// own letters and logs, already claimed, into the arrival directory hands
// each item to the same workers with MailStoreServeDeliver and learns for
// every recipient whether its copy is on disk.
//
// The host takes the arrival directory's lock (arrival_lock.h) first, as
// for the new-mail thread, and stops serve with
// MailStoreRequestNewMailThreadStop (arrival.h): the items handed to the
// workers are delivered, then MailStoreServe returns.
#pragma once

#include "mailstor/export.h"
#include "mailstor/mailutil/arrival.h"

MAILSTOR_API_BEGIN

// The profile line that sets the number of workers:
//   SERVE :workers.N
inline constexpr const char* MAILSTOR_SERVE_PROFILE_PAIR = "SERVE";
inline constexpr const char* MAILSTOR_SERVE_WORKERS_TAG = "workers";
// The most workers serve starts.
inline constexpr unsigned MAILSTOR_SERVE_MAX_WORKERS = 256;

// The number of workers serve starts when neither the host nor the
// profile sets one: the processors this process may run on.
unsigned MailStoreServeDefaultWorkers();
// The number the loaded profile sets (SERVE :workers.N), 0 when it sets
// none. A value that is no number from 1 to MAILSTOR_SERVE_MAX_WORKERS is a
// level 4 record and counts as none.
unsigned MailStoreServeProfileWorkers();

struct MailStoreServeSettings {
  // The number of delivery workers; 0 takes the profile's, else the
  // default. More than MAILSTOR_SERVE_MAX_WORKERS are cut to it.
  unsigned workers = 0;
  // The profile file the host loaded (MEngineLoadServerProfile): serve
  // loads it again, between items, whenever it changes (a user added or
  // removed). Null: the profile stays as it is.
  const char* pszProfile = nullptr;
};

// Runs the arrival thread with its workers until
// MailStoreRequestNewMailThreadStop: recovery at the start, then every
// waiting log claimed and delivered, as MailStoreNewMailThread does. It
// does not rely on the arrival event alone: it watches the arrival
// directory (inotify) and scans it every 2 seconds whatever it heard, so a
// post that was lost delays a letter by a few seconds at most. The
// settings may be null (the defaults). Its records are those of module
// "MAILUTIL", with the new-mail thread's texts.
void MailStoreServe(const MailStoreServeSettings* pSettings);

// What became of one recipient's copy (MailStoreServeDeliver).
enum MailStoreCopyResult : unsigned char {
  MAILSTOR_COPY_NOT_MADE = 0,  // not tried: the letter could not be delivered at all
  MAILSTOR_COPY_ON_DISK = 1,   // the copy is in the recipient's inbox, flushed to disk
  MAILSTOR_COPY_FAILED = 2,    // the copy into this inbox failed
};

// Delivers one item whose arrival log the caller has already claimed: the
// record names the letter in the arrival directory (pszMailFile), and the
// log beside it has the claimed extension (STEM.QLX). While MailStoreServe
// runs in the process the item goes to its workers, in order with the
// other items of the same inboxes; else it is delivered in the calling
// thread. Returns when the item is delivered, with pResults[i] (room for
// cRecipients values; may be null) saying what became of recipient i.
//
// As for an item of the arrival thread, each copy is recorded in the log,
// and the log is deleted when every copy is on disk and the letter gone,
// or set aside (.QLK) with the reason when the letter stays. The record
// stays the caller's. 0 when every copy is on disk, else 1.
int MailStoreServeDeliver(DELIVERY* pDelivery, unsigned char* pResults);

// Takes back what is left of an item MailStoreServeDeliver did not deliver
// to every recipient, for a receiving server that tells those recipients to
// try again (their sender then hands the letter over anew): the claimed or
// kept log, the notes the server burst the letter into, and the letter go,
// and the arrival directory is flushed before it returns, so that no crash
// brings the log back for recovery to deliver a second copy. With
// ppszKeptReason the reason the kept log gives (malloc'd; null without
// one). 0 when nothing of the item is left, on disk; else 1 (a log that
// could not be removed stays, and recovery at the next start takes it up).
int MailStoreServeTakeBack(const char* pszMailFile, char** ppszKeptReason);

MAILSTOR_API_END
