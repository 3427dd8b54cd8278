// The structure of a message as IMAP shows it: header fields, MIME parts
// and their offsets in the message's bytes, ENVELOPE and BODYSTRUCTURE, and
// the sections a FETCH names (BODY[1.2.HEADER] ...). The server reads the
// message text the store gives and works on it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace imap {

struct MimeField {
  std::string name;   // as written
  std::string value;  // unfolded, raw (encoded words stay encoded)
};

struct MimePart {
  std::size_t start = 0;      // the part's header
  std::size_t bodyStart = 0;  // after the blank line (or the end, without one)
  std::size_t end = 0;        // the end of the body
  std::vector<MimeField> fields;
  std::string type = "text", subtype = "plain";
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::unique_ptr<MimePart>> children;  // a multipart's parts
  std::unique_ptr<MimePart> message;                // a message/rfc822's message

  bool isMultipart() const { return type == "multipart"; }
  const MimeField* field(std::string_view name) const;
  std::string param(std::string_view name) const;
};

// Parses a message: the tree of its parts, nested at most maxDepth levels
// (deeper parts are leaves).
std::unique_ptr<MimePart> MimeParse(std::string_view text, int maxDepth = 32);

// IMAP's ENVELOPE and BODYSTRUCTURE (extended: true) or BODY (false).
std::string MimeEnvelope(std::string_view text, const MimePart& message);
std::string MimeBodyStructure(std::string_view text, const MimePart& part, bool extended);

// A section of a FETCH: the part numbers and what of it.
struct MimeSection {
  std::vector<std::uint32_t> parts;
  enum class What { All, Header, HeaderFields, HeaderFieldsNot, Text, Mime } what = What::All;
  std::vector<std::string> fields;
};
// The bytes of a section, or false when the message has no such part.
bool MimeSectionText(std::string_view text, const MimePart& root, const MimeSection& s,
                     std::string* out);
// The decoded body of a leaf part (BINARY[...]), or false for an unknown
// transfer encoding (the client gets NO [UNKNOWN-CTE]).
bool MimeDecodedBody(std::string_view text, const MimePart& root, const MimeSection& s,
                     std::string* out, bool* noSuchPart);

// Base64. Strict (a SASL answer): nothing but the alphabet, whole groups of
// four, padding only as the last group needs it and no stray bits: false
// for anything else. Body (a part's transfer encoding): line ends and other
// bytes outside the alphabet are passed over, as RFC 2045 asks, and the data
// ends at its padding; never false.
enum class Base64Form { Strict, Body };
bool ImapBase64Decode(std::string_view in, Base64Form form, std::string* out);

// What SEARCH TEXT (withHeader) and BODY look in: the message's text parts
// (those of attached messages too, with their headers) with their transfer
// encoding undone and in UTF-8 where the charset is known, and the header
// fields with their encoded words (RFC 2047) decoded. Attachments that are
// not text are left out.
std::string MimeSearchText(std::string_view text, const MimePart& root, bool withHeader);
// A header field's value with its encoded words decoded to UTF-8.
std::string MimeDecodeHeaderValue(std::string_view value);

// IMAP string forms.
std::string ImapQuoted(std::string_view s);   // a quoted string, or a literal when it must be
std::string ImapNString(std::string_view s);  // NIL for empty
std::string ImapLiteral(std::string_view s);  // {n}CRLF and the bytes

// Text with every bare LF made CRLF, as IMAP sends a message.
std::string ImapCrlf(std::string_view s);

// Case-insensitive search of needle in hay (ASCII).
bool ImapContainsNoCase(std::string_view hay, std::string_view needle);

}  // namespace imap
