// A server session whose notifications are recorded, for tests that check
// what a session's client is told.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "mailstor/server/ssession.h"

struct RecordedNotification {
  std::uint32_t code = 0;
  std::uint32_t reserved = 0;
  std::vector<QLOBJ*> objects;  // as passed; the objects may be gone or reused since
  std::uint32_t count = 0;
  std::uint32_t mode = 0;
  // Taken from the objects during the call (INDEX entries; empty/0 otherwise).
  std::vector<std::string> fileNames;
  std::vector<std::uint32_t> kinds;
  std::vector<std::uint32_t> childCounts;
  // Of every object: the handle and parent handle it carried, and its class name.
  std::vector<StoreHandle*> handles;
  std::vector<StoreHandle*> parentHandles;
  std::vector<std::string> classes;
  std::vector<int> handlesLive;  // the handle carried was a live HANDLE during the call
};

class RecordingSession {
 public:
  // A new SSESSION with that root directory and user ID (either may be empty).
  explicit RecordingSession(const std::string& root = "", const std::string& userId = "");
  ~RecordingSession();  // frees the session unless released
  RecordingSession(const RecordingSession&) = delete;
  RecordingSession& operator=(const RecordingSession&) = delete;

  SSESSION* session() const { return session_; }
  // Hands the session over to the caller, who frees it; recording goes on
  // while this object lives.
  SSESSION* release();

  std::vector<RecordedNotification> notifications() const;
  std::size_t count() const;
  // Notifications of that code.
  std::vector<RecordedNotification> withCode(std::uint32_t code) const;
  void clear();
  // What SessionPostNotification answers from now on (0 by default).
  void setAnswer(std::uint32_t answer);

 private:
  static std::uint32_t record(void* context, SESSION* session, std::uint32_t code, QLOBJ** objects,
                              std::uint32_t count, std::uint32_t mode);
  SSESSION* session_ = nullptr;
  bool owned_ = true;
  mutable std::mutex mutex_;
  std::vector<RecordedNotification> records_;
  std::uint32_t answer_ = 0;
};
