// INDEX: one entry of a folder index (QLBOX.NDX), and its metaclass M_INDEX.
//
// An entry describes one child of a folder: its kind word, file name (the
// last component of the child's path), name, child count, count of kind-1
// entries (for sub-folders), address flags, up to 16 date fields and up to 16
// text fields. Entries are read from and written to an index pipe (PIPEF) one
// record at a time; the record layout is described in docs/store-format.md.
// An entry also records the size of its child on disk, so that a listing
// need not ask the file system.
//
// The server's SINDEX derives from INDEX and its class object is an M_INDEX
// too, so M_IndexCreate works on both class objects.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "mailstor/base/datetime.h"
#include "mailstor/base/pipe.h"
#include "mailstor/base/qlobj.h"
#include "mailstor/export.h"

// The record layout of the index file, inside the library.
struct IndexRecordCodec;

MAILSTOR_API_BEGIN

// Kind word (32 bits): byte 0 note kinds, byte 1 note part, byte 2 folder,
// bits 24-27 address book.
constexpr std::uint32_t INDEX_KIND_NEW = 0x00000001;    // a received note not read yet
constexpr std::uint32_t INDEX_KIND_READ = 0x00000002;   // a received note read or answered
constexpr std::uint32_t INDEX_KIND_SENT = 0x00000004;   // the owner's note, sent
constexpr std::uint32_t INDEX_KIND_DRAFT = 0x00000010;  // the owner's note, not sent yet
constexpr std::uint32_t INDEX_KIND_NOTEPART_MASK = 0x0000FF00;
constexpr std::uint32_t INDEX_KIND_FOLDER = 0x00010000;
constexpr std::uint32_t INDEX_KIND_INBOX = 0x00100000;
constexpr std::uint32_t INDEX_KIND_OUTBOX = 0x00200000;
constexpr std::uint32_t INDEX_KIND_ADDRBOOK = 0x0F000000;

// Date fields by number (0..15). The store uses these four.
constexpr int INDEX_DATE_SENT = 1;      // the Date header of a note
constexpr int INDEX_DATE_CREATED = 2;   // creation of the object
constexpr int INDEX_DATE_RECEIVED = 4;  // arrival in the store
constexpr int INDEX_DATE_ACCESSED = 8;  // last access
constexpr int INDEX_DATE_FIELDS = 16;

// Text fields by number (0..15).
constexpr int INDEX_TEXT_SENDER = 0;
constexpr int INDEX_TEXT_RECIPIENTS = 1;
constexpr int INDEX_TEXT_SUBJECT = 2;
constexpr int INDEX_TEXT_FIELDS = 16;

// Record versions: 3 is written; 2 (no size) reads as current; 1 (no kind
// count, no address flags, no size) is the old version, still read.
constexpr std::uint16_t INDEX_RECORD_VERSION = 3;
constexpr std::uint16_t INDEX_RECORD_VERSION_NOSIZE = 2;
constexpr std::uint16_t INDEX_RECORD_VERSION_OLD = 1;

class INDEX : public QLOBJ {
 public:
  std::uint16_t AnyQueryType(Environment*) override { return QLTYPE_INDEX; }

  std::uint32_t IndexQueryKind(Environment*) const { return kind_; }
  std::uint32_t IndexSetKind(Environment*, std::uint32_t kind) {
    kind_ = kind;
    return 0;
  }
  std::uint32_t IndexQueryChildCount(Environment*) const { return childCount_; }
  std::uint32_t IndexSetChildCount(Environment*, std::uint32_t count) {
    childCount_ = count;
    return 0;
  }
  // Number of kind-1 entries in a sub-folder's own index.
  std::uint32_t IndexQueryKindCount(Environment*) const { return kindCount_; }
  std::uint32_t IndexSetKindCount(Environment*, std::uint32_t count) {
    kindCount_ = count;
    return 0;
  }
  std::uint32_t IndexQueryAddressFlags(Environment*) const { return addressFlags_; }
  std::uint32_t IndexSetAddressFlags(Environment*, std::uint32_t flags) {
    addressFlags_ = flags;
    return 0;
  }

  // The bytes the child takes on disk (a note: its envelope and its part
  // files), recorded when the entry was made; -1 when the entry does not
  // know it (records of older versions). Setting -1 clears it.
  std::int64_t IndexQuerySize(Environment*) const { return size_; }
  std::uint32_t IndexSetSize(Environment*, std::int64_t size) {
    size_ = size < 0 ? -1 : size;
    return 0;
  }

  // Date field n (0..15): the stored record, or null when unset or n is out
  // of range. Setting copies the record; a null record clears the field.
  // 87 for n out of range.
  const DATETIME* IndexQueryDate(Environment*, int n) const {
    return n >= 0 && n < INDEX_DATE_FIELDS && dates_[n] ? &*dates_[n] : nullptr;
  }
  std::uint32_t IndexSetDate(Environment*, int n, const DATETIME* dt) {
    if (n < 0 || n >= INDEX_DATE_FIELDS) return 87;
    if (dt)
      dates_[n] = *dt;
    else
      dates_[n].reset();
    return 0;
  }

  // Text field n (0..15): the entry's own copy, or null. Setting copies; null
  // clears. 87 for n out of range.
  const char* IndexQueryText(Environment*, int n) const {
    return n >= 0 && n < INDEX_TEXT_FIELDS && texts_[n] ? texts_[n]->c_str() : nullptr;
  }
  std::uint32_t IndexSetText(Environment*, int n, const char* text) {
    if (n < 0 || n >= INDEX_TEXT_FIELDS) return 87;
    if (text)
      texts_[n] = text;
    else
      texts_[n].reset();
    return 0;
  }

  // The entry's file name is the object's file name (ObjSetFileName): the
  // last component of the child's path.
  const char* IndexQueryFileName(Environment* ev) const { return ObjQueryFileName(ev); }
  std::uint32_t IndexSetFileName(Environment* ev, const char* name) {
    return ObjSetFileName(ev, name);
  }

  // Resets every field that a record carries (kind, counts, flags, dates,
  // texts, file name, name); bindings and objects stay.
  std::uint32_t IndexClear(Environment* ev);
  // Copies every field that a record carries from another entry.
  std::uint32_t IndexCopyFields(Environment* ev, const INDEX* from);

  // Reads the next record of the pipe into this entry: INDEX_RC_OK, or
  // INDEX_RC_OLDVERSION for a record of the old version (the fields it lacks
  // read as 0), or another code when no entry was read (the entry is then
  // unchanged). A damaged or torn record ends the reading of the pipe.
  virtual std::uint32_t IndexReadFromPipe(Environment* ev, PIPE* pipe);
  // Writes this entry as one record: 0, or a code (nothing is written).
  virtual std::uint32_t IndexWriteToPipe(Environment* ev, PIPE* pipe);

  void qorDumpSelfInt(Environment* ev, int level) override;

 private:
  friend struct IndexRecordCodec;
  std::uint32_t kind_ = 0;
  std::uint32_t childCount_ = 0;
  std::uint32_t kindCount_ = 0;
  std::uint32_t addressFlags_ = 0;
  std::int64_t size_ = -1;
  std::array<std::optional<DATETIME>, INDEX_DATE_FIELDS> dates_{};
  std::array<std::optional<std::string>, INDEX_TEXT_FIELDS> texts_{};
};

// Metaclass of INDEX and of the server's SINDEX.
class M_INDEX : public M_QLANY {
 public:
  // A new entry of this class object's class, or null.
  INDEX* M_IndexCreate(Environment* ev);
};

QOR_DECLARE_CLASS(M_INDEX, QorClass)
QOR_DECLARE_CLASS(INDEX, M_INDEX)

MAILSTOR_API_END
