// Message structure for FETCH: sections, BODYSTRUCTURE and ENVELOPE of a
// small nested letter.
#include "internal/imap/imap_mime.h"

#include <gtest/gtest.h>

namespace imap {
namespace {

// Parses one CRLF letter into a tree and checks what FETCH would show of it: raw sections, decoded
// bodies, BODYSTRUCTURE and ENVELOPE. The two tests on the letter parse it anew and pass the tree
// back together with the same text. The last two tests need no letter: they check how strings are
// written for a reply and how base64 is decoded, strictly or as a body.
const std::string kLetter = ImapCrlf(
    "From: \"Ann Lee\" <ann@example.org>\n"
    "To: Bob <bob@example.com>, team: cy@example.net;\n"
    "Subject: =?utf-8?q?caf=C3=A9?=\n"
    "Message-ID: <m1@example.org>\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\n"
    "\n"
    "preamble\n"
    "--b1\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "caf=C3=A9\n"
    "--b1\n"
    "Content-Type: message/rfc822\n"
    "\n"
    "Subject: inner\n"
    "\n"
    "inner body\n"
    "--b1--\n"
    "epilogue\n");

TEST(MimeSections, PartsHeadersAndDecodedBodies) {
  auto root = MimeParse(kLetter);
  // The preamble and the epilogue are not parts.
  ASSERT_EQ(root->children.size(), 2u);
  // The line break before a boundary belongs to the boundary, so part 1 ends at "=A9" with no
  // CRLF. For the message/rfc822 part, Header and Text mean those of the letter inside it. Header
  // fields match in any case and come in the letter's order, To before Subject although asked the
  // other way round.
  struct {
    MimeSection s;
    std::string want;
  } cases[] = {
      {{{1}, MimeSection::What::All, {}}, "caf=C3=A9"},
      {{{2, 1}, MimeSection::What::All, {}}, "inner body"},
      {{{2}, MimeSection::What::Header, {}}, "Subject: inner\r\n\r\n"},
      {{{2}, MimeSection::What::Text, {}}, "inner body"},
      {{{1}, MimeSection::What::Mime, {}},
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
       "quoted-printable\r\n\r\n"},
      {{{}, MimeSection::What::HeaderFields, {"SUBJECT", "TO"}},
       "To: Bob <bob@example.com>, team: cy@example.net;\r\nSubject: "
       "=?utf-8?q?caf=C3=A9?=\r\n\r\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(MimeSectionText(kLetter, *root, c.s, &out));
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  // The letter has two parts, so section 3 fails rather than giving an empty text.
  EXPECT_FALSE(MimeSectionText(kLetter, *root, {{3}, MimeSection::What::All, {}}, &out));
  bool noPart = false;
  ASSERT_TRUE(MimeDecodedBody(kLetter, *root, {{1}, MimeSection::What::All, {}}, &out, &noPart));
  EXPECT_EQ(out, "caf\xc3\xa9");
}

TEST(MimeStructure, BodyStructureAndEnvelope) {
  auto root = MimeParse(kLetter);
  const std::string bs = MimeBodyStructure(kLetter, *root, true);
  // rfind from position 0 tests a prefix. The size is that of the encoded text, 9 bytes for
  // "caf=C3=A9" and not the 5 decoded ones.
  EXPECT_EQ(
      bs.rfind("((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"QUOTED-PRINTABLE\" 9 1", 0),
      0u)
      << bs;
  // 28 is "Subject: inner" (14), two CRLFs (4) and "inner body" (10). 7BIT stands in for the
  // absent encoding header.
  EXPECT_NE(bs.find("(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 28 (NIL \"inner\""),
            std::string::npos)
      << bs;
  EXPECT_NE(bs.find(" \"MIXED\" (\"BOUNDARY\" \"b1\")"), std::string::npos) << bs;
  const std::string env = MimeEnvelope(kLetter, *root);
  EXPECT_NE(env.find("((\"Ann Lee\" NIL \"ann\" \"example.org\"))"), std::string::npos) << env;
  // A group's start and end frame its members.
  EXPECT_NE(env.find("((\"Bob\" NIL \"bob\" \"example.com\")(NIL NIL \"team\" NIL)(NIL NIL \"cy\" "
                     "\"example.net\")(NIL NIL NIL NIL))"),
            std::string::npos)
      << env;
  // The closing parenthesis pins Message-ID as the envelope's last field.
  EXPECT_NE(env.find("\"<m1@example.org>\")"), std::string::npos) << env;
}

TEST(MimeStrings, QuotedOrLiteral) {
  EXPECT_EQ(ImapQuoted("a\"b\\"), "\"a\\\"b\\\\\"");
  // A quoted string can't hold a line end, so this becomes a literal, counted in bytes: 3 + 2 + 5
  // = 10.
  EXPECT_EQ(ImapQuoted("two\r\nlines"), "{10}\r\ntwo\r\nlines");
  EXPECT_EQ(ImapNString(""), "NIL");
  // Only a bare LF gains a CR; an existing CRLF is not doubled.
  EXPECT_EQ(ImapCrlf("a\nb\r\nc\n"), "a\r\nb\r\nc\r\n");
}

TEST(Base64, StrictRefusesWhatABodyPassesOver) {
  struct {
    const char* in;
    bool strict;      // a strict decode succeeds
    const char* out;  // what either form gives when it succeeds
  } cases[] = {
      {"", true, ""},
      {"YQ==", true, "a"},
      {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},
      {"YWJjZA==", true, "abcd"},
      {"YWJj\r\nZGVm", false, "abcdef"},  // a line end: a body's, never an answer's
      {"YQ", false, "a"},                 // padding missing
      {"YQ=", false, "a"},
      {"YQ===", false, "a"},
      {"Y===", false, ""},
      {"YR==", false, "a"},      // stray bits in the last symbol
      {"YQ==YQ==", false, "a"},  // data after padding: a body's data ends there
      {"YW*J", false, "ab"},     // outside the alphabet
  };
  for (const auto& c : cases) {
    std::string strict, body;
    EXPECT_EQ(ImapBase64Decode(c.in, Base64Form::Strict, &strict), c.strict) << c.in;
    // The body form succeeds on every row, keeping the whole bytes it could decode: "Y===" carries
    // just 6 bits, hence nothing.
    EXPECT_TRUE(ImapBase64Decode(c.in, Base64Form::Body, &body)) << c.in;
    if (c.strict) {
      EXPECT_EQ(strict, body) << c.in;
    }
    EXPECT_EQ(body, c.out) << c.in;
  }
}

}  // namespace
}  // namespace imap
