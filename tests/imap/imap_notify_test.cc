// What this process changes in a folder is heard at once by its listeners,
// through the library's session notifications, whichever call made it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "internal/imap/imap_store.h"
#include "mailstor/mailutil/folders.h"
#include "support/start_up.h"

namespace imap {
namespace {

const std::string kLetter =
    "From: a@example.org\nTo: b@example.org\nSubject: heard\nMessage-ID: <n1@example.org>\n\n"
    "Hello.\n";

class FolderListen : public ModuleTest {};

TEST_F(FolderListen, EveryChangeOfThisProcessIsHeardAtOnce) {
  const std::string root = dir.path();
  ASSERT_EQ(MailStoreCreateFolder(root.c_str(), "Work"), 0u);
  ASSERT_EQ(MailStoreCreateFolder(root.c_str(), "Other"), 0u);
  const std::string work = root + "/Work", other = root + "/Other";
  std::atomic<int> heard{0};
  std::shared_ptr<void> token = StoreListenFolder(root, work, [&] { ++heard; });
  ASSERT_TRUE(token);
  // A second listener of the same folder shares its library session.
  std::atomic<int> alsoHeard{0};
  std::shared_ptr<void> second = StoreListenFolder(root, work, [&] { ++alsoHeard; });
  ASSERT_TRUE(second);

  std::string why;
  std::uint32_t uid = 0, otherUid = 0, copied = 0;
  struct Step {
    const char* what;
    std::function<void()> run;
  } steps[] = {
      {"append", [&] { ASSERT_EQ(StoreAppendLetter(work, kLetter, 0, 0, &uid, &why), 0u) << why; }},
      {"flag",
       [&] { ASSERT_EQ(StoreChangeFlags(work, {uid}, 1, kFlagFlagged, {"Work"}, nullptr), 0u); }},
      {"copy in",
       [&] {
         ASSERT_EQ(StoreAppendLetter(other, kLetter, 0, 0, &otherUid, &why), 0u) << why;
         ASSERT_EQ(StoreFileNote(root, other, otherUid, work, false, &copied, &why), 0u) << why;
       }},
      {"removal",
       [&] {
         ASSERT_EQ(StoreDeleteNote(root, work, copied), 0u);
         StoreTellNotesGone(work, {copied});
       }},
      {"sub-folder made", [&] { ASSERT_EQ(MailStoreCreateFolder(root.c_str(), "Work/Sub"), 0u); }},
      {"sub-folder removed",
       [&] { ASSERT_EQ(MailStoreDeleteFolder(root.c_str(), "Work/Sub", 0), 0u); }},
      {"renamed", [&] { ASSERT_EQ(MailStoreRenameFolder(root.c_str(), "Work", "Play"), 0u); }},
  };
  for (const Step& s : steps) {
    const int before = heard.load(), alsoBefore = alsoHeard.load();
    s.run();
    EXPECT_GT(heard.load(), before) << s.what;
    EXPECT_GT(alsoHeard.load(), alsoBefore) << s.what;
  }
  // A change to another folder is not this folder's news; a listener that
  // went hears nothing more.
  int before = heard.load();
  ASSERT_EQ(StoreChangeFlags(other, {otherUid}, 1, kFlagSeen, {}, nullptr), 0u);
  EXPECT_EQ(heard.load(), before);
  token.reset();
  second.reset();
  before = heard.load();
  ASSERT_EQ(StoreAppendLetter(root + "/Play", kLetter, 0, 0, &uid, &why), 0u) << why;
  EXPECT_EQ(heard.load(), before);
}

}  // namespace
}  // namespace imap
