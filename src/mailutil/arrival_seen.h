// MAILUTIL: hand-overs already delivered. An MTA that never heard a
// receiving program's answer (it was killed after its log was published)
// hands the letter over again; so may one whose answer came after its own
// time-out. The server remembers, for a window the admin sets, which
// recipient got which hand-over, and a second hand-over of it serves that
// recipient no second time.
//
// A hand-over is known by its sender (the owner of its arrival log, so no
// sender can silence another's mail; for a log the server wrote itself, the
// peer its line names: the LMTP client) and the MTA's queue ID when the log
// records one, else the SHA-256 digest of the letter. The records are kept
// in the arrival directory's file "handovers.seen", one a line:
//   SECONDS STEM KEY USER ADDRESSEE
// (the time of the copy, the stem of the log that made it, then what the
// log's served line says). A log's own records never stop its own
// delivery: its served lines and stamps say what it made before a crash.
#pragma once

#include <sys/types.h>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace arrival {

// The records' file in the arrival directory.
inline constexpr const char* kSeenFileName = "handovers.seen";
// The window when the profile sets none: a day, well beyond the MTAs'
// retry intervals.
inline constexpr long kSeenDefaultWindow = 24 * 3600;

// The window in seconds the profile's MAIL line sets with
// :duplicatewindow.N (N seconds, or with s, m, h or d), the default
// without one; 0 turns the check off. A value that cannot be read is a
// level 4 record, and the default holds.
long SeenWindow();

// The SHA-256 digest of the open file's content, in hexadecimal; "" when
// it cannot be read.
std::string FileDigest(int fd);

// The SHA-256 digest of size bytes at data, in hexadecimal.
std::string DataDigest(const void* data, std::size_t size);

// Who handed over the letter of a log owned by logOwner: the peer the log
// names when the server wrote it itself (no sender can name another peer),
// else the owner's user ID number.
std::string HandoverSender(uid_t logOwner, const std::string& peer);

// The key of one hand-over: its sender (the user ID number, or the peer),
// then "q:" and the queue ID, or "d:" and the digest.
std::string HandoverKey(const std::string& sender, const std::string& queueId,
                        const std::string& digest);
inline std::string HandoverKey(uid_t sender, const std::string& queueId,
                               const std::string& digest) {
  return HandoverKey(std::to_string(static_cast<unsigned long>(sender)), queueId, digest);
}

struct Item;
// Has the delivery of a claimed log record its copies as a hand-over
// delivered, for an item whose record nobody set up (a receiving server of
// the process delivers its own log): the key is read from the log (its
// owner or peer, its queue ID) and the letter. Nothing when the profile
// turns the check off or the log cannot be read.
void AttachSeen(const char* mailPath, Item* item);

class SeenHandovers {
 public:
  // The table of the open arrival directory dir (one per directory in the
  // process, loaded on first use, records older than the window dropped).
  // Null when its file cannot be opened (a level 4 record: the check is
  // off then).
  static SeenHandovers* Of(int dirFd, const std::string& dir, long window);

  // Whether user (named as addressee) got the hand-over key through a
  // log other than the one of the stem.
  bool has(const std::string& key, const std::string& user, const std::string& addressee,
           const std::string& stem);
  // Records that user got it through the log of the stem (appended; on
  // disk after flush()).
  void add(const std::string& key, const std::string& user, const std::string& addressee,
           const std::string& stem);
  // Flushes what add() appended. False when it could not be. Workers that
  // flush at once share one flush: a call returns once a flush that began
  // after its appends is over, and appends go on while one runs.
  bool flush();

  // One delivery of a hand-over at a time: false when another is in
  // progress (its log is then left for a later pass).
  bool reserve(const std::string& key);
  void release(const std::string& key);

 private:
  SeenHandovers() = default;
  bool load(int dirFd, const std::string& dir, long window);

  std::mutex m_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  long window_ = 0;
  std::string path_;
  std::uint64_t appended_ = 0;     // lines appended so far
  std::uint64_t flushedUpTo_ = 0;  // of them, those a finished flush covers
  bool flushing_ = false;
  std::condition_variable flushed_;
  struct Copy {
    std::time_t when;
    std::string stem;
  };
  std::map<std::string, Copy> seen_;  // by "KEY USER ADDRESSEE"
  std::set<std::string> busy_;
};

}  // namespace arrival
