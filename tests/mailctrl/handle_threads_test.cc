// Several sessions create and destroy handles on the same folders at once:
// the registry stays whole, and every object state goes with its last handle.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mailctrl/handle_fixture.h"
#include "mailstor/base/folder.h"
#include "mailstor/base/note.h"
#include "mailstor/server/sindex.h"
#include "mailstor/server/sobjects.h"
#include "support/log_capture.h"
#include "support/recording_session.h"
#include "support/temp_dir.h"

namespace {

constexpr int kThreads = 6;
constexpr int kRounds = 40;
constexpr int kFolders = 3;
constexpr int kChildren = 6;

class HandleThreadsTest : public HandleTest {};

TEST_F(HandleThreadsTest, SessionsShareFoldersAtOnce) {
  TempDir tmp;
  std::vector<std::string> folders;
  for (int f = 0; f < kFolders; ++f) folders.push_back(tmp.mkdir("store/F" + std::to_string(f)));
  // Every name the run can file, so that the registry's bucket lists exist
  // before objects are counted.
  std::vector<std::string> names;
  for (const std::string& f : folders) {
    names.push_back(f);
    for (int c = 0; c < kChildren; ++c) names.push_back(f + "/c" + std::to_string(c));
    for (int n = 1; n <= kThreads * kRounds; ++n)
      names.push_back(f + "/" + std::to_string(n) + ".ENV");
  }
  Prime(names);
  std::vector<std::unique_ptr<RecordingSession>> sessions;
  for (int t = 0; t < 2 * kThreads; ++t) {
    sessions.push_back(std::make_unique<RecordingSession>());
    sessions.back()->session()->SSessionQueryMailStore(&ev);  // made before counting
  }
  // Classes are made before the threads start, as the module's start-up does.
  SFOLDERClass();
  SNOTEClass();
  SINDEXClass();
  LogCapture log(4);
  std::size_t before = qorLiveObjectCount();

  M_HANDLE* cls = HANDLEClass();
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Environment ev;
      SSESSION* mine = sessions[2 * t]->session();
      SSESSION* second = sessions[2 * t + 1]->session();
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        const std::string& dir = folders[(t + r) % kFolders];
        auto* folder = qorNew<SFOLDER>(SFOLDERClass(), &ev);
        folder->ObjSetName(&ev, dir.c_str());
        folder->FolderSetFlags(&ev, FOLDER_EXISTING);
        HANDLE* root = cls->HandleCreate(&ev, nullptr, folder, mine);
        if (!root || root->HandleQueryName(&ev) == nullptr) ++failures[t];
        std::vector<HANDLE*> kids;
        for (int c = 0; c < kChildren; ++c)
          kids.push_back(
              root->HandleMakeChild(&ev, (dir + "/c" + std::to_string(c)).c_str(), HT_NOTE));
        auto* note = qorNew<SNOTE>(SNOTEClass(), &ev);
        HANDLE* noteHandle = cls->HandleCreate(&ev, root, note, nullptr);
        HANDLE* dup = kids[r % kChildren]->HandleDuplicate(&ev, second);
        HANDLE* found = cls->HandleQueryHandleFromPhysName(&ev, dir.c_str(), mine);
        if (found != root || !dup || !noteHandle) ++failures[t];
        // Mixed orders of destruction: the parent first every other round.
        if (r % 2) {
          qorFree(root, &ev);
          for (HANDLE* k : kids) qorFree(k, &ev);
          qorFree(noteHandle, &ev);
        } else {
          for (HANDLE* k : kids) qorFree(k, &ev);
          qorFree(noteHandle, &ev);
          qorFree(root, &ev);
        }
        qorFree(dup, &ev);
        qorFree(note, &ev);
        qorFree(folder, &ev);
      }
    });
  }
  for (std::thread& th : threads) th.join();

  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
  for (const std::string& n : names) EXPECT_EQ(Find(n), nullptr) << n;
  for (const auto& s : sessions) EXPECT_EQ(s->session()->SSessionQueryItemCount(&ev), 0u);
  EXPECT_EQ(qorLiveObjectCount(), before);
  EXPECT_FALSE(log.contains("DosRequestMutex failed"));
  // Every note made it into its folder's index, each under its own name.
  std::set<std::string> entries;
  std::size_t records = 0;
  for (const std::string& f : folders)
    for (const Record& r : ReadIndex(f)) {
      ++records;
      entries.insert(f + "/" + r.fileName);
    }
  EXPECT_EQ(records, static_cast<std::size_t>(kThreads * kRounds));
  EXPECT_EQ(entries.size(), records);
  int notifications = 0;
  for (const auto& s : sessions) notifications += static_cast<int>(s->count());
  EXPECT_GT(notifications, 0);
}

}  // namespace
