// SSESSION: its handle set, its own storage object, storage objects for work
// without a session, notifications handed to the host; the failing storage.
#include <gtest/gtest.h>

#include <memory>

#include "mailstor/base/index.h"
#include "mailstor/server/ssession.h"
#include "mailstor/store/storage.h"
#include "support/failing_storage.h"
#include "support/fake_store_handle.h"
#include "support/recording_session.h"
#include "support/temp_dir.h"

namespace {

using FakeHandle = FakeStoreHandle;

// Handles are kept under an item kind, and 1 is the only kind this test sees accepted: 2 and 3
// answer 87, as does a null handle.
TEST(SSession, KeepsItsSetOfHandles) {
  Environment ev;
  std::unique_ptr<SSESSION, QorDeleter> s(qorNew<SSESSION>(SSESSIONClass(), &ev));
  FakeHandle a, b;
  EXPECT_EQ(s->SSessionInsertItem(&ev, 1, &a), 0u);
  EXPECT_EQ(s->SSessionInsertItem(&ev, 1, &a), 0u);  // a set: once
  EXPECT_EQ(s->SSessionInsertItem(&ev, 1, &b), 0u);
  // Three inserts answered 0 but only a and b are held, so a repeated insert reports success
  // without adding to the count.
  EXPECT_EQ(s->SSessionQueryItemCount(&ev), 2u);
  EXPECT_EQ(s->SSessionInsertItem(&ev, 2, &a), 87u);
  EXPECT_EQ(s->SSessionInsertItem(&ev, 1, nullptr), 87u);
  EXPECT_EQ(s->SSessionRemoveItem(&ev, 1, &a), 0u);
  // Removing a handle that is no longer in the set answers 1, which a caller can tell from the 87
  // for a bad argument.
  EXPECT_EQ(s->SSessionRemoveItem(&ev, 1, &a), 1u);
  // b is in the set at this point, so the 87 comes from the kind alone. The last check shows that
  // the refused call left b in place.
  EXPECT_EQ(s->SSessionRemoveItem(&ev, 3, &b), 87u);
  EXPECT_FALSE(s->SSessionContainsItem(&ev, &a));
  EXPECT_TRUE(s->SSessionContainsItem(&ev, &b));
}

TEST(SSession, OwnsOneStorageObjectAndHandsOutNewOnesWithoutASession) {
  Environment ev;
  // Taken before the session exists, so that the two later comparisons catch an object left over
  // by either half of the test.
  std::size_t before = qorLiveObjectCount();
  SSESSION* s = qorNew<SSESSION>(SSESSIONClass(), &ev);
  MAILSTOR* own = s->SSessionQueryMailStore(&ev);
  ASSERT_NE(own, nullptr);
  EXPECT_TRUE(qorObjIsA(own, MSFILEClass()));
  // Asking again gives the same pointer. The object stays the session's, so a caller must not free
  // it.
  EXPECT_EQ(s->SSessionQueryMailStore(&ev), own);
  qorFree(s, &ev);  // takes its storage object with it
  EXPECT_FALSE(qorIsLive(own));
  EXPECT_EQ(qorLiveObjectCount(), before);

  // Unlike the session's own object, these belong to the caller: each call makes another one, with
  // or without a name, and the test has to free both.
  MAILSTOR* a = SSESSIONClass()->M_SSessionQueryMailStore(&ev, "ann");
  MAILSTOR* b = SSESSIONClass()->M_SSessionQueryMailStore(&ev, nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_TRUE(qorObjIsA(a, MSFILEClass()));
  TempDir dir;
  EXPECT_NE(a->MailStoreQueryExist(&ev, dir.path().c_str()), 0);  // a working storage object
  qorFree(a, &ev);
  qorFree(b, &ev);
  EXPECT_EQ(qorLiveObjectCount(), before);
  // Only storage classes can be named.
  EXPECT_EQ(SSESSIONClass()->M_SSessionSetMailStoreClass(&ev, INDEXClass()), 87u);
}

TEST(SSession, NotificationsReachTheHostDuringTheCall) {
  Environment ev;
  RecordingSession rec("/m/ann", "ann");
  EXPECT_STREQ(rec.session()->SessionQueryRootPath(&ev), "/m/ann");
  std::unique_ptr<INDEX, QorDeleter> e(INDEXClass()->M_IndexCreate(&ev));
  e->IndexSetFileName(&ev, "3.ENV");
  e->IndexSetKind(&ev, 1);
  QLOBJ* objs[] = {e.get()};
  // A value other than 0, so that the checks on the two posts prove the host's answer is handed
  // back as the result of the call.
  rec.setAnswer(7);
  EXPECT_EQ(rec.session()->SessionPostNotification(&ev, 0xA0, 0, objs, 1, 0), 7u);
  e->IndexSetFileName(&ev, "reused");  // the session took what it needed during the call
  EXPECT_EQ(rec.session()->SessionPostNotification(&ev, 0x90, 0, objs, 1, 1), 7u);
  auto n = rec.notifications();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].code, 0xA0u);
  EXPECT_EQ(n[0].count, 1u);
  EXPECT_EQ(n[0].mode, 0u);
  // The object is recorded by pointer but its name and kind by value. That is why the first record
  // still says 3.ENV although the entry has been renamed since.
  EXPECT_EQ(n[0].objects, (std::vector<QLOBJ*>{e.get()}));
  EXPECT_EQ(n[0].fileNames, (std::vector<std::string>{"3.ENV"}));
  EXPECT_EQ(n[0].kinds, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(n[1].mode, 1u);
  EXPECT_EQ(rec.withCode(0x90).size(), 1u);
}

// While the scope is alive, both ways of getting storage give the failing class: the class method
// and a session's own object.
TEST(FailingStorage, FailsTheChosenCallsOfEveryStorageObjectItReplaces) {
  Environment ev;
  TempDir dir;
  FailStorageScope scope;
  MAILSTOR* m = SSESSIONClass()->M_SSessionQueryMailStore(&ev, nullptr);
  ASSERT_TRUE(qorObjIsA(m, FAILSTORClass()));
  RecordingSession rec;
  EXPECT_TRUE(qorObjIsA(rec.session()->SSessionQueryMailStore(&ev), FAILSTORClass()));

  // Calls are counted from 1. Of the three below the first passes, the second fails and the third
  // passes again, which leaves a call count of 3 and a failed count of 1.
  FailStorageFailCall("MailStoreQueryExist", 2);  // the second call fails
  EXPECT_NE(m->MailStoreQueryExist(&ev, dir.path().c_str()), 0);
  EXPECT_EQ(m->MailStoreQueryExist(&ev, dir.path().c_str()), 0);
  EXPECT_NE(m->MailStoreQueryExist(&ev, dir.path().c_str()), 0);
  EXPECT_EQ(FailStorageCallCount("MailStoreQueryExist"), 3);
  EXPECT_EQ(FailStorageFailedCount("MailStoreQueryExist"), 1);

  // Chosen by slot number instead of by name, so this line depends on the order of the methods in
  // MAILSTOR: if the slot moved, another method would fail.
  FailStorageFailSlot(29, 1, 0);  // MailStoreOpenIndex, every call from now on
  EXPECT_EQ(m->MailStoreOpenIndex(&ev, dir.file("QLBOX.NDX").c_str(), 'W'), nullptr);
  EXPECT_EQ(m->MailStoreOpenIndex(&ev, dir.file("QLBOX.NDX").c_str(), 'W'), nullptr);

  // A failing close discards what the pipe wrote, as a crash would.
  FailStorageReset();
  // The reset has to come before this. With slot 29 still failing, the open below would return
  // null and there would be no pipe to close.
  FailStorageFailCall("MailStoreCloseIndex");
  PIPE* p = m->MailStoreOpenIndex(&ev, dir.file("QLBOX.NDX").c_str(), 'W');
  ASSERT_NE(p, nullptr);
  // The pipe is gone even though the close reports an error, so a caller must not use it or close
  // it a second time.
  EXPECT_EQ(m->MailStoreCloseIndex(&ev, p), 29u);
  EXPECT_FALSE(qorIsLive(p));
  EXPECT_FALSE(PathExists(dir.file("QLBOX.NDX")));
  qorFree(m, &ev);
}

}  // namespace
