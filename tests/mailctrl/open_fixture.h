// Shared by the open and close tests: a store in a temporary directory,
// folder indexes written entry by entry, folder handles made as a server
// makes them (HandleCreate with an existing-folder object), and a session
// whose notifications the test sees during the call.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/index_record.h"
#include "internal/base/test_hooks.h"
#include "mailstor/base/folder.h"
#include "mailstor/base/index.h"
#include "mailstor/base/sem.h"
#include "mailstor/mailctrl/globalst.h"
#include "mailstor/mailctrl/handle.h"
#include "mailstor/mailctrl/objstate.h"
#include "mailstor/mailctrl/shp.h"
#include "mailstor/server/sindex.h"
#include "mailstor/server/sobjects.h"
#include "mailstor/server/ssession.h"
#include "mailstor/store/storage.h"
#include "support/log_capture.h"
#include "support/start_up.h"
#include "support/temp_dir.h"

// One entry of a folder index as a test writes it.
struct TestEntry {
  TestEntry(std::string f, std::uint32_t k = 1, std::uint32_t c = 0)
      : file(std::move(f)), kind(k), childCount(c) {}
  std::string file;  // empty: no file name
  std::uint32_t kind;
  std::uint32_t childCount;
  std::string subject;
  std::uint16_t version = INDEX_RECORD_VERSION;
};

// What a session was told, copied during the call.
struct Seen {
  std::uint32_t code = 0;
  std::uint32_t count = 0;
  std::vector<std::string> files;
  std::vector<std::uint32_t> childCounts;
  std::vector<std::uint32_t> kindCounts;
  std::vector<int> readonly;
  std::vector<HANDLE*> handles;  // the handles the entries are bound to
};

// A server session that records its notifications and can run a test's
// code inside each one (after recording it).
class WatchedSession {
 public:
  explicit WatchedSession(const std::string& root) {
    Environment ev;
    session_ = qorNew<SSESSION>(SSESSIONClass(), &ev);
    session_->SessionSetRootPath(&ev, root.c_str());
    session_->SessionSetNotificationHandler(&ev, &WatchedSession::handle, this);
  }
  ~WatchedSession() {
    Environment ev;
    qorFree(session_, &ev);
  }
  WatchedSession(const WatchedSession&) = delete;
  WatchedSession& operator=(const WatchedSession&) = delete;

  SSESSION* get() const { return session_; }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> g(mutex_);
    return seen_;
  }
  std::vector<std::uint32_t> counts() const {
    std::vector<std::uint32_t> out;
    for (const Seen& s : seen()) out.push_back(s.count);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mutex_);
    seen_.clear();
  }
  // Runs inside every notification, with its number (0 first).
  std::function<void(std::size_t)> during;

 private:
  static std::uint32_t handle(void* self, SESSION*, std::uint32_t code, QLOBJ** objects,
                              std::uint32_t count, std::uint32_t) {
    auto* w = static_cast<WatchedSession*>(self);
    Environment ev;
    Seen s;
    s.code = code;
    s.count = count;
    for (std::uint32_t i = 0; i < count; ++i) {
      auto* e = static_cast<INDEX*>(objects[i]);
      const char* fn = e->ObjQueryFileName(&ev);
      s.files.push_back(fn ? fn : "");
      s.childCounts.push_back(e->IndexQueryChildCount(&ev));
      s.kindCounts.push_back(e->IndexQueryKindCount(&ev));
      s.readonly.push_back(e->AnyQueryReadonly(&ev));
      s.handles.push_back(dynamic_cast<HANDLE*>(e->ObjQueryHandle(&ev)));
    }
    std::size_t n;
    {
      std::lock_guard<std::mutex> g(w->mutex_);
      w->seen_.push_back(std::move(s));
      n = w->seen_.size() - 1;
    }
    if (w->during) w->during(n);
    return 0;
  }

  SSESSION* session_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartRegistry();
    HANDLEClass();
    OBJSTATEClass();
    SHPClass();
  }
  void TearDown() override { SemTestFailMutexRequests(0); }

  // Writes the folder index of dir (dir relative to the store) and makes
  // the directory.
  void WriteIndex(const std::string& dir, const std::vector<TestEntry>& entries) {
    std::string path = Dir(dir) + "/QLBOX.NDX";
    if (!dir.empty()) store.mkdir(dir);
    MSFILE* fs = qorNew<MSFILE>(MSFILEClass(), &ev);
    PIPE* pipe = fs->MailStoreOpenIndex(&ev, path.c_str(), 'W');
    ASSERT_NE(pipe, nullptr) << path;
    INDEX* e = qorNew<INDEX>(INDEXClass(), &ev);
    for (const TestEntry& s : entries) {
      e->IndexClear(&ev);
      e->IndexSetKind(&ev, s.kind);
      e->IndexSetChildCount(&ev, s.childCount);
      if (!s.file.empty()) e->IndexSetFileName(&ev, s.file.c_str());
      if (!s.subject.empty()) e->IndexSetText(&ev, INDEX_TEXT_SUBJECT, s.subject.c_str());
      ASSERT_EQ(IndexWriteRecordVersion(&ev, e, pipe, s.version), 0u);
    }
    qorFree(e, &ev);
    ASSERT_EQ(fs->MailStoreCloseIndex(&ev, pipe), 0u);
    qorFree(fs, &ev);
  }

  // Entries of n new notes, 1.ENV to n.ENV.
  static std::vector<TestEntry> Notes(int n) {
    std::vector<TestEntry> out;
    for (int i = 1; i <= n; ++i) out.push_back({std::to_string(i) + ".ENV", 1});
    return out;
  }

  // A handle on an existing folder (path relative to the store), without
  // parent, in the session (or none), as a server opens a session's root.
  HANDLE* FolderHandle(SESSION* session, const std::string& dir) {
    SFOLDER* f = qorNew<SFOLDER>(SFOLDERClass(), &ev);
    f->FolderSetFlags(&ev, FOLDER_EXISTING);
    std::string path = Dir(dir);
    f->ObjSetName(&ev, path.c_str());
    HANDLE* h = HANDLEClass()->HandleCreate(&ev, nullptr, f, session);
    folders.push_back(f);
    return h;
  }

  // The directory of a folder given relative to the store ("" is the store).
  std::string Dir(const std::string& dir) const {
    return dir.empty() ? store.path() : store.file(dir);
  }

  std::vector<HANDLE*> Children(HANDLE* h) {
    std::vector<HANDLE*> out;
    for (auto* c = static_cast<HANDLE*>(h->HandleQueryFirstItem(&ev, HI_CHILDREN)); c;
         c = h->HandleQueryNextItem(&ev, HI_CHILDREN, c))
      out.push_back(c);
    return out;
  }
  static std::string NameOf(Environment* ev, HANDLE* h) {
    const char* n = h->HandleQueryName(ev);
    return n ? n : "";
  }
  OBJSTATE* StateOf(HANDLE* h) {
    return static_cast<OBJSTATE*>(h->HandleQueryFirstItem(&ev, HI_OBJSTATE));
  }

  // The folder's entry in its parent's index.
  std::uint32_t StoredChildCount(const std::string& parentDir, const std::string& file) {
    MSFILE* fs = qorNew<MSFILE>(MSFILEClass(), &ev);
    std::string path = Dir(parentDir) + "/QLBOX.NDX";
    PIPE* pipe = fs->MailStoreOpenIndex(&ev, path.c_str(), 'R');
    std::uint32_t count = 0xFFFFFFFF;
    INDEX* e = qorNew<INDEX>(INDEXClass(), &ev);
    for (std::uint32_t rc;
         pipe && ((rc = fs->MailStoreReadIndex(&ev, pipe, e)) == 0 || rc == INDEX_RC_OLDVERSION);) {
      const char* fn = e->ObjQueryFileName(&ev);
      if (fn && file == fn) count = e->IndexQueryChildCount(&ev);
    }
    if (pipe) fs->MailStoreCloseIndex(&ev, pipe);
    qorFree(e, &ev);
    qorFree(fs, &ev);
    return count;
  }

  ~OpenTest() override {
    for (SFOLDER* f : folders) qorFree(f, &ev);
  }

  Environment ev;
  TempDir store;
  std::vector<SFOLDER*> folders;
};
