// The store's envelope form: formatting, writing and reading back.
//
//   X-Mailstor-Envelope: 1
//   <the note's own header lines, in their order>
//   <blank line>
//   --=_mailstor_part                       one section per leaf part
//   Content-Type: type/subtype; filename=n/1.TXT; multipart=...; charset=...; name=...
//   Content-Transfer-Encoding: ...          (when the part had one)
//   Content-ID: <...>                       (when the part had one)
//   Content-Description: ...                (when the part had one)
//   <blank line>
//   --=_mailstor_part--
//
// Every line is at most 254 characters and ends in LF. The layout is
// described for users in docs/store-format.md.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/mime/header.h"

namespace mime {

inline constexpr std::string_view kSectionBoundary = "--=_mailstor_part";
inline constexpr std::string_view kClosingBoundary = "--=_mailstor_part--";

using Param = std::pair<std::string, std::string>;

struct EnvelopePart {
  std::string type;     // lower case token
  std::string subtype;  // lower case token
  // Content-Type parameters in order; on writing, "filename" comes first
  // and the first `required` ones must fit on the line.
  std::vector<Param> params;
  size_t required = 1;
  std::string contentId;    // as written, with its angle brackets
  std::string description;  // UTF-8
  std::string encoding;     // Content-Transfer-Encoding token, lower case
  std::string filename;     // part file, relative to the envelope's directory
};

struct Envelope {
  // The identity of the raw letter the note was burst from (SourceIdentity),
  // written on the line after the marker; empty for other notes.
  std::string source;
  std::vector<HeaderField> header;  // the note's own fields, marker and source excluded
  std::vector<EnvelopePart> parts;  // sections that name a part file
  std::uint64_t bytes = 0;          // of the text it was read from
};

// The identity of a raw letter as the envelope burst from it records it:
// "<inode> <size> <mtime seconds>.<nanoseconds> <CRC-32C of its file name>".
// A rebuild that finds the letter still there with that identity knows it
// has been burst already (a crash came before its deletion).
std::string SourceIdentity(const struct stat& st, std::string_view baseName);

// The marker file in a note's part directory (written into the staging
// directory first), by which a part directory left without its envelope is
// still known for one. It holds the source line of a burst note and the
// letter's file name in hex, so that a rebuild can tell whether the letter
// is still there.
inline constexpr std::string_view kPartsMarker = ".mailstor-parts";
std::string PartsMarkerText(const std::string& source, std::string_view baseName);
// The source identity and the letter's file name from a marker's text;
// false when the text is not one.
bool PartsMarkerParse(std::string_view text, std::string* source, std::string* baseName);

// A parameter value made safe for a section line: no control characters,
// quotes, backslashes or semicolons, blanks collapsed, and no text that a
// reader could take for the filename parameter. Cut to max bytes (UTF-8).
std::string EnvelopeSafeValue(std::string_view value, size_t max);
// A sender's file name cut to max bytes in the middle, keeping its extension.
std::string EnvelopeShortenName(const std::string& name, size_t max);
// A token (type, subtype, parameter name, encoding) in lower case, or "".
std::string EnvelopeSafeToken(std::string_view value, size_t max);

// The text of a whole envelope. False when a part's required parameters do
// not fit on its Content-Type line (*why says so).
bool EnvelopeFormat(const Envelope& env, std::string* text, std::string* why);

// Writes text as the file path: to a temporary name in the same directory,
// flushed, then renamed over path, and the directory flushed. On failure
// path is as it was and *why names the error.
// With modified (not null), the file takes that modification time before
// it gets its name.
bool EnvelopeWriteFile(const std::string& path, const std::string& text, std::string* why,
                       const struct timespec* modified = nullptr);
// The same without a flush, for an envelope whose note is flushed whole
// later (NewNote::Flush): until then a crash may leave it incomplete.
bool EnvelopeWriteFileUnflushed(const std::string& path, const std::string& text, std::string* why,
                                const struct timespec* modified = nullptr);

// Where the parts of an envelope's text lie, as EnvelopeParse reads it: the
// one reading of envelopes that every use shares (a note shown, its parts
// read, written or deleted, its envelope rewritten), so that what is shown
// is what is deleted.
struct EnvelopeSection {
  std::size_t begin = 0;  // offset of its boundary line
  std::size_t blank = 0;  // offset of the blank line that ends its header lines
  std::size_t end = 0;    // offset just after that blank line
  std::string boundary;   // the boundary line, without its line end
  int part = -1;          // the index in Envelope::parts of the part it names; -1: none
  // The values of its header lines (continuation lines joined), "" when absent.
  std::string contentType, contentId, description, encoding;
  std::string rawFileName;  // the filename parameter as written
};
struct EnvelopeLayout {
  std::vector<EnvelopeSection> sections;  // in order; the closing boundary is not one
};

// Reads the envelope at path. False when the file is not named like an
// envelope (n.ENV), is not a complete envelope, or a section names a part
// file that is not a plain file name inside the envelope's directory (*why
// says which).
bool EnvelopeRead(const std::string& path, Envelope* env, std::string* why);
// The same, the envelope opened by its base name in dirFd, the directory
// of path (which names it in messages and for its parts).
bool EnvelopeReadAt(int dirFd, const std::string& path, Envelope* env, std::string* why);
// The same for the text of the file at path, already read.
bool EnvelopeParse(const std::string& path, std::string_view text, Envelope* env, std::string* why,
                   EnvelopeLayout* layout = nullptr);
// The whole text of the envelope file at path (opened without following a
// link), bounded as envelopes are. False with *why.
bool EnvelopeReadText(const std::string& path, std::string* text, std::string* why);

// Opens the part file rel of a note for reading (rel as its section names
// it, relative to dir, the envelope's directory): never through a symbolic
// link nor out of dir, and only a plain file that has no second hard link,
// which would make another note's (or another user's) file this note's
// part. The descriptor, or -1 with errno (ELOOP for a link, a device or a
// pipe; EMLINK for a second hard link; EXDEV for a name outside dir).
int OpenPartFile(const std::string& dir, const std::string& rel);
// The same, rel beneath the directory dirFd (which the caller keeps), with
// the file's status in *info (when given): a note's files opened from one
// descriptor of its directory.
int OpenPartFileAt(int dirFd, const std::string& rel, struct stat* info);
// Why OpenPartFile refused rel, from its errno: "part file REL is missing",
// "... is a symbolic link or not a plain file", and so on.
std::string PartFileOpenError(const std::string& rel, int err);

// The largest envelope file the readers take (its header and a few lines per
// part, within the MIME layer's limits).
std::uint64_t EnvelopeMaxBytes();

// The bytes a note takes on disk: its envelope (env.bytes) and the part
// files its sections name, relative to dir (the envelope's directory). A
// part file that is missing, or not a plain file, counts nothing.
std::int64_t EnvelopeDiskSize(const Envelope& env, const std::string& dir);

// A Content-Type value ("type/subtype; a=b; c=\"d e\"") split into its parts.
void EnvelopeParseContentType(std::string_view value, std::string* type, std::string* subtype,
                              std::vector<Param>* params);

// A part file name read from a section, checked and made relative to the
// envelope's directory dir: false when it would leave that directory or
// names one of the folder's own files (envelopes, index, sequence file).
bool EnvelopeCheckFileName(std::string_view value, const std::string& dir, std::string* relative);

}  // namespace mime
