// MAILUTIL: mail arrival and delivery. Receiving programs drop each mail
// file with an arrival log (.QLL) into the server inbox (the arrival
// directory) and post the event "QLSYSTEM\MAIL"; the new-mail thread claims
// each log (.QLX), resolves its addressees through the server mail engine's
// profile and delivers a copy into every recipient's inbox. docs/arrival.md
// describes the protocol for receiving programs.
//
// The thread takes only a mail file that lies directly in the arrival
// directory under its log's stem (a regular file with one link, opened
// without following links); a log that names anything else is renamed
// .QLR with the reason. Mail that stays (refused by an arrival party, not a
// valid mail file, a copy that failed) keeps its log as .QLK with the
// reason. Each copy on disk is recorded in the claimed log, so that a
// delivery cut short by a crash serves nobody twice when it is resumed.
#pragma once

#include <cstdint>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

class QLOBJ;

// The server's mail directories from the engine's profile ("MAIL" pair,
// "directory" tag): the mail root, root/InBox and root/Nowhere, three new
// heap strings that the caller frees with free(). Without a configured root:
// a null root and the relative "InBox" and "Nowhere" (one level 4 record).
void MailStoreGetServerBoxes(char** ppszRoot, char** ppszInbox, char** ppszNowhere);

// One arrived mail item. The record, both arrays and every string are heap
// memory (malloc) owned by the record; MailStoreDeliveryThread frees them.
struct DELIVERY {
  QLOBJ* pNoteIndex;  // the arrived note's index entry, set during incorporation
  std::int32_t cRecipients;
  char** apszUsers;    // 2 x cRecipients: [2i] receiving user, [2i+1] the addressee named
  char** apszInboxes;  // cRecipients inbox directories
  char* pszMailFile;   // full path of the mail file in the arrival directory
};

// The data of a delivery event (type 2): one delivered copy.
struct DELIVERYEVENT {
  QLOBJ* pNoteIndex;
  char* pszUser;
  char* pszMailFile;
};

// The new-mail arrival thread: a thread entry point (the argument is
// ignored). It returns only when the event cannot be created, or after
// MailStoreRequestNewMailThreadStop. Its records are those of module
// "MAILUTIL"; at level 3 it says "MailStoreNewMailThread: waiting for mail
// in DIR" each time it has worked through the arrival directory.
void MailStoreNewMailThread(void* pArg);

// Asks the new-mail thread to end after the mail item in progress (never in
// the middle of one); a thread blocked in its wait ends at once. Safe from
// any thread and from a signal handler (async-signal-safe). A request made
// while no thread runs ends the next one before it takes any mail. An
// addition of this library: the thread otherwise never ends.
void MailStoreRequestNewMailThreadStop();

// Waits until the new-mail thread of this process (MailStoreNewMailThread,
// or serve's) has mended what an earlier run left in the arrival directory
// (claimed logs given back for delivery, leftovers removed) and takes mail:
// true then, false after timeoutMs. A writer in the same process that
// hands over items already claimed (an LMTP server) starts after it, so
// that recovery never takes one of its items for one a crash left.
bool MailStoreWaitNewMailThreadReady(int timeoutMs);

// Delivers one item and consumes the record (frees it and every string).
void MailStoreDeliveryThread(DELIVERY* pDelivery);
// Delivers one item; the record stays the caller's.
void MailStoreIncorporate(DELIVERY* pDelivery);

MAILSTOR_API_END
