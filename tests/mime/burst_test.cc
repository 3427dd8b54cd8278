// The burst engine on the letter corpus: part counts and types, the
// envelope read back, part files equal to the decoded content, hostile
// names kept inside the folder, invalid files and the limits.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/sysio.h"
#include "internal/mime/burst.h"
#include "internal/mime/envelope.h"
#include "internal/mime/gmime_util.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace mime;

namespace {

// Runs BurstFile on corpus letters and on letters built in place, then reads the envelope back and
// compares its fields, the part files and the folder tree with what is expected. The fixture
// writes the letter into a temporary folder, supplies envelope numbers from seq and puts the
// limits and injected faults back around each test. Numbers run on within a test, so a fixed path
// such as 17.ENV holds only for its first burst. Two plain tests feed the envelope and header
// functions text directly, without a fixture.
std::string corpus(const std::string& name) {
  return std::string(MAILSTOR_TEST_DATA) + "/mail/" + name;
}

std::string blob1024() {
  std::string s;
  // Four rounds of the values 0 to 255 give 1024 bytes. Nulls, line ends and high bytes are among
  // them, so a decoder that treats the part as text changes the result.
  for (int r = 0; r < 4; ++r)
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// Every path under root, relative to it.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> out;
  // Directories and dot names are listed too, so an empty part directory or a staging directory
  // left behind shows up in a comparison.
  for (auto& e : fs::recursive_directory_iterator(root))
    out.insert(fs::relative(e.path(), root).string());
  return out;
}

class Burst : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = tmp.mkdir("folder");
    // The limits live outside the fixture. Setting them here as well as in TearDown keeps a test
    // that stops early, with lowered limits, from changing the next one.
    LimitsSet(Limits{});
  }
  void TearDown() override {
    LimitsSet(Limits{});
    sysio::ResetFaults();
  }
  // Copies a corpus letter into the folder and bursts it.
  BurstResult burst(const std::string& name, const std::string& as = "letter") {
    letter = tmp.write("folder/" + as, ReadFile(corpus(name)));
    return BurstFile(letter, folder, [this](std::uint32_t* n) {
      *n = ++seq;
      return true;
    });
  }
  Envelope readBack(const BurstResult& r) {
    Envelope env;
    std::string why;
    // ASSERT cannot be used in a function that returns a value, so after a failed read the caller
    // still gets env, possibly without parts.
    EXPECT_TRUE(EnvelopeRead(r.envelope, &env, &why)) << why;
    return env;
  }
  std::string part(const Envelope& env, size_t i) {
    // The recorded filename is relative to the folder, such as 17/1.TXT. When the envelope has too
    // few parts, at() throws and the test fails instead of reading past the end.
    return ReadFile(folder + "/" + env.parts.at(i).filename);
  }
  static std::string param(const EnvelopePart& p, const std::string& name) {
    for (const Param& q : p.params)
      if (q.first == name) return q.second;
    return "(none)";
  }

  TempDir tmp;
  std::string folder;
  std::string letter;
  // The callbacks use ++seq, so the first number given out is 17. BurstFile may ask again for the
  // same letter when a number is already in use.
  std::uint32_t seq = 16;
};

struct Case {
  const char* file;
  std::vector<std::string> types;
};

TEST_F(Burst, EveryLetterOfTheCorpusBurstsIntoAnEnvelopeAndOneFilePerLeafPart) {
  const Case cases[] = {
      {"plain.eml", {"text/plain"}},
      {"mixed_base64.eml", {"text/plain", "application/pdf"}},
      {"alternative.eml", {"text/plain", "text/html"}},
      {"nested.eml", {"text/plain", "text/html", "image/png", "application/octet-stream"}},
      {"qp.eml", {"text/plain"}},
      {"encoded_words.eml", {"text/plain", "image/jpeg", "application/pdf"}},
      {"rfc822.eml", {"text/plain", "message/rfc822"}},
      {"padded_base64.eml", {"application/octet-stream"}},
      {"hostile_names.eml", {"text/plain", "application/octet-stream", "text/plain", "text/plain"}},
      {"crlf.eml", {"text/plain", "text/html"}},
      {"unused_boundary.eml", {"text/plain"}},
      {"header_only.eml", {"text/plain"}},
      {"mbox_from_line.eml", {"text/plain"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Taken before the burst moves seq on. All cases share one folder, so each letter also gets a
    // file name of its own.
    std::uint32_t n = seq + 1;
    std::string original = ReadFile(corpus(c.file));
    BurstResult r = burst(c.file, std::string(c.file) + ".in");
    ASSERT_EQ(r.count, static_cast<int>(c.types.size())) << r.why;
    EXPECT_TRUE(r.burst);
    EXPECT_EQ(r.envelope, folder + "/" + std::to_string(n) + ".ENV");
    EXPECT_EQ(ReadFile(letter), original);  // the letter itself is untouched
    Envelope env = readBack(r);
    ASSERT_EQ(env.parts.size(), c.types.size());
    for (size_t i = 0; i < c.types.size(); ++i) {
      const EnvelopePart& p = env.parts[i];
      EXPECT_EQ(p.type + "/" + p.subtype, c.types[i]);
      // A prefix test: the second part of envelope 17 must start with "17/2.", while its extension
      // is left open.
      EXPECT_EQ(p.filename.rfind(std::to_string(n) + "/" + std::to_string(i + 1) + ".", 0), 0u)
          << p.filename;
      EXPECT_TRUE(PathExists(folder + "/" + p.filename));
      // The part file has to be the first parameter, because a writer that shortens a long line
      // cuts the later ones.
      EXPECT_EQ(p.params.front().first, "filename");
    }
    // Every line fits the readers' 256-byte buffer.
    std::string text = ReadFile(r.envelope);
    size_t start = 0;
    // 254 characters, the newline and a closing null make 256.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      EXPECT_LE(nl - start, 254u);
    EXPECT_EQ(text.substr(0, 23), "X-Mailstor-Envelope: 1\n");
    // The closing boundary must be the very last line, since its absence is how a cut-off envelope
    // is recognised.
    EXPECT_EQ(text.substr(text.size() - 20), "--=_mailstor_part--\n");
  }
}

TEST_F(Burst, PartFilesHoldTheDecodedContent) {
  struct Content {
    const char* file;
    size_t part;
    std::string expected;
  };
  std::string png("\x89PNG\r\n\x1a\n", 8);
  for (int i = 0; i < 200; ++i) png += static_cast<char>(i);
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += static_cast<char>(i);
  // In a multipart the line end before a boundary belongs to the boundary, so "Here is the
  // report." has no newline, while the single part of plain.eml keeps its last one. A forwarded
  // message is one part: its file holds the inner header, the blank line and the text. The part
  // index counts from 0 here, although the trace and the file names count from 1.
  const Content cases[] = {
      {"plain.eml", 0, "Hi Bob,\n\nare we still on for lunch on Friday?\n\nAnn\n"},
      {"mixed_base64.eml", 0, "Here is the report."},
      {"mixed_base64.eml", 1, blob1024()},
      {"alternative.eml", 0, "Caf\xc3\xa9 news."},
      {"alternative.eml", 1,
       "<p>Caf\xc3\xa9 news, a very long line that is wrapped by a soft line break here.</p>"},
      {"nested.eml", 2, png},
      {"nested.eml", 3, blob1024()},
      {"qp.eml", 0,
       "Gr\xc3\xbc\xc3\x9f"
       "e aus K\xc3\xb6ln! A soft line break joins this line with the next one.\n"
       "Equals sign: =, tab:\tend\n"},
      {"rfc822.eml", 1,
       "From: Carol <carol@example.com>\nTo: ann@example.org\nSubject: Original message\n"
       "Date: Mon, 1 Jan 2024 00:00:00 +0000\n\nThe forwarded text."},
      // Every line of this base64 carries its own padding.
      {"padded_base64.eml", 0, sixteen},
      {"crlf.eml", 1, "<b>html</b>"},
      {"unused_boundary.eml", 0, "This text never reaches a boundary.\n"},
      {"header_only.eml", 0, ""},
  };
  for (const Content& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " part " + std::to_string(c.part + 1));
    BurstResult r = burst(c.file);
    ASSERT_GT(r.count, 0) << r.why;
    Envelope env = readBack(r);
    EXPECT_EQ(part(env, c.part), c.expected);
  }
}

TEST_F(Burst, TheEnvelopeKeepsTheNoteHeaderInOrderAndWhatRebuildsTheMessage) {
  BurstResult r = burst("nested.eml");
  ASSERT_EQ(r.count, 4) << r.why;
  Envelope env = readBack(r);
  std::vector<std::string> names;
  for (const HeaderField& f : env.header) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"From", "To", "Subject", "Date", "MIME-Version",
                                             "Content-Type"}));
  // raw begins right after the colon, blank included; text comparisons go through HeaderUnfold
  // first.
  EXPECT_EQ(env.header.back().raw, " multipart/mixed; boundary=\"m1\"");
  // Each step is a multipart's subtype and the position of the child within it. The image reads
  // mixed.1/alternative.2/related.2: the first child of mixed is the alternative, its second child
  // is the related, and the image is second in that.
  const char* nesting[] = {"mixed.1/alternative.1", "mixed.1/alternative.2/related.1",
                           "mixed.1/alternative.2/related.2", "mixed.2"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(param(env.parts[i], "multipart"), nesting[i]);
  EXPECT_EQ(param(env.parts[0], "charset"), "us-ascii");
  EXPECT_EQ(env.parts[2].contentId, "<logo@example.org>");
  // The part file is already decoded; the encoding is recorded so that the message can be built
  // again.
  EXPECT_EQ(env.parts[2].encoding, "base64");
  EXPECT_EQ(param(env.parts[3], "name"), "data.bin");

  r = burst("mixed_base64.eml");
  env = readBack(r);
  EXPECT_EQ(param(env.parts[1], "name"), "report.pdf");
  EXPECT_EQ(param(env.parts[1], "disposition"), "attachment");
  EXPECT_EQ(env.parts[1].description, "Quarterly report");
  EXPECT_EQ(param(env.parts[0], "multipart"), "mixed.1");

  r = burst("alternative.eml");
  env = readBack(r);
  EXPECT_EQ(param(env.parts[0], "format"), "flowed");
  EXPECT_EQ(env.parts[1].encoding, "quoted-printable");

  r = burst("plain.eml");
  env = readBack(r);
  EXPECT_EQ(param(env.parts[0], "multipart"), "(none)");  // a single part has no nesting
  EXPECT_EQ(env.header.size(), 7u);
}

TEST_F(Burst, EncodedNamesAreDecodedDespiteTheBWordBug) {
  BurstResult r = burst("encoded_words.eml");
  ASSERT_EQ(r.count, 3) << r.why;
  Envelope env = readBack(r);
  // "=?UTF-8?B?w6k=?=" ends in '=': GMime alone drops the word after it.
  EXPECT_EQ(param(env.parts[1], "name"), "\xc3\xa9t\xc3\xa9.jpg");
  EXPECT_EQ(param(env.parts[2], "name"), "\xc3\xa9t\xc3\xa9 photo.pdf");
  // Blanks between neighbouring encoded words are dropped, so the blanks in the result come from
  // inside the words. In a Q word an underscore is a blank: "_caf=C3=A9" gives " caf\xc3\xa9".
  EXPECT_EQ(HeaderDecodeText(" =?UTF-8?B?SGk=?= =?UTF-8?B?IHRoZXJl?= =?UTF-8?Q?_caf=C3=A9?="),
            "Hi there caf\xc3\xa9");
}

// What a reader that searches a Content-Type line for "filename=" finds.
std::string first_filename(const std::string& line) {
  size_t colon = line.find(':');
  size_t at = line.find("filename=", colon);
  if (at == std::string::npos) return {};
  // Nine is the length of "filename=". Such a reader takes the first match and knows nothing of
  // quotes, so a letter's own name containing "filename=" could mislead it if it came before the
  // real one.
  size_t from = at + 9;
  size_t end = line.find_first_of(" ;\r\n", from);
  return line.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

TEST_F(Burst, HostileNamesStayInsideTheFolderAndCannotForgeEnvelopeLines) {
  BurstResult r = burst("hostile_names.eml");
  ASSERT_EQ(r.count, 4) << r.why;
  Envelope env = readBack(r);
  std::set<std::string> expected{"folder", "folder/letter", "folder/17.ENV", "folder/17",
                                 "folder/17/LETTER"};
  for (const EnvelopePart& p : env.parts) expected.insert("folder/" + p.filename);
  // The tree starts one level above the folder, so a file that escaped through ".." would appear
  // as an extra entry. The comparison is exact and also catches a missing file.
  EXPECT_EQ(tree(tmp.path()), expected);
  std::string text = ReadFile(r.envelope);
  int sections = 0;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    if (line.rfind("--", 0) == 0) ++sections;
    // Until the first boundary the lines are the note header, whose Content-Type is the letter's
    // own and names no part file. From there on, each Content-Type line must lead to a path under
    // 17/.
    if (sections == 0 || line.rfind("Content-Type:", 0) != 0) continue;
    std::string f = first_filename(line);
    EXPECT_EQ(f.rfind("17/", 0), 0u) << line;
    EXPECT_EQ(f.find(".."), std::string::npos) << line;
  }
  EXPECT_EQ(sections, 5);  // four parts and the closing boundary: nothing injected
  EXPECT_EQ(param(env.parts[0], "name"), "../../QLBOX.NDX");  // only a name, never a path
  std::string name1 = param(env.parts[1], "name");
  // A quote or semicolon would end the value early and let the rest of the name pass for further
  // parameters.
  EXPECT_EQ(name1.find_first_of("\";"), std::string::npos) << name1;
  EXPECT_EQ(name1.find("filename="), std::string::npos) << name1;
  // The line break in the description has become a blank, so its second half cannot stand as a
  // header line of its own.
  EXPECT_EQ(env.parts[1].description, "line Content-Type: evil");
  std::string name3 = param(env.parts[3], "name");
  EXPECT_LT(name3.size(), 200u);
  // An overlong name is shortened in front of its extension, which must survive.
  EXPECT_EQ(name3.substr(name3.size() - 4), ".txt");
}

TEST_F(Burst, FilesThatAreNoMailAreRefusedAndNothingIsWritten) {
  struct Bad {
    const char* file;
    const char* why;
  };
  const Bad cases[] = {
      {"broken/empty.eml", "empty file"},
      {"broken/binary.bin", "binary data in the header"},
      {"broken/no_header.txt", "no header"},
      {"broken/nul_in_header.eml", "binary data in the header"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.file);
    std::string original = ReadFile(corpus(c.file));
    BurstResult r = burst(c.file);
    EXPECT_LT(r.count, 0);
    EXPECT_NE(r.why.find(c.why), std::string::npos) << r.why;
    // No envelope, part directory or staging directory may remain after a refusal.
    EXPECT_EQ(tree(folder), std::set<std::string>{"letter"});
    EXPECT_EQ(ReadFile(letter), original);
  }
}

// Real letters that are damaged or sloppy: each is kept whole, as mail
// readers show it.
TEST_F(Burst, DamagedLettersAreKeptWhole) {
  struct Damaged {
    const char* name;
    std::string letter;
    std::vector<std::string> types;
    std::vector<std::string> contents;
    const char* truncated;  // the envelope's record of a letter cut short, or null
  };
  // A line without a colon ends a header, so "bar" is already body text; of the two newlines after
  // it, the second belongs to the boundary, which leaves "bar\n". The unpadded base64 has 15
  // characters: three groups of four give 9 bytes and the last three characters give 2, the 11 of
  // "Hello World". "text" without a subtype falls back to text/plain. The last two letters stop
  // too early; what could be read is kept, and the envelope records whether a multipart or the
  // header was cut.
  const Damaged cases[] = {
      {"a body right under the header",
       "From: a@example.org\nSubject: s\nThis is the body without a blank line\nsecond line\n",
       {"text/plain"},
       {"This is the body without a blank line\nsecond line\n"},
       nullptr},
      {"a part's text right under its Content-Type",
       "From: a@example.org\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
       "--b\nContent-Type: text/plain\nbar\n\n--b\nContent-Type: text/plain\n\nok\n--b--\n",
       {"text/plain", "text/plain"},
       {"bar\n", "ok"},
       nullptr},
      {"base64 without its final padding",
       "From: a@example.org\nContent-Transfer-Encoding: base64\n\nSGVsbG8gV29ybGQ\n",
       {"text/plain"},
       {"Hello World"},
       nullptr},
      {"an invalid Content-Type",
       "From: a@example.org\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
       "--b\nContent-Type: text; charset=us-ascii\n\nhello\n--b--\n",
       {"text/plain"},
       {"hello"},
       nullptr},
      {"a multipart without its closing boundary",
       ReadFile(corpus("broken/truncated_multipart.eml")),
       {"text/plain", "application/octet-stream"},
       {"first part", blob1024().substr(0, 45)},
       "multipart"},
      {"a file that ends inside its header",
       ReadFile(corpus("broken/truncated_header.eml")),
       {"text/plain"},
       {""},
       "header"},
  };
  for (const Damaged& c : cases) {
    SCOPED_TRACE(c.name);
    letter = tmp.write("folder/letter", c.letter);
    // The comma operator stores the number first and then yields true, which tells BurstFile that
    // it has one.
    BurstResult r =
        BurstFile(letter, folder, [this](std::uint32_t* n) { return *n = ++seq, true; });
    ASSERT_EQ(r.count, static_cast<int>(c.types.size())) << r.why;
    Envelope env = readBack(r);
    for (size_t i = 0; i < c.types.size(); ++i) {
      EXPECT_EQ(env.parts[i].type + "/" + env.parts[i].subtype, c.types[i]);
      EXPECT_EQ(part(env, i), c.contents[i]);
    }
    const HeaderField* cut = HeaderFind(env.header, "X-Mailstor-Truncated");
    // Both sides fall back to "(none)", so a letter that is damaged but not cut short must carry
    // no such field.
    EXPECT_EQ(cut ? HeaderUnfold(cut->raw) : "(none)", c.truncated ? c.truncated : "(none)");
  }
  EXPECT_EQ(HeaderFind(readBack(burst("plain.eml")).header, "X-Mailstor-Truncated"), nullptr);
}

TEST_F(Burst, MarksComeFromTheStoreNeverFromTheLetter) {
  letter = tmp.write("folder/letter",
                     "From: a@example.org\nX-Mailstor-Flags: 0x2000030\nStatus: RO\nX-Status: AT\n"
                     "X-Mailstor-Envelope: 1\nX-Mailstor-Truncated: multipart\nSubject: s\n\nhi\n");
  BurstResult r = BurstFile(letter, folder, [this](std::uint32_t* n) { return *n = ++seq, true; });
  ASSERT_EQ(r.count, 1) << r.why;
  Envelope env = readBack(r);
  std::vector<std::string> names;
  for (const HeaderField& f : env.header) names.push_back(f.name);
  // The letter's X-Mailstor- fields are dropped. Status and X-Status stay as plain header text,
  // yet the summary below must find no flags in them, whichever way its second argument is set.
  EXPECT_EQ(names, (std::vector<std::string>{"From", "Status", "X-Status", "Subject"}));
  EXPECT_EQ(HeaderSummarize(env.header, true).flags, 0u);
  EXPECT_EQ(HeaderSummarize(env.header, false).flags, 0u);
  // The importer gives the marks of the letter's old mailbox.
  r = BurstFile(
      letter, folder, [this](std::uint32_t* n) { return *n = ++seq, true; }, false,
      BurstExtra{0x30});
  ASSERT_EQ(r.count, 1) << r.why;
  // The same summary call gave 0 above, so this shows that marks handed in through BurstExtra do
  // reach the envelope and are read from it.
  EXPECT_EQ(HeaderSummarize(readBack(r).header, true).flags, 0x30u);
}

TEST_F(Burst, LettersOverTheLimitsAreRefused) {
  std::string big = "From: a@example.org\nX-Long: " + std::string(3000, 'x') + "\n\nbody\n";
  struct Limit {
    Limits limits;
    std::string letter;
    const char* why;
  };
  std::string many = "From: a@example.org\nContent-Type: multipart/mixed; boundary=b\n\n";
  for (int i = 0; i < 5; ++i) many += "--b\nContent-Type: text/plain\n\npart\n";
  many += "--b--\n";
  std::string deep = "From: a@example.org\n";
  // Each round opens a multipart, d0 to d3, and its first part, so the next Content-Type is the
  // header of that part. That makes four levels against a limit of 3; the closing boundaries then
  // follow from the innermost outwards.
  for (int i = 0; i < 4; ++i)
    deep += "Content-Type: multipart/mixed; boundary=d" + std::to_string(i) + "\n\n--d" +
            std::to_string(i) + "\n";
  deep += "Content-Type: text/plain\n\ndeep\n";
  for (int i = 3; i >= 0; --i) deep += "--d" + std::to_string(i) + "--\n";
  // The values are header bytes, parts and depth. Each case sets one of them below what its letter
  // needs and leaves the other two ample, so the reason can come from that limit alone.
  const Limit cases[] = {
      {Limits{2048, 1000, 8}, big, "header larger than 2048 bytes"},
      {Limits{256 * 1024, 4, 8}, many, "more than 4 parts"},
      {Limits{256 * 1024, 1000, 3}, deep, "nested deeper than 3"},
  };
  for (const Limit& c : cases) {
    SCOPED_TRACE(c.why);
    LimitsSet(c.limits);
    // c refers into the array, so the subtraction gives its index. Every case needs a fresh
    // folder, because the successful burst at its end leaves an envelope that would spoil the next
    // tree check.
    folder = tmp.mkdir(std::string("limit-") + std::to_string(&c - cases));
    letter = tmp.write(folder.substr(tmp.path().size() + 1) + "/letter", c.letter);
    BurstResult r =
        BurstFile(letter, folder, [this](std::uint32_t* n) { return *n = ++seq, true; });
    EXPECT_LT(r.count, 0);
    EXPECT_NE(r.why.find(c.why), std::string::npos) << r.why;
    EXPECT_EQ(tree(folder), std::set<std::string>{"letter"});
    LimitsSet(Limits{});
    // The same letter must pass under the defaults, which proves that the limit and no other
    // defect caused the refusal.
    r = BurstFile(letter, folder, [this](std::uint32_t* n) { return *n = ++seq, true; });
    EXPECT_GT(r.count, 0) << "within the default limits: " << r.why;
  }
}

// A section whose part file comes after a long parameter, on a line longer
// than the writer writes: written again, the envelope still names the part
// (the writer keeps the first parameters whole and cuts the rest).
TEST(Envelope, APartNamedLateOnALongLineIsKeptWhenWrittenAgain) {
  // The name alone is 304 characters, so "filename=" begins beyond the 254 that a written line may
  // hold. A writer that kept this order and cut the line would lose the part file.
  const std::string text =
      "X-Mailstor-Envelope: 1\nFrom: a@b\n\n--=_mailstor_part\nContent-Type: text/plain; "
      "name=\"" +
      std::string(300, 'n') + ".txt\"; filename=5/3.TXT; charset=utf-8\n\n--=_mailstor_part--\n";
  Envelope env, again;
  std::string why, rewritten;
  ASSERT_TRUE(EnvelopeParse("/m/InBox/5.ENV", text, &env, &why)) << why;
  ASSERT_EQ(env.parts.size(), 1u);
  ASSERT_TRUE(EnvelopeFormat(env, &rewritten, &why)) << why;
  ASSERT_TRUE(EnvelopeParse("/m/InBox/5.ENV", rewritten, &again, &why)) << why << rewritten;
  ASSERT_EQ(again.parts.size(), 1u) << rewritten;
  EXPECT_EQ(again.parts[0].filename, "5/3.TXT");
}

TEST_F(Burst, AnEnvelopeIsParsedInPlaceAndAForgedOneIsRefused) {
  BurstResult first = burst("nested.eml");
  ASSERT_EQ(first.count, 4);
  std::set<std::string> before = tree(folder);
  // This callback has no number to give. Success therefore shows that an existing envelope is read
  // where it stands, without asking for one.
  BurstResult again = BurstFile(first.envelope, folder, [](std::uint32_t*) { return false; });
  EXPECT_EQ(again.count, 4) << again.why;
  EXPECT_FALSE(again.burst);
  EXPECT_EQ(again.envelope, first.envelope);
  EXPECT_EQ(tree(folder), before);

  // A file that claims to be an envelope but names files outside its
  // folder, or names the store never writes, which would change (and could
  // name another file) when the envelope is written again.
  const char* outside = "not inside the folder";
  const char* unwritten = "holds a blank, a quote or a semicolon";
  // Names such as 5.ENV or QLBOX.NDX lie in the folder itself rather than in a part directory, and
  // get the same answer as a path leading out. A tab counts as a blank.
  const std::pair<const char*, const char*> forged[] = {
      {"../../etc/passwd", outside},
      {"/etc/passwd", outside},
      {"17/../../x", outside},
      {"5.ENV", outside},
      {"QLBOX.NDX", outside},
      {"a//b", outside},
      {"ADDRESSB.HNM", outside},
      {"Work.XTR", outside},
      {"1/a b.TXT", unwritten},
      {"\"1/a;b.TXT\"", unwritten},
      {"1/a\"b.TXT", unwritten},
      {"1/a\tb.TXT", unwritten},
      {"3/3.PDF\xc3\xa9 photo.pdf\"; disposition=attachment", unwritten},
  };
  for (const auto& [f, why] : forged) {
    SCOPED_TRACE(f);
    std::string text = std::string(
                           "X-Mailstor-Envelope: 1\nFrom: a@b\n\n--=_mailstor_part\nContent-Type: "
                           "text/plain; filename=") +
                       f + "\n\n--=_mailstor_part--\n";
    // 99.ENV is a name an envelope may have, so the refusal must come from the part name inside
    // it.
    std::string path = tmp.write("folder/99.ENV", text);
    BurstResult r = BurstFile(path, folder, [](std::uint32_t*) { return false; });
    EXPECT_LT(r.count, 0);
    EXPECT_NE(r.why.find(why), std::string::npos) << r.why;
  }
  // A letter dressed up as an envelope, under a name the store never gives
  // one, is refused even when its sections look harmless: in a shared inbox
  // they could name the files of other people's mail.
  std::string dressed = tmp.write("folder/arrived.msg", ReadFile(first.envelope));
  BurstResult r0 = BurstFile(dressed, folder, [](std::uint32_t*) { return false; });
  EXPECT_LT(r0.count, 0);
  EXPECT_NE(r0.why.find("not an envelope file"), std::string::npos) << r0.why;
  // A temporary envelope cut off before its closing boundary.
  std::string cut = ReadFile(first.envelope);
  // The closing boundary line is 20 bytes, so removing 25 takes all of it and a little of what
  // stands before.
  cut.resize(cut.size() - 25);
  BurstResult r =
      BurstFile(tmp.write("folder/98.ENV", cut), folder, [](std::uint32_t*) { return false; });
  EXPECT_LT(r.count, 0);
  EXPECT_NE(r.why.find("cut off"), std::string::npos) << r.why;
}

TEST_F(Burst, NumbersAlreadyInUseArePassedOver) {
  tmp.mkdir("folder/17");           // a part directory left by a crash
  tmp.write("folder/18.ENV", "x");  // an envelope the sequence forgot
  tmp.mkdir("folder/.19.parts");    // parts staged when a burst was cut short
  BurstResult r = burst("plain.eml");
  ASSERT_EQ(r.count, 1) << r.why;
  // 17, 18 and 19 are each taken by a different kind of leftover, so the callback is asked four
  // times. The leftovers are skipped, not reused.
  EXPECT_EQ(r.envelope, folder + "/20.ENV");
  EXPECT_FALSE(PathExists(folder + "/.20.parts"));
  EXPECT_TRUE(PathExists(folder + "/20/1.TXT"));
}

TEST_F(Burst, AFailedWriteLeavesNothingBehind) {
  for (sysio::Op op : {sysio::Op::Write, sysio::Op::Fsync, sysio::Op::Rename}) {
    for (int nth : {1, 2, 3}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(op)) + "/" + std::to_string(nth));
      letter = tmp.write("folder/letter", ReadFile(corpus("nested.eml")));
      // Armed after the letter is written and cleared before the tree is read, so the fault can
      // hit only calls made during the burst. Counts 1 to 3 move it further into the work.
      sysio::FailNth(op, nth, ENOSPC);
      BurstResult r =
          BurstFile(letter, folder, [this](std::uint32_t* n) { return *n = ++seq, true; });
      sysio::ResetFaults();
      if (r.count >= 0) continue;  // the fault fell after the last such call
      EXPECT_NE(r.why.find(strerror(ENOSPC)), std::string::npos) << r.why;
      EXPECT_EQ(tree(folder), std::set<std::string>{"letter"});
    }
  }
}

TEST(EnvelopeLines, LongHeaderLinesAreFoldedToTheLineLimit) {
  std::string words;
  for (int i = 0; i < 80; ++i) words += " word" + std::to_string(i);
  // The words can be folded at their blanks, while the long runs have none and must be broken
  // inside. A run of dashes must not start a line after a break, or it would pass for a boundary.
  // The last value begins with a two-byte letter.
  const std::string values[] = {words, " " + std::string(700, 'x'), " " + std::string(300, '-'),
                                " \xc3\xa9" + std::string(600, 'y')};
  for (const std::string& v : values) {
    std::string out;
    HeaderAppendField(&out, "References", v);
    size_t start = 0;
    bool firstLine = true;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = out.substr(start, nl - start);
      EXPECT_LE(line.size(), 254u);
      EXPECT_NE(line.rfind("--", 0), 0u);
      if (!firstLine) {
        // Without a leading blank the line would be read as a new field, and the split below would
        // not give exactly one.
        EXPECT_EQ(line[0], ' ') << line;
      }
      firstLine = false;
    }
    std::vector<HeaderField> fields;
    bool term;
    HeaderSplit(out, &fields, &term);
    ASSERT_EQ(fields.size(), 1u);
    std::string back = HeaderUnfold(fields[0].raw);
    std::string expect = HeaderUnfold(v);
    // A break forced inside a long run comes back as a blank that the value never had, so both
    // sides are compared without blanks.
    back.erase(std::remove(back.begin(), back.end(), ' '), back.end());
    expect.erase(std::remove(expect.begin(), expect.end(), ' '), expect.end());
    EXPECT_EQ(back, expect);  // nothing lost but folding blanks
  }
  EXPECT_EQ(HeaderUnfold(" a\n b\r\n\tc "), "a b c");
}

}  // namespace
