// A folder's notes as a mail client's server sees them: each note's number
// (its IMAP UID), its flags and keywords, the folder's UIDVALIDITY and
// UIDNEXT, changes of flags that every session hears of, and the file to
// watch for changes that other processes make.
//
// Numbers. A note's number is the n of its envelope "n.ENV": handed out once
// by the folder's sequence file, never changed and never given again, not
// even after the highest note was removed (mailstor/server/folder_uid.h says
// when UIDVALIDITY changes instead). Entries of the index that are no
// numbered envelope (sub-folders, address books, a note under another name)
// have no number and are passed over here.
//
// Flags. \Seen, \Answered and \Draft are the note's marks, which `mailstor ls`
// shows through the entry's kind (new, read, sent, draft); \Flagged,
// \Deleted and the keywords are kept in the note's index entry too
// (docs/store-format.md), and an index rebuild keeps them all. A change
// rewrites the folder's index once, under its folder lock, whatever the
// number of notes it touches: a crash leaves the old index or the new one.
//
// Reading takes no lock and builds no object per note: the index is read
// record by record into one entry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

class INDEX;
class SESSION;
struct Environment;

// Flags of a note.
constexpr std::uint32_t MAILSTOR_FLAG_SEEN = 0x01;
constexpr std::uint32_t MAILSTOR_FLAG_ANSWERED = 0x02;
constexpr std::uint32_t MAILSTOR_FLAG_FLAGGED = 0x04;
constexpr std::uint32_t MAILSTOR_FLAG_DELETED = 0x08;
constexpr std::uint32_t MAILSTOR_FLAG_DRAFT = 0x10;
constexpr std::uint32_t MAILSTOR_FLAGS_ALL = 0x1F;
// Read only: the note has keywords (MailStoreEntryKeywords).
constexpr std::uint32_t MAILSTOR_FLAG_HAS_KEYWORDS = 0x100;

// Results, beside 0.
constexpr std::uint32_t MAILSTOR_NOTES_NO_FOLDER = 2;             // no folder index there
constexpr std::uint32_t MAILSTOR_NOTES_DAMAGED = 13;              // the index can't be read whole
constexpr std::uint32_t MAILSTOR_NOTES_BAD_KEYWORD = 0xE0000811;  // not a keyword (below)
constexpr std::uint32_t MAILSTOR_NOTES_BUSY = 640;                // the folder lock was not had
constexpr std::uint32_t MAILSTOR_NOTES_FAILED = 0xE0000812;       // the index could not be written

// The number of an entry's file name "n.ENV" (extension in any case), or 0.
std::uint32_t MailStoreNoteNumber(const char* fileName);

// The flags of a note's entry (MAILSTOR_FLAG_*, with _HAS_KEYWORDS).
std::uint32_t MailStoreEntryFlags(Environment* ev, INDEX* entry);
// The keywords of a note's entry, in the order kept (byte order).
std::vector<std::string> MailStoreEntryKeywords(Environment* ev, INDEX* entry);

// What a client asks of a folder when it opens it (SELECT, STATUS).
struct MAILSTORFOLDERSTATUS {
  std::uint32_t uidValidity = 0;
  std::uint32_t uidNext = 0;   // the number the next note will take
  std::uint32_t messages = 0;  // numbered notes in the index
  std::uint32_t unseen = 0;    // of them, without \Seen
  std::uint32_t deleted = 0;   // of them, with \Deleted
};

// The status of the folder directory. 0, or MAILSTOR_NOTES_NO_FOLDER,
// MAILSTOR_NOTES_DAMAGED (the entries before the damage are counted), or
// MAILSTOR_NOTES_FAILED (no UIDVALIDITY could be had).
std::uint32_t MailStoreQueryFolderStatus(const char* folderDir, MAILSTORFOLDERSTATUS* status);

// A note's number and flags: what a session keeps per note to map message
// sequence numbers to UIDs (8 bytes a note).
struct MAILSTORNOTENUMBER {
  std::uint32_t uid;
  std::uint32_t flags;
};

// Every numbered note of the folder, in ascending order of number (the
// order of message sequence numbers). 0, or MAILSTOR_NOTES_NO_FOLDER,
// MAILSTOR_NOTES_DAMAGED (with the notes before the damage).
std::uint32_t MailStoreQueryFolderNumbers(const char* folderDir,
                                          std::vector<MAILSTORNOTENUMBER>* numbers);

// The numbered notes of a folder whose numbers lie in [first, last], read
// one by one from the index into one entry object, in the order of the index
// (which is the order of numbers, but where a rebuild found it otherwise or
// two deliveries finished out of turn; MailStoreQueryFolderNumbers gives the
// strict order):
//
//   MailStoreFolderNotes notes(dir, 1, 0xFFFFFFFF);
//   while (notes.next()) use(notes.uid(), notes.entry());
//   if (notes.lastRc() != 0) ...;  // the index could not be read whole
class MailStoreFolderNotes {
 public:
  MailStoreFolderNotes(const char* folderDir, std::uint32_t first = 1,
                       std::uint32_t last = 0xFFFFFFFFu);
  ~MailStoreFolderNotes();
  MailStoreFolderNotes(const MailStoreFolderNotes&) = delete;
  MailStoreFolderNotes& operator=(const MailStoreFolderNotes&) = delete;

  // Reads on to the next note in the range: true when there is one.
  bool next();
  std::uint32_t uid() const;
  // The note's entry (file name, dates, texts, size): valid until next().
  INDEX* entry() const;
  std::uint32_t flags() const;
  std::vector<std::string> keywords() const;
  // 0 while reading and after the whole index was read; else
  // MAILSTOR_NOTES_NO_FOLDER or MAILSTOR_NOTES_DAMAGED.
  std::uint32_t lastRc() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How MailStoreChangeNoteFlags changes the flags.
constexpr std::uint32_t MAILSTOR_FLAGS_ADD = 1;
constexpr std::uint32_t MAILSTOR_FLAGS_REMOVE = 2;
constexpr std::uint32_t MAILSTOR_FLAGS_REPLACE = 3;

// A keyword is 1 to 64 bytes of printable ASCII without blanks, without
// ( ) { ] % * " \ and not beginning with '\' (the IMAP atom); a note keeps
// at most 64 of them. Nonzero when keyword is one.
int MailStoreIsKeyword(const char* keyword);

// A note whose flags a change touched, as they now are.
struct MAILSTORFLAGCHANGE {
  std::uint32_t uid = 0;
  std::uint32_t flags = 0;
  std::vector<std::string> keywords;
};

// Adds, removes or replaces (how) the flags (MAILSTOR_FLAG_*) and keywords
// of the notes of the folder whose numbers lie in one of the ranges
// ([first, last] pairs), in one rewrite of the index under the folder's
// lock. Notes whose flags did not change are not rewritten for nothing, nor
// listed. changed (when given) receives the notes that changed, in the
// order of the index. Every session that has the folder open is told of
// each changed entry (SESSION_NOTIFY_CHANGED, with the entry), but changer,
// which asked for it (null: every session). 0, or MAILSTOR_NOTES_NO_FOLDER,
// _DAMAGED, _BAD_KEYWORD (nothing changed), _BUSY, _FAILED.
std::uint32_t MailStoreChangeNoteFlags(
    const char* folderDir, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges,
    std::uint32_t how, std::uint32_t flags, const std::vector<std::string>& keywords,
    SESSION* changer, std::vector<MAILSTORFLAGCHANGE>* changed);

// Tells every session of this process that has the folder open (but
// changer) that the notes numbered uids left it: SESSION_NOTIFY_DELETED with
// an entry named "n.ENV" for each. A note removed by its handle
// (HandleDelete) is told only to the sessions that had the note itself; a
// host that removed notes so calls this for the folder's other sessions.
// Notes appended (MailStoreAppendLetter), filed into the folder and changed
// (MailStoreChangeNoteFlags) are told by those calls.
void MailStoreTellNotesGone(const char* folderDir, const std::vector<std::uint32_t>& uids,
                            SESSION* changer);

// Changes made by another process reach no session of this one: a server
// watches the folder's index, which every change of the folder's notes
// writes (appended to, or replaced by a rename).
//
// The file to watch: the folder's index, folderDir/QLBOX.NDX.
std::string MailStoreFolderWatchPath(const char* folderDir);
// An inotify descriptor (non-blocking, close-on-exec) on the folder's
// directory that becomes readable when its index is written or replaced, or
// the folder goes. The caller closes it. -1 with errno.
int MailStoreFolderWatchOpen(const char* folderDir);
// What happened since the last call, the descriptor's events read to the end:
// MAILSTOR_WATCH_CHANGED when the index changed, MAILSTOR_WATCH_GONE when the
// folder was removed or renamed (the watch then ends); 0 for nothing.
constexpr std::uint32_t MAILSTOR_WATCH_CHANGED = 1;
constexpr std::uint32_t MAILSTOR_WATCH_GONE = 2;
std::uint32_t MailStoreFolderWatchRead(int fd);

MAILSTOR_API_END
