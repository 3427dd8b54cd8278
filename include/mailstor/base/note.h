// Notes and their parts: NPHEADER (the MIME header data shared by both),
// NOTE (a mail message; owns its parts) and NPDATA (one body part: its
// header data and its content, in memory or in a file).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mailstor/base/qlobj.h"
#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// Header fields by number (NpHeaderSetField, NpHeaderQueryField). Values are
// texts as the header gives them (unfolded).
constexpr int NPH_FIELD_CONTENT_ID = 0;           // Content-ID
constexpr int NPH_FIELD_CONTENT_DESCRIPTION = 1;  // Content-Description
constexpr int NPH_FIELD_CONTENT_DISPOSITION = 2;  // Content-Disposition
constexpr int NPH_FIELD_MIME_VERSION = 3;         // MIME-Version
constexpr int NPH_FIELD_ENCODING = 4;             // Content-Transfer-Encoding
constexpr int NPH_FIELD_DATE = 5;                 // Date
constexpr int NPH_FIELD_SUBJECT = 6;              // Subject
constexpr int NPH_FIELD_MESSAGE_ID = 7;           // Message-ID
constexpr int NPH_FIELD_FROM = 8;                 // From
constexpr int NPH_FIELD_TO = 9;                   // To
constexpr int NPH_FIELD_CC = 10;                  // Cc
constexpr int NPH_FIELD_REPLY_TO = 11;            // Reply-To
constexpr int NPH_FIELD_SENDER = 12;              // Sender
constexpr int NPH_FIELD_IN_REPLY_TO = 13;         // In-Reply-To
constexpr int NPH_FIELD_REFERENCES = 14;          // References
constexpr int NPH_FIELD_BCC = 15;                 // Bcc
constexpr int NPH_FIELDS = 32;                    // 16..31 are free for other headers

// Lists by number (NpHeaderQueryFirstListItem, ...).
constexpr int NPH_LIST_PARAMETERS = 0;  // parameters of the content type: AVPSTR pairs
constexpr int NPH_LIST_SENDERS = 1;     // From (and Sender): QLADDR
constexpr int NPH_LIST_TO = 2;          // To: QLADDR
constexpr int NPH_LIST_CC = 3;          // Cc: QLADDR
constexpr int NPH_LIST_BCC = 4;         // Bcc: QLADDR
constexpr int NPH_LIST_REPLY_TO = 5;    // Reply-To: QLADDR
constexpr int NPH_LISTS = 8;

// Content type selectors (NpHeaderQueryContentType).
constexpr int NPH_CONTENT_TYPE = 0;
constexpr int NPH_CONTENT_SUBTYPE = 1;

class AVPSTR;

class NPHEADER : public QLOBJ {
 public:
  // Destroys the list items.
  void qorUninit(Environment* ev);

  // Field n (0..31): the object's own copy, or null. Setting copies; null
  // clears. 87 for n out of range.
  const char* NpHeaderQueryField(Environment*, int n) const {
    return n >= 0 && n < NPH_FIELDS && fields_[n] ? fields_[n]->c_str() : nullptr;
  }
  std::uint32_t NpHeaderSetField(Environment*, int n, const char* value) {
    if (n < 0 || n >= NPH_FIELDS) return 87;
    if (value)
      fields_[n] = value;
    else
      fields_[n].reset();
    return 0;
  }

  // Content type (selector 0) and subtype (selector 1): the stored text, or null.
  const char* NpHeaderQueryContentType(Environment*, int selector) const {
    return selector >= 0 && selector < 2 && contentType_[selector] ? contentType_[selector]->c_str()
                                                                   : nullptr;
  }
  std::uint32_t NpHeaderSetContentType(Environment*, int selector, const char* value) {
    if (selector < 0 || selector >= 2) return 87;
    if (value)
      contentType_[selector] = value;
    else
      contentType_[selector].reset();
    return 0;
  }

  // Lists 0..7. The header owns the items: list 0 holds AVPSTR pairs, lists
  // 1 to 5 QLADDR addresses. The next item after item, or null at the end or
  // when item is not in the list.
  QLANY* NpHeaderQueryFirstListItem(Environment* ev, int list) const;
  QLANY* NpHeaderQueryNextListItem(Environment* ev, int list, QLANY* item) const;
  std::uint32_t NpHeaderQueryListCount(Environment* ev, int list) const;
  // Appends an item (the header takes it over). 87 for a bad list or a null item.
  std::uint32_t NpHeaderAddListItem(Environment* ev, int list, QLANY* item);
  // Destroys every item of the list.
  std::uint32_t NpHeaderClearList(Environment* ev, int list);

  // Parameters of the content type (list 0), names compared without regard
  // to case: the first pair of that name, or null; setting replaces the
  // value of that pair or appends a new one.
  AVPSTR* NpHeaderQueryParameter(Environment* ev, const char* name) const;
  std::uint32_t NpHeaderSetParameter(Environment* ev, const char* name, const char* value);

  // Clears fields, content type and lists.
  std::uint32_t NpHeaderClear(Environment* ev);

  void qorDumpSelfInt(Environment* ev, int level) override;

 private:
  std::array<std::optional<std::string>, NPH_FIELDS> fields_{};
  std::array<std::optional<std::string>, 2> contentType_{};
  std::array<std::vector<QLANY*>, NPH_LISTS> lists_{};
};

class NPDATA;

// Note flags (NoteQueryFlags). Bits 0-2 say whether the owner is among the
// senders, the To or the Cc addressees; the others are the note's own marks.
// The kind word of the note's index entry follows from them: the owner's
// own note is kind 4 (sent) or 0x10 (a draft, not sent yet); a received
// note is kind 1 (new) until it is read or answered, then kind 2.
constexpr std::uint32_t NOTE_FLAG_FROM_OWNER = 0x01;
constexpr std::uint32_t NOTE_FLAG_TO_OWNER = 0x02;
constexpr std::uint32_t NOTE_FLAG_CC_OWNER = 0x04;
constexpr std::uint32_t NOTE_FLAG_READ = 0x10;
constexpr std::uint32_t NOTE_FLAG_ANSWERED = 0x20;
constexpr std::uint32_t NOTE_FLAG_DRAFT = 0x02000000;

class NOTE : public NPHEADER {
 public:
  // Destroys the parts.
  void qorUninit(Environment* ev);
  std::uint16_t AnyQueryType(Environment*) override { return QLTYPE_NOTE; }

  std::uint32_t NoteQueryFlags(Environment*) const { return flags_; }
  std::uint32_t NoteSetFlags(Environment*, std::uint32_t flags) {
    flags_ = flags;
    return 0;
  }

  // The bytes the note takes on disk (its envelope and its part files), as
  // the parse or the copy that made it found them; -1 when not known.
  std::int64_t NoteQuerySize(Environment*) const { return size_; }
  std::uint32_t NoteSetSize(Environment*, std::int64_t size) {
    size_ = size < 0 ? -1 : size;
    return 0;
  }

  // Parts, in order. The note owns them.
  std::uint32_t NoteAddPart(Environment* ev, NPDATA* part);
  // Unlinks a part without destroying it; 1 when it is not a part of this note.
  std::uint32_t NoteRemovePart(Environment* ev, NPDATA* part);
  std::uint32_t NoteDeleteAllParts(Environment* ev);
  std::uint32_t NoteQueryPartCount(Environment*) const {
    return static_cast<std::uint32_t>(parts_.size());
  }
  // The items of a note are its parts.
  QLOBJ* ObjQueryFirstItem(Environment* ev) override;
  QLOBJ* ObjQueryNextItem(Environment* ev, QLOBJ* item) override;

  // Fills an index entry (INDEX) from the note: kind word from the flags,
  // address flags, child count (the parts), sender (first address of list 1),
  // recipients (first of list 2), subject (field 6), the sent date (field 5,
  // when it is understood) and the size on disk, when known. 0, or 1 when
  // entry is not an INDEX.
  std::uint32_t ObjUpdateIndexEntry(Environment* ev, QLOBJ* entry) override;
  // Copies the note into a folder (a FOLDER bound to its handle, or known by
  // its directory): the part files and the envelope under a new number of
  // that folder, with the note's header data as it stands, and (mode 1) the
  // note's index entry (its parent) naming the new envelope, added to the
  // folder's index last. 0 when copied; 1 otherwise, and nothing new is left
  // in the folder. Defined by the MIME layer (src/platform/mime).
  std::uint32_t ObjCopyToFolder(Environment* ev, QLOBJ* folder, int mode) override;
  // The same; on success *envelope (when given) is the copy's envelope, a
  // new string the caller frees.
  std::uint32_t NoteCopyToFolder(Environment* ev, QLOBJ* folder, int mode, char** envelope);

  void qorDumpSelfInt(Environment* ev, int level) override;

 private:
  std::uint32_t flags_ = 0;
  std::int64_t size_ = -1;
  std::vector<NPDATA*> parts_;
};

// Content formats (NpDataSetFormat).
constexpr std::uint32_t NPDATA_FORMAT_MEMORY = 0;  // the data is the content itself
constexpr std::uint32_t NPDATA_FORMAT_FILE = 1;  // the data is a file name, its terminator counted

// NpDataSaveToFile modes.
constexpr std::uint32_t NPDATA_SAVE_CREATE = 0;   // fails (80) when the file exists
constexpr std::uint32_t NPDATA_SAVE_REPLACE = 1;  // replaces the file whole

class NPDATA : public NPHEADER {
 public:
  std::uint16_t AnyQueryType(Environment*) override { return QLTYPE_NOTEPART; }

  // Content type and subtype (NpHeaderQueryContentType selectors 0 and 1).
  std::uint32_t NpDataSetType(Environment* ev, const char* type) {
    return NpHeaderSetContentType(ev, NPH_CONTENT_TYPE, type);
  }
  std::uint32_t NpDataSetSubtype(Environment* ev, const char* subtype) {
    return NpHeaderSetContentType(ev, NPH_CONTENT_SUBTYPE, subtype);
  }
  const char* NpDataQueryType(Environment* ev) const {
    return NpHeaderQueryContentType(ev, NPH_CONTENT_TYPE);
  }
  const char* NpDataQuerySubtype(Environment* ev) const {
    return NpHeaderQueryContentType(ev, NPH_CONTENT_SUBTYPE);
  }

  // Copies length bytes of data (null or 0 clears). The copy is followed by
  // a zero byte not counted in the length, so text content is terminated.
  std::uint32_t NpDataSetData(Environment* ev, const void* data, std::uint32_t length);
  // The data, or null when none is set.
  const char* NpDataQueryData(Environment*) const { return hasData_ ? data_.data() : nullptr; }
  std::uint32_t NpDataQueryDataLength(Environment*) const {
    return hasData_ ? static_cast<std::uint32_t>(data_.size() - 1) : 0;
  }
  std::uint32_t NpDataQueryFormat(Environment*) const { return format_; }
  std::uint32_t NpDataSetFormat(Environment*, std::uint32_t format) {
    format_ = format;
    return 0;
  }

  // Writes the content to the file: format 0 writes the data, format 1 copies
  // the file the data names. The file is written under a temporary name in
  // its directory, flushed and renamed over the target. mode: NPDATA_SAVE_*.
  // 0, or a file code (87 for another format or bad arguments, 80 when the
  // file exists and mode is NPDATA_SAVE_CREATE).
  std::uint32_t NpDataSaveToFile(Environment* ev, const char* path, std::uint32_t mode);

  void qorDumpSelfInt(Environment* ev, int level) override;

 private:
  std::vector<char> data_;  // content plus a terminating zero
  bool hasData_ = false;
  std::uint32_t format_ = NPDATA_FORMAT_MEMORY;
};

QOR_DECLARE_CLASS(NPHEADER, QorClass)
QOR_DECLARE_CLASS(NOTE, QorClass)
QOR_DECLARE_CLASS(NPDATA, QorClass)

MAILSTOR_API_END
