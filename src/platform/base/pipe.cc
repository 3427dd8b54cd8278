// PIPE and PIPEF: the record pipe on a folder index file.
//
// File layout (docs/store-format.md): a 16-byte header (magic "QLBOXNDX",
// format version, header size, CRC-32C of the first 12 bytes), then records:
// record version (16 bits), flags (16 bits), payload length (32 bits), the
// payload, the record's own length (32 bits, when flag 1 is set: every
// record written now) and a CRC-32C over everything before it. All
// little-endian. The length at the end lets an append check the last record
// from the end of the file, without reading the records before it.
#include "mailstor/base/pipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "internal/base/byte_order.h"
#include "internal/base/replace_file.h"
#include "internal/base/sysio.h"
#include "mailstor/base/crc32c.h"
#include "mailstor/base/file.h"
#include "mailstor/base/log.h"

namespace {

constexpr char kMagic[8] = {'Q', 'L', 'B', 'O', 'X', 'N', 'D', 'X'};
constexpr std::uint16_t kFormatVersion = 1;
constexpr std::int64_t kHeaderSize = 16;
constexpr std::size_t kFrameHead = 8;
constexpr std::size_t kFrameTail = 4;  // the checksum
constexpr std::size_t kEndLength = 4;  // the record's own length, before the checksum
constexpr std::uint16_t kFlagEndLength = 0x0001;
constexpr std::size_t kBufferSize = 64 * 1024;

std::string makeHeader() {
  std::string h(kMagic, sizeof kMagic);
  byte_order::put16(h, kFormatVersion);
  byte_order::put16(h, static_cast<std::uint16_t>(kHeaderSize));
  byte_order::put32(h, Crc32c(0, h.data(), h.size()));
  return h;
}

std::uint32_t readCode(int err) { return replace_file::codeFromErrno(err, FILE_ERROR_READ_FAULT); }
std::uint32_t writeCode(int err) {
  return replace_file::codeFromErrno(err, FILE_ERROR_WRITE_FAULT);
}
// A missing directory when a file is created is a missing path.
std::uint32_t createCode(int err) {
  return err == ENOENT ? FILE_ERROR_PATH_NOT_FOUND : writeCode(err);
}

// The record layout is known to these few functions and to PipeWriteRecord.

// What a record holds besides its payload (the older layout, without its
// length at the end, holds kEndLength bytes less).
constexpr std::size_t kFrameOverhead = kFrameHead + kEndLength + kFrameTail;
// The largest record, whole.
constexpr std::size_t kMaxFrame = kFrameOverhead + PIPE_MAX_RECORD;

std::size_t overheadOf(std::uint16_t flags) {
  return flags == kFlagEndLength ? kFrameOverhead : kFrameOverhead - kEndLength;
}

// The size of the whole record whose first kFrameHead bytes are at h, when
// they are a header a writer could have made; 0 when they are not.
std::size_t frameSizeOf(const char* h) {
  const std::uint16_t version = byte_order::get16(h);
  const std::uint16_t flags = byte_order::get16(h + 2);
  const std::uint32_t length = byte_order::get32(h + 4);
  if (version == 0 || (flags != 0 && flags != kFlagEndLength) || length > PIPE_MAX_RECORD) return 0;
  return overheadOf(flags) + length;
}

// True when the whole record of size bytes at f carries its own checksum.
// A record with its length at the end must also say its own size there.
bool frameChecks(const char* f, std::size_t size) {
  if (byte_order::get32(f + size - kFrameTail) != Crc32c(0, f, size - kFrameTail)) return false;
  return byte_order::get16(f + 2) != kFlagEndLength ||
         byte_order::get32(f + size - kFrameTail - kEndLength) == size;
}

// True when the size bytes at f are one whole record of which only the
// length field is wrong: its checksum matches once the length is the one
// the bytes imply.
bool frameWithWrongLength(const char* f, std::size_t size) {
  if (size < kFrameHead) return false;
  const std::size_t overhead = overheadOf(byte_order::get16(f + 2));
  if (size < overhead || size > kMaxFrame) return false;
  std::string copy(f, size);
  const std::uint32_t length = static_cast<std::uint32_t>(size - overhead);
  for (int i = 0; i < 4; ++i) copy[4 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return frameChecks(copy.data(), size);
}

bool allZero(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// True when bytes [from, to) of fd are all zero; false also when they can't
// be read.
bool zeroRange(int fd, std::int64_t from, std::int64_t to) {
  char buf[16 * 1024];
  while (from < to) {
    const std::size_t n = static_cast<std::size_t>(
        to - from < static_cast<std::int64_t>(sizeof buf) ? to - from : sizeof buf);
    ssize_t r = sysio::pread(fd, buf, n, from);
    if (r < 0 || !allZero(buf, static_cast<std::size_t>(r))) return false;
    if (r == 0) break;  // the file ends sooner
    from += r;
  }
  return true;
}

// True when a whole record that carries its checksum starts anywhere in
// (from, size) of fd, or when that can't be told (a read failed).
bool readableRecordAfter(int fd, std::int64_t from, std::int64_t size) {
  constexpr std::size_t kWindow = 1024 * 1024;
  std::vector<char> win;
  std::int64_t base = 0;
  auto load = [&](std::int64_t at, std::size_t n) {
    win.resize(n);
    ssize_t r = sysio::pread(fd, win.data(), n, at);
    if (r < 0) return false;
    win.resize(static_cast<std::size_t>(r));
    base = at;
    return true;
  };
  auto have = [&](std::int64_t at, std::size_t n) {
    return at >= base &&
           at + static_cast<std::int64_t>(n) <= base + static_cast<std::int64_t>(win.size());
  };
  for (std::int64_t p = from + 1;
       p + static_cast<std::int64_t>(kFrameOverhead - kEndLength) <= size; ++p) {
    const std::size_t rest = static_cast<std::size_t>(size - p);
    if (!have(p, kFrameHead) && !load(p, rest < kWindow ? rest : kWindow)) return true;
    const std::size_t frame = frameSizeOf(win.data() + (p - base));
    if (frame == 0 || frame > rest) continue;
    if (!have(p, frame) && !load(p, frame > kWindow ? frame : rest < kWindow ? rest : kWindow))
      return true;
    if (frameChecks(win.data() + (p - base), frame)) return true;
  }
  return false;
}

// Whether the unreadable bytes of fd from offset at on (to its end, size)
// are a torn tail: a last record cut short by a crash, or left as zeros by
// a file system that grew the file before the record reached the disk.
// Nothing that a reader could get after them is there, and cutting them
// loses nothing. Anything else is damage that only a rebuild may drop: a
// whole record that fails its checksum, a header no writer made, or any
// record that reads whole after the bad one.
bool tornTail(int fd, std::int64_t at, std::int64_t size) {
  if (zeroRange(fd, at, size)) return true;
  if (readableRecordAfter(fd, at, size)) return false;
  char head[kFrameHead];
  if (size - at < static_cast<std::int64_t>(kFrameHead)) return true;  // its header cut short
  if (sysio::pread(fd, head, sizeof head, at) != static_cast<ssize_t>(sizeof head)) return false;
  const std::size_t frame = frameSizeOf(head);
  if (frame == 0) return false;
  const std::int64_t end = at + static_cast<std::int64_t>(frame);
  if (end > size) {
    // The file ends inside the record: torn, unless what is there is a whole
    // record whose length field was damaged.
    const std::size_t n = static_cast<std::size_t>(size - at);
    if (n > kMaxFrame) return true;
    std::vector<char> bytes(n);
    if (sysio::pread(fd, bytes.data(), n, at) != static_cast<ssize_t>(n)) return false;
    return !frameWithWrongLength(bytes.data(), n);
  }
  // Whole by its length: torn only when its checksum and everything after
  // it are zeros (its data never reached the disk).
  return zeroRange(fd, end - static_cast<std::int64_t>(kFrameTail), size);
}

// Defined with the opening of an index, below.
std::uint32_t checkHeader(int fd, const std::string& path, bool* empty);
std::int64_t wholeEnd(int fd);
std::uint32_t createEmptyIndex(const std::string& path);

}  // namespace

QOR_DEFINE_CLASS(M_PIPE, QorClass, &M_QLANYNewClass, nullptr,
                 qorDescribe<M_PIPE>("M_PIPE", "M_QLANY", {"M_PipeCreate"}, false, false))
QOR_DEFINE_CLASS(PIPE, M_PIPE, &QLANYNewClass, &M_PIPENewClass,
                 qorDescribe<PIPE>("PIPE", "QLANY",
                                   {"PipeOpen", "PipeClose", "PipeReadRecord", "PipeWriteRecord"},
                                   false, false))
QOR_DEFINE_CLASS(PIPEF, M_PIPE, &PIPENewClass, &M_PIPENewClass,
                 qorDescribe<PIPEF>("PIPEF", "PIPE",
                                    {"PipeFSetFileName", "PipeFQueryFileName", "PipeFSetMode",
                                     "PipeFQueryMode", "PipeFQueryPosition", "PipeFSetPosition",
                                     "PipeFQueryOpen", "PipeFQueryEndedTorn"},
                                    false, true))

PIPE* M_PIPE::M_PipeCreate(Environment* ev, std::uint32_t) { return qorNew<PIPE>(this, ev); }

std::uint32_t PIPE::PipeOpen(Environment*) { return FILE_ERROR_INVALID_HANDLE; }
std::uint32_t PIPE::PipeClose(Environment*) { return FILE_ERROR_INVALID_HANDLE; }
std::uint32_t PIPE::PipeReadRecord(Environment*, std::uint16_t*, std::string*) {
  return INDEX_RC_NOTOPEN;
}
std::uint32_t PIPE::PipeWriteRecord(Environment*, std::uint16_t, const void*, std::uint32_t) {
  return INDEX_RC_NOTOPEN;
}

struct PIPEF::State {
  char mode = 'r';
  // Reading ("r", "x"; "a" while it checks the tail). Bytes [rstart, rend) of
  // rbuf are the file's bytes from readOff on.
  int rfd = -1;
  std::vector<char> rbuf;
  std::size_t rstart = 0;
  std::size_t rend = 0;
  std::int64_t readOff = kHeaderSize;
  // Once a record can't be read, every read answers the same: INDEX_RC_END
  // for a torn tail, INDEX_RC_DAMAGED for damage.
  std::uint32_t stopped = 0;
  // Writing ("w", "x": the temporary file of replacement; "a": the index itself).
  int wfd = -1;
  replace_file::Writer replacement;
  std::string wbuf;  // "w", "x": records not yet written
  std::int64_t writeOff = kHeaderSize;
  std::uint32_t writeError = 0;  // "w", "x": a failed write dooms the close; "a": the end is unsure
  bool created = false;          // "a": the index was created by this open

  ~State() {
    if (rfd >= 0) sysio::close(rfd);
    // An uncommitted replacement is discarded by its writer.
    if (mode == 'a' && wfd >= 0) sysio::close(wfd);
  }

  // Makes at least need bytes available from readOff on, unless the file
  // ends first. The number available, or -1 with errno set.
  long long fill(std::size_t need) {
    while (rend - rstart < need) {
      if (rstart > 0) {
        std::memmove(rbuf.data(), rbuf.data() + rstart, rend - rstart);
        rend -= rstart;
        rstart = 0;
      }
      if (rbuf.size() < need || rbuf.size() < kBufferSize)
        rbuf.resize(need > kBufferSize ? need : kBufferSize);
      ssize_t n = sysio::read(rfd, rbuf.data() + rend, rbuf.size() - rend);
      if (n < 0) return -1;
      if (n == 0) break;
      rend += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(rend - rstart);
  }

  // Reads the record at readOff. 0 with its version and payload (either may
  // be null); INDEX_RC_END at the end of the file or at a torn tail;
  // INDEX_RC_DAMAGED for a damaged record; once stopped, the same from then
  // on; else the read's code.
  std::uint32_t readRecord(std::uint16_t* version, std::string* payload, const std::string& path,
                           bool logStop) {
    if (stopped) return stopped;
    long long avail = fill(kFrameHead);
    if (avail < 0) return readCode(errno);
    if (avail == 0) return INDEX_RC_END;
    std::size_t frame = 0;
    bool whole = false;
    if (avail >= static_cast<long long>(kFrameHead)) {
      frame = frameSizeOf(rbuf.data() + rstart);
      if (frame) {
        avail = fill(frame);
        if (avail < 0) return readCode(errno);
        whole = avail >= static_cast<long long>(frame) && frameChecks(rbuf.data() + rstart, frame);
      }
    }
    if (!whole) return stop(path, logStop);
    const char* f = rbuf.data() + rstart;
    if (version) *version = byte_order::get16(f);
    if (payload) payload->assign(f + kFrameHead, byte_order::get32(f + 4));
    rstart += frame;
    readOff += static_cast<std::int64_t>(frame);
    return 0;
  }

  // The record at readOff can't be read: reading ends there, at a torn tail
  // as at the end of the file, at damage with INDEX_RC_DAMAGED.
  std::uint32_t stop(const std::string& path, bool log) {
    struct stat sb;
    const bool torn = ::fstat(rfd, &sb) == 0 && tornTail(rfd, readOff, sb.st_size);
    stopped = torn ? INDEX_RC_END : INDEX_RC_DAMAGED;
    const long long at = static_cast<long long>(readOff - kHeaderSize);
    if (log && torn)
      MS_LOG("PIPEF", 4,
             "PipeReadRecord: folder index %s ends in a record cut short at position %lld "
             "(a write a crash interrupted); it is not an entry",
             path.c_str(), at);
    else if (log)
      MS_LOG("PIPEF", 5,
             "PipeReadRecord: damaged record at position %lld of folder index %s; reading ends "
             "there and the index is not changed (mailstor reindex rebuilds it)",
             at, path.c_str());
    return stopped;
  }

  void seekRead(std::int64_t absolute) {
    sysio::lseek(rfd, absolute, SEEK_SET);
    rstart = rend = 0;
    readOff = absolute;
    stopped = 0;
  }

  std::uint32_t flushWrites() {
    if (writeError) return writeError;
    if (!wbuf.empty()) {
      if (sysio::write(wfd, wbuf.data(), wbuf.size()) < 0) writeError = writeCode(errno);
      wbuf.clear();
    }
    return writeError;
  }

  // Opening "w", "x": the records go to a temporary file beside the index,
  // which replaces it at the close.
  std::uint32_t openTemp(const std::string& path) {
    if (int e = replacement.create(path)) return createCode(e);
    wfd = replacement.fd();
    wbuf = makeHeader();
    return 0;
  }

  // Opening "a": the index itself, created holding only its header when it
  // is missing, with its header checked and the writing position after its
  // last readable record.
  std::uint32_t openForAppending(const std::string& path) {
    int fd = sysio::open(path.c_str(), O_RDWR);
    if (fd < 0 && errno == ENOENT) {
      if (std::uint32_t rc = createEmptyIndex(path)) return rc;
      created = true;
      fd = sysio::open(path.c_str(), O_RDWR);
    }
    if (fd < 0) return writeCode(errno);
    wfd = fd;
    bool empty = false;
    if (std::uint32_t rc = checkHeader(fd, path, &empty)) return rc;
    if (empty) return giveHeader();
    const std::int64_t whole = wholeEnd(fd);
    if (whole > 0) {
      if (sysio::lseek(fd, whole, SEEK_SET) < 0) return writeCode(errno);
      writeOff = whole;
      return 0;
    }
    return appendAfterReadable(path);
  }

  // A file of no bytes (or a header cut short) counts as an empty index: it
  // is given its header.
  std::uint32_t giveHeader() {
    std::string header = makeHeader();
    if (sysio::ftruncate(wfd, 0) != 0 || sysio::lseek(wfd, 0, SEEK_SET) < 0 ||
        sysio::write(wfd, header.data(), header.size()) < 0)
      return writeCode(errno);
    writeOff = kHeaderSize;
    return 0;
  }

  // The end of the readable records, found by reading them from the start:
  // what follows it (a record torn by a crash, or damage) can't be read past,
  // and records appended behind it would never be found. A torn tail is cut
  // off; at damage nothing is appended.
  std::uint32_t appendAfterReadable(const std::string& path) {
    rfd = wfd;
    seekRead(kHeaderSize);
    std::uint32_t r;
    do r = readRecord(nullptr, nullptr, path, false);
    while (r == 0);
    rfd = -1;
    std::int64_t end = readOff;
    if (r == INDEX_RC_DAMAGED) {
      // Cutting here would lose the records behind the damage, and records
      // appended behind it would never be read.
      MS_LOG("PIPEF", 5,
             "PipeOpen: folder index %s is damaged at position %lld; nothing is appended "
             "(mailstor reindex rebuilds it)",
             path.c_str(), static_cast<long long>(end - kHeaderSize));
      return PIPE_ERROR_DAMAGED;
    }
    if (r != INDEX_RC_END) return r;
    struct stat sb;
    if (::fstat(wfd, &sb) == 0 && sb.st_size > end) {
      if (sysio::ftruncate(wfd, end) != 0) return writeCode(errno);
      MS_LOG("PIPEF", 4,
             "PipeOpen: cut the torn tail of folder index %s at position %lld (%lld bytes a "
             "crash left)",
             path.c_str(), static_cast<long long>(end - kHeaderSize),
             static_cast<long long>(sb.st_size - end));
    }
    if (sysio::lseek(wfd, end, SEEK_SET) < 0) return writeCode(errno);
    writeOff = end;
    return 0;
  }
};

PIPEF::PIPEF() = default;
PIPEF::~PIPEF() = default;

void PIPEF::qorUninit(Environment*) {
  if (state_ && (state_->mode == 'w' || state_->mode == 'x'))
    MS_LOG("PIPEF", 3, "PipeF: index %s not closed; what was written is discarded", path_.c_str());
  state_.reset();
}

std::uint32_t PIPEF::PipeFSetFileName(Environment*, const char* path) {
  if (state_) return FILE_ERROR_INVALID_PARAMETER;
  path_ = path ? path : "";
  return 0;
}

std::uint32_t PIPEF::PipeFSetMode(Environment*, const char* mode) {
  if (state_ || !mode || !mode[0] || mode[1] || !std::strchr("rwax", mode[0]))
    return FILE_ERROR_INVALID_PARAMETER;
  mode_ = mode[0];
  return 0;
}

namespace {

// Checks the header of an index open on fd (at offset 0). 0, with *empty
// set for a file of no bytes at all, or a code.
std::uint32_t checkHeader(int fd, const std::string& path, bool* empty) {
  char h[kHeaderSize];
  std::size_t got = 0;
  while (got < sizeof h) {
    ssize_t n = sysio::read(fd, h + got, sizeof h - got);
    if (n < 0) return readCode(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  *empty = got == 0;
  if (got == 0) return 0;
  // A creation cut short by a crash leaves part of the header, or zeros
  // where the file system had not written it yet: there is no record to
  // lose, and the file counts as an empty index.
  const std::string header = makeHeader();
  if ((got < sizeof h && (std::memcmp(h, header.data(), got) == 0 || allZero(h, got))) ||
      (allZero(h, got) && zeroRange(fd, kHeaderSize, std::numeric_limits<std::int64_t>::max()))) {
    MS_LOG("PIPEF", 4,
           "PipeOpen: folder index %s holds no record and no whole header (a creation "
           "a crash cut short); it counts as empty",
           path.c_str());
    *empty = true;
    return 0;
  }
  if (got < sizeof h || std::memcmp(h, kMagic, sizeof kMagic) != 0) {
    MS_LOG("PIPEF", 5, "PipeOpen: %s is not a folder index (mailstor reindex rebuilds it)",
           path.c_str());
    return PIPE_ERROR_NOT_AN_INDEX;
  }
  if (byte_order::get32(h + 12) != Crc32c(0, h, 12)) {
    MS_LOG("PIPEF", 5,
           "PipeOpen: the header of folder index %s is damaged (mailstor reindex "
           "rebuilds it)",
           path.c_str());
    return PIPE_ERROR_NOT_AN_INDEX;
  }
  std::uint16_t version = byte_order::get16(h + 8);
  std::uint16_t size = byte_order::get16(h + 10);
  if (version != kFormatVersion || size != kHeaderSize) {
    MS_LOG("PIPEF", 5,
           "PipeOpen: folder index %s has format version %u, which this build can't read",
           path.c_str(), version);
    return PIPE_ERROR_NOT_AN_INDEX;
  }
  return 0;
}

// The end of an index whose header has been checked, when its last record is
// whole and carries its length at its end: found from the end of the file
// alone, so that an append costs the same in a folder of any size. 0 when it
// can't be told so (a record of the older layout last, a torn or damaged
// tail): the caller then reads the records from the start. Damage before the
// last record is not looked for; the readers stop at it.
std::int64_t wholeEnd(int fd) {
  struct stat sb;
  if (::fstat(fd, &sb) != 0) return 0;
  const std::int64_t size = sb.st_size;
  if (size == kHeaderSize) return size;
  if (size < kHeaderSize + static_cast<std::int64_t>(kFrameOverhead)) return 0;
  char tail[kEndLength + kFrameTail];
  if (sysio::pread(fd, tail, sizeof tail, size - static_cast<std::int64_t>(sizeof tail)) !=
      static_cast<ssize_t>(sizeof tail))
    return 0;
  const std::uint32_t frame = byte_order::get32(tail);
  if (frame < kFrameOverhead || frame > kMaxFrame || frame > size - kHeaderSize) return 0;
  std::vector<char> record(frame);
  if (sysio::pread(fd, record.data(), frame, size - frame) != static_cast<ssize_t>(frame)) return 0;
  const char* f = record.data();
  if (byte_order::get16(f + 2) != kFlagEndLength || frameSizeOf(f) != frame ||
      !frameChecks(f, frame))
    return 0;
  return size;
}

// Opens an existing index for reading and checks its header. *cut: the file
// holds bytes but no whole header (a creation cut short, or zeros), which
// reads as an empty index.
std::uint32_t openForReading(const std::string& path, int* fdOut, bool* cut) {
  int fd = sysio::open(path.c_str(), O_RDONLY);
  if (fd < 0) return readCode(errno);
  bool empty = false;
  std::uint32_t rc = checkHeader(fd, path, &empty);
  if (rc) {
    sysio::close(fd);
    return rc;
  }
  struct stat sb;
  *cut = empty && ::fstat(fd, &sb) == 0 && sb.st_size > 0;
  *fdOut = fd;
  return 0;
}

// Creates a missing index holding only its header, whole or not at all: the
// header is written to a temporary file that is then linked under the name
// (which fails harmlessly when another writer created it meanwhile).
std::uint32_t createEmptyIndex(const std::string& path) {
  replace_file::Writer out;
  if (int e = out.create(path)) return createCode(e);
  std::string header = makeHeader();
  if (int e = out.write(header.data(), header.size())) return writeCode(e);
  int err = out.commitNoReplace();
  if (err != 0 && err != EEXIST) return writeCode(err);
  return 0;
}

}  // namespace

std::uint32_t PIPEF::PipeOpen(Environment*) {
  if (state_ || path_.empty()) return FILE_ERROR_INVALID_PARAMETER;
  auto st = std::make_unique<State>();
  st->mode = mode_;
  std::uint32_t rc = 0;
  switch (mode_) {
    case 'r': {
      bool cut = false;
      rc = openForReading(path_, &st->rfd, &cut);
      // Read as it reads at a torn tail: no entry, and the reading ended
      // at a cut.
      if (cut) st->stopped = INDEX_RC_END;
      break;
    }
    case 'x': {
      bool cut = false;  // a header cut short holds no entry to keep
      rc = openForReading(path_, &st->rfd, &cut);
      if (rc) break;
    }
      [[fallthrough]];
    case 'w':
      rc = st->openTemp(path_);
      break;
    case 'a':
      rc = st->openForAppending(path_);
      break;
    default:
      rc = FILE_ERROR_INVALID_PARAMETER;
  }
  if (rc) return rc;
  state_ = std::move(st);
  return 0;
}

std::uint32_t PIPEF::PipeReadRecord(Environment*, std::uint16_t* version, std::string* payload) {
  if (!state_ || state_->rfd < 0) return INDEX_RC_NOTOPEN;
  return state_->readRecord(version, payload, path_, true);
}

std::uint32_t PIPEF::PipeWriteRecord(Environment*, std::uint16_t version, const void* payload,
                                     std::uint32_t length) {
  if (!state_ || state_->wfd < 0) return INDEX_RC_NOTOPEN;
  State& st = *state_;
  if (version == 0 || (length && !payload)) return FILE_ERROR_INVALID_PARAMETER;
  if (length > PIPE_MAX_RECORD) return FILE_ERROR_BUFFER_OVERFLOW;
  std::string frame;
  const std::uint32_t frameLength = static_cast<std::uint32_t>(kFrameOverhead + length);
  frame.reserve(frameLength);
  byte_order::put16(frame, version);
  byte_order::put16(frame, kFlagEndLength);
  byte_order::put32(frame, length);
  frame.append(static_cast<const char*>(payload), length);
  byte_order::put32(frame, frameLength);
  byte_order::put32(frame, Crc32c(0, frame.data(), frame.size()));
  if (st.mode == 'a') {
    // Straight to the index, one write a record; a failed write is cut off
    // again so that the next record does not land behind a torn one.
    if (sysio::write(st.wfd, frame.data(), frame.size()) < 0) {
      std::uint32_t rc = writeCode(errno);
      st.writeError = rc;  // the end is no longer known for certain
      sysio::ftruncate(st.wfd, st.writeOff);
      sysio::lseek(st.wfd, st.writeOff, SEEK_SET);
      MS_LOG("PIPEF", 5, "PipeWriteRecord: can't append to folder index %s, rc=%u", path_.c_str(),
             rc);
      return rc;
    }
  } else {
    if (st.writeError) return st.writeError;
    st.wbuf += frame;
    if (st.wbuf.size() >= kBufferSize && st.flushWrites()) {
      MS_LOG("PIPEF", 5, "PipeWriteRecord: can't write new folder index for %s, rc=%u",
             path_.c_str(), st.writeError);
      return st.writeError;
    }
  }
  st.writeOff += static_cast<std::int64_t>(frame.size());
  return 0;
}

std::uint32_t PIPEF::PipeClose(Environment*) {
  if (!state_) return FILE_ERROR_INVALID_HANDLE;
  std::unique_ptr<State> st = std::move(state_);
  std::uint32_t rc = 0;
  if (st->rfd >= 0) {
    sysio::close(st->rfd);
    st->rfd = -1;
  }
  if (st->mode == 'a') {
    if (sysio::fsync(st->wfd) != 0) rc = writeCode(errno);
    if (sysio::close(st->wfd) != 0 && !rc) rc = writeCode(errno);
    st->wfd = -1;
    if (!rc && st->created) sysio::fsyncDirOf(path_.c_str());
  } else if (st->mode == 'w' || st->mode == 'x') {
    rc = st->flushWrites();
    if (!rc) {
      int err = st->replacement.commit();
      st->wfd = -1;
      if (err) rc = writeCode(err);
    }
    if (rc)
      MS_LOG("PIPEF", 5, "PipeClose: new folder index %s not written, rc=%u; the old one stays",
             path_.c_str(), rc);
  }
  return rc;
}

int PIPEF::PipeFQueryEndedTorn(Environment*) const {
  return state_ && state_->stopped == INDEX_RC_END ? 1 : 0;
}

std::int64_t PIPEF::PipeFQueryPosition(Environment*) {
  if (!state_) return -1;
  const State& st = *state_;
  return (st.rfd >= 0 ? st.readOff : st.writeOff) - kHeaderSize;
}

std::uint32_t PIPEF::PipeFSetPosition(Environment*, std::int64_t offset, std::int32_t origin) {
  if (!state_ || state_->rfd < 0) return FILE_ERROR_INVALID_PARAMETER;
  State& st = *state_;
  std::int64_t base;
  switch (origin) {
    case SEEK_SET:
      base = kHeaderSize;
      break;
    case SEEK_CUR:
      base = st.readOff;
      break;
    case SEEK_END: {
      struct stat sb;
      if (::fstat(st.rfd, &sb) != 0) return readCode(errno);
      base = sb.st_size < kHeaderSize ? kHeaderSize : sb.st_size;
      break;
    }
    default:
      return FILE_ERROR_INVALID_PARAMETER;
  }
  std::int64_t target = base + offset;
  if (target < kHeaderSize) return FILE_ERROR_INVALID_PARAMETER;
  st.seekRead(target);
  return 0;
}
