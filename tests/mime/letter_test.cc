// A burst note gives its letter back byte for byte: over the letters of the
// test corpora, for the forms of letter that a rebuild from the parts alone
// cannot give back, read whole and at any offset; and a note made before
// the letter file, or changed since, is rebuilt from its parts as before.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/mime/burst.h"
#include "internal/mime/envelope.h"
#include "internal/mime/gmime_util.h"
#include "internal/mime/letter.h"
#include "internal/mime/rebuild.h"
#include "mailstor/base/file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace mime;

namespace {

// The length comes from the byte array, which has no terminating null, so letters that contain
// null bytes are compared whole.
std::string to_string(GMimeStream* mem) {
  GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  return std::string(reinterpret_cast<const char*>(a->data), a->len);
}

// Bursts letters into one temporary folder and gives access to the result. Flushing is a global
// switch, so it is turned off for speed of the many bursts and turned on again in TearDown,
// whatever the test's outcome.
class Letter : public ::testing::Test {
 protected:
  void SetUp() override {
    FileSetFlushing(false);
    folder = tmp.mkdir("folder");
  }
  void TearDown() override { FileSetFlushing(true); }
  BurstResult burstText(const std::string& text) {
    // The file name uses the number that the callback below would hand out next. If a burst is
    // refused before it asks for a number, seq stays as it is and the next letter is written under
    // the same name.
    std::string letter = tmp.write("letter" + std::to_string(seq + 1), text);
    return BurstFile(letter, folder, [this](std::uint32_t* n) { return *n = ++seq, true; });
  }
  // For letters that must be kept. A refusal is recorded as a failure with its reason, but the
  // test goes on with whatever envelope path the result holds.
  std::string burst(const std::string& text) {
    BurstResult r = burstText(text);
    EXPECT_TRUE(r.burst) << r.why;
    return r.envelope;
  }
  // With fromParts the letter file is left out of account, which shows what the parts alone can
  // give back; otherwise the normal rebuild is used. Both write into a memory stream.
  static std::string rebuild(const std::string& envelope, bool fromParts = false) {
    GPtr<GMimeStream> mem(g_mime_stream_mem_new());
    std::string why;
    bool ok = fromParts ? RebuildFromParts(envelope, mem.get(), nullptr, &why)
                        : RebuildMessage(envelope, mem.get(), nullptr, &why);
    EXPECT_TRUE(ok) << why;
    return to_string(mem.get());
  }
  // The letter file's layout of the note.
  LetterLayout layoutOf(const std::string& envelope) {
    // Dropping the last four characters, ".ENV", turns the envelope's path into the note's part
    // directory: "folder/7.ENV" gives "folder/7", where the letter file lies.
    std::string text =
        ReadFile(envelope.substr(0, envelope.size() - 4) + "/" + std::string(kLetterFile));
    LetterLayout l;
    std::size_t head = 0;
    EXPECT_TRUE(LetterLayoutParse(text, &l, &head));
    return l;
  }
  // Counts the bytes that the letter file holds literally. Segments of other kinds are not
  // counted, so a low figure shows that content is taken from the part files instead of being
  // stored twice.
  static std::uint64_t keptBytes(const LetterLayout& l) {
    std::uint64_t n = 0;
    for (const LetterSegment& s : l.segments)
      if (s.kind == LetterSegment::Literal) n += s.length;
    return n;
  }
  TempDir tmp;
  std::string folder;
  std::uint32_t seq = 0;
};

std::vector<std::string> corpus_files() {
  std::vector<std::string> out;
  const std::string data = MAILSTOR_TEST_DATA;
  for (const std::string& dir :
       {data + "/mail", data + "/mail/broken", data + "/../fuzz/corpus/burst"}) {
    // The iterator does not go down into subdirectories, which is why "broken" is named in the
    // list as well as its parent. Its order is unspecified, so the paths are sorted below to burst
    // the letters in the same order on every run.
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.is_regular_file()) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every letter of the corpora that the store keeps comes back as it came,
// through the export's rebuild and through the reader. (A rebuild from the
// parts alone gives back few of them: the figure is printed.)
TEST_F(Letter, EveryLetterOfTheCorporaComesBackByteForByte) {
  int kept = 0, same = 0, sameFromParts = 0;
  for (const std::string& path : corpus_files()) {
    std::string text = ReadFile(path);
    BurstResult r = burstText(text);
    // A file that the burst refuses is no letter and is passed over without a failure. The lower
    // bound on kept at the end is what stops the test from passing when nearly everything is
    // refused.
    if (!r.burst) continue;
    ++kept;
    std::string out = rebuild(r.envelope);
    EXPECT_EQ(out, text) << path;
    if (out == text) ++same;
    if (rebuild(r.envelope, true) == text) ++sameFromParts;
    LetterReader reader;
    std::string why;
    ASSERT_TRUE(reader.Open(r.envelope, &why)) << path << ": " << why;
    EXPECT_TRUE(reader.Exact()) << path;
    EXPECT_EQ(reader.Size(), text.size()) << path;
  }
  std::printf("letters kept: %d; byte for byte: %d; from the parts alone: %d\n", kept, same,
              sameFromParts);
  EXPECT_GT(kept, 400);
}

// Encodes the bytes and cuts the text into lines. 5000 bytes give 6668 characters; at 72 a line
// that is 92 full lines and a last one of 44. With lastEnd false the last line gets no line end,
// so a boundary can follow in the caller's own form.
std::string base64_lines(const std::string& bytes, std::size_t perLine, const char* eol,
                         bool lastEnd) {
  gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string all(b);
  g_free(b);
  std::string out;
  for (std::size_t i = 0; i < all.size(); i += perLine) {
    out += all.substr(i, perLine);
    if (i + perLine < all.size() || lastEnd) out += eol;
  }
  return out;
}

// A xorshift generator with a fixed seed, so the bytes are the same on every run and a shorter
// result is a prefix of a longer one. The seed must not be zero, since a zero state would yield
// zeros for ever.
std::string binary_bytes(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Letters whose form the rebuild from the parts changes: each comes back
// whole, and its base64 content is not kept twice where it can be made
// again from the part file.
TEST_F(Letter, FormsThatThePartsAloneDoNotKeep) {
  const std::string bin = binary_bytes(5000);
  struct Case {
    const char* name;
    std::string text;
    bool base64Rebuilt;       // the base64 part is made from its part file
    // Zero means that the case sets no limit of its own; cases with base64Rebuilt are held to a
    // limit of 1000 bytes in the loop below.
    std::size_t maxKept = 0;  // at most so many bytes kept as they arrived
  } cases[] = {
      {"folded header with tabs, odd spacing and a preamble and epilogue",
       "From:  ann@example.org \nSubject: a\n\tfolded  line\nMIME-Version: 1.0\n"
       "Content-Type: multipart/mixed;\n boundary=\"==xyz==\"\n\nThis is a preamble.\n"
       "--==xyz==\nContent-Type: text/plain; charset=utf-8\n\ntext \n\n--==xyz==\n"
       "Content-Type: application/octet-stream; name=a.bin\nContent-Transfer-Encoding: base64\n\n" +
           base64_lines(bin, 72, "\n", true) + "--==xyz==--\nand an epilogue\n\n",
       true},
      {"CRLF lines and base64 of 76 with no line end before the boundary",
       "From: ann@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
       "boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b\r\n"
       "Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           base64_lines(bin, 76, "\r\n", false) + "\r\n--b--\r\n",
       true},
      {"one base64 part on one line, the letter's own body",
       "From: ann@example.org\nContent-Type: application/pdf\nContent-Transfer-Encoding: "
       "BASE64\n\n" +
           base64_lines(bin.substr(0, 900), 4000, "\n", true),
       true},
      {"base64 with a blank line after it",
       "From: ann@example.org\nContent-Type: multipart/mixed; boundary=q\n\n--q\n"
       "Content-Type: application/zip\nContent-Transfer-Encoding: base64\n\n" +
           base64_lines(bin, 64, "\n", true) + "\n\n--q--\n",
       true},
      {"base64 that a decoder reads but an encoder never writes (no padding)",
       "From: ann@example.org\nContent-Type: application/octet-stream\n"
       "Content-Transfer-Encoding: base64\n\nSGVsbG8gV29ybGQ\n",
       false},
      {"quoted-printable with soft breaks of its own",
       "From: ann@example.org\nContent-Type: text/plain; charset=iso-8859-1\n"
       "Content-Transfer-Encoding: quoted-printable\n\nK=F6ln ist =\nsch=F6n=20\n=3D\n",
       false},
      {"a body without a blank line after the header",
       "From: ann@example.org\nSubject: x\nthis line is no field\nand more\n", false},
      {"an attached message and an empty part",
       "From: ann@example.org\nContent-Type: multipart/mixed; boundary=m\n\n--m\n\n--m\n"
       "Content-Type: message/rfc822\n\nFrom: bob@example.com\nSubject: inner\n\n" +
           std::string(4000, 'b') + "\n--m--\n",
       false, 500},
      {"a multipart cut short",
       "From: a@b\nContent-Type: multipart/mixed; boundary=z\n\n--z\n"
       "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\nAAAA",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string env = burst(c.text);
    EXPECT_EQ(rebuild(env), c.text);
    LetterLayout l = layoutOf(env);
    bool rebuilt = false;
    // One Base64 segment is enough. Where none is expected, as for base64 without padding, the
    // text has to be kept in another way because encoding the part again would not give the same
    // characters.
    for (const LetterSegment& s : l.segments) rebuilt = rebuilt || s.kind == LetterSegment::Base64;
    EXPECT_EQ(rebuilt, c.base64Rebuilt);
    // The base64 text in these cases is 6668 characters, or 1200 for the 900-byte one, so a letter
    // file that held it literally would go over this limit.
    if (c.base64Rebuilt) {
      EXPECT_LT(keptBytes(l), 1000u);
    }
    // The attached message's body alone is 4000 bytes, so with a limit of 500 it must be covered
    // by segments that are not literal.
    if (c.maxKept) {
      EXPECT_LE(keptBytes(l), c.maxKept);
    }
  }
}

// The reader gives every range of the letter as the letter has it.
TEST_F(Letter, ReadsAtAnyOffset) {
  // 20000 bytes make 26668 base64 characters, hence 351 lines, the last one short. The parts
  // around them make ranges that cross from one kind of content into another.
  const std::string bin = binary_bytes(20000);
  std::string text =
      "From: ann@example.org\nContent-Type: multipart/mixed; boundary=b\n\npre\n--b\n\nhello\n"
      "--b\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n" +
      base64_lines(bin, 76, "\n", true) + "--b\nContent-Type: text/plain\n\n" +
      std::string(3000, 'x') + "\n--b--\n";
  std::string env = burst(text);
  LetterReader reader;
  std::string why;
  ASSERT_TRUE(reader.Open(env, &why)) << why;
  ASSERT_TRUE(reader.Exact());
  ASSERT_EQ(reader.Size(), text.size());
  std::vector<char> buf(text.size() + 10);
  for (std::size_t len : {1u, 7u, 77u, 4096u, 70000u}) {
    // Full base64 lines take 77 bytes with their line end. Neither step, 13 or 997, shares a
    // factor with 77, so the reads do not keep starting at the same column. The larger step keeps
    // the number of long reads down.
    for (std::size_t at = 0; at < text.size(); at += (len < 100 ? 13 : 997)) {
      ssize_t n = reader.Read(at, buf.data(), len);
      // A range that runs past the end is cut short, not refused: with 10 bytes left, a read of 77
      // must return 10. A read that starts exactly at the end returns 0.
      std::size_t want = std::min(len, text.size() - at);
      ASSERT_EQ(n, static_cast<ssize_t>(want)) << at << "+" << len;
      ASSERT_EQ(std::string(buf.data(), want), text.substr(at, want)) << at << "+" << len;
    }
  }
  EXPECT_EQ(reader.Read(text.size(), buf.data(), 10), 0);
}

// A note without its letter file (burst before the store kept one) or one
// changed since it arrived is rebuilt from its parts, as before; a change of
// its marks alone keeps the letter.
TEST_F(Letter, OtherNotesAreRebuiltFromTheirParts) {
  const std::string text = ReadFile(std::string(MAILSTOR_TEST_DATA) + "/mail/nested.eml");
  auto letter_file = [](const std::string& env) {
    return env.substr(0, env.size() - 4) + "/" + std::string(kLetterFile);
  };
  // True if the reader opens the note and can still give the letter as it arrived. Opening has to
  // succeed in each case, also for a note that must be rebuilt from its parts.
  auto exact = [](const std::string& env) {
    LetterReader r;
    std::string why;
    EXPECT_TRUE(r.Open(env, &why)) << why;
    return r.Exact();
  };
  struct Case {
    const char* name;
    void (*change)(const std::string& env, const std::string& letterFile);
    bool stillExact;
  } cases[] = {
      {"no letter file", [](const std::string&, const std::string& lf) { ::unlink(lf.c_str()); },
       false},
      {"a damaged letter file",
       [](const std::string&, const std::string& lf) { ::truncate(lf.c_str(), 40); }, false},
      {"a link in place of the letter file",
       [](const std::string&, const std::string& lf) {
         // The link leads to the very same bytes, so the content cannot be what turns the reader
         // away: a letter file that is a symbolic link must not be used even when it is intact.
         std::string real = lf + ".real";
         ::rename(lf.c_str(), real.c_str());
         ASSERT_EQ(::symlink(real.c_str(), lf.c_str()), 0);
       },
       false},
      {"a header field changed",
       [](const std::string& env, const std::string&) {
         std::string e = ReadFile(env);
         // Replaces the eight characters of the field name and colon, so "Subject: Nested" becomes
         // "Subject: changed Nested". The letter file still has the old subject and must no longer
         // be taken for the note's text.
         e.replace(e.find("Subject:"), 8, "Subject: changed");
         std::FILE* f = std::fopen(env.c_str(), "wb");
         std::fwrite(e.data(), 1, e.size(), f);
         std::fclose(f);
       },
       false},
      {"a part file of another size",
       [](const std::string& env, const std::string&) {
         std::string dir = env.substr(0, env.size() - 4);
         // The sizes of the image and data part files are changed while the letter file and the
         // envelope stay as they were, so the mismatch has to be noticed from the part files.
         for (const auto& e : std::filesystem::directory_iterator(dir))
           if (e.path().extension() == ".PNG" || e.path().extension() == ".DAT")
             std::filesystem::resize_file(e.path(), 3);
       },
       false},
      {"marks given",
       [](const std::string& env, const std::string&) {
         std::string e = ReadFile(env);
         // The inner find gives the end of the first line and the outer one the end of the second,
         // so the flags line goes in at the start of the third line, inside the envelope's header.
         std::size_t at = e.find('\n', e.find('\n') + 1) + 1;
         e.insert(at, "X-Mailstor-Flags: 0x1\n");
         std::FILE* f = std::fopen(env.c_str(), "wb");
         std::fwrite(e.data(), 1, e.size(), f);
         std::fclose(f);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case bursts the letter anew, so the changes do not add up. The check before the change
    // makes sure that a false result afterwards comes from the change.
    std::string env = burst(text);
    ASSERT_TRUE(exact(env));
    c.change(env, letter_file(env));
    EXPECT_EQ(exact(env), c.stillExact);
    // Rebuilt from the parts, the inner multiparts get boundaries of their own.
    if (c.stillExact)
      EXPECT_EQ(rebuild(env), text);
    else
      EXPECT_NE(rebuild(env), text);
  }
}

}  // namespace
