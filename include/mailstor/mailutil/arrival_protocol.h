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

// The lines the server appends after the first one, by their first word;
// a kept (.QLK) or refused (.QLR) log ends with the kept line and its reason.
inline constexpr const char* MAILSTOR_ARRIVAL_LINE_TRY = "try ";        // try STAMP
inline constexpr const char* MAILSTOR_ARRIVAL_LINE_SERVED = "served ";  // served USER ADDRESSEE
inline constexpr const char* MAILSTOR_ARRIVAL_LINE_NOWHERE = "nowhere";
inline constexpr const char* MAILSTOR_ARRIVAL_LINE_BURST = "burst ";  // burst N.ENV
inline constexpr const char* MAILSTOR_ARRIVAL_LINE_KEPT = "kept: ";   // kept: REASON

// Why a user ID cannot be written as a recipient ("is empty", "is longer
// than 67 characters", "holds a blank or a control character"), or null
// when it can: bytes that end a field, or any other control character,
// would change what the log says.
const char* MailStoreArrivalRecipientFault(const std::string& userId);

// The first line of a log (with its line feed): the letter's full path,
// then each recipient, separated by blanks.
std::string MailStoreArrivalFirstLine(const std::string& letterPath,
                                      const std::vector<std::string>& recipients);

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
// True when every letter and log is on disk and the server was told. Else
// false with *error saying why (one line), after taking back what was
// written, so that the sender's next try makes the only copy; a log the
// server has already claimed stays, and its letter is the server's then.
// While *interrupted (when given) is set, nothing more is read or written
// and the call fails: a signal handler may set it.
bool MailStoreArrivalDrop(const MailStoreArrivalLetter& letter,
                          const std::vector<std::string>& recipients, std::string* error,
                          const volatile std::sig_atomic_t* interrupted = nullptr);

MAILSTOR_API_END
