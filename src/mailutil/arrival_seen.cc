// MAILUTIL: hand-overs already delivered (internal/mailutil/arrival_seen.h).
#include "internal/mailutil/arrival_seen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "internal/base/path.h"
#include "internal/base/replace_file.h"
#include "internal/base/sysio.h"
#include "internal/mailutil/mailutil_arrival.h"
#include "mailstor/base/avp.h"
#include "mailstor/base/gmlstr.h"
#include "mailstor/base/log.h"
#include "mailstor/base/mengine.h"
#include "mailstor/mailutil/arrival_protocol.h"
#include "mailstor/module.h"

namespace arrival {

namespace {

// Keeps, for each arrival directory, a table in memory and a text file of which recipient got
// which hand-over, so that a repeated one can be recognised. AttachSeen builds the hand-over's key
// from its log, with a Sha256 digest of the letter when there is no queue ID, and puts the key and
// the directory's table on the item. Of finds the table and has load read the file again when the
// name no longer leads to the file held open. On the table, add changes memory and appends a line,
// and flush then syncs it. Each table's m_ guards its state.
constexpr const char* kModule = "MAILUTIL";

// SHA-256 (FIPS 180-4), enough of it to digest a file.
class Sha256 {
 public:
  // Cuts the input into 64-byte blocks, so the digest doesn't depend on how the caller splits the
  // data. With an empty block_, 100 bytes compress one block and leave 36 waiting; used_ is below
  // 64 whenever this returns.
  void update(const unsigned char* p, std::size_t n) {
    length_ += n;
    while (n > 0) {
      std::size_t take = std::min(n, sizeof block_ - used_);
      std::memcpy(block_ + used_, p, take);
      used_ += take;
      p += take;
      n -= take;
      if (used_ == sizeof block_) {
        compress(block_);
        used_ = 0;
      }
    }
  }
  // Adds the padding and gives the digest as 64 hex digits. It changes the running state, so an
  // object serves for one digest only.
  std::string hex() {
    // Taken before the padding, because update counts the padding bytes in length_ too.
    const std::uint64_t bits = length_ * 8;
    const unsigned char one = 0x80, zero = 0;
    // The marker and the zeros leave 8 bytes free for the bit count. After a 3-byte message that
    // is 1 marker and 52 zeros; after 60 bytes the zeros run on into another block.
    update(&one, 1);
    while (used_ != 56) update(&zero, 1);
    unsigned char len[8];
    // The bit count goes in most significant byte first.
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    update(len, 8);
    std::string out;
    char buf[9];
    for (std::uint32_t v : h_) {
      std::snprintf(buf, sizeof buf, "%08x", v);
      out += buf;
    }
    return out;
  }

 private:
  // n must be 1 to 31, since a shift by 32 is undefined; the callers here pass constants from 2 to
  // 25.
  static std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
  void compress(const unsigned char* b) {
    static constexpr std::uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    std::uint32_t w[64];
    // Words are read as big-endian byte by byte, so the host's byte order and the alignment of b
    // don't matter.
    for (int i = 0; i < 16; ++i)
      w[i] = (std::uint32_t(b[4 * i]) << 24) | (std::uint32_t(b[4 * i + 1]) << 16) |
             (std::uint32_t(b[4 * i + 2]) << 8) | std::uint32_t(b[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
      std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The second working variable is bb because b is the block parameter.
    std::uint32_t a = h_[0], bb = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6],
                  h = h_[7];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t t1 =
          h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & bb) ^ (a & c) ^ (bb & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = bb;
      bb = a;
      a = t1 + t2;
    }
    // Adding to the old state, not replacing it, chains this block to those before it.
    h_[0] += a;
    h_[1] += bb;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
    h_[5] += f;
    h_[6] += g;
    h_[7] += h;
  }

  std::array<std::uint32_t, 8> h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  unsigned char block_[64]{};
  std::size_t used_ = 0;
  std::uint64_t length_ = 0;
};

// "N", "Ns", "Nm", "Nh" or "Nd" in seconds; -1 when it is none of them.
long parse_window(const std::string& v) {
  if (v.empty()) return -1;
  std::size_t digits = 0;
  while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
  // At most nine digits, so that strtol stays in range, and at most one character after them. "90"
  // gives 90 and "2h" gives 7200, while "h", "1hh" and "2 h" give -1.
  if (digits == 0 || digits > 9 || v.size() > digits + 1) return -1;
  long n = std::strtol(v.substr(0, digits).c_str(), nullptr, 10);
  if (digits == v.size()) return n;
  switch (v[digits]) {
    case 's':
      return n;
    case 'm':
      return n * 60;
    case 'h':
      return n * 3600;
    case 'd':
      return n * 86400;
  }
  return -1;
}

// Both load and add depend on this layout: the text after a line's second space must equal the ID
// built here, or has would not find a record after a restart.
std::string record_id(const std::string& key, const std::string& user,
                      const std::string& addressee) {
  return key + " " + user + " " + addressee;
}

}  // namespace

long SeenWindow() {
  Environment ev;
  AVPLIST* profile = pServerMailEngine ? pServerMailEngine->MEngineQueryProfile(&ev) : nullptr;
  AVP* pair = profile ? profile->AvpListFind(&ev, "MAIL") : nullptr;
  // The type is checked before the static_cast, which checks nothing itself.
  const char* value = pair && qorObjIsA(pair, AVPSTRClass())
                          ? static_cast<AVPSTR*>(pair)->AvpStrQueryValue(&ev)
                          : nullptr;
  char* text = value ? GmlStrParseValue(value, "duplicatewindow", nullptr, 0) : nullptr;
  if (!text) return kSeenDefaultWindow;
  const std::string v = text;
  std::free(text);
  long window = parse_window(v);
  // 0 is a valid setting and is passed on, so only -1 falls through to the record and the default.
  if (window >= 0) return window;
  MS_LOG(kModule, 4,
         "MailStoreNewMailThread: the profile's :duplicatewindow.%s is not a number of seconds "
         "(or of minutes, hours or days with m, h or d); a day is used",
         v.c_str());
  return kSeenDefaultWindow;
}

std::string FileDigest(int fd) {
  Sha256 sha;
  std::vector<unsigned char> buf(1 << 16);
  // Reading at explicit offsets leaves the descriptor's own file position alone, so a caller can
  // pass one that is in use elsewhere.
  for (off_t off = 0;;) {
    ssize_t n = sysio::pread(fd, buf.data(), buf.size(), off);
    if (n < 0) return std::string();
    if (n == 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(n));
    off += n;
  }
  return sha.hex();
}

std::string DataDigest(const void* data, std::size_t size) {
  Sha256 sha;
  sha.update(static_cast<const unsigned char*>(data), size);
  return sha.hex();
}

std::string HandoverSender(uid_t logOwner, const std::string& peer) {
  // The peer counts only in a log owned by the server's own user. A log of user 1000 gives "1000",
  // whatever peer it names.
  if (logOwner == ::geteuid() && !peer.empty()) return peer;
  return std::to_string(static_cast<unsigned long>(logOwner));
}

std::string HandoverKey(const std::string& who, const std::string& queueId,
                        const std::string& digest) {
  if (who.empty()) return std::string();
  // The q or d mark keeps a queue ID from matching a digest of the same text: sender "1000" with
  // queue ID "A7" gives "1000:q:A7". With neither of the two, the key is empty and AttachSeen sets
  // nothing up.
  if (!queueId.empty()) return who + ":q:" + queueId;
  if (!digest.empty()) return who + ":d:" + digest;
  return std::string();
}

void AttachSeen(const char* mailPath, Item* item) {
  if (item->seenDecided) return;
  // Set before the work, so an early return below is final for this item and isn't tried again.
  item->seenDecided = true;
  if (item->seen || item->logFd < 0 || !mailPath || !*mailPath) return;
  const long window = SeenWindow();
  if (window <= 0) return;
  MailStoreArrivalLogContent log;
  struct stat st;
  if (!MailStoreArrivalReadLogFile(item->logFd, &log) || ::fstat(item->logFd, &st) != 0) return;
  std::string digest;
  // The letter is read only when the log has no queue ID. A failed read leaves digest empty, which
  // makes the key empty as well.
  if (log.queueId.empty()) {
    int fd = item->mailFd >= 0 ? item->mailFd : sysio::open(mailPath, O_RDONLY);
    if (fd < 0) return;
    digest = FileDigest(fd);
    // Only a descriptor opened here is closed; the item keeps its own.
    if (fd != item->mailFd) sysio::close(fd);
  }
  const std::string key = HandoverKey(HandoverSender(st.st_uid, log.peer), log.queueId, digest);
  if (key.empty()) return;
  const std::string path = mailPath;
  const std::size_t slash = path.rfind('/');
  // "/in/a.txt" gives "/in", "/a.txt" gives "/", and "a.txt" gives ".".
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  int dirFd = item->dirFd >= 0 ? item->dirFd : sysio::openDir(dir.c_str());
  if (dirFd < 0) return;
  SeenHandovers* seen = SeenHandovers::Of(dirFd, dir, window);
  // The table keeps its own descriptor of the records' file and not dirFd, so this one can go now.
  if (dirFd != item->dirFd) sysio::close(dirFd);
  if (!seen) return;
  item->seen = seen;
  item->seenKey = key;
  // Drops a dot and a three-letter extension, so "abc.txt" becomes "abc"; a name of four
  // characters or fewer stays whole.
  item->seenStem = base.size() > 4 ? base.substr(0, base.size() - 4) : base;
}

// Tables go by device and inode, so two paths to one directory share a table. They are not removed
// from the map, so the pointer returned stays good while the process runs.
SeenHandovers* SeenHandovers::Of(int dirFd, const std::string& dir, long window) {
  static std::mutex tablesMutex;
  static std::map<std::pair<dev_t, ino_t>, std::unique_ptr<SeenHandovers>> tables;
  struct stat ds;
  if (::fstat(dirFd, &ds) != 0) return nullptr;
  std::lock_guard<std::mutex> g(tablesMutex);
  std::unique_ptr<SeenHandovers>& t = tables[{ds.st_dev, ds.st_ino}];
  if (!t) t.reset(new SeenHandovers());
  // load expects m_ to be held. The order is tablesMutex first, then m_; the other methods take m_
  // alone.
  std::lock_guard<std::mutex> tg(t->m_);
  // The file it holds must still be the directory's (a directory made
  // again under the same inode, a file an admin removed).
  struct stat fs;
  bool current = t->fd_ >= 0 &&
                 sysio::fstatat(dirFd, kSeenFileName, &fs, AT_SYMLINK_NOFOLLOW) == 0 &&
                 fs.st_dev == t->dev_ && fs.st_ino == t->ino_;
  if (!current && !t->load(dirFd, dir, window)) return nullptr;
  // Set on each call, so a changed profile takes effect in has without a reload.
  t->window_ = window;
  return t.get();
}

bool SeenHandovers::load(int dirFd, const std::string& dir, long window) {
  // The old state goes first: after a failure fd_ is -1, and the next call of Of tries to load
  // again.
  if (fd_ >= 0) sysio::close(fd_);
  fd_ = -1;
  seen_.clear();
  flushedUpTo_ = appended_;  // what was appended went to the file before
  path_ = pathname::Join(dir, kSeenFileName);
  int fd = sysio::openat(dirFd, kSeenFileName, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    MS_LOG(kModule, 4,
           "MailStoreNewMailThread: can't keep the record of delivered hand-overs in %s (%s); "
           "a letter an MTA hands over twice may be delivered twice",
           path_.c_str(), fd < 0 ? std::strerror(errno) : "not a regular file of the server's");
    if (fd >= 0) sysio::close(fd);
    return false;
  }
  std::string text;
  std::vector<char> buf(1 << 16);
  for (off_t off = 0;;) {
    ssize_t n = sysio::pread(fd, buf.data(), buf.size(), off);
    if (n <= 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
    off += n;
  }
  const std::time_t now = std::time(nullptr);
  std::size_t expired = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;  // a line a crash cut short
    const std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    std::size_t sp = line.find(' ');
    std::size_t sp2 = sp == std::string::npos ? sp : line.find(' ', sp + 1);
    // A line without a time, a stem and a second space is skipped, and the rest are still read.
    if (sp == std::string::npos || sp == 0 || sp2 == std::string::npos || sp2 == sp + 1) continue;
    const std::time_t when = static_cast<std::time_t>(std::strtoll(line.c_str(), nullptr, 10));
    if (window > 0 && when + window < now) {
      ++expired;
      continue;
    }
    // "1700000000 abc 1000:q:A7 bob b@x" gives that time, the stem "abc" and the ID "1000:q:A7 bob
    // b@x". Only the first two spaces split the line. For a repeated ID the later line wins.
    seen_[line.substr(sp2 + 1)] = Copy{when, line.substr(sp + 1, sp2 - sp - 1)};
  }
  // Records past the window go when they are most of the file.
  if (expired > 0 && expired >= seen_.size()) {
    replace_file::Writer out;
    std::string kept;
    for (const auto& [id, copy] : seen_)
      kept += std::to_string(copy.when) + " " + copy.stem + " " + id + "\n";
    if (out.createAt(dirFd, kSeenFileName) == 0 && out.write(kept.data(), kept.size()) == 0 &&
        out.commit() == 0) {
      sysio::close(fd);
      // The old descriptor still refers to the file that was replaced, so the name is opened again
      // and st is refreshed for dev_ and ino_. If the rewrite itself fails, the old file stays in
      // use.
      fd = sysio::openat(dirFd, kSeenFileName, O_RDWR | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) sysio::close(fd);
        return false;
      }
    }
  }
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return true;
}

bool SeenHandovers::has(const std::string& key, const std::string& user,
                        const std::string& addressee, const std::string& stem) {
  std::lock_guard<std::mutex> g(m_);
  auto it = seen_.find(record_id(key, user, addressee));
  // With a window of 86400, a copy made at 1000 counts up to and including 87400, the same limit
  // load uses.
  return it != seen_.end() && it->second.stem != stem &&
         (window_ <= 0 || it->second.when + window_ >= std::time(nullptr));
}

void SeenHandovers::add(const std::string& key, const std::string& user,
                        const std::string& addressee, const std::string& stem) {
  std::lock_guard<std::mutex> g(m_);
  const std::string id = record_id(key, user, addressee);
  const std::time_t now = std::time(nullptr);
  auto it = seen_.find(id);
  // A log delivered again after a crash keeps its first time and adds no second line.
  if (it != seen_.end() && it->second.stem == stem) return;
  seen_[id] = Copy{now, stem};
  const std::string line = std::to_string(now) + " " + stem + " " + id + "\n";
  // Memory is updated even when the write fails, so has still knows the copy while this table
  // stays loaded. Only whole lines count in appended_.
  if (fd_ >= 0 && sysio::write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size()))
    ++appended_;
  else
    MS_LOG(kModule, 4, "MailStoreNewMailThread: can't record the hand-over to %s in %s: %s",
           user.c_str(), path_.c_str(), std::strerror(errno));
}

bool SeenHandovers::flush() {
  std::unique_lock<std::mutex> g(m_);
  // Fixed on entry, so lines that others append later don't prolong the wait.
  const std::uint64_t want = appended_;
  for (;;) {
    if (flushedUpTo_ >= want) return true;
    if (!flushing_) break;
    // If a flush covering 5 lines runs while this call wants 6, it wakes, finds 5 and starts its
    // own. The same happens after a failed flush.
    flushed_.wait(g);  // the flush running may cover this call's appends
  }
  flushing_ = true;
  const std::uint64_t upTo = appended_;
  // A descriptor of its own: the table may open its file anew meanwhile.
  int fd = fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1;
  // The sync runs without the lock, so has and add don't wait for the disk.
  g.unlock();
  bool ok = fd >= 0 && sysio::fdatasync(fd) == 0;
  int err = errno;
  if (fd >= 0) sysio::close(fd);
  g.lock();
  flushing_ = false;
  // load may have moved flushedUpTo_ further on meanwhile, so it is only ever raised here.
  if (ok && upTo > flushedUpTo_) flushedUpTo_ = upTo;
  flushed_.notify_all();
  // The close and the locking may have changed errno; the caller gets the value left by the sync.
  errno = err;
  return ok;
}

// Doesn't wait: the first caller gets true, and others get false until release is called with the
// same key. The set is in memory only, so a restart clears it.
bool SeenHandovers::reserve(const std::string& key) {
  std::lock_guard<std::mutex> g(m_);
  return busy_.insert(key).second;
}

void SeenHandovers::release(const std::string& key) {
  std::lock_guard<std::mutex> g(m_);
  busy_.erase(key);
}

}  // namespace arrival
