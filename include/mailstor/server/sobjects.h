// Server-side data objects that the store creates and binds to handles:
// SFOLDER (a folder), SNOTE (a note; its metaclass M_SNOTE writes the header
// block of a part into an envelope) and SNPDATA (a note part). Their other
// methods are those of the base classes.
#pragma once

#include <cstdint>

#include "mailstor/base/file.h"
#include "mailstor/base/folder.h"
#include "mailstor/base/note.h"
#include "mailstor/export.h"

MAILSTOR_API_BEGIN

class SFOLDER : public FOLDER {};

class SNPDATA : public NPDATA {};

// Longest header line M_SNoteWritePartHeaders writes, its line feed included:
// readers take envelope lines in pieces of 255 characters, so every line must
// be read whole in one piece.
constexpr std::uint32_t SNOTE_MAX_HEADER_LINE = 254;

class M_SNOTE : public M_QLANY {
 public:
  // Writes the header lines of a note part's section to an open envelope
  // file (the part section's boundary line and its closing blank line are
  // the caller's):
  //   Content-Type: type/subtype; filename=<part file>[; param=value ...]
  //   Content-ID: ...                     (when set, field 0)
  //   Content-Description: ...            (when set, field 1)
  //   Content-Transfer-Encoding: ...      (when set, field 4)
  // The part file is the physical name of the handle bound to the part,
  // relative to the directory of its note's envelope (the note is the
  // handle's parent, or the part's parent handle); without a bound handle it
  // is the part's own "filename" parameter. It is written first, unquoted;
  // a name with blanks, semicolons, quotes or control characters is not
  // written at all. The other parameters of list 0 follow, quoted where
  // needed. Control characters never reach the file (no value can start a
  // line of its own), and each line is at most SNOTE_MAX_HEADER_LINE long:
  // parameters that do not fit are left out, a description is shortened.
  // 0 when the block was written with its filename; 1 when it was written
  // without one; 87 for a null part or file; else the write's code.
  std::uint32_t M_SNoteWritePartHeaders(Environment* ev, NPDATA* part, HFILE file);
};

class SNOTE : public NOTE {};

QOR_DECLARE_CLASS(SFOLDER, QorClass)
QOR_DECLARE_CLASS(SNPDATA, QorClass)
QOR_DECLARE_CLASS(M_SNOTE, QorClass)
QOR_DECLARE_CLASS(SNOTE, M_SNOTE)

MAILSTOR_API_END
