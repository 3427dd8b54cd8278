// Shared by the arrival and delivery tests: a mail root with its arrival
// directory, users' mailboxes, a profile loaded into the server mail engine,
// an event of the test's own namespace, and the new-mail thread run on its
// own thread with its log records captured.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mailstor/base/log.h"
#include "mailstor/base/mengine.h"
#include "mailstor/base/sem.h"
#include "mailstor/event/event.h"
#include "mailstor/mailstor.h"
#include "mailstor/mailutil/arrival.h"
#include "mailstor/module.h"
#include "mailstor/store/storage.h"
#include "reindex_fixture.h"
#include "support/start_up.h"
#include "support/temp_dir.h"

// Log records, with a wait for a record to appear.
class RecordLog {
 public:
  RecordLog() {
    old_ = LogQueryThreshold();
    LogSetThreshold(0);
    LogSetSink([this](const LogRecord& r) {
      std::lock_guard<std::mutex> g(m_);
      records_.push_back(r);
      cv_.notify_all();
    });
  }
  ~RecordLog() {
    LogSetSink(nullptr);
    LogSetThreshold(old_);
  }
  int count(const std::string& fragment, int level = -1) const {
    std::lock_guard<std::mutex> g(m_);
    return countLocked(fragment, level);
  }
  bool contains(const std::string& fragment, int level = -1) const {
    return count(fragment, level) > 0;
  }
  // Waits until at least n records hold the fragment (no time-out: ctest's
  // ends a test that hangs).
  void waitFor(const std::string& fragment, int n) {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return countLocked(fragment, -1) >= n; });
  }
  // Index of the first record holding the fragment, or -1.
  int indexOf(const std::string& fragment) const {
    std::lock_guard<std::mutex> g(m_);
    for (std::size_t i = 0; i < records_.size(); ++i)
      if (records_[i].text.find(fragment) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  std::string dump() const {
    std::lock_guard<std::mutex> g(m_);
    std::string out;
    for (const auto& r : records_)
      out += std::to_string(r.level) + " " + r.module + ": " + r.text + "\n";
    return out;
  }

 private:
  int countLocked(const std::string& fragment, int level) const {
    int n = 0;
    for (const auto& r : records_)
      if ((level < 0 || r.level == level) && r.text.find(fragment) != std::string::npos) ++n;
    return n;
  }
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<LogRecord> records_;
  int old_ = 4;
};

// A delivered note as an inbox lists it.
struct InboxNote {
  std::string fileName, subject;
};

class ArrivalTest : public ::testing::Test {
 protected:
  static constexpr const char* kWaiting = "MailStoreNewMailThread: waiting for mail";

  void SetUp() override {
    StartModule();
    eventNamespace_ = "arrival-test-" + std::to_string(::getpid()) + "-" +
                      std::to_string(reinterpret_cast<std::uintptr_t>(this) & 0xFFFFFF);
    SemSetEventNamespace(eventNamespace_.c_str());
    root = tmp.mkdir("mail");
    arrival = tmp.mkdir("mail/InBox");
    nowhere = tmp.mkdir("mail/Nowhere");
  }
  void TearDown() override {
    if (thread_.joinable()) StopThread();
    for (EventPartyId id : parties_) EventUnregisterParty(id);
    std::string event = MailStoreArrivalEventName(arrival.c_str());
    if (!event.empty()) SemUnlinkEventSem(event.c_str());
  }

  // A user's mailbox as MailStoreCreateUserID leaves it: the root folder's
  // index naming InBox, and the inbox.
  std::string Mailbox(const std::string& user) {
    std::string r = tmp.mkdir("users/" + user);
    tmp.mkdir("users/" + user + "/InBox");
    WriteIndexOf(r, {"InBox"});
    return r;
  }
  // Loads the profile: the MAIL line, then the given lines.
  void Profile(const std::string& lines) {
    std::string path = tmp.write("profile", "MAIL :directory." + root + "\n" + lines);
    char* error = nullptr;
    ASSERT_EQ(MEngineLoadServerProfile(path.c_str(), &error), 0u) << (error ? error : "");
  }
  std::string UserLine(const std::string& user) {
    return "USER :user." + user + " :root." + tmp.file("users/" + user) + "\n";
  }

  // A mail file and its log in the arrival directory; the log line is given
  // whole ("%s" stands for the mail file's path).
  std::string Drop(const std::string& stem, const std::string& letter, const std::string& logLine,
                   const char* logExt = "QLL") {
    std::string mail = tmp.write("mail/InBox/" + stem + ".TXT", letter);
    std::string line = logLine;
    for (std::size_t p; (p = line.find("%s")) != std::string::npos;) line.replace(p, 2, mail);
    tmp.write("mail/InBox/" + stem + "." + logExt, line);
    return mail;
  }
  static std::string Letter(const std::string& subject,
                            const std::string& body = "Hello there.\n") {
    return "From: Ann Lee <ann@example.org>\nTo: alice@example.org\nSubject: " + subject +
           "\nDate: Mon, 1 Jan 2024 10:00:00 +0000\n\n" + body;
  }

  void StartThread() {
    passesBefore_ = log.count(kWaiting);
    thread_ = std::thread([] { MailStoreNewMailThread(nullptr); });
  }
  // Waits until the thread started last has finished n passes and waits for mail.
  void WaitIdle(int n = 1) { log.waitFor(kWaiting, passesBefore_ + n); }
  void StopThread() {
    MailStoreRequestNewMailThreadStop();
    JoinThread();
  }
  void JoinThread() { thread_.join(); }
  // Starts the thread, lets it make its first pass, stops it.
  void RunOnePass() {
    StartThread();
    WaitIdle();
    StopThread();
  }
  void OnEvent(std::uint32_t type, EventPartyFn fn, void* context) {
    EventPartyId id = 0;
    ASSERT_EQ(EventRegisterParty(type, fn, context, &id), 0u);
    parties_.push_back(id);
  }

  // The notes in a user's inbox: index entries with their subjects.
  std::vector<InboxNote> Inbox(const std::string& user) {
    std::vector<InboxNote> out;
    Environment ev;
    IndexContent c = ReadIndexOf(tmp.file("users/" + user + "/InBox"));
    for (auto& e : c.entries) {
      const char* s = e->IndexQueryText(&ev, INDEX_TEXT_SUBJECT);
      out.push_back({e->SIndexQueryFileName(&ev) ? e->SIndexQueryFileName(&ev) : "", s ? s : ""});
    }
    return out;
  }
  // The arrival directory's files but its sequence number (the burst's) and
  // the record of the hand-overs delivered.
  std::vector<std::string> ArrivalFiles() {
    std::vector<std::string> out;
    for (const std::string& n : ListDir(arrival))
      if (n != "QLBOX.SEQ" && n != "handovers.seen") out.push_back(n);
    return out;
  }

  TempDir tmp;
  RecordLog log;
  std::string root, arrival, nowhere;

 private:
  std::string eventNamespace_;
  std::thread thread_;
  int passesBefore_ = 0;
  std::vector<EventPartyId> parties_;
};
