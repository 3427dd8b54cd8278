// The note sequence number of a folder, kept in "QLBOX.SEQ" in its directory.
//
// The file holds two slots of 32 bytes, each a line of text:
//   "SEQ1 nnnnnnnnnn cccccccc" padded with blanks to 31 characters, then '\n'
// where n is a number (ten decimal digits) and c the CRC-32C of the first 15
// characters (eight hex digits). The valid slot with the higher number
// counts: no number above it has been handed out. A new value is written
// over the other slot and flushed to disk, so a write torn by a crash leaves
// the previous value in the slot that was not touched.
//
// Flushing the slot for every note would cost a flush per copy delivered, so
// the slots hold a reservation: the highest number that may have been
// handed out. Behind them, a third line of 96 bytes says which numbers of
// the reservation are taken:
//   "SEQX llllllllll rrrrrrrrrr <boot id> cccccccc" padded to 95, then '\n'
// l the last number handed out, r the reservation it belongs to, the boot id
// of the kernel that wrote it and the CRC-32C of what comes before it. The
// line is written without a flush: it is only believed while the kernel that
// wrote it still runs (its page cache is then what every process reads) and
// the slots still hold its reservation. After a restart of the machine, or
// when the line is damaged or missing, numbering goes on above the
// reservation, so a number once handed out is never handed out again, even
// when the line lost its last writes; the reserved numbers not used are
// skipped. A new reservation is made, and flushed, when one is used up.
// Older readers of the file read the two slots only and go on above the
// reservation.
//
// The file itself is the lock: every caller opens it and holds an exclusive
// open-file-description lock (fcntl F_OFD_SETLKW, which holds between the
// hosts of a cluster file system) and a flock on its descriptor while it
// reads and writes. Both exclude other open descriptions, so threads of one
// process exclude each other exactly as processes do. The file is never replaced, so the lock stays
// on one inode. No other lock is taken while it is held.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/base/replace_file.h"
#include "internal/base/sysio.h"
#include "mailstor/base/crc32c.h"
#include "mailstor/base/file.h"
#include "mailstor/base/log.h"
#include "mailstor/base/qlobj.h"
#include "mailstor/server/folder_files.h"
#include "mailstor/server/folder_uid.h"

namespace {

constexpr std::size_t kSlotSize = 32;
constexpr std::size_t kSlots = 2;
constexpr std::size_t kCheckedChars = 15;  // "SEQ1 " and ten digits

// The line of the numbers taken, behind the slots.
constexpr std::size_t kTakenAt = kSlotSize * kSlots;
constexpr std::size_t kTakenSize = 96;
constexpr std::size_t kBootIdSize = 36;
// "SEQX ", two numbers and the boot id, each after a blank
constexpr std::size_t kTakenChecked = 5 + 10 + 1 + 10 + 1 + kBootIdSize;
constexpr std::size_t kFileSize = kTakenAt + kTakenSize;
// Numbers reserved by one flush of a slot.
constexpr std::uint32_t kReserve = 256;

struct Slot {
  bool present = false;  // the file reaches this slot
  bool valid = false;
  std::uint32_t number = 0;
};

struct Taken {
  bool valid = false;
  std::uint32_t last = 0, reserved = 0;
  std::string boot;
};

std::string boot_id() {
  std::string id = sysio::bootId();
  return id.size() == kBootIdSize ? id : std::string();
}

std::uint32_t crc_of(const char* text) { return Crc32c(0, text, kCheckedChars); }

Slot parse_slot(const char* p, std::size_t avail) {
  Slot s;
  if (avail < kSlotSize || p[kSlotSize - 1] != '\n' || std::memcmp(p, "SEQ1 ", 5) != 0) return s;
  std::uint64_t n = 0;
  for (std::size_t i = 5; i < kCheckedChars; ++i) {
    if (p[i] < '0' || p[i] > '9') return s;
    n = n * 10 + static_cast<std::uint64_t>(p[i] - '0');
  }
  if (p[kCheckedChars] != ' ' || n > 0xFFFFFFFFu) return s;
  std::uint32_t crc = 0;
  for (std::size_t i = kCheckedChars + 1; i < kCheckedChars + 9; ++i) {
    char c = p[i];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return s;
    crc = crc << 4 | static_cast<std::uint32_t>(v);
  }
  if (crc != crc_of(p)) return s;
  s.valid = true;
  s.number = static_cast<std::uint32_t>(n);
  return s;
}

Taken parse_taken(const char* p, std::size_t avail) {
  Taken t;
  if (avail < kTakenSize || p[kTakenSize - 1] != '\n' || std::memcmp(p, "SEQX ", 5) != 0) return t;
  std::uint64_t n[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    const char* q = p + 5 + 11 * k;
    for (int i = 0; i < 10; ++i) {
      if (q[i] < '0' || q[i] > '9') return t;
      n[k] = n[k] * 10 + static_cast<std::uint64_t>(q[i] - '0');
    }
    if (q[10] != ' ' || n[k] > 0xFFFFFFFFu) return t;
  }
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08X", Crc32c(0, p, kTakenChecked));
  if (p[kTakenChecked] != ' ' || std::memcmp(p + kTakenChecked + 1, crc, 8) != 0) return t;
  t.valid = true;
  t.last = static_cast<std::uint32_t>(n[0]);
  t.reserved = static_cast<std::uint32_t>(n[1]);
  t.boot.assign(p + 27, kBootIdSize);
  return t;
}

void format_taken(char* out, std::uint32_t last, std::uint32_t reserved, const std::string& boot) {
  std::memset(out, ' ', kTakenSize);
  char head[kTakenChecked + 1];
  std::snprintf(head, sizeof head, "SEQX %010u %010u %s", last, reserved, boot.c_str());
  std::memcpy(out, head, kTakenChecked);
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08X", Crc32c(0, head, kTakenChecked));
  std::memcpy(out + kTakenChecked + 1, crc, 8);
  out[kTakenSize - 1] = '\n';
}

// The last number handed out: the one the line of numbers taken gives while
// it is believed (the kernel that wrote it runs, its reservation is the one
// in force), else the reservation.
std::uint32_t last_taken(std::uint32_t reserved, const Taken& t) {
  const std::string boot = boot_id();
  if (t.valid && !boot.empty() && t.boot == boot && t.reserved == reserved && t.last <= reserved)
    return t.last;
  return reserved;
}

void format_slot(char* out, std::uint32_t number) {
  char head[kCheckedChars + 1];
  std::snprintf(head, sizeof head, "SEQ1 %010u", number);
  std::memset(out, ' ', kSlotSize);
  std::memcpy(out, head, kCheckedChars);
  char crc[10];
  std::snprintf(crc, sizeof crc, "%08X", crc_of(head));
  std::memcpy(out + kCheckedChars + 1, crc, 8);
  out[kSlotSize - 1] = '\n';
}

// The number of a name "n.ENV" (extension in any case) or "n" (a body-part
// directory), 0 for anything else.
std::uint32_t note_number(const char* name, bool directory) {
  std::uint64_t n = 0;
  const char* p = name;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + static_cast<std::uint64_t>(*p - '0');
    if (n > 0xFFFFFFFFu) return 0;
  }
  if (p == name) return 0;
  if (directory ? *p == '\0' : strcasecmp(p, ".ENV") == 0) return static_cast<std::uint32_t>(n);
  return 0;
}

// The highest note number found in the directory: where a lost or damaged
// sequence file starts again.
std::uint32_t highest_note_number(const std::string& dir) {
  std::uint32_t highest = 0;
  std::string pattern = dir + "/*.*";
  HDIR hdir = 0;
  char name[SFOLDER_PATH_BUFFER];
  std::uint32_t nameSize = sizeof name, attr = 0;
  std::uint32_t rc =
      FileFindFirst(pattern.c_str(), &hdir, FILE_ATTR_DIRECTORY, &nameSize, name, &attr);
  if (rc != 0) return 0;
  while (rc == 0) {
    std::uint32_t n = note_number(name, (attr & FILE_ATTR_DIRECTORY_BIT) != 0);
    if (n > highest) highest = n;
    nameSize = sizeof name;
    rc = FileFindNext(hdir, &nameSize, name, &attr);
  }
  FileFindClose(hdir);
  return highest;
}

class SequenceFile {
 public:
  explicit SequenceFile(std::string path) : path_(std::move(path)) {}
  ~SequenceFile() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      sysio::unlockWhole(fd_);
      sysio::close(fd_);
    }
  }
  SequenceFile(const SequenceFile&) = delete;
  SequenceFile& operator=(const SequenceFile&) = delete;

  bool open() {
    fd_ = sysio::open(path_.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd_ < 0) return false;
    // The open-file-description lock holds between hosts; the flock is the
    // one processes of earlier versions take.
    if (sysio::lockWhole(fd_, true, true) != 0 && errno != ENOLCK && errno != EOPNOTSUPP &&
        errno != EINVAL)
      return false;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }

  // Reads both slots and the line of numbers taken; created is true for a
  // new, empty file.
  void read(Slot slots[kSlots], bool* created, Taken* taken = nullptr) {
    char buf[kFileSize];
    std::size_t got = 0;
    if (::lseek(fd_, 0, SEEK_SET) == 0) {
      while (got < sizeof buf) {
        ssize_t r = sysio::read(fd_, buf + got, sizeof buf - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
    }
    *created = got == 0;
    for (std::size_t i = 0; i < kSlots; ++i) {
      slots[i] = got >= (i + 1) * kSlotSize ? parse_slot(buf + i * kSlotSize, got - i * kSlotSize)
                                            : Slot{};
      slots[i].present = got > i * kSlotSize;
    }
    if (taken) *taken = got > kTakenAt ? parse_taken(buf + kTakenAt, got - kTakenAt) : Taken{};
  }

  // A slot, flushed (and the directory with it when the file is new). A
  // new file gets both slots, so that the line behind them never leaves a
  // hole that reads as a damaged slot.
  bool write(std::size_t slot, std::uint32_t number, bool created) {
    char line[kSlotSize * kSlots];
    format_slot(line, number);
    std::size_t size = kSlotSize;
    if (created) {
      format_slot(line + kSlotSize, number);
      size = sizeof line;
      slot = 0;
    }
    if (sysio::pwrite(fd_, line, size, static_cast<off_t>(slot * kSlotSize)) !=
        static_cast<ssize_t>(size))
      return false;
    if (sysio::fdatasync(fd_) != 0) return false;
    if (created && sysio::fsyncDirOf(path_.c_str()) != 0) return false;
    return true;
  }

  // The line of numbers taken, not flushed: a restart of the machine
  // discards it whatever it holds.
  bool writeTaken(std::uint32_t last, std::uint32_t reserved, const std::string& boot) {
    char line[kTakenSize];
    format_taken(line, last, reserved, boot);
    return sysio::pwrite(fd_, line, sizeof line, static_cast<off_t>(kTakenAt)) ==
           static_cast<ssize_t>(sizeof line);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// ---------------------------------------------------------------- UIDVALIDITY
//
// QLBOX.UID is one line, "UID1 nnnnnnnnnn cccccccc\n": the value in ten
// decimal digits and the CRC-32C of the first 15 characters in eight hex
// digits. It is written whole under the sequence file's lock.

constexpr std::size_t kUidLine = 25;

std::string trimmed(const char* directory) {
  std::string dir(directory);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string uid_path(const std::string& dir) { return dir + "/" + SFOLDER_UID_FILE_NAME; }

// The value in the folder's file: 0 when missing (*missing) or damaged.
std::uint32_t read_uid(const std::string& dir, bool* missing) {
  *missing = false;
  int fd = sysio::open(uid_path(dir).c_str(), O_RDONLY);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return 0;
  }
  char buf[kUidLine + 1];
  ssize_t n = sysio::pread(fd, buf, sizeof buf, 0);
  sysio::close(fd);
  if (n != static_cast<ssize_t>(kUidLine) || buf[kUidLine - 1] != '\n' ||
      std::memcmp(buf, "UID1 ", 5) != 0)
    return 0;
  std::uint32_t crc = Crc32c(0, buf, kCheckedChars);
  std::uint64_t v = 0;
  for (std::size_t i = 5; i < kCheckedChars; ++i) {
    if (buf[i] < '0' || buf[i] > '9') return 0;
    v = v * 10 + static_cast<std::uint64_t>(buf[i] - '0');
  }
  char want[10];
  std::snprintf(want, sizeof want, "%08X", crc);
  if (buf[kCheckedChars] != ' ' || std::memcmp(buf + kCheckedChars + 1, want, 8) != 0 || v == 0 ||
      v > 0xFFFFFFFFu)
    return 0;
  return static_cast<std::uint32_t>(v);
}

bool write_uid(const std::string& dir, std::uint32_t value) {
  char head[kCheckedChars + 1];
  std::snprintf(head, sizeof head, "UID1 %010u", value);
  char line[kUidLine + 1];
  std::snprintf(line, sizeof line, "%s %08X\n", head, Crc32c(0, head, kCheckedChars));
  replace_file::Writer w;
  if (w.create(uid_path(dir)) != 0 || w.write(line, kUidLine) != 0 || w.commit() != 0) {
    MS_LOG("SFOLDER", 5, "SFolderUidValidity: can't write %s (%s), errno=%d", uid_path(dir).c_str(),
           w.failedStep(), errno);
    return false;
  }
  return true;
}

// A value never given before in this process, and above old.
std::uint32_t fresh_uid(std::uint32_t old) {
  static std::atomic<std::uint32_t> last{0};
  std::uint64_t v = static_cast<std::uint64_t>(::time(nullptr));
  v = std::max<std::uint64_t>(
      {v, static_cast<std::uint64_t>(old) + 1, static_cast<std::uint64_t>(last.load()) + 1, 1});
  if (v > 0xFFFFFFFFu) v = 1;  // past 2106, or a value at the top: start over
  std::uint32_t prev = last.load();
  while (prev < v && !last.compare_exchange_weak(prev, static_cast<std::uint32_t>(v))) {
  }
  return static_cast<std::uint32_t>(v);
}

bool uid_exists(const std::string& dir) {
  struct stat st {};
  return sysio::fstatat(AT_FDCWD, uid_path(dir).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The last number handed out, as SFolderAdjustSequenceNumber finds it; *lost
// when no slot was valid (the file missing or damaged).
std::uint32_t last_number(const Slot slots[kSlots], bool created, const std::string& dir,
                          const std::string& path, std::size_t* current, bool* lost) {
  *current = slots[1].valid && (!slots[0].valid || slots[1].number > slots[0].number) ? 1 : 0;
  const std::size_t other = 1 - *current;
  *lost = false;
  if (slots[*current].valid && !(slots[other].present && !slots[other].valid))
    return slots[*current].number;
  if (slots[*current].valid)
    // One slot is damaged: normally a write torn by a crash, which the other
    // slot survives; the folder's own notes guard against anything worse.
    return std::max(slots[*current].number, highest_note_number(dir));
  std::uint32_t last = highest_note_number(dir);
  *lost = true;
  if (!created)
    MS_LOG("SFOLDER", 4, "SFolderAdjustSequenceNumber: %s is damaged; numbering goes on after %u",
           path.c_str(), last);
  return last;
}
}  // namespace

std::uint32_t SFolderAdjustSequenceNumberOfDirectory(const char* directory,
                                                     std::int32_t increment) {
  if (!directory || !*directory) {
    MS_LOG("SFOLDER", 5, "SFolderAdjustSequenceNumber: folder has no physical name");
    return 0;
  }
  if (increment < 1) {
    // A number is handed out once: going back or standing still would give
    // a second note the name of an earlier one.
    MS_LOG("SFOLDER", 5, "SFolderAdjustSequenceNumber: increment %d refused for %s", increment,
           directory);
    return 0;
  }
  std::string dir(directory);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string path = dir + "/" + SFOLDER_SEQUENCE_FILE_NAME;

  SequenceFile file(path);
  if (!file.open()) {
    MS_LOG("SFOLDER", 5, "SFolderAdjustSequenceNumber: can't open %s, errno=%d", path.c_str(),
           errno);
    return 0;
  }
  Slot slots[kSlots];
  bool created = false;
  Taken taken;
  file.read(slots, &created, &taken);

  std::size_t current = 0;
  bool lost = false;
  const std::uint32_t reserved = last_number(slots, created, dir, path, &current, &lost);
  const std::uint32_t last = lost ? reserved : last_taken(reserved, taken);
  if (lost && uid_exists(dir)) {
    // Numbers handed out before may come again: clients must learn that the
    // folder's numbers no longer mean what they meant.
    std::uint32_t renewed = 0;
    bool missing = false;
    if (write_uid(dir, renewed = fresh_uid(read_uid(dir, &missing))))
      MS_LOG("SFOLDER", 4, "SFolderAdjustSequenceNumber: %s was lost; new UIDVALIDITY %u of %s",
             path.c_str(), renewed, dir.c_str());
  }
  if (static_cast<std::uint64_t>(last) + static_cast<std::uint32_t>(increment) > 0xFFFFFFFFu) {
    MS_LOG("SFOLDER", 5, "SFolderAdjustSequenceNumber: numbers of %s are exhausted", path.c_str());
    return 0;
  }
  const std::uint32_t next = last + static_cast<std::uint32_t>(increment);
  const std::string boot = boot_id();
  std::uint32_t reserve = reserved;
  // A damaged slot is written over now, so that it is not taken for a torn
  // write again (which makes every caller look through the folder).
  const bool damaged = slots[1 - current].present && !slots[1 - current].valid;
  if (next > reserved || lost || damaged || boot.empty()) {
    // A new reservation, on disk before a number of it is handed out. It is
    // written over the slot that does not hold the one in force.
    reserve = boot.empty() ? next
                           : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                 0xFFFFFFFFu, static_cast<std::uint64_t>(next) + kReserve - 1));
    const std::size_t target = slots[current].valid ? 1 - current : 0;
    if (!file.write(target, reserve, created)) {
      MS_LOG("SFOLDER", 5, "SFolderAdjustSequenceNumber: can't write %s, errno=%d", path.c_str(),
             errno);
      return 0;
    }
  }
  // A number whose taking could not be written is not handed out: the next
  // caller would take it again.
  if (!boot.empty() && !file.writeTaken(next, reserve, boot)) {
    MS_LOG("SFOLDER", 5, "SFolderAdjustSequenceNumber: can't write %s, errno=%d", path.c_str(),
           errno);
    return 0;
  }
  return next;
}

std::uint32_t SFolderAdjustSequenceNumber(StoreHandle* folder, std::int32_t increment) {
  Environment ev;
  const char* dir = folder ? folder->StoreHandleQueryName(&ev) : nullptr;
  return SFolderAdjustSequenceNumberOfDirectory(dir, increment);
}

std::uint32_t SFolderQueryUidValidity(const char* directory) {
  if (!directory || !*directory) return 0;
  const std::string dir = trimmed(directory);
  bool missing = false;
  if (std::uint32_t v = read_uid(dir, &missing)) return v;
  const std::string path = dir + "/" + SFOLDER_SEQUENCE_FILE_NAME;
  SequenceFile file(path);
  if (!file.open()) {
    MS_LOG("SFOLDER", 5, "SFolderQueryUidValidity: can't open %s, errno=%d", path.c_str(), errno);
    return 0;
  }
  // Another caller may have made it while this one waited for the lock.
  if (std::uint32_t v = read_uid(dir, &missing)) return v;
  if (!missing)
    MS_LOG("SFOLDER", 4, "SFolderQueryUidValidity: %s is damaged; the folder gets a new one",
           uid_path(dir).c_str());
  Slot slots[kSlots];
  bool created = false;
  file.read(slots, &created);
  std::size_t current = 0;
  bool lost = false;
  const std::uint32_t last = last_number(slots, created, dir, path, &current, &lost);
  // The sequence file is on disk before the UIDVALIDITY, so that from now on
  // a missing one was lost.
  if (lost && !file.write(slots[current].valid ? 1 - current : 0, last, created)) {
    MS_LOG("SFOLDER", 5, "SFolderQueryUidValidity: can't write %s, errno=%d", path.c_str(), errno);
    return 0;
  }
  const std::uint32_t v = fresh_uid(0);
  return write_uid(dir, v) ? v : 0;
}

std::uint32_t SFolderRenewUidValidity(const char* directory) {
  if (!directory || !*directory) return 0;
  const std::string dir = trimmed(directory);
  const std::string path = dir + "/" + SFOLDER_SEQUENCE_FILE_NAME;
  SequenceFile file(path);
  if (!file.open()) {
    MS_LOG("SFOLDER", 5, "SFolderRenewUidValidity: can't open %s, errno=%d", path.c_str(), errno);
    return 0;
  }
  bool missing = false;
  const std::uint32_t v = fresh_uid(read_uid(dir, &missing));
  return write_uid(dir, v) ? v : 0;
}

std::uint32_t SFolderQueryUidNext(const char* directory) {
  if (!directory || !*directory) return 0;
  const std::string dir = trimmed(directory);
  const std::string path = dir + "/" + SFOLDER_SEQUENCE_FILE_NAME;
  int fd = sysio::open(path.c_str(), O_RDONLY);
  Slot slots[kSlots];
  Taken taken;
  bool created = true;
  if (fd >= 0) {
    // A reader takes the lock shared: a writer's slot is whole when it sees it.
    sysio::lockWhole(fd, false, true);
    while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    char buf[kFileSize];
    ssize_t got = sysio::pread(fd, buf, sizeof buf, 0);
    sysio::close(fd);
    std::size_t n = got > 0 ? static_cast<std::size_t>(got) : 0;
    created = n == 0;
    for (std::size_t i = 0; i < kSlots; ++i) {
      slots[i] =
          n >= (i + 1) * kSlotSize ? parse_slot(buf + i * kSlotSize, n - i * kSlotSize) : Slot{};
      slots[i].present = n > i * kSlotSize;
    }
    if (n > kTakenAt) taken = parse_taken(buf + kTakenAt, n - kTakenAt);
  }
  std::size_t current = 0;
  bool lost = false;
  std::uint32_t last = highest_note_number(dir);
  if (slots[0].valid || slots[1].valid) {
    last = last_number(slots, created, dir, path, &current, &lost);
    if (!lost) last = last_taken(last, taken);
  }
  return last == 0xFFFFFFFFu ? 0 : last + 1;
}
