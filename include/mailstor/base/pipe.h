// PIPE and PIPEF: record pipes. A PIPE moves checksummed records of an index
// in order; PIPEF is the pipe on one folder index file (QLBOX.NDX).
//
// PIPEF modes (PipeFSetMode, before PipeOpen):
//   "r"  reads an existing index; opening a missing one fails.
//   "w"  writes a whole new index. Records go to a temporary file in the same
//        directory, which a successful PipeClose flushes to disk and renames
//        over the index. A crash or a failed close leaves the old index whole;
//        a pipe destroyed without a successful close discards its records.
//   "a"  appends records to an existing index, which is created with its
//        header when missing. A torn tail (the last record cut short by a
//        crash, or zeros where it should be) is cut off first. An index with
//        a damaged record (a whole record that fails its checksum, or good
//        records after a bad one) is not opened: PIPE_ERROR_DAMAGED, and the
//        file is left as it is. Flushed to disk at close.
//   "x"  rewrites an existing index: reads its records like "r" and writes a
//        new index like "w" that replaces it at a successful close. Exactly the
//        records written make the new index. Opening a missing index fails.
// The file layout is in docs/store-format.md.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mailstor/base/file.h"
#include "mailstor/base/qlobj.h"
#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// Two domains of results meet here, apart by their numbers:
//   - reading an index (PipeReadRecord, IndexReadFromPipe) answers one of the
//     INDEX_RC_* codes below;
//   - opening and closing a pipe (PipeOpen, PipeClose) answers a code of
//     file.h (FILE_ERROR_*, FileErrorText describes it).
//
// Results of reading an index. Everything but 0 and INDEX_RC_OLDVERSION
// means that no entry was read.
constexpr std::uint32_t INDEX_RC_OK = 0;
constexpr std::uint32_t INDEX_RC_OLDVERSION = 0xE0000401;  // read; an old-version record
constexpr std::uint32_t INDEX_RC_END = 0xE0000402;         // no record is left (or a torn tail)
constexpr std::uint32_t INDEX_RC_DAMAGED = 0xE0000403;     // damaged record: reading ends
constexpr std::uint32_t INDEX_RC_NEWVERSION =
    0xE0000404;                                         // a record version this build cannot read
constexpr std::uint32_t INDEX_RC_NOTOPEN = 0xE0000405;  // the pipe is not open for this

// Largest record a pipe reads or writes (its payload, in bytes).
constexpr std::uint32_t PIPE_MAX_RECORD = 2u * 1024 * 1024;
// PipeOpen's FILE_ERROR_INVALID_DATA (a code of file.h, not of the INDEX_RC
// domain), by the two reasons it has: the file is not a folder index this
// build can read; or (mode "a") the index has a damaged record, which only a
// rebuild may drop. One code: the mode tells the reasons apart.
constexpr std::uint32_t PIPE_ERROR_NOT_AN_INDEX = FILE_ERROR_INVALID_DATA;
constexpr std::uint32_t PIPE_ERROR_DAMAGED = FILE_ERROR_INVALID_DATA;

class PIPE : public QLANY {
 public:
  // The interface; a plain PIPE is never open (its bodies answer 6, invalid handle).
  virtual std::uint32_t PipeOpen(Environment* ev);
  virtual std::uint32_t PipeClose(Environment* ev);
  // Reads the next record: 0 with its version and payload; INDEX_RC_END when
  // none is left, also at a torn tail (a last record a crash cut short: it
  // was never written whole, so it is no entry); INDEX_RC_DAMAGED for a
  // damaged record (good records may follow it; they are not read). After
  // either, every read answers the same. INDEX_RC_NOTOPEN when not open for
  // reading.
  virtual std::uint32_t PipeReadRecord(Environment* ev, std::uint16_t* version,
                                       std::string* payload);
  // Writes one record: 0, or a code (nothing of the record is kept):
  // INDEX_RC_NOTOPEN when not open for writing, 87 for version 0, 111 for a
  // payload longer than PIPE_MAX_RECORD, else the failing write's code.
  virtual std::uint32_t PipeWriteRecord(Environment* ev, std::uint16_t version, const void* payload,
                                        std::uint32_t length);
};

class PIPEF : public PIPE {
 public:
  PIPEF();
  ~PIPEF() override;
  // Discards what an unclosed "w" or "x" pipe wrote, and closes the files.
  void qorUninit(Environment* ev);

  // 0, or 87 while open.
  std::uint32_t PipeFSetFileName(Environment* ev, const char* path);
  const char* PipeFQueryFileName(Environment*) const {
    return path_.empty() ? nullptr : path_.c_str();
  }
  // "r", "w", "a" or "x": 0; anything else, or while open: 87.
  std::uint32_t PipeFSetMode(Environment* ev, const char* mode);
  char PipeFQueryMode(Environment*) const { return mode_; }

  // 0 when opened; 2 for a missing index ("r", "x"); 87 without a file name
  // or when already open; PIPE_ERROR_NOT_AN_INDEX for a file that is not an
  // index (or one of a newer format, or with a damaged header); else the
  // code of the failing file operation (file.h).
  std::uint32_t PipeOpen(Environment* ev) override;
  // 0 when everything written is on disk under the index's name (for "w" and
  // "x": the new index replaced the old one); else a code, and for "w" and
  // "x" the old index is left as it was. The pipe is closed in every case.
  std::uint32_t PipeClose(Environment* ev) override;
  std::uint32_t PipeReadRecord(Environment* ev, std::uint16_t* version,
                               std::string* payload) override;
  std::uint32_t PipeWriteRecord(Environment* ev, std::uint16_t version, const void* payload,
                                std::uint32_t length) override;

  // Position of the next record to read (for "w" and "a": to write), counted
  // in bytes from the first record; -1 when not open.
  std::int64_t PipeFQueryPosition(Environment* ev);
  // Moves the reading position (reading pipes only): offset from the first
  // record (SEEK_SET), from the current position (SEEK_CUR) or from the end
  // of the file (SEEK_END). The position should be one that PipeFQueryPosition
  // gave; a record read from anywhere else fails its checksum. 0, or 87.
  std::uint32_t PipeFSetPosition(Environment* ev, std::int64_t offset, std::int32_t origin);

  int PipeFQueryOpen(Environment*) const { return state_ ? 1 : 0; }
  // 1 when the reading ended at a torn tail (a last record cut short, which
  // reads as the end) rather than at the end of the file, else 0. Such an
  // index may have lost entries behind the cut (a crash inside an append, or
  // a file cut short), so a reader that writes back what it counted, or
  // reports the folder as whole, asks first.
  int PipeFQueryEndedTorn(Environment* ev) const;

  struct State;  // the open file(s); pipe.cc

 private:
  std::string path_;
  char mode_ = 'r';
  std::unique_ptr<State> state_;
};

// Metaclass of PIPE and PIPEF.
class M_PIPE : public M_QLANY {
 public:
  // A new pipe of this class object's class (flags: 0), or null.
  PIPE* M_PipeCreate(Environment* ev, std::uint32_t flags);
};

QOR_DECLARE_CLASS(M_PIPE, QorClass)
QOR_DECLARE_CLASS(PIPE, M_PIPE)
QOR_DECLARE_CLASS(PIPEF, M_PIPE)

MAILSTOR_API_END
