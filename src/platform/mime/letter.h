// The letter of a note as it arrived, byte for byte.
//
// A burst note keeps beside its parts, in the letter file of its part
// directory (D/n/LETTER), what its parts alone do not say: every
// byte of the letter outside the parts' encoded content (header lines,
// boundaries, the text before and after the parts, part headers) and, for
// each part, how its content was encoded (as it is, or base64 with its line
// length and line ends). Each piece rebuilt from a part file is compared with
// the letter when it is burst; a piece that does not come back the same is
// kept as it arrived in the letter file instead. So the letter file and the
// part files give the letter back exactly.
//
//   mailstor-letter 1
//   size <bytes of the letter>
//   check <CRC-32C of the note's header fields and part list, hex>
//   L <length> <offset in the kept bytes>        bytes kept as they arrived
//   C <length> <part>                            part file <part> as it is
//   B <length> <part> <part size> <line length> <lf|crlf> <0|1: last line end>
//   end
//   <the kept bytes>
//
// Parts are counted from 0 in the envelope's order. A note without the file
// (burst before the store kept letters), or one whose header or parts were
// changed since (the check, or a part's size, no longer fits), is rebuilt
// from its parts as before: then the letter is not the one that arrived.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mime/envelope.h"

namespace mime {

inline constexpr std::string_view kLetterFile = "LETTER";

struct LetterSegment {
  enum Kind : char { Literal = 'L', Copy = 'C', Base64 = 'B' };
  Kind kind = Literal;
  std::uint64_t length = 0;      // bytes of the letter it gives
  std::uint64_t offset = 0;      // Literal: where its bytes are among the kept ones
  std::uint32_t part = 0;        // Copy, Base64: the part (index in the envelope)
  std::uint64_t partSize = 0;    // Base64: the part file's size
  std::uint32_t lineLength = 0;  // Base64: characters of a full line (a multiple of 4)
  bool crlf = false;             // Base64: lines end in CR LF
  bool lastLineEnd = false;      // Base64: the last line has its line end too
};

struct LetterLayout {
  std::uint64_t size = 0;
  std::uint32_t check = 0;
  std::vector<LetterSegment> segments;
};

// The bytes of the letter file of the note whose envelope is envelopePath
// (0 when it has none): part of what the note takes on disk.
std::int64_t LetterFileSize(const std::string& envelopePath);

// The check of a note: its header fields other than the store's own (so
// that a change of its marks keeps it) and the type and encoding of each part.
std::uint32_t LetterCheckOf(const Envelope& env);

// The text of the layout, up to and including its "end" line.
std::string LetterLayoutFormat(const LetterLayout& layout);
// The layout from the start of a letter file; *headBytes: where the kept
// bytes begin. False when it is not one, or its segments do not add up.
bool LetterLayoutParse(std::string_view text, LetterLayout* layout, std::size_t* headBytes);

// Bytes of n bytes in base64 with lines of lineLength characters.
std::uint64_t Base64Length(std::uint64_t n, std::uint32_t lineLength, bool crlf, bool lastLineEnd);
// The bytes [from, from + n) of the base64 form of the file fd (as seg
// describes it) into out; the count written, or -1 with errno.
ssize_t Base64Range(int fd, const LetterSegment& seg, std::uint64_t from, char* out, std::size_t n);

// The letter of a note, read at any offset. Opened from a burst note's
// letter file it is exact; otherwise the note is rebuilt from its parts into
// an unnamed temporary file and read from there.
class LetterReader {
 public:
  LetterReader();
  ~LetterReader();
  LetterReader(const LetterReader&) = delete;
  LetterReader& operator=(const LetterReader&) = delete;

  // False with *why when the note can't be read (its envelope or a part
  // file missing or unreadable).
  // With folderFd (a descriptor of the envelope's directory, kept by the
  // caller), the note's files are opened beneath it.
  bool Open(const std::string& envelopePath, std::string* why, int folderFd = -1);
  // Opens the exact letter only: false (and nothing else tried) when the
  // note has no letter file that fits it.
  bool OpenExact(const std::string& envelopePath, std::string* why);
  bool Exact() const { return exact_; }
  std::uint64_t Size() const { return size_; }
  // Up to n bytes at offset; 0 at the end, -1 with errno.
  ssize_t Read(std::uint64_t offset, char* out, std::size_t n);

 private:
  bool openExactFrom(const std::string& envelopePath, const Envelope& env, std::string* why,
                     int folderFd = -1);
  void closeAll();
  bool exact_ = false;
  std::uint64_t size_ = 0;
  LetterLayout layout_;
  std::vector<std::uint64_t> starts_;  // each segment's offset in the letter
  int letterFd_ = -1;                  // the letter file, or the rebuilt copy
  std::uint64_t keptAt_ = 0;           // where the kept bytes begin in it
  std::string kept_;                   // the whole letter file, when it was read whole
  std::vector<int> partFds_;           // by part; -1 where no segment needs it
};

// How the letter of a burst is laid out, from the leaves' encoded content
// in the letter file: the burst gives each leaf's region (where its content
// lies in the letter, [begin, end)) and its part file once written.
struct LetterRegion {
  std::uint64_t begin = 0, end = 0;
  std::uint32_t part = 0;
  bool base64 = false;  // else the part file holds the region as it is
  // Only where the region begins is known: it is as long as the part file
  // (which holds it as it is), and no longer than end.
  bool lengthOfPart = false;
  std::string partPath;
  int partFd = -1;  // the part file open for reading (left open), else opened by partPath
};

// Works out the layout of the letter in fd (size bytes) from the regions
// and writes the letter file at path: each region whose rebuild from its
// part file is the same as the letter's bytes refers to the part file, and
// everything else is kept as it arrived. False with *why (errno set) when
// it can't be written.
bool LetterWrite(int letterFd, std::uint64_t size, std::vector<LetterRegion> regions,
                 std::uint32_t check, int outFd, std::string* why);

}  // namespace mime
