// A folder index read as a range: through a storage object (the index
// opened, read and closed by it) and over a pipe the caller holds. Where the
// reading ends says whether the index was read whole.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mailstor/base/index_entries.h"
#include "mailstor/store/index_entries.h"
#include "mailstor/store/storage.h"
#include "support/temp_dir.h"

namespace {

struct IndexRange : ::testing::Test {
  Environment ev;
  TempDir dir;
  std::string index = dir.file("QLBOX.NDX");
  std::unique_ptr<MAILSTOR, QorDeleter> store{qorNew<MAILSTOR>(MSFILEClass(), &ev)};

  void write(const std::vector<std::string>& names) {
    PIPE* p = store->MailStoreOpenIndex(&ev, index.c_str(), 'W');
    ASSERT_NE(p, nullptr);
    std::unique_ptr<INDEX, QorDeleter> e(INDEXClass()->M_IndexCreate(&ev));
    for (const std::string& n : names) {
      e->IndexSetFileName(&ev, n.c_str());
      e->IndexSetKind(&ev, 1);
      ASSERT_EQ(store->MailStoreWriteIndex(&ev, p, e.get()), 0u);
    }
    ASSERT_EQ(store->MailStoreCloseIndex(&ev, p), 0u);
  }

  static std::vector<std::string> names(IndexEntries& entries) {
    std::vector<std::string> out;
    Environment ev;
    for (INDEX* e : entries) out.push_back(e->IndexQueryFileName(&ev));
    return out;
  }
};

TEST_F(IndexRange, ReadsEveryEntryInOrderAndEndsAtTheEnd) {
  write({"1.ENV", "2.ENV", "Sub"});
  MailStoreIndexEntries entries(&ev, store.get(), index.c_str());
  EXPECT_TRUE(entries.opened());
  EXPECT_EQ(names(entries), (std::vector<std::string>{"1.ENV", "2.ENV", "Sub"}));
  EXPECT_EQ(entries.count(), 3u);
  EXPECT_EQ(entries.lastRc(), INDEX_RC_END);
  EXPECT_FALSE(entries.endedDamaged());
  EXPECT_TRUE(names(entries).empty());  // read once
}

TEST_F(IndexRange, ADamagedRecordEndsTheRangeAndSaysSo) {
  write({"1.ENV", "2.ENV", "3.ENV"});
  // A payload byte of the second record flipped (records follow the 16-byte
  // file header; each has its payload length at offset 4 and its payload at
  // offset 12, and with flag 1 its length again at the end).
  std::string data = ReadFile(index);
  std::uint32_t len;
  std::memcpy(&len, data.data() + 16 + 4, 4);
  const std::size_t second = 16 + (data[16 + 2] & 1 ? 16 : 12) + len;
  data[second + 12] ^= 0x5A;
  std::ofstream(index, std::ios::binary | std::ios::trunc) << data;
  MailStoreIndexEntries entries(&ev, store.get(), index.c_str());
  EXPECT_EQ(names(entries), (std::vector<std::string>{"1.ENV"}));
  EXPECT_TRUE(entries.endedDamaged());
}

TEST_F(IndexRange, WhatCanNotBeReadIsAnEmptyRange) {
  {
    MailStoreIndexEntries missing(&ev, store.get(), dir.file("none/QLBOX.NDX").c_str());
    EXPECT_FALSE(missing.opened());
    EXPECT_TRUE(names(missing).empty());
    EXPECT_EQ(missing.lastRc(), INDEX_RC_NOTOPEN);
  }
  {
    MailStoreIndexEntries noStore(&ev, nullptr, index.c_str());
    EXPECT_TRUE(names(noStore).empty());
  }
  write({"1.ENV"});
  PIPE* p = store->MailStoreOpenIndex(&ev, index.c_str(), 'R');
  IndexEntries noEntry(&ev, p, nullptr);
  EXPECT_TRUE(names(noEntry).empty());
  EXPECT_EQ(noEntry.lastRc(), FILE_ERROR_NOT_ENOUGH_MEMORY);
  store->MailStoreCloseIndex(&ev, p);
}

TEST_F(IndexRange, ReadsIntoTheCallersEntryOverTheCallersPipe) {
  write({"1.ENV", "2.ENV"});
  std::unique_ptr<INDEX, QorDeleter> mine(INDEXClass()->M_IndexCreate(&ev));
  PIPE* p = store->MailStoreOpenIndex(&ev, index.c_str(), 'R');
  ASSERT_NE(p, nullptr);
  std::uint32_t reads = 0;
  IndexEntries entries(&ev, p, mine.get(), [&](Environment* e, PIPE* pipe, INDEX* i) {
    ++reads;
    return store->MailStoreReadIndex(e, pipe, i);
  });
  for (INDEX* e : entries) EXPECT_EQ(e, mine.get());
  EXPECT_EQ(reads, 3u);  // two entries, then the end
  EXPECT_EQ(entries.count(), 2u);
  EXPECT_STREQ(mine->IndexQueryFileName(&ev), "2.ENV");
  // The pipe is still the caller's to close.
  EXPECT_EQ(store->MailStoreCloseIndex(&ev, p), 0u);

  MailStoreIndexEntries again(&ev, store.get(), index.c_str(), mine.get());
  EXPECT_EQ(again.readToEnd(), INDEX_RC_END);
  EXPECT_EQ(again.count(), 2u);
}

}  // namespace
