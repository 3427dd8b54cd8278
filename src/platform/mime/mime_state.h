// What a MIME parser keeps between the calls of a parse, and the filling of
// note objects from a header and an envelope (shared by the parser calls,
// the envelope readers and the copy of a note).
#pragma once

#include <string>
#include <vector>

#include "internal/mime/burst.h"
#include "internal/mime/envelope.h"
#include "internal/mime/header.h"
#include "mailstor/base/note.h"

struct MimeState {
  QLOBJ* note = nullptr;
  bool headerRead = false;
  std::vector<mime::HeaderField> fields;  // of the last header read
  bool envelope = false;                  // they are an envelope's (marks count)
  // The summary of fields, made when first needed: a parse whose body pass
  // follows replaces the header it read first, so that one is summarised
  // only if something asks for it.
  bool summarized = false;
  mime::HeaderSummary summary;
  std::string subject;  // what MimeQuerySubject lends
  // How the last parse ended (MIMEOUTCOME), and the envelope's source line.
  int outcome = 0;
  int err = 0;
  std::string why;
  std::string source;
};

struct MIMECTX {
  std::string path;
  // The file, read whole and checked as an envelope already, so that the
  // body pass does not read it again.
  bool envelopeRead = false;
  mime::BurstResult taken;
};

namespace mime {

// The note of obj when it is one, else null.
NOTE* NoteFromObject(QLOBJ* obj);

// How a note's header field (NPH_FIELD_*) is taken from the header: the
// value unfolded, decoded text, or an address list in display form.
enum class FieldKind { Raw, Text, Addresses };
struct FieldRule {
  int field;
  const char* name;
  FieldKind kind;
};
const std::vector<FieldRule>& NoteFieldRules();
// The note's value of that field from the header; false when it has none.
bool NoteFieldValue(const FieldRule& rule, const std::vector<HeaderField>& fields,
                    std::string* value);

// Replaces the note's header data (fields, content type, address lists,
// flags) by those of the header; summary is the summary of those fields
// (its decoded values are used as they are).
void NoteFillHeader(Environment* ev, NOTE* note, const std::vector<HeaderField>& fields,
                    const HeaderSummary& summary);
// Replaces the note's parts by one SNPDATA per section of the envelope,
// whose directory is dir.
void NoteFillParts(Environment* ev, NOTE* note, const Envelope& env, const std::string& dir);
// Sets a header data object's content type parameters (list 0).
void HeaderDataSetParams(Environment* ev, NPHEADER* obj, const std::vector<Param>& params);

}  // namespace mime
