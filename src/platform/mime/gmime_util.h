// Small helpers over GMime shared by the MIME layer: one-time start-up,
// owning pointers for GMime objects, header value decoding with the
// workaround for GMime 3.2.13's encoded-word bug, and address lists.
#pragma once

#include <gmime/gmime.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mime {

// Starts GMime once per process; every entry point of the layer calls it.
void MimeEnsureInitialized();

struct GObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

struct ParserOptionsFree {
  void operator()(GMimeParserOptions* o) const {
    if (o) g_mime_parser_options_free(o);
  }
};
using ParserOptionsPtr = std::unique_ptr<GMimeParserOptions, ParserOptionsFree>;

// Removes the folding of a header value (CR and LF before a blank; the
// folding blank itself, a tab as well, stays as one blank), turns the other
// control characters of the value (CR, LF, NUL) into blanks and trims
// blanks at both ends.
std::string HeaderUnfold(std::string_view raw);

// GMime 3.2.13 drops the encoded word that follows a B-encoded word ending
// in '=' in the same charset. Rewriting every B word as a Q word carrying the
// same bytes sidesteps that; the result decodes to the same text.
std::string HeaderRewriteBWords(std::string_view raw);

// An unstructured header value (Subject, Content-Description) decoded to
// UTF-8: unfolded, encoded words decoded, 8-bit text taken as UTF-8 or the
// fallback charset.
std::string HeaderDecodeText(std::string_view raw);

// One address of an address list header, as the store keeps it.
struct MailAddress {
  std::string text;      // display form, UTF-8: "Ann Lee <ann@example.org>"
  std::string name;      // display name, UTF-8; may be empty
  std::string addrSpec;  // "ann@example.org"; may be empty for a broken address
};

// The addresses of an address list header (groups are flattened).
std::vector<MailAddress> HeaderParseAddresses(std::string_view raw);
// The display form of a whole address list header, UTF-8 ("" when empty).
std::string HeaderAddressListText(std::string_view raw);
// The same for a list already parsed.
std::string AddressListText(const std::vector<MailAddress>& addresses);

// Cuts s to at most max bytes without splitting a UTF-8 sequence.
std::string Utf8Cut(std::string_view s, size_t max);

}  // namespace mime

namespace mime {

// A base64 decoder that keeps going after padding in the middle of the
// text, as GLib's g_base64_decode_step does (GMime 3.2.13's decoder stops at
// the first '=' when every line carries its own padding). Characters outside
// the alphabet are skipped; '=' counts as a zero digit and drops one byte of
// its group. Same results as GLib's, about three times as fast.
struct Base64Decoder {
  std::uint32_t bits = 0;
  int digits = 0;
  bool pad0 = false;  // the last digit was '='
  bool pad1 = false;  // the one before it was '='
  // Decodes len bytes into out, which has room for len / 4 * 3 + 3 bytes.
  // Returns the number of bytes written.
  size_t Step(const char* in, size_t len, unsigned char* out);
  // Ends the text: a last group that lacks its padding ("SGVsbG8gV29ybGQ")
  // still gives its bytes (two for three digits, one for two), as if it
  // were padded. Writes at most 2 bytes to out; returns how many.
  size_t Finish(unsigned char* out);
};

}  // namespace mime
