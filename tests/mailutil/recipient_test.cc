// The user an address's local part names: its extension after the
// profile's separators goes, when the profile knows the user before it.
#include <gtest/gtest.h>

#include <string>

#include "arrival_fixture.h"
#include "mailstor/mailutil/arrival_protocol.h"
#include "mailstor/mailutil/recipient.h"

namespace {

class Recipient : public ArrivalTest {
 protected:
  void Site(const std::string& mailTags) {
    Mailbox("alice");
    Mailbox("admin");
    std::string path =
        tmp.write("profile", "MAIL :directory." + root + mailTags + "\n" + UserLine("alice") +
                                 UserLine("admin") + "USER :user.c++ :root." + tmp.file("users/c") +
                                 "\nPOSTMASTER :user.admin\n");
    char* error = nullptr;
    ASSERT_EQ(MEngineLoadServerProfile(path.c_str(), &error), 0u) << (error ? error : "");
  }
};

TEST_F(Recipient, AnExtensionNamesTheUserBeforeItsSeparator) {
  struct Case {
    const char* mailTags;  // after the MAIL line's directory
    const char* recipient;
    const char* user;
  } cases[] = {
      {"", "alice+lists", "alice"},
      {"", "Alice+Lists", "Alice"},
      {"", "alice+", "alice"},
      {"", "alice+a+b", "alice"},
      {"", "alice", "alice"},
      {"", "ghost+lists", "ghost+lists"},  // an unknown user stays unknown
      {"", "+lists", "+lists"},
      {"", "c++", "c++"},  // a user of the whole name is that user
      {"", "alice-lists", "alice-lists"},
      {" :extensionseparator.+-", "alice-lists", "alice"},
      {" :extensionseparator.-", "alice+lists", "alice+lists"},
      {" :extensionseparator.", "alice+lists", "alice+lists"},  // turned off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mailTags) + " " + c.recipient);
    Site(c.mailTags);
    EXPECT_EQ(MailStoreRecipientUser(c.recipient), c.user);
  }
}

// Through drop an extension reaches the user's inbox as the letter it is
// (not as undeliverable mail for the postmaster); an unknown user's goes to
// the postmaster under the address it was sent to.
TEST_F(Recipient, ADroppedLetterForAnExtensionGoesToItsUser) {
  Site("");
  const std::string letter = Letter("tagged");
  MailStoreArrivalLetter l;
  l.data = letter.data();
  l.size = letter.size();
  std::string error;
  ASSERT_TRUE(MailStoreArrivalDrop(l, {"alice+lists", "ghost+x"}, &error)) << error;
  RunOnePass();
  ASSERT_EQ(Inbox("alice").size(), 1u) << log.dump();
  EXPECT_EQ(Inbox("alice")[0].subject, "tagged");
  ASSERT_EQ(Inbox("admin").size(), 1u);
  EXPECT_EQ(Inbox("admin")[0].subject, "Undeliverable mail for ghost+x (tagged)");
  EXPECT_TRUE(ArrivalFiles().empty());
}

}  // namespace
