// A user's subscriptions: checked names, one line each, renamed with what
// lies below a folder and nothing beside it.
#include "mailstor/mailutil/subscriptions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mailstor/mailutil/folders.h"
#include "support/temp_dir.h"

namespace {

// Subscribes, renames and drops folder names in a temporary root, then checks the list through
// names_of and, once, as raw file text. Every test has a root of its own, and the read made before
// anything is subscribed must succeed with no names. A failing read is recorded by EXPECT and does
// not stop the caller.
std::vector<std::string> names_of(const std::string& root) {
  std::vector<std::string> n;
  EXPECT_EQ(MailStoreReadSubscriptions(root.c_str(), &n), 0u);
  return n;
}

TEST(Subscriptions, KeptOnceInOrderAndRenamedWithWhatLiesBelow) {
  TempDir root;
  EXPECT_TRUE(names_of(root.path()).empty());
  for (const char* n : {"Work/Projects", "InBox", "Work", "Workshop", "Work", "Café"})
    ASSERT_EQ(MailStoreSubscribe(root.path().c_str(), n, 1), 0u) << n;
  EXPECT_EQ(names_of(root.path()),
            (std::vector<std::string>{"Café", "InBox", "Work", "Work/Projects", "Workshop"}));
  // Work/Projects becomes Archive/2024/Projects, while Workshop shares only its first letters with
  // Work and must stay, so matching a bare prefix would fail here.
  ASSERT_EQ(MailStoreRenameSubscriptions(root.path().c_str(), "Work", "Archive/2024"), 0u);
  EXPECT_EQ(names_of(root.path()),
            (std::vector<std::string>{"Archive/2024", "Archive/2024/Projects", "Café", "InBox",
                                      "Workshop"}));
  ASSERT_EQ(MailStoreSubscribe(root.path().c_str(), "Workshop", 0), 0u);
  // Dropping a name that is not in the list still counts as success.
  ASSERT_EQ(MailStoreSubscribe(root.path().c_str(), "Nothing", 0), 0u);
  std::ifstream f(root.file(MAILSTOR_SUBSCRIPTIONS_FILE_NAME));
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_EQ(text.str(), "Archive/2024\nArchive/2024/Projects\nCafé\nInBox\n");
}

TEST(Subscriptions, NamesTheStoreRefusesAreNotKept) {
  TempDir root;
  for (const char* bad : {"", "../x", "a/../b", ".hidden", "a//b", "QLBOX.NDX", "x\ny", "n.ENV"}) {
    EXPECT_EQ(MailStoreSubscribe(root.path().c_str(), bad, 1), MAILSTOR_FOLDER_BAD_NAME) << bad;
    EXPECT_EQ(MailStoreRenameSubscriptions(root.path().c_str(), "InBox", bad),
              MAILSTOR_FOLDER_BAD_NAME)
        << bad;
  }
  // A hand-edited file with a line that is no folder name: passed over.
  root.write(MAILSTOR_SUBSCRIPTIONS_FILE_NAME, "Work\n../etc\n\nInBox");
  // InBox is read although its line has no newline, and the names come back sorted rather than in
  // file order.
  EXPECT_EQ(names_of(root.path()), (std::vector<std::string>{"InBox", "Work"}));
}

}  // namespace
