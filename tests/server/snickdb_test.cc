// SNICKDB: the background load, and freeing the database while one runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <memory>
#include <thread>

#include "internal/server/test_hooks.h"
#include "mailstor/nick/ntk.h"
#include "mailstor/server/snickdb.h"
#include "support/temp_dir.h"

namespace {

struct SNickDbTest : ::testing::Test {
  void TearDown() override { SNickDbSetLoadHook(nullptr, nullptr); }
  Environment ev;
  TempDir dir;

  // The calls of the first open of a book: attach, then the synchronous load.
  SNICKDB* open(const std::string& path) {
    SNICKDB* db = qorNew<SNICKDB>(SNICKDBClass(), &ev);
    int objectState = 0;
    db->SNickDbAttach(&ev, reinterpret_cast<QorObject*>(&objectState));
    db->SNickDbAttach(&ev, nullptr);
    EXPECT_EQ(db->NickDbBeginLoad(&ev, -1), 0u);
    NtkLoadNames(db->NickDbQueryNames(&ev), path.c_str(), 0);
    db->NickDbEndLoad(&ev);
    return db;
  }
  // Gives the file a modification time before or after now.
  void touch(const std::string& path, long secondsFromNow) {
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += secondsFromNow;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

TEST_F(SNickDbTest, BackgroundLoadReadsTheBookAgainOnlyWhenItChangedAfterTheAttach) {
  std::string path = dir.write("ADDRESSB.HNM", ":nick.ann\n");
  touch(path, -60);
  std::unique_ptr<SNICKDB, QorDeleter> db(open(path));
  EXPECT_EQ(db->NickDbQueryLoadCount(&ev), 1u);
  EXPECT_EQ(db->SNickDbLoadInBackground(&ev, path.c_str(), 0), 0u);
  EXPECT_EQ(db->NickDbQueryLoadCount(&ev), 1u);  // unchanged: nothing to do

  dir.write("ADDRESSB.HNM", ":nick.ann\n:nick.bob\n");
  touch(path, 1);
  EXPECT_EQ(db->SNickDbLoadInBackground(&ev, path.c_str(), 0), 0u);
  EXPECT_EQ(db->NickDbQueryLoadCount(&ev), 2u);
  EXPECT_EQ(db->NickDbQueryNames(&ev)->Count(), 2u);
  EXPECT_EQ(db->SNickDbRelease(&ev, path.c_str(), SNICKDB_RELEASE_WAIT), 0u);
  EXPECT_EQ(db->SNickDbLoadInBackground(&ev, dir.file("gone.HNM").c_str(), 0), NTK_RC_NOT_FOUND);
}

TEST_F(SNickDbTest, FreeingWhileABackgroundLoadRunsWaitsForItToLeave) {
  std::string path = dir.write("ADDRESSB.HNM", ":nick.ann\n");
  touch(path, 1);  // so the background load has work to do
  SNICKDB* db = open(path);

  struct Gate {
    std::promise<void> inside;
  } gate;
  SNickDbSetLoadHook(
      [](SNICKDB* d, void* ctx) {
        Environment e;
        static_cast<Gate*>(ctx)->inside.set_value();
        d->SNickDbWaitForStopRequest(&e);  // hold the load until the free has begun
      },
      &gate);
  std::promise<std::uint32_t> result;
  std::thread loader([&] {
    Environment e;
    result.set_value(db->SNickDbLoadInBackground(&e, path.c_str(), 0));
  });
  gate.inside.get_future().wait();
  EXPECT_EQ(db->SNickDbQueryBackgroundLoads(&ev), 1);
  qorFree(db, &ev);  // returns only after the load has left the database
  EXPECT_EQ(result.get_future().get(), NTK_RC_CANCELLED);
  loader.join();
}

TEST_F(SNickDbTest, ALoadThreadThatStartsAfterTheFreeDoesNothing) {
  std::string path = dir.write("ADDRESSB.HNM", ":nick.ann\n");
  SNICKDB* db = open(path);
  qorFree(db, &ev);
  // The thread still holds the pointer it read: the call touches nothing.
  EXPECT_EQ(SNICKDB::SNickDbLoadInBackgroundIfLive(db, &ev, path.c_str(), 0), 6u);
}

}  // namespace
