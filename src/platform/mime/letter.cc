// The letter of a note as it arrived: its letter file written at the burst,
// and the reader that gives the letter back from it and the part files.
#include "internal/mime/letter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/base/path.h"
#include "internal/base/sysio.h"
#include "internal/mime/gmime_util.h"
#include "internal/mime/header.h"
#include "internal/mime/rebuild.h"
#include "internal/mime/sink_stream.h"
#include "mailstor/base/crc32c.h"

namespace mime {

namespace {

// The unit of bulk work: it bounds the base64 blocks, sizes the comparison buffers for copied
// parts and is the step in which the bytes kept of a large letter are copied.
constexpr std::size_t kChunk = 64 * 1024;
// The line break belongs to the magic, so a match pins the whole first line and the parser can go
// on right after it.
constexpr std::string_view kMagic = "mailstor-letter 1\n";
// A letter file's layout is read whole before its kept bytes; a letter has
// at most a few segments per part.
constexpr std::size_t kMaxHead = 4 * 1024 * 1024;

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two base64 digits for each 12 bits: a group of three bytes is two
// lookups.
struct DigitPairs {
  // Indexed by a 12-bit value, high digit first. The bytes 48 65 6C (hex) split into 486 and 56C,
  // which give "SG" and "Vs", together "SGVs".
  char pair[4096][2];
  DigitPairs() {
    for (int v = 0; v < 4096; ++v) {
      pair[v][0] = kAlphabet[v >> 6];
      pair[v][1] = kAlphabet[v & 63];
    }
  }
};
// Built during start-up from kAlphabet, which is constant data and therefore ready before this
// constructor runs; afterwards the table is only read.
const DigitPairs kPairs;

// Base64 of in (whole groups, then the last bytes padded) written to out.
void encode_groups(const unsigned char* in, std::size_t n, char* out) {
  // out needs room for (n + 2) / 3 * 4 characters; neither a line end nor a NUL is added. Callers
  // pass one line at a time, so padding can appear only where a line's bytes are no multiple of 3.
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(out, kPairs.pair[v >> 12], 2);
    std::memcpy(out + 2, kPairs.pair[v & 4095], 2);
    out += 4;
  }
  // One byte left over gives two digits and "==", two bytes give three digits and "=". The single
  // byte 48 (hex) becomes "SA==".
  if (i < n) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (i + 1 < n) v |= std::uint32_t{in[i + 1]} << 8;
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
}

// Reads exactly n bytes from offset at, or fails with errno set. A short read only moves the loop
// on, and n == 0 succeeds without reading.
bool read_full(int fd, char* buf, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    ssize_t got = sysio::pread(fd, buf, n, static_cast<off_t>(at));
    if (got < 0) return false;
    if (got == 0) {
      errno = EIO;  // shorter than the layout says: the file changed
      return false;
    }
    buf += got;
    n -= static_cast<std::size_t>(got);
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

// Takes plain decimal digits only: no sign, no blank, no empty text. The largest 64-bit value has
// 20 digits, hence the length limit. *v is written on success only.
bool parse_u64(std::string_view s, std::uint64_t* v) {
  if (s.empty() || s.size() > 20) return false;
  std::uint64_t r = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    std::uint64_t next = r * 10 + static_cast<std::uint64_t>(c - '0');
    // A sum that wrapped no longer divides back to r. For 18446744073709551616 the last step wraps
    // to 0, and 0 / 10 differs from 1844674407370955161.
    if (next / 10 != r) return false;
    r = next;
  }
  *v = r;
  return true;
}

// Splits at every single space, so two spaces in a row give an empty word, which makes the word
// counts or number checks in LetterLayoutParse fail. The views point into line and live no longer
// than its text.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    std::size_t sp = line.find(' ');
    out.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  return out;
}

// A failed fstat gives 0. LetterWrite then matches no region with that part, since both of its
// forms need a part with bytes in it, and the region is kept as literal bytes.
std::uint64_t file_size(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Lines of a segment's base64 made at a time: a block of at most kChunk
// bytes, so that a reader that asks a block at a time gets whole lines.
std::uint64_t base64_block_lines(const LetterSegment& seg) {
  // Lines of 76 digits with CRLF take 78 bytes, so a block holds 65536 / 78 = 840 of them. The
  // lower bound of 1 keeps a line longer than kChunk workable: it becomes a block of its own.
  return std::max<std::uint64_t>(1, kChunk / (seg.lineLength + (seg.crlf ? 2 : 1)));
}

}  // namespace

// The letter file lies in a folder named like the envelope without its last four characters. A
// path too short for that, a missing file and anything but a regular file all give 0; lstat makes
// a symbolic link count as not regular.
std::int64_t LetterFileSize(const std::string& envelopePath) {
  if (envelopePath.size() <= 4) return 0;
  std::string path =
      envelopePath.substr(0, envelopePath.size() - 4) + "/" + std::string(kLetterFile);
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
}

// Covers the letter's own header fields and the type, subtype and encoding of each part, in order.
// The store's own fields are left out, so rewriting the marks does not detach a note from its
// letter file. Part contents are not included; openExactFrom compares the part files' sizes
// instead. Any change to what is added here makes the check values in existing letter files stop
// matching.
std::uint32_t LetterCheckOf(const Envelope& env) {
  std::uint32_t crc = 0;
  auto add = [&crc](std::string_view s) { crc = Crc32c(crc, s.data(), s.size()); };
  for (const HeaderField& f : env.header) {
    if (HeaderIsStoreField(f.name)) continue;
    add(f.name);
    add(":");
    add(f.raw);
    add("\n");
  }
  for (const EnvelopePart& p : env.parts) {
    add("--");
    add(p.type);
    add("/");
    add(p.subtype);
    add(";");
    add(p.encoding);
    add("\n");
  }
  return crc;
}

// Writes the text that LetterLayoutParse reads, so the two must change together. The longest line,
// a B line with every number at its maximum, has 73 characters and fits buf.
std::string LetterLayoutFormat(const LetterLayout& layout) {
  std::string out(kMagic);
  char buf[160];
  std::snprintf(buf, sizeof buf, "size %" PRIu64 "\ncheck %08" PRIx32 "\n", layout.size,
                layout.check);
  out += buf;
  for (const LetterSegment& s : layout.segments) {
    switch (s.kind) {
      case LetterSegment::Literal:
        std::snprintf(buf, sizeof buf, "L %" PRIu64 " %" PRIu64 "\n", s.length, s.offset);
        break;
      case LetterSegment::Copy:
        std::snprintf(buf, sizeof buf, "C %" PRIu64 " %" PRIu32 "\n", s.length, s.part);
        break;
      case LetterSegment::Base64:
        std::snprintf(buf, sizeof buf, "B %" PRIu64 " %" PRIu32 " %" PRIu64 " %" PRIu32 " %s %d\n",
                      s.length, s.part, s.partSize, s.lineLength, s.crlf ? "crlf" : "lf",
                      s.lastLineEnd ? 1 : 0);
        break;
    }
    out += buf;
  }
  // The kept bytes follow directly after this line, which is why the parser reports the offset
  // behind it as headBytes.
  out += "end\n";
  return out;
}

// Works on a local layout, so *layout and *headBytes are untouched on failure. Text that stops
// before the "end" line is refused like malformed text. Bytes after "end" are ignored, which lets
// the caller pass a buffer that already holds some kept bytes.
bool LetterLayoutParse(std::string_view text, LetterLayout* layout, std::size_t* headBytes) {
  if (text.substr(0, kMagic.size()) != kMagic) return false;
  std::size_t at = kMagic.size();
  LetterLayout l;
  bool sized = false, checked = false;
  std::uint64_t total = 0, kept = 0;
  for (;;) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) return false;
    std::string_view line = text.substr(at, nl - at);
    at = nl + 1;
    if (line == "end") break;
    std::vector<std::string_view> w = words(line);
    // These stay 0 for the "size" and "check" lines, so adding a to the total below counts
    // segments only.
    std::uint64_t a = 0, b = 0, c = 0, d = 0;
    if (w.size() == 2 && w[0] == "size" && parse_u64(w[1], &l.size)) {
      sized = true;
    } else if (w.size() == 2 && w[0] == "check" && w[1].size() == 8) {
      // strtoul needs a terminated string, hence the copy; the test on *end refuses a value with
      // characters left over.
      char* end = nullptr;
      std::string hex(w[1]);
      l.check = static_cast<std::uint32_t>(std::strtoul(hex.c_str(), &end, 16));
      if (*end) return false;
      checked = true;
    } else if (w.size() == 3 && w[0] == "L" && parse_u64(w[1], &a) && parse_u64(w[2], &b)) {
      if (b != kept) return false;  // kept bytes are in the segments' order
      LetterSegment s;
      s.kind = LetterSegment::Literal;
      s.length = a;
      s.offset = b;
      kept += a;
      l.segments.push_back(s);
    } else if (w.size() == 3 && w[0] == "C" && parse_u64(w[1], &a) && parse_u64(w[2], &b) &&
               b < 32768) {
      // The parser only caps the part number. Whether the note has such a part is tested in
      // openExactFrom, which knows the envelope.
      LetterSegment s;
      s.kind = LetterSegment::Copy;
      s.length = a;
      s.part = static_cast<std::uint32_t>(b);
      l.segments.push_back(s);
    } else if (w.size() == 7 && w[0] == "B" && parse_u64(w[1], &a) && parse_u64(w[2], &b) &&
               b < 32768 && parse_u64(w[3], &c) && parse_u64(w[4], &d) && d > 0 && d % 4 == 0 &&
               d < (1u << 31) && (w[5] == "lf" || w[5] == "crlf") && (w[6] == "0" || w[6] == "1")) {
      LetterSegment s;
      s.kind = LetterSegment::Base64;
      s.length = a;
      s.part = static_cast<std::uint32_t>(b);
      s.partSize = c;
      s.lineLength = static_cast<std::uint32_t>(d);
      s.crlf = w[5] == "crlf";
      s.lastLineEnd = w[6] == "1";
      // The stored length must be the one that follows from the other numbers, because Base64Range
      // works out its offsets from them. "B 78 2 57 76 crlf 1" passes: 57 bytes give 76 digits,
      // one line, plus 2 for its CRLF.
      if (Base64Length(c, s.lineLength, s.crlf, s.lastLineEnd) != a) return false;
      l.segments.push_back(s);
    } else {
      return false;
    }
    total += a;
    // A sum smaller than what was just added has wrapped around.
    if (total < a) return false;
  }
  // The segments must add up to the letter's size exactly; the reader relies on them to cover it
  // without a gap.
  if (!sized || !checked || total != l.size) return false;
  *layout = std::move(l);
  *headBytes = at;
  return true;
}

// The length of n bytes as base64 text. For 100 bytes in lines of 76 with CRLF: 136 digits, 2
// lines, one inner line end, so 138, or 140 when the last line has its end too. No bytes give no
// text, not even a line end.
std::uint64_t Base64Length(std::uint64_t n, std::uint32_t lineLength, bool crlf, bool lastLineEnd) {
  if (n == 0 || lineLength == 0) return 0;
  std::uint64_t chars = (n + 2) / 3 * 4;
  std::uint64_t lines = (chars + lineLength - 1) / lineLength;
  std::uint64_t eol = crlf ? 2 : 1;
  return chars + (lines - 1 + (lastLineEnd ? 1 : 0)) * eol;
}

ssize_t Base64Range(int fd, const LetterSegment& seg, std::uint64_t from, char* out,
                    std::size_t n) {
  // Past the end the result is 0. Otherwise n is clipped to the segment, and the call gives that
  // many bytes or -1 with errno from the read.
  if (from >= seg.length) return 0;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, seg.length - from));
  const std::uint64_t eol = seg.crlf ? 2 : 1;
  const std::uint64_t lineFull = seg.lineLength + eol;   // a full line with its end
  // lineLength is a multiple of 4, so a line stands for whole groups of 3 bytes and every line
  // starts at a group boundary of the part file. That is what allows starting at any line without
  // reading the ones before it.
  const std::uint64_t perLine = seg.lineLength / 4 * 3;  // bytes of the file a line holds
  const std::uint64_t lines = (seg.partSize + perLine - 1) / perLine;
  // Whole lines are made a block at a time, from the line that holds from.
  const std::uint64_t blockLines = base64_block_lines(seg);
  // Kept per thread, so repeated reads reuse the memory and threads do not share it. The wanted
  // text is copied to out before the call returns.
  thread_local std::vector<unsigned char> in;
  thread_local std::vector<char> text;
  in.resize(blockLines * perLine);
  text.resize(blockLines * lineFull);
  std::size_t done = 0;
  std::uint64_t line = from / lineFull;
  while (done < n && line < lines) {
    std::uint64_t count = std::min(blockLines, lines - line);
    std::uint64_t inAt = line * perLine;
    std::uint64_t inLen = std::min(count * perLine, seg.partSize - inAt);
    if (!read_full(fd, reinterpret_cast<char*>(in.data()), inLen, inAt)) return -1;
    std::size_t t = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
      // Only the last line of the part can be shorter than perLine, so padding appears nowhere
      // else.
      std::uint64_t len = std::min(perLine, inLen - k * perLine);
      encode_groups(in.data() + k * perLine, len, text.data() + t);
      t += (len + 2) / 3 * 4;
      // Inner lines always get their end; the last one only when the letter had it there.
      if (line + k + 1 < lines || seg.lastLineEnd) {
        if (seg.crlf) text[t++] = '\r';
        text[t++] = '\n';
      }
    }
    std::uint64_t blockAt = line * lineFull;  // the block's offset in the segment
    // Not zero in the first round at most: later rounds begin exactly at a block's start.
    std::uint64_t skip = from + done - blockAt;
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(t - skip, n - done));
    std::memcpy(out + done, text.data() + skip, take);
    done += take;
    line += count;
  }
  return static_cast<ssize_t>(done);
}

// ------------------------------------------------------------- the reader

LetterReader::LetterReader() = default;
LetterReader::~LetterReader() { closeAll(); }

// Brings the reader back to its unopened state, in which Read fails with EBADF. Both open methods
// start with it, and openExactFrom calls it on each failure after the letter file is open, so no
// descriptors or half-filled layout stay behind. Entries of -1 are parts that were never opened.
void LetterReader::closeAll() {
  if (letterFd_ >= 0) sysio::close(letterFd_);
  letterFd_ = -1;
  for (int fd : partFds_)
    if (fd >= 0) sysio::close(fd);
  partFds_.clear();
  starts_.clear();
  layout_ = LetterLayout{};
  kept_.clear();
  exact_ = false;
  size_ = 0;
  keptAt_ = 0;
}

// Succeeds only when the layout parses, the file has exactly the size it calls for, the check
// matches env and every named part file has the expected size. Expects a closed reader and leaves
// it closed on failure.
bool LetterReader::openExactFrom(const std::string& envelopePath, const Envelope& env,
                                 std::string* why, int folderFd) {
  const std::string dir = pathname::DirectoryOf(envelopePath);
  std::string base = pathname::BaseName(envelopePath);
  if (base.size() <= 4) return false;
  const std::string rel = base.substr(0, base.size() - 4) + "/" + std::string(kLetterFile);
  // The note's files are opened beneath one descriptor of its folder (the
  // caller's, when given).
  const int dirFd = folderFd >= 0 ? folderFd : sysio::openDirBase(dir.empty() ? "." : dir.c_str());
  if (dirFd < 0) {
    *why = "can't open the folder: " + std::string(std::strerror(errno));
    return false;
  }
  // Closes the folder's descriptor on every return path, but only if it was opened here; for the
  // caller's own the guard holds -1.
  struct CloseDir {
    int fd;
    ~CloseDir() {
      if (fd >= 0) sysio::close(fd);
    }
  } closeDir{folderFd >= 0 ? -1 : dirFd};
  // Opened as a part file is: the note's own, never through a link.
  struct stat st {};
  int fd = OpenPartFileAt(dirFd, rel, &st);
  if (fd < 0) {
    // A missing letter file is an ordinary case and leaves *why alone, so that OpenExact can
    // return false with an empty reason for it.
    if (errno != ENOENT) *why = PartFileOpenError(rel, errno);
    return false;
  }
  letterFd_ = fd;
  std::string head;
  std::size_t headBytes = 0;
  // The layout's length is not known beforehand, so the file is read in pieces until the "end"
  // line is in sight. The last piece may reach into the kept bytes; they stay in head and are used
  // below.
  bool parsed = false;
  for (std::uint64_t at = 0;
       !parsed && at < kMaxHead && at < static_cast<std::uint64_t>(st.st_size);) {
    char buf[8192];
    ssize_t got = sysio::pread(fd, buf, sizeof buf, static_cast<off_t>(at));
    if (got <= 0) break;
    head.append(buf, static_cast<std::size_t>(got));
    at += static_cast<std::uint64_t>(got);
    if (head.find("\nend\n") != std::string::npos)
      parsed = LetterLayoutParse(head, &layout_, &headBytes);
  }
  std::uint64_t kept = 0;
  for (const LetterSegment& s : layout_.segments)
    if (s.kind == LetterSegment::Literal) kept += s.length;
  // A file cut short or with bytes appended fails here: the layout's text and its literal segments
  // must account for every byte.
  if (!parsed || headBytes + kept != static_cast<std::uint64_t>(st.st_size)) {
    *why = rel + " is damaged";
    closeAll();
    return false;
  }
  // A note changed since it was burst is no longer that letter.
  if (layout_.check != LetterCheckOf(env)) {
    *why = "the note changed since it arrived";
    closeAll();
    return false;
  }
  keptAt_ = headBytes;
  // A small letter file (most are) is read whole, and serves its kept bytes
  // from memory.
  constexpr std::uint64_t kKeepInMemory = 256 * 1024;
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);
  if (fileSize <= kKeepInMemory && head.size() < fileSize) {
    const std::size_t had = head.size();
    head.resize(static_cast<std::size_t>(fileSize));
    // A failed read is no error at this point: head shrinks back, kept_ stays empty and Read takes
    // the bytes from the descriptor.
    if (!read_full(fd, head.data() + had, head.size() - had, had)) head.resize(had);
  }
  // kept_ holds the whole file, layout text included, so keptAt_ is added to offsets in memory
  // just as in the file.
  if (head.size() == fileSize) kept_ = std::move(head);
  partFds_.assign(env.parts.size(), -1);
  std::vector<std::uint64_t> partSizes(env.parts.size(), 0);
  std::uint64_t at = 0;
  for (const LetterSegment& s : layout_.segments) {
    // The segment's offset in the letter. The list ascends from 0, as the binary search in Read
    // requires.
    starts_.push_back(at);
    at += s.length;
    if (s.kind == LetterSegment::Literal) continue;
    if (s.part >= env.parts.size()) {
      *why = rel + " names a part the note does not have";
      closeAll();
      return false;
    }
    // Several segments may name the same part; it is opened once, and its size is remembered for
    // the later ones. The reference stores the descriptor in partFds_, where closeAll finds it.
    int& pfd = partFds_[s.part];
    if (pfd < 0) {
      struct stat pst {};
      pfd = OpenPartFileAt(dirFd, env.parts[s.part].filename, &pst);
      if (pfd < 0) {
        *why = PartFileOpenError(env.parts[s.part].filename, errno);
        closeAll();
        return false;
      }
      partSizes[s.part] = static_cast<std::uint64_t>(pst.st_size);
    }
    // A copied part is used from its first to its last byte, so its size is the segment's length;
    // for base64 the size of the decoded bytes was recorded separately.
    std::uint64_t want = s.kind == LetterSegment::Copy ? s.length : s.partSize;
    if (partSizes[s.part] != want) {
      *why = "part file " + env.parts[s.part].filename + " changed since the letter arrived";
      closeAll();
      return false;
    }
  }
  size_ = layout_.size;
  exact_ = true;
  return true;
}

// Never falls back to a rebuilt letter. When it returns false with *why empty, there is no letter
// file to read.
bool LetterReader::OpenExact(const std::string& envelopePath, std::string* why) {
  closeAll();
  Envelope env;
  if (!EnvelopeRead(envelopePath, &env, why)) return false;
  why->clear();
  return openExactFrom(envelopePath, env, why);
}

// Gives the exact letter when it can, else one rebuilt from the parts, in which case exact_ stays
// false.
bool LetterReader::Open(const std::string& envelopePath, std::string* why, int folderFd) {
  closeAll();
  Envelope env;
  if (!(folderFd >= 0 ? EnvelopeReadAt(folderFd, envelopePath, &env, why)
                      : EnvelopeRead(envelopePath, &env, why)))
    return false;
  // Why the exact letter was not available is dropped, since the rebuild below still can succeed;
  // *why tells only of failures that end the call.
  std::string exactWhy;
  if (openExactFrom(envelopePath, env, &exactWhy, folderFd)) return true;
  // No letter file that fits: the note rebuilt from its parts, into a file
  // that goes when it is closed.
  std::FILE* tmp = std::tmpfile();
  // fclose closes the descriptor that belongs to tmp; the duplicate keeps the temporary file alive
  // after that.
  int fd = tmp ? ::dup(::fileno(tmp)) : -1;
  if (tmp) std::fclose(tmp);
  if (fd < 0) {
    *why = std::string("can't make a temporary file: ") + std::strerror(errno);
    return false;
  }
  // The stream gets a duplicate of its own, so fd stays with this method to keep for reading or to
  // close.
  GPtr<GMimeStream> out(SinkStreamNew(::dup(fd)));
  bool ok = out && RebuildFromParts(envelopePath, out.get(), nullptr, why);
  // Finishing comes before the test of ok, so it happens after a failed rebuild as well, without
  // replacing the reason the rebuild gave.
  if (out && SinkStreamFinish(out.get()) != 0 && ok) {
    ok = false;
    *why = std::string("can't write: ") + std::strerror(errno);
  }
  if (!ok) {
    sysio::close(fd);
    return false;
  }
  letterFd_ = fd;
  size_ = file_size(fd);
  layout_.size = size_;
  // The rebuilt letter is described as one literal segment at offset 0. With keptAt_ at 0 and
  // kept_ empty, Read serves it from the file without a special case.
  layout_.segments.push_back(LetterSegment{LetterSegment::Literal, size_, 0});
  starts_.push_back(0);
  keptAt_ = 0;
  return true;
}

// Fills out across as many segments as needed. Returns the number of bytes, short only at the
// letter's end, 0 from there on, or -1 with errno set; after -1 the contents of out are not to be
// used.
ssize_t LetterReader::Read(std::uint64_t offset, char* out, std::size_t n) {
  if (letterFd_ < 0) {
    errno = EBADF;
    return -1;
  }
  if (offset >= size_ || n == 0) return 0;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
  // Finds the first segment that starts after offset; the one before it holds the byte. With
  // starts 0, 300 and 378, offset 310 gives segment 1, position 10. Of segments sharing a start,
  // empty ones come first and are passed over.
  auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  std::size_t k = static_cast<std::size_t>(it - starts_.begin()) - 1;
  std::size_t done = 0;
  for (; done < n && k < layout_.segments.size(); ++k) {
    const LetterSegment& s = layout_.segments[k];
    // Not zero only in the first segment visited; the following ones are read from their
    // beginning.
    std::uint64_t in = offset + done - starts_[k];
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, s.length - in));
    if (want == 0) continue;
    switch (s.kind) {
      case LetterSegment::Literal:
        if (!kept_.empty()) {
          std::memcpy(out + done, kept_.data() + keptAt_ + s.offset + in, want);
          break;
        }
        if (!read_full(letterFd_, out + done, want, keptAt_ + s.offset + in)) return -1;
        break;
      case LetterSegment::Copy:
        if (!read_full(partFds_[s.part], out + done, want, in)) return -1;
        break;
      case LetterSegment::Base64: {
        ssize_t got = Base64Range(partFds_[s.part], s, in, out + done, want);
        if (got < 0) return -1;
        // want never exceeds what the segment has left, so a different count means that the data
        // does not fit the layout.
        if (static_cast<std::size_t>(got) != want) {
          errno = EIO;
          return -1;
        }
        break;
      }
    }
    done += want;
  }
  return static_cast<ssize_t>(done);
}

// ------------------------------------------------------------ the writer

namespace {

// The letter being burst, read whole into memory when it is small (most
// are: one read serves every comparison and every byte kept), else read
// where it is needed.
constexpr std::uint64_t kWholeLetter = 1024 * 1024;
// Gives the letter's bytes the same way from memory or from the file. The descriptor is borrowed
// and not closed here.
struct LetterBytes {
  int fd = -1;
  std::string whole;
  bool inMemory = false;
  bool read(char* buf, std::size_t n, std::uint64_t at) const {
    if (!inMemory) return read_full(fd, buf, n, at);
    // Compared by subtraction, so that a large offset plus n can't wrap around; the first test
    // keeps the subtraction from going below zero.
    if (at > whole.size() || n > whole.size() - at) {
      errno = EIO;
      return false;
    }
    std::memcpy(buf, whole.data() + at, n);
    return true;
  }
};

// True when the bytes the segment makes of the part file pfd are the
// letter's bytes at `at`.
bool same_as_letter(const LetterBytes& letter, std::uint64_t at, int pfd,
                    const LetterSegment& seg) {
  // Base64 is compared a block of whole lines at a time: each is made once.
  const std::uint64_t chunk = seg.kind == LetterSegment::Base64
                                  ? base64_block_lines(seg) * (seg.lineLength + (seg.crlf ? 2 : 1))
                                  : kChunk;
  // These are separate from the buffers inside Base64Range, which runs while mine is being filled.
  // For base64 each call starts at a line's start, since chunk is a whole number of lines.
  thread_local std::vector<char> mine, theirs;
  mine.resize(chunk);
  theirs.resize(chunk);
  for (std::uint64_t done = 0; done < seg.length;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, seg.length - done));
    if (seg.kind == LetterSegment::Copy) {
      if (!read_full(pfd, mine.data(), n, done)) return false;
    } else if (Base64Range(pfd, seg, done, mine.data(), n) != static_cast<ssize_t>(n)) {
      return false;
    }
    if (!letter.read(theirs.data(), n, at + done)) return false;
    if (std::memcmp(mine.data(), theirs.data(), n) != 0) return false;
    done += n;
  }
  return true;
}

// The base64 segment that the region's text would be, from the letter's
// first line (its length and line end); false when it is not of that form.
bool base64_form(const LetterBytes& letter, const LetterRegion& r, std::uint64_t partSize,
                 LetterSegment* seg) {
  // What this works out is only a candidate: it looks at the first line and the spot where the
  // text should end. LetterWrite accepts the segment after same_as_letter has compared all its
  // bytes.
  if (partSize == 0) return false;
  char buf[1024];
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, r.end - r.begin));
  if (n == 0 || !letter.read(buf, n, r.begin)) return false;
  std::string_view first(buf, n);
  std::size_t nl = first.find('\n');
  std::uint64_t chars = (partSize + 2) / 3 * 4;
  seg->kind = LetterSegment::Base64;
  seg->partSize = partSize;
  // A line end at the very start has no character before it, hence the test of nl.
  seg->crlf = nl != std::string_view::npos && nl > 0 && buf[nl - 1] == '\r';
  if (nl == std::string_view::npos) {
    // No line end in sight: one line, when the text is as long as that.
    if (n < sizeof buf) return false;
    // The whole text is taken as a single line. If a line end does follow after the first 1024
    // bytes, the comparison with the letter turns the segment down.
    seg->lineLength = static_cast<std::uint32_t>(std::min<std::uint64_t>(chars, 1u << 30));
    seg->lineLength -= seg->lineLength % 4;
  } else {
    // A line end found at 77 with CR before it gives 76. A text of one short line works too:
    // "SGVsbG8=" gives a line length of 8.
    seg->lineLength = static_cast<std::uint32_t>(seg->crlf ? nl - 1 : nl);
  }
  // A line longer than this is kept as it arrived rather than made whole in memory.
  if (seg->lineLength == 0 || seg->lineLength % 4 != 0 || seg->lineLength > (1u << 20))
    return false;
  seg->lastLineEnd = false;
  // Measured without a final line end first; the end is added below if the letter has one there.
  // Whatever the region holds beyond that, such as a blank line, is left for the literal bytes.
  seg->length = Base64Length(partSize, seg->lineLength, seg->crlf, false);
  std::uint64_t eol = seg->crlf ? 2 : 1;
  if (seg->length > r.end - r.begin) return false;
  if (seg->length + eol <= r.end - r.begin) {
    char end[2];
    if (letter.read(end, eol, r.begin + seg->length) &&
        (seg->crlf ? end[0] == '\r' && end[1] == '\n' : end[0] == '\n')) {
      seg->lastLineEnd = true;
      seg->length += eol;
    }
  }
  return true;
}

// A write may take fewer bytes than asked, so the rest is offered again until all is written; on
// failure errno is that of the write.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = sysio::write(fd, p, n);
    if (w < 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

// Describes the letter as parts that reproduce its bytes and literal ranges for all the rest. A
// region whose part file can't be opened or differs is no failure, it only makes the letter file
// larger. check is stored as given, and openExactFrom later compares it with LetterCheckOf. On
// false, outFd may hold an incomplete file.
bool LetterWrite(int letterFd, std::uint64_t size, std::vector<LetterRegion> regions,
                 std::uint32_t check, int outFd, std::string* why) {
  std::sort(regions.begin(), regions.end(),
            [](const LetterRegion& a, const LetterRegion& b) { return a.begin < b.begin; });
  LetterBytes letter;
  letter.fd = letterFd;
  if (size <= kWholeLetter) {
    letter.whole.resize(static_cast<std::size_t>(size));
    // If this read fails, inMemory stays false and later reads go to the descriptor.
    letter.inMemory = read_full(letterFd, letter.whole.data(), letter.whole.size(), 0);
  }
  LetterLayout layout;
  layout.size = size;
  layout.check = check;
  // Literal ranges of the letter, in order, each with its segment.
  struct Kept {
    // from is an offset in the letter, whereas the matching segment's offset counts within the
    // kept bytes. Entry i belongs to the i-th literal segment.
    std::uint64_t from, length;
  };
  std::vector<Kept> kept;
  std::uint64_t keptBytes = 0;
  // Adds the range [from, to) as literal bytes. With 1000 bytes and a part covering 300 to 700,
  // the two literals get the offsets 0 and 300, the running order that LetterLayoutParse insists
  // on.
  auto keep = [&](std::uint64_t from, std::uint64_t to) {
    if (to <= from) return;
    if (!layout.segments.empty() && layout.segments.back().kind == LetterSegment::Literal &&
        kept.back().from + kept.back().length == from) {
      layout.segments.back().length += to - from;
      kept.back().length += to - from;
    } else {
      LetterSegment s;
      s.kind = LetterSegment::Literal;
      s.length = to - from;
      s.offset = keptBytes;
      layout.segments.push_back(s);
      kept.push_back(Kept{from, to - from});
    }
    keptBytes += to - from;
  };
  std::uint64_t at = 0;
  for (const LetterRegion& r : regions) {
    // Passes over empty, reversed and out-of-range regions and those that begin inside a segment
    // already accepted. at moves only on acceptance, so a refused region does not block one that
    // overlaps it.
    if (r.begin < at || r.end < r.begin || r.end > size || r.begin == r.end) continue;
    int pfd = r.partFd >= 0 ? r.partFd : sysio::open(r.partPath.c_str(), O_RDONLY);
    if (pfd < 0) continue;  // kept as it arrived
    std::uint64_t partSize = file_size(pfd);
    LetterSegment seg;
    bool formed;
    if (r.base64) {
      formed = base64_form(letter, r, partSize, &seg);
    } else {
      seg.kind = LetterSegment::Copy;
      seg.length = partSize;
      // With lengthOfPart the part may cover just the front of the region; otherwise it must fill
      // it exactly.
      formed = r.lengthOfPart ? partSize > 0 && partSize <= r.end - r.begin
                              : partSize == r.end - r.begin;
    }
    seg.part = r.part;
    bool same = formed && same_as_letter(letter, r.begin, pfd, seg);
    // Closes only a descriptor opened in this loop; the caller's remains open.
    if (pfd != r.partFd) sysio::close(pfd);
    if (!same) continue;
    keep(at, r.begin);
    layout.segments.push_back(seg);
    // Moves on by the segment's length, not to r.end, so bytes of the region behind the part fall
    // into the next literal range.
    at = r.begin + seg.length;
  }
  // Keeps what follows the last accepted part, or the entire letter when none was accepted.
  keep(at, size);

  // The layout and the bytes kept, in one write where they are in memory.
  std::string head = LetterLayoutFormat(layout);
  if (letter.inMemory) {
    for (const Kept& k : kept) head.append(letter.whole, k.from, k.length);
    // These ranges are in head now; emptying the list turns the copy loop below into a no-op.
    kept.clear();
  }
  if (!write_all(outFd, head.data(), head.size())) {
    *why = std::string("can't write the letter file: ") + std::strerror(errno);
    return false;
  }
  std::vector<char> buf(kept.empty() ? 0 : kChunk);
  // The ranges go out in the order of their segments, so each lands at the offset recorded in the
  // layout, counted from the end of its text.
  for (const Kept& k : kept) {
    for (std::uint64_t done = 0; done < k.length;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, k.length - done));
      if (!letter.read(buf.data(), n, k.from + done)) {
        *why = std::string("can't read the letter: ") + std::strerror(errno);
        return false;
      }
      if (!write_all(outFd, buf.data(), n)) {
        *why = std::string("can't write the letter file: ") + std::strerror(errno);
        return false;
      }
      done += n;
    }
  }
  return true;
}

}  // namespace mime
