// The MIME parsing library: parses mail files, bursts raw letters into the
// store's envelope form (an envelope D/n.ENV and a body-part directory D/n/,
// see docs/store-format.md), reads envelopes back into notes and parts, and
// parses single MIME header values into header data objects.
//
// A parser (MIME) is bound to a note when it is made (M_MimeCreate). The
// parse of a mail file fills that note: its header fields (Date 5, Subject 6,
// ... see note.h; texts decoded to UTF-8), its address lists (1 senders,
// 2 To, 3 Cc, 4 Bcc, 5 Reply-To: QLADDR whose text is the address in display
// form and whose user ID is the local part), its flags and its parts (SNPDATA
// objects, one per part file). A raw letter is burst into the folder named
// by the note's parent handle: the number n comes from that folder's
// sequence number, and afterwards the object state of the note's handle
// carries the new envelope's name. A file that already is an envelope (the
// burst writes a marker as its first line) is parsed in place.
//
// A file that is not a valid mail file (empty, binary, without a header, cut
// off, over the limits below) gives a negative part count; nothing is
// written, the file stays, and a level 4 record of module "MIME" says why.
// Nothing a letter contains can make the store write, read or delete
// outside the folder it is burst into.
#pragma once

#include <cstdint>

#include "mailstor/base/qlobj.h"
#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// Limits of what the parser accepts as a mail file. The defaults are in
// brackets; they apply to every parser of the process.
struct MIMELIMITS {
  std::uint32_t maxHeaderBytes;  // a letter's header, and each part's [256 KiB]
  std::uint32_t maxParts;        // leaf parts of a letter [1000, at most 32767]
  std::uint32_t maxDepth;        // multiparts nested in one another [8]
};
void MimeQueryLimits(MIMELIMITS* limits);
void MimeSetLimits(const MIMELIMITS* limits);

class MIME;
struct MimeState;

// The context of one parse pass (MIMEBeginParse .. MIMEEndParse).
struct MIMECTX;

class M_MIME : public M_QLANY {
 public:
  // A new parser bound to the note (which it does not own), or null.
  MIME* M_MimeCreate(Environment* ev, QLOBJ* note);
};

class MIME : public QLANY {
 public:
  void qorInit(Environment* ev);
  void qorUninit(Environment* ev);

  // The note the parser fills, or null.
  QLOBJ* MimeQueryNote(Environment*) const;
  std::uint32_t MimeSetNote(Environment*, QLOBJ* note);

  void qorDumpSelfInt(Environment* ev, int level) override;

  // The parser's state (internal to the MIME layer).
  MimeState* MimeQueryState() const { return state_; }

 private:
  MimeState* state_ = nullptr;
};

QOR_DECLARE_CLASS(M_MIME, QorClass)
QOR_DECLARE_CLASS(MIME, M_MIME)

// Parses the mail file at path into the parser's note (flags: 0): the
// header, then the body, which bursts a raw letter. The count of the note's
// body parts, or a negative value for a file that is not a valid mail file.
std::int16_t MIMEParse(MIME* parser, const char* path, std::uint32_t flags);

// How the last parse of a parser ended, and why (for its caller's report).
enum MIMEOUTCOME : int {
  MIME_OUTCOME_NONE = 0,      // no parse yet
  MIME_OUTCOME_OK = 1,        // parsed (a raw letter was burst, or an envelope read)
  MIME_OUTCOME_INVALID = 2,   // not a valid mail file
  MIME_OUTCOME_IO_ERROR = 3,  // a valid letter whose note could not be written
  MIME_OUTCOME_CHANGED = 4,   // the file changed while it was burst; nothing written
};
// The outcome of the parser's last parse; *err (optional) the errno of an
// I/O error (0 when none is known), *why (optional) a text for the log,
// owned by the parser.
MIMEOUTCOME MimeQueryOutcome(MIME* parser, int* err, const char** why);
// The source identity recorded in the envelope of the last parse (the raw
// letter it was burst from, in the store's form), or null when it has none.
// Owned by the parser.
const char* MimeQuerySourceIdentity(MIME* parser);

// The two-pass use: a context for one pass over the file, or null when it
// cannot be opened.
MIMECTX* MIMEBeginParse(MIME* parser, const char* path);
// Reads the header. Mode 0 (first pass): into the parser only, for the
// header accessors. Mode 1 (second pass, a body parse follows): also into
// the note. Nonzero when a header was read; 0 for a file that is not a
// valid mail file.
int MIMEParseHeader(MIME* parser, MIMECTX* ctx, int mode);
// Parses the body (reserved arguments: 0, 0), bursting a raw letter: as the
// result of MIMEParse.
std::int16_t MIMEParseBody(MIME* parser, MIMECTX* ctx, std::uint32_t reserved1,
                           std::uint32_t reserved2);
// Ends the pass and frees the context (null is ignored).
void MIMEEndParse(MIMECTX* ctx);

// Header texts of the last parse, decoded to UTF-8. The first three are new
// malloc'd strings the caller frees; all four are null when no header was
// read or the letter has no such field. The Date text is the field as
// written (unfolded), for DateTimeFromRFC822. From and To are the address
// lists in display form ("Ann Lee <ann@example.org>, bob@example.com").
char* MimeQueryDateText(MIME* parser);
char* MimeQueryFromText(MIME* parser);
char* MimeQueryToText(MIME* parser);
// The subject, owned by the parser (valid until its next parse or its end).
const char* MimeQuerySubject(MIME* parser);

// Reads the envelope physName into the note object (a NOTE), replacing its
// header data and parts, and marks it parsed (mode: 1). 0, or 1 when the
// file is not an envelope the store can read (it is not burst here).
std::uint32_t MIMENOTEParse(QLOBJ* note, const char* physName, int mode);

// Fills a part's data object (an NPDATA) with the header data of its section
// in the envelope of the note handle: type, subtype, the content type
// parameters (list 0, "filename" first), Content-ID (field 0),
// Content-Description (1) and Content-Transfer-Encoding (4). The section is
// the one whose part file is the physical name of the handle bound to the
// object; without one, the one named by the object's "filename" parameter or
// its name. 0, or 1 when no section was found (the object is unchanged).
std::uint32_t MIMEParseNotePart(StoreHandle* noteHandle, QLOBJ* obj);

// One header value into a header data object (an NPHEADER): the content type
// (type, subtype and list 0, replaced; reserved arguments 0, 0), the
// Content-ID (field 0), Content-Description (field 1) and
// Content-Transfer-Encoding (field 4, lower case). The parser may be null.
// 0, or 1 for a null object or value.
std::uint32_t MimeParseContentType(MIME* parser, QLOBJ* obj, const char* value,
                                   std::uint32_t reserved1, std::uint32_t reserved2);
std::uint32_t MimeParseContentId(MIME* parser, QLOBJ* obj, const char* value);
std::uint32_t MimeParseContentDescription(MIME* parser, QLOBJ* obj, const char* value);
std::uint32_t MimeParseContentTransferEncoding(MIME* parser, QLOBJ* obj, const char* value);

// Writes the note whose envelope is physName to the file descriptor fd as
// the RFC 5322 message it was burst from (LF line ends): the header lines
// of the envelope in their order, without the store's own X-Mailstor-
// fields, and a MIME body that GMime writes from the part files (the
// multipart nesting, each part's type, charset, name, disposition and
// transfer encoding). fd stays the caller's (not flushed, not closed).
// 0, or 1 when the envelope can't be read, a part file is missing or can't
// be read, or a write fails (a level 4 record of module "MIME" says which;
// fd may hold part of the message then).
std::uint32_t MIMEWriteMessage(const char* physName, int fd);

MAILSTOR_API_END
