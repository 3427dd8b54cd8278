// MAILUTIL: the arrival protocol, the writer's side. A receiving program
// (`mailstor drop` for an MTA's local delivery; a protocol server of the
// host) hands a letter to the store by putting it into the arrival directory
// (ROOT/InBox of the profile's mail root) with an arrival log that names its
// recipients, and posting the arrival event; the new-mail thread
// (arrival.h) reads the log and delivers the letter. docs/arrival.md
// describes the protocol.
//
// This header holds the log's format (its names, its first line and the
// lines the server adds) and the one writer of it.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

#include "mailstor/base/datetime.h"
#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// The arrival event: posted once for every letter handed over. Each arrival
// directory has an event of its own, named by MailStoreArrivalEventName.
inline constexpr const char* MAILSTOR_ARRIVAL_EVENT = "QLSYSTEM\\MAIL";

// The name of the arrival event of an arrival directory: MAILSTOR_ARRIVAL_EVENT,
// a backslash, and the directory's device and inode numbers in hexadecimal
// joined by '_' ("QLSYSTEM\MAIL\803_1a2f"), so that the servers of two
// sites on one machine never wake each other, whatever path leads to each.
// "" when the directory cannot be reached. The event is only a wake-up: the
// server also finds logs without it.
std::string MailStoreArrivalEventName(const char* arrivalDir);

// Widths of the first line: the letter's full path in at most 259
// characters, user IDs of at most 67, at most 200 recipients a log (more go
// into further letters, each with a log of its own).
inline constexpr std::size_t MAILSTOR_ARRIVAL_MAX_PATH = 259;
inline constexpr std::size_t MAILSTOR_ARRIVAL_MAX_USER_ID = 67;
inline constexpr std::size_t MAILSTOR_ARRIVAL_MAX_RECIPIENTS = 200;

// Extensions (without the dot) of the files of one letter: the name of its
// log is the letter's with the last four characters replaced.
inline constexpr const char* MAILSTOR_ARRIVAL_EXT_LETTER = "EML";   // the writer's letters
inline constexpr const char* MAILSTOR_ARRIVAL_EXT_WRITING = "QLT";  // a log being written
inline constexpr const char* MAILSTOR_ARRIVAL_EXT_WAITING = "QLL";  // waiting for delivery
inline constexpr const char* MAILSTOR_ARRIVAL_EXT_CLAIMED = "QLX";  // its delivery has started
inline constexpr const char* MAILSTOR_ARRIVAL_EXT_KEPT = "QLK";     // its mail stays (the reason)
inline constexpr const char* MAILSTOR_ARRIVAL_EXT_REFUSED = "QLR";  // it names no mail to take

// Lines after the first, by their first word. The writer may add a
// queue-id line and, when it is a server of the store's own process, a peer
// line; every other one is the server's own, appended once the log is
// claimed. A kept (.QLK) or refused (.QLR) log ends with the kept line.
inline constexpr const char* MAILSTOR_ARRIVAL_LINE_TRY = "try ";        // try STAMP
inline constexpr const char* MAILSTOR_ARRIVAL_LINE_SERVED = "served ";  // served USER ADDRESSEE
inline constexpr const char* MAILSTOR_ARRIVAL_LINE_NOWHERE = "nowhere";
inline constexpr const char* MAILSTOR_ARRIVAL_LINE_BURST = "burst ";        // burst N.ENV
inline constexpr const char* MAILSTOR_ARRIVAL_LINE_KEPT = "kept: ";         // kept: REASON
inline constexpr const char* MAILSTOR_ARRIVAL_LINE_QUEUE_ID = "queue-id ";  // queue-id ID
inline constexpr const char* MAILSTOR_ARRIVAL_LINE_PEER = "peer ";          // peer WHO

// The longest queue ID a log records (an MTA's are far shorter).
inline constexpr std::size_t MAILSTOR_ARRIVAL_MAX_QUEUE_ID = 128;

// Why a user ID cannot be written as a recipient ("is empty", "is longer
// than 67 characters", "holds a blank or a control character"), or null
// when it can: bytes that end a field, or any other control character,
// would change what the log says.
const char* MailStoreArrivalRecipientFault(const std::string& userId);
// The same for an MTA's queue ID ("is longer than 128 characters", "holds a
// blank or a control character"); an empty one means there is none.
const char* MailStoreArrivalQueueIdFault(const std::string& queueId);

// The first line of a log (with its line feed): the letter's full path,
// then each recipient, separated by blanks.
std::string MailStoreArrivalFirstLine(const std::string& letterPath,
                                      const std::vector<std::string>& recipients);

// The lines after the first, without their line feed. Bytes of a value that
// would end the line or the field it is read as are written '?', so that no
// value can add a line of its own (a reason quoting a path, a user ID of
// the profile).
// The stamp of a delivery's try line: its copies' time of arrival, as
// their index entries record it (YYYYMMDDhhmmssHH and the zone, +N).
std::string MailStoreArrivalStamp(const DATETIME& arrived);
std::string MailStoreArrivalLineTry(const std::string& stamp);
std::string MailStoreArrivalLineServed(const std::string& user, const std::string& addressee);
std::string MailStoreArrivalLineBurst(const std::string& envelope);
std::string MailStoreArrivalLineKept(const std::string& reason);
std::string MailStoreArrivalLineQueueId(const std::string& queueId);
std::string MailStoreArrivalLinePeer(const std::string& peer);

// The first line of a log as the server reads it. The path is every byte up
// to the first blank; then each recipient field, ended by a blank, CR, LF or
// the end; empty fields are skipped, and a line feed ends the line.
struct MailStoreArrivalFirstLineParts {
  std::string path;
  std::vector<std::string> recipients;
  bool hasRecipientPart = false;  // a blank followed the path
  std::size_t end = 0;            // the offset of what follows the first line
};
MailStoreArrivalFirstLineParts MailStoreArrivalParseFirstLine(const std::string& text);

// A whole log as the server reads it: the first line by the same rules,
// within the protocol's widths (what goes past one is cut, and flagged),
// then the lines after it. Reading a hostile log takes bounded memory: the
// path, each field and each later line are cut, at most one field past the
// 200 is kept (fieldCount counts them all), and at most 1 MiB after the
// first line is read.
struct MailStoreArrivalField {
  std::string id;  // at most 67 characters
  bool tooLong = false;
};
struct MailStoreArrivalServedCopy {
  std::string user, addressee;
};
struct MailStoreArrivalLogContent {
  std::string path;  // at most 260 characters (past the width: pathTooLong)
  bool pathTooLong = false;
  bool hasRecipientPart = false;
  std::vector<MailStoreArrivalField> fields;  // non-empty fields in order, at most 201
  std::size_t fieldCount = 0;                 // every non-empty field
  std::size_t end = 0;                        // the offset after the first line
  // The lines after it.
  std::string queueId;  // the writer's queue-id line, "" without one
  std::string peer;     // the writer's peer line, "" without one
  std::vector<std::string> tries;
  std::vector<MailStoreArrivalServedCopy> served;
  bool nowhereDone = false;
  std::vector<std::string> bursts;
  std::string kept;  // the last kept line's reason
};
MailStoreArrivalLogContent MailStoreArrivalReadLog(const std::string& text);
// The same, read from the open log fd from its start (pread: its offset is
// left as it was). False with errno when it cannot be read.
bool MailStoreArrivalReadLogFile(int fd, MailStoreArrivalLogContent* content);

// The name after replacing the last four characters of name ("." and a
// three-character extension) by "." and ext; "" when name is too short.
std::string MailStoreArrivalWithExtension(const std::string& name, const char* ext);

// Appends a line to the open log (a line feed first when it does not end
// in one; an empty log gets an empty first line, which keeps its meaning)
// and, with flush, flushes it. False when it could not be written.
bool MailStoreArrivalAppendLine(int logFd, const std::string& line, bool flush = true);

// Sets the log dir/name aside under the same stem with the extension ext
// (a kept or refused one), after appending the kept line with the reason
// when logFd is open. Never replaces a file: when the name is taken, a free
// one is chosen (STEM-N.EXT). dirFd is the open directory, or -1 to reach
// it by dir. The new path, or "" when the log could not be renamed (a
// level 5 record).
std::string MailStoreArrivalSetAside(int dirFd, const std::string& dir, const std::string& name,
                                     int logFd, const char* ext, const std::string& reason);

// Claims the waiting log name (STEM.QLL) of the open arrival directory by
// renaming it STEM.QLX: one claimer wins. kGone when it is no longer
// there: its writer took it back, or another claimer won; the letter is
// then not this claimer's to deliver. *error gets the errno of a failure.
enum class MailStoreArrivalClaimResult { kClaimed, kGone, kFailed };
MailStoreArrivalClaimResult MailStoreArrivalClaim(int dirFd, const std::string& name,
                                                  int* error = nullptr);

// Recovery at a server's start: every claimed log (*.QLX, a regular file)
// of the open arrival directory dir is renamed back to .QLL, each rename
// logged at level 3, or at level 4 when it fails. The names of the logs
// now waiting again, so that the server takes them before newer ones.
std::vector<std::string> MailStoreArrivalRecover(int dirFd, const std::string& dir);

// One letter to hand over: read from fd to its end, or, when fd is -1, the
// size bytes at data. name says what it is in messages ("standard input").
struct MailStoreArrivalLetter {
  int fd = -1;
  const void* data = nullptr;
  std::size_t size = 0;
  const char* name = "the letter";
};

// Opens the file a sender names for its letter (`mailstor drop --file`) for
// reading, as the letter's fd: the name is the sender's own, so a link is
// followed. The descriptor, or -1 with errno.
int MailStoreArrivalOpenLetter(const char* path);

// Hands the letter over for the recipients (at least one; user IDs that
// pass MailStoreArrivalRecipientFault) through the arrival directory of the
// server mail engine's profile, which must be loaded (the rest of the
// library need not be started):
//   1. for every 200 recipients a letter STEM.EML under a new name, written
//      whole (further letters are copies of the first);
//   2. its log written as STEM.QLT;
//   3. the letters and logs flushed together;
//   4. each log renamed STEM.QLL (never over another file) and the
//      directory flushed;
//   5. the arrival event posted once for every letter.
// In a set-group-ID arrival directory the files are made 0660 and the
// event with the directory's group; else 0600.
//
// True when every letter and log is on disk under its .QLL name: the
// server will deliver it (a failed post of the event is a level 4 record;
// the server finds the letter when it next scans). Else false with *error
// saying why (one line), after taking back what was written, so that the
// sender's next try makes the only copy. A log the server has already
// claimed stays, and its letter is the server's then: when every letter
// stays so, the drop is a success after all. While *interrupted (when
// given) is set before the logs are published, nothing more is read or
// written and the call fails; once they are published it changes nothing.
// A signal handler may set it.
bool MailStoreArrivalDrop(const MailStoreArrivalLetter& letter,
                          const std::vector<std::string>& recipients, std::string* error,
                          const volatile std::sig_atomic_t* interrupted = nullptr);

// How a letter is handed over, beyond its recipients.
struct MailStoreArrivalDropOptions {
  // The MTA's ID of this hand-over (Postfix ${queue_id}, Exim
  // $message_exim_id; over LMTP the ID of the MTA's own Received: line),
  // recorded in each log: a second hand-over of the letter under the same
  // ID is not delivered again to a recipient who has it. "" for none; it
  // must pass MailStoreArrivalQueueIdFault.
  std::string queueId;
  // Who handed the letter to the writer, when the writer is a server of
  // the store's own process (LMTP: its client, as MailStoreHandoverPeerOf
  // names it), recorded in each log: a second hand-over is known as the
  // same one only from the same peer. The server believes the line only in
  // a log of its own user. "" for none; it must pass
  // MailStoreArrivalQueueIdFault.
  std::string peer;
  // Publish each log as claimed (STEM.QLX) and post no event: the caller, a
  // writer in the server's own process (LMTP), delivers the logs itself, so
  // the new-mail thread never takes them; should the process end first,
  // recovery at the server's next start does.
  bool claimed = false;
  // Set by the drop: the full path of every log it published, in order.
  std::vector<std::string> logs;
};
// The drop above with options (may be null).
bool MailStoreArrivalDrop(const MailStoreArrivalLetter& letter,
                          const std::vector<std::string>& recipients,
                          MailStoreArrivalDropOptions* options, std::string* error,
                          const volatile std::sig_atomic_t* interrupted = nullptr);

// Removes what writers that are gone left in the open arrival directory
// dir: a letter (STEM.EML) and a log being written (STEM.QLT) under the
// names MailStoreArrivalDrop gives them, which hold the writer's process ID
// and the time it began, when no log of the stem waits, is claimed or was
// set aside, and that process no longer runs (or began more than a day
// ago: its ID may have been given to another since). Each removal is a
// level 4 record. The count of files removed.
std::size_t MailStoreArrivalSweepLeftovers(int dirFd, const std::string& dir);

MAILSTOR_API_END
