// MAILUTIL: serve notices new arrival logs by itself. A receiving program
// posts the arrival event after it publishes a log, but a post can be lost
// (the event of another site, a program killed between the two steps, a
// semaphore it may not open). serve therefore also watches the arrival
// directory (inotify: a log renamed or written into place there posts the
// event in the server itself) and scans the directory every few seconds
// whatever it hears, so that a lost post delays nothing for long.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "mailstor/base/sem.h"

namespace arrival {

// How often serve scans the arrival directory without being told.
inline constexpr int kRescanMilliseconds = 2000;

class ArrivalWatch {
 public:
  // Watches the directory and posts hev for each new log; without inotify
  // (a level 4 record) it does nothing, and the rescans remain.
  ArrivalWatch(const std::string& dir, HEV hev);
  ~ArrivalWatch();
  ArrivalWatch(const ArrivalWatch&) = delete;
  ArrivalWatch& operator=(const ArrivalWatch&) = delete;

  bool watching() const { return thread_.joinable(); }

 private:
  void run();

  HEV hev_;
  int inotifyFd_ = -1;
  int stopFd_ = -1;  // an eventfd that ends the watch
  std::thread thread_;
};

// A file's identity and age, to notice that it was replaced or changed.
struct FileStamp {
  bool exists = false;
  unsigned long long dev = 0, ino = 0, size = 0;
  long long mtimeNs = 0, ctimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp StampFile(const std::string& path);

}  // namespace arrival
