// MAILSTOR: the interface's class, its slots and the fixed results of its bodies.
#include <gtest/gtest.h>

#include <memory>

#include "mailstor/store/storage.h"

namespace {

// Slot numbers count from 1, so the last method's slot, 38, equals the number of method names.
// They are pinned here because they can be used in place of names, as FailStorageFailSlot does
// with 29.
TEST(MailStor, ClassHasThirtyEightSlotsInOrderUnderQLANY) {
  QorClass* cls = MAILSTORClass();
  ASSERT_NE(cls, nullptr);
  EXPECT_STREQ(cls->qorGetName(), "MAILSTOR");
  EXPECT_STREQ(cls->qorGetParent()->qorGetName(), "QLANY");
  EXPECT_EQ(MAILSTORCClassData.parentClass, cls->qorGetParent());
  EXPECT_EQ(MAILSTORNewClass(0, 0), cls);  // created once
  ASSERT_EQ(cls->qorGetMethodNames().size(), 38u);
  // Samples from the start, the middle and the end are enough to notice a shift: a method inserted
  // between slots 6 and 29 would leave the first two checks passing and turn the others into 30
  // and 39.
  EXPECT_EQ(cls->qorGetMethodSlot("MailStoreOpen"), 1);
  EXPECT_EQ(cls->qorGetMethodSlot("MailStorePosition"), 6);
  EXPECT_EQ(cls->qorGetMethodSlot("MailStoreOpenIndex"), 29);
  EXPECT_EQ(cls->qorGetMethodSlot("MailStoreQueryIndexExist"), 38);
}

// Works on an instance of MAILSTOR itself, not of a storage class such as MSFILE, so the results
// are those of the interface's own bodies. The calls go through the member pointers in
// MAILSTORClassData and follow slot order from 1 to 38, which makes a missing one easy to spot.
TEST(MailStor, BodiesAnswerTheirFixedResultsThroughTheTokens) {
  Environment ev;
  std::unique_ptr<MAILSTOR, QorDeleter> ms(qorNew<MAILSTOR>(MAILSTORClass(), &ev));
  ASSERT_TRUE(ms);
  MAILSTOR* m = ms.get();
  const MAILSTORClassDataStructure& t = MAILSTORClassData;
  HDIR hdir = 0;
  std::uint32_t n = 0, attr = 0, size = 0;
  char name[16] = "";
  void* data = nullptr;
  EXPECT_EQ((m->*t.MailStoreOpen)(&ev, "/x", "r"), nullptr);
  EXPECT_EQ((m->*t.MailStoreClose)(&ev, nullptr), 1u);
  // Zero does not mean the same throughout this list. Here it comes from a read that delivered
  // nothing, while methods such as MailStoreWrite show their failure with 1.
  EXPECT_EQ((m->*t.MailStoreRead)(&ev, nullptr, name, 16, 1), 0u);
  EXPECT_EQ((m->*t.MailStoreWrite)(&ev, nullptr, "a", 1), 1u);
  EXPECT_EQ((m->*t.MailStoreError)(&ev, nullptr), 1u);
  EXPECT_EQ((m->*t.MailStorePosition)(&ev, nullptr, 0, 0), 1u);
  EXPECT_EQ((m->*t.MailStoreMakeTempName)(&ev, "/x", nullptr), nullptr);
  EXPECT_EQ((m->*t.MailStoreMakeUniqueName)(&ev, "/x", "a", nullptr, 0), nullptr);
  // The find calls have codes of their own, 87 twice and then 6 for the close, so code that tests
  // for exactly 1 would miss these failures.
  EXPECT_EQ((m->*t.MailStoreFindFirst)(&ev, "/x/*.*", &hdir, 0x10, &n, name, &attr), 87u);
  EXPECT_EQ((m->*t.MailStoreFindNext)(&ev, hdir, &n, name, &attr), 87u);
  EXPECT_EQ((m->*t.MailStoreFindClose)(&ev, hdir), 6u);
  EXPECT_EQ((m->*t.MailStoreDeleteTree)(&ev, "/x"), 1u);
  EXPECT_EQ((m->*t.MailStoreMakeTree)(&ev, "/x"), 1u);
  EXPECT_EQ((m->*t.MailStoreTestTree)(&ev, "/x"), 1u);
  EXPECT_EQ((m->*t.MailStoreDelete)(&ev, "/x"), 1u);
  EXPECT_EQ((m->*t.MailStoreRename)(&ev, "/x", "/y"), 1u);
  EXPECT_EQ((m->*t.MailStoreMove)(&ev, "/x", "/y"), 1u);
  EXPECT_EQ((m->*t.MailStoreCopy)(&ev, "/x", "/y"), 1u);
  EXPECT_EQ((m->*t.MailStoreLoadIntoMemory)(&ev, "/x", &data, &size), 1u);
  EXPECT_EQ((m->*t.MailStoreWriteFromMemory)(&ev, "/x", "a", 1, 0), 1u);
  // The root directory exists, yet the answer is 0 for not there: the body gives its fixed result
  // without looking at the file system.
  EXPECT_EQ((m->*t.MailStoreQueryExist)(&ev, "/"), 0);
  EXPECT_EQ((m->*t.MailStoreQuerySize)(&ev, "/x", &size), 0xE0081u);
  EXPECT_EQ((m->*t.MailStoreQueryReadonly)(&ev, "/"), 0);
  EXPECT_EQ((m->*t.MailStoreSetReadonly)(&ev, "/x", 1), 1u);
  EXPECT_EQ((m->*t.MailStoreCopyToFile)(&ev, "/x", "/y"), 1u);
  EXPECT_EQ((m->*t.MailStoreCopyFromFile)(&ev, "/x", "/y"), 1u);
  EXPECT_EQ((m->*t.MailStoreMoveToFile)(&ev, "/x", "/y"), 1u);
  EXPECT_EQ((m->*t.MailStoreMoveFromFile)(&ev, "/x", "/y"), 1u);
  EXPECT_EQ((m->*t.MailStoreOpenIndex)(&ev, "/x", 'R'), nullptr);
  EXPECT_EQ((m->*t.MailStoreCloseIndex)(&ev, nullptr), 1u);
  EXPECT_EQ((m->*t.MailStoreReadIndex)(&ev, nullptr, nullptr), 1u);
  EXPECT_EQ((m->*t.MailStoreWriteIndex)(&ev, nullptr, nullptr), 1u);
  EXPECT_EQ((m->*t.MailStoreMoveIndex)(&ev, "/x", "/y"), 1u);
  EXPECT_EQ((m->*t.MailStoreCopyIndex)(&ev, "/x", "/y"), 1u);
  EXPECT_EQ((m->*t.MailStoreDeleteIndex)(&ev, "/x"), 1u);
  // The failure value is -1 because 0 could be taken for a position at the start of the index.
  EXPECT_EQ((m->*t.MailStoreQueryIndexPosition)(&ev, nullptr), -1);
  EXPECT_EQ((m->*t.MailStoreSetIndexPosition)(&ev, nullptr, 0, 0), 1u);
  EXPECT_EQ((m->*t.MailStoreQueryIndexExist)(&ev, "/"), 0);
}

}  // namespace
