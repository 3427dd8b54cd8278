// A cell's epoch as the fencing token of serve: a serve whose epoch is no
// longer the cell's claims and copies nothing, and what it leaves is
// delivered once by the new owner's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <string>

#include "arrival_fixture.h"
#include "mailstor/mailutil/cell.h"

namespace {

class CellEpoch : public ArrivalTest {
 protected:
  void TearDown() override {
    MailStoreCellSetEpoch(nullptr, 0);
    ArrivalTest::TearDown();
  }
  void SetEpoch(std::uint64_t e) { ASSERT_EQ(MailStoreCellWriteEpoch(root.c_str(), e), 0); }
  // Serve as the owner of epoch e until the arrival directory is worked
  // through once.
  void ServeAs(std::uint64_t e) {
    MailStoreCellSetEpoch(root.c_str(), e);
    RunOnePass();
  }
  bool Has(const std::string& name) {
    for (const std::string& n : ArrivalFiles())
      if (n == name) return true;
    return false;
  }
};

TEST_F(CellEpoch, TheEpochFileReadsOnlyAsADecimalNumber) {
  struct Case {
    const char* content;  // null: no file
    int err;
    std::uint64_t epoch;
  } cases[] = {
      {"7\n", 0, 7},        {"18446744073709551615", 0, 18446744073709551615ull},
      {nullptr, ENOENT, 0}, {"", EINVAL, 0},
      {"0\n", EINVAL, 0},   {"12a\n", EINVAL, 0},
      {" 3\n", EINVAL, 0},  {"18446744073709551616", EINVAL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(none)");
    ::unlink(tmp.file("mail/CELL.EPOCH").c_str());
    if (c.content) tmp.write("mail/CELL.EPOCH", c.content);
    std::uint64_t e = 0;
    EXPECT_EQ(MailStoreCellReadEpoch(root.c_str(), &e), c.err);
    if (c.err == 0) {
      EXPECT_EQ(e, c.epoch);
    }
    // A process whose epoch the file does not hold is fenced for good.
    MailStoreCellSetEpoch(root.c_str(), 7);
    EXPECT_EQ(MailStoreCellEpochHolds(), c.err == 0 && c.epoch == 7);
    EXPECT_EQ(MailStoreCellFenced(), !(c.err == 0 && c.epoch == 7));
  }
  // A link in place of the file is not followed.
  ::unlink(tmp.file("mail/CELL.EPOCH").c_str());
  tmp.write("elsewhere", "7\n");
  ASSERT_EQ(::symlink(tmp.file("elsewhere").c_str(), tmp.file("mail/CELL.EPOCH").c_str()), 0);
  std::uint64_t e = 0;
  EXPECT_EQ(MailStoreCellReadEpoch(root.c_str(), &e), ELOOP);
  // The new owner's write replaces it, and a process without an epoch is
  // never fenced.
  ASSERT_EQ(MailStoreCellWriteEpoch(root.c_str(), 9), 0);
  EXPECT_EQ(MailStoreCellReadEpoch(root.c_str(), &e), 0);
  EXPECT_EQ(e, 9u);
  MailStoreCellSetEpoch(nullptr, 0);
  EXPECT_TRUE(MailStoreCellEpochHolds());
  EXPECT_FALSE(MailStoreCellFenced());
}

TEST_F(CellEpoch, AStaleServeClaimsNothingAndTheNewOwnerDeliversOnce) {
  Mailbox("alice");
  Profile(UserLine("alice"));
  Drop("a", Letter("in flight"), "%s alice\n");
  SetEpoch(5);
  // The old owner (epoch 4) starts after the cell was taken: it mends and
  // claims nothing, and ends by itself.
  MailStoreCellSetEpoch(root.c_str(), 4);
  StartThread();
  JoinThread();
  EXPECT_TRUE(MailStoreCellFenced());
  EXPECT_TRUE(log.contains("has a new owner (epoch 5; this process has 4)", 5)) << log.dump();
  EXPECT_TRUE(Has("a.QLL"));
  EXPECT_TRUE(Inbox("alice").empty());

  ServeAs(5);
  ASSERT_EQ(Inbox("alice").size(), 1u);
  EXPECT_EQ(Inbox("alice")[0].subject, "in flight");
  EXPECT_TRUE(ArrivalFiles().empty()) << log.dump();
}

// The cell changes hands between two recipients' copies.
std::uint32_t TakeOverAfterFirstCopy(void* context, std::uint32_t, void*) {
  auto* root = static_cast<std::string*>(context);
  if (!root->empty()) MailStoreCellWriteEpoch(root->c_str(), 8);
  root->clear();
  return 0;
}

TEST_F(CellEpoch, AnOwnerFencedBetweenCopiesLeavesTheRestToTheNewOwner) {
  Mailbox("alice");
  Mailbox("bob");
  Mailbox("carol");
  Profile(UserLine("alice") + UserLine("bob") + UserLine("carol"));
  Drop("a", Letter("two owners"), "%s alice bob carol\n");
  SetEpoch(7);
  std::string takeOver = root;
  OnEvent(EVENT_TYPE_DELIVERY, &TakeOverAfterFirstCopy, &takeOver);
  MailStoreCellSetEpoch(root.c_str(), 7);
  StartThread();
  JoinThread();  // fenced at bob's copy, the thread stops by itself
  EXPECT_TRUE(MailStoreCellFenced());
  EXPECT_EQ(Inbox("alice").size(), 1u);
  EXPECT_TRUE(Inbox("bob").empty());
  EXPECT_TRUE(Inbox("carol").empty());
  // Claimed, neither kept nor removed: the new owner's to recover.
  EXPECT_TRUE(Has("a.QLX")) << log.dump();
  EXPECT_FALSE(Has("a.QLK"));
  EXPECT_TRUE(Has("a.TXT"));

  ServeAs(8);
  EXPECT_EQ(Inbox("alice").size(), 1u);
  EXPECT_EQ(Inbox("bob").size(), 1u);
  EXPECT_EQ(Inbox("carol").size(), 1u);
  EXPECT_TRUE(ArrivalFiles().empty()) << log.dump();
}

}  // namespace
