// MAILUTIL: what a client sees of a note and of a folder's entries, as the
// program's `show` and `ls` print them. A note is read the way a client
// session reads it: through its handle under its folder's, a part through
// the part's handle under the note's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

class HANDLE;
class INDEX;
struct DATETIME;
struct Environment;

// Results of MailStoreDescribeNote and MailStoreWriteNotePart, beside 0.
constexpr std::uint32_t MAILSTOR_NOTE_CANT_OPEN = 1;     // no handle on the note could be made
constexpr std::uint32_t MAILSTOR_NOTE_NOT_BURST = 2;     // a raw letter, not burst into the store
constexpr std::uint32_t MAILSTOR_NOTE_NOT_A_NOTE = 3;    // not an envelope
constexpr std::uint32_t MAILSTOR_NOTE_NO_SUCH_PART = 4;  // the note has fewer parts
constexpr std::uint32_t MAILSTOR_NOTE_PART_OUTSIDE = 5;  // the part names a file outside the folder
constexpr std::uint32_t MAILSTOR_NOTE_PART_MISSING = 6;  // the part's file is not there
constexpr std::uint32_t MAILSTOR_NOTE_PART_UNREADABLE = 7;   // the part can't be read
constexpr std::uint32_t MAILSTOR_NOTE_PART_NOT_WRITTEN = 8;  // the sink refused it (see err)
// The part's file is not the note's own: it leads through a symbolic link or
// has a second hard link (to a file of another note or another store).
constexpr std::uint32_t MAILSTOR_NOTE_PART_LINKED = 9;

// One part of a note, in the note's order.
struct MAILSTORNOTEPART {
  std::string type;        // "text/plain"
  std::string file;        // the part file's path
  std::string filename;    // the envelope's filename parameter (relative to the folder)
  std::string name;        // the name the sender gave it, or ""
  bool present = false;    // the part file is there, a plain file inside the folder
  std::uint64_t size = 0;  // the part file's size, when present
};

// What a note says of itself. Values are as the store holds them: print
// them through MailStorePrintable.
struct MAILSTORNOTEDESCRIPTION {
  // The note's From, To, Cc, Date and Subject that it has, in that order:
  // the field's name and its decoded value.
  std::vector<std::pair<std::string, std::string>> fields;
  // The letter was cut short on its way: "" when not, else where its file
  // ended ("header", or "multipart, before its closing boundary").
  std::string cutShortIn;
  std::uint32_t partCount = 0;
  std::vector<MAILSTORNOTEPART> parts;
  std::uint32_t missing = 0;  // parts whose file is not there
};

// Describes the note whose envelope is pszEnvelope, in the open folder of
// the session that folder (a folder handle) belongs to. 0, or one of
// MAILSTOR_NOTE_CANT_OPEN, _NOT_BURST, _NOT_A_NOTE (*d is empty then).
// A note with missing part files is described (result 0; d->missing).
std::uint32_t MailStoreDescribeNote(Environment* ev, HANDLE* folder, const char* pszEnvelope,
                                    MAILSTORNOTEDESCRIPTION* d);

// How writing one part went, beside the result.
struct MAILSTORNOTEPARTWRITE {
  std::uint32_t partCount = 0;  // the note's parts
  std::string file;             // the part's file
  int err = 0;  // with MAILSTOR_NOTE_PART_NOT_WRITTEN: the sink's or the read's errno
};

// Hands the content of part nPart (from 1) of the note, decoded as the
// store keeps it, to sink in pieces; the sink returns 0, or an errno that
// ends the writing. 0, or a MAILSTOR_NOTE_ result.
std::uint32_t MailStoreWriteNotePart(Environment* ev, HANDLE* folder, const char* pszEnvelope,
                                     std::uint64_t nPart,
                                     int (*sink)(void* context, const char* data, std::size_t n),
                                     void* context, MAILSTORNOTEPARTWRITE* result);

// One entry of a folder index as a listing shows it. Texts are as the
// index holds them: print them through MailStorePrintable.
struct MAILSTORENTRYDESCRIPTION {
  // new, read, sent, draft, note (notes), folder, inbox, outbox, part,
  // book, or "?"; never null.
  const char* kind = "?";
  // When a note was sent, else when the entry was received or made; null
  // when the index has no date (points into the entry).
  const DATETIME* date = nullptr;
  std::string sender;   // the sender of a note
  std::string subject;  // a note's subject, a folder's or book's name
  // A note's or book's size on disk ("12.3K"; from the disk for an entry
  // of an older index that did not record it), a folder's number of
  // entries ("3 entries"), or "" for a file name that is not one of the
  // folder's own.
  std::string size;
  std::string file;  // the entry's file in the folder
  // The same in numbers, for output that programs read: a note's or book's
  // size in bytes and a folder's number of entries; -1 where it has none.
  std::int64_t bytes = -1;
  std::int64_t entries = -1;
};

// Describes the entry of the folder directory pszFolder.
void MailStoreDescribeEntry(Environment* ev, INDEX* entry, const char* pszFolder,
                            MAILSTORENTRYDESCRIPTION* d);

MAILSTOR_API_END
