// The header of a letter or an envelope: reading it from the start of a
// file (the first pass reads nothing else), the checks that tell a mail file
// from other files, and the decoded view the store keeps of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mime/gmime_util.h"

namespace mime {

// The first line of every envelope the store writes.
inline constexpr std::string_view kEnvelopeMarker = "X-Mailstor-Envelope: 1";
inline constexpr std::string_view kEnvelopeMarkerName = "X-Mailstor-Envelope";
// The store's own line after the marker of an envelope burst from a raw
// letter: the identity of that letter (see SourceIdentity in envelope.h).
inline constexpr std::string_view kSourceFieldName = "X-Mailstor-Source";
// The note's marks (hex NOTE flag bits), written by the store only.
inline constexpr std::string_view kFlagsName = "X-Mailstor-Flags";
// Written by the burst for a letter cut short: "header" when the file ends
// inside the letter's header, "multipart" when a multipart lacks its
// closing boundary.
inline constexpr std::string_view kTruncatedName = "X-Mailstor-Truncated";

// True for the store's own fields (X-Mailstor-...): a letter's own such
// fields are never taken into its note.
bool HeaderIsStoreField(std::string_view name);

struct HeaderField {
  std::string name;
  // The value as written: everything after the colon (the blank after it
  // included), folding kept, line breaks as LF, without the final one.
  std::string raw;
};

// What a scan of the start of a file found.
struct HeaderScan {
  std::vector<HeaderField> fields;  // in their order in the file
  bool envelope = false;            // the first line is the envelope marker
  bool terminated = false;          // a blank line ends the header
  bool headerCut = false;           // the file ends inside the header (no final line break)
  std::uint64_t headerBytes = 0;    // bytes up to and including the blank line
  std::uint64_t fileSize = 0;
};

// Reads the header at the start of the open file fd (from offset 0). True
// when the file has a mail header within maxHeaderBytes; otherwise *why
// says what is wrong ("empty file", "no header", "binary data in the
// header", "header larger than N bytes"). A file that ends inside its
// header still has one (headerCut). The position of
// fd afterwards is unspecified.
// With splitFields false the fields are left out (the check alone).
bool HeaderScanFile(int fd, std::uint64_t maxHeaderBytes, HeaderScan* scan, std::string* why,
                    bool splitFields = true);

// Splits header text into fields. The header ends at the first blank line,
// or before the first line that is neither a field nor a continuation (what
// follows is body text, as the burst keeps it). Returns the number of bytes
// consumed (the blank line included, the line that is no field not).
size_t HeaderSplit(std::string_view text, std::vector<HeaderField>* fields, bool* terminated);

// The first field of that name (compared without regard to case), or null.
const HeaderField* HeaderFind(const std::vector<HeaderField>& fields, std::string_view name);

// The decoded view of a note's header. Every address list field is parsed
// once, for its addresses and its display form alike.
struct HeaderSummary {
  std::string date;      // the Date value, unfolded
  std::string subject;   // UTF-8
  std::string fromText;  // the From list in display form, UTF-8
  std::string toText;
  std::string ccText;
  std::string bccText;
  std::string replyToText;
  std::string senderText;            // the Sender field's list
  std::vector<MailAddress> senders;  // From, then Sender addresses not in From
  std::vector<MailAddress> to;
  std::vector<MailAddress> cc;
  std::vector<MailAddress> bcc;
  std::vector<MailAddress> replyTo;
  std::uint32_t flags = 0;  // marks recorded in the header (NOTE flag bits)
};
// envelope: the fields are those of one of the store's envelopes. Marks
// come only from there (X-Mailstor-Flags); a raw letter has none, whatever
// fields it carries.
HeaderSummary HeaderSummarize(const std::vector<HeaderField>& fields, bool envelope);

// Writes a header field as lines of at most kMaxLine characters (LF
// excluded): long lines are folded at blanks, or cut where there is none.
// No line of the result begins with "--".
inline constexpr size_t kMaxLine = 254;
void HeaderAppendField(std::string* out, std::string_view name, std::string_view raw);

// True for a field name GMime and the envelope readers accept.
bool HeaderIsFieldName(std::string_view name);

}  // namespace mime
