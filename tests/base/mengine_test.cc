// The server mail engine's profile: good profiles, the lines it refuses (with
// the file and the line named), user entries and the postmaster's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "mailstor/base/avp.h"
#include "mailstor/base/gmlstr.h"
#include "mailstor/base/mengine.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// The engine is created with ev, so ev has to be declared before it. TearDown frees the engine
// while ev still exists, since members are destroyed only afterwards.
struct Engine : ::testing::Test {
  Environment ev;
  TempDir dir;
  MENGINE* engine = qorNew<MENGINE>(MENGINEClass(), &ev);
  void TearDown() override { qorFree(engine, &ev); }

  // The engine returns a string the caller must free, or null for an unknown user, which becomes
  // "(none)" here.
  std::string entry(const char* user) {
    char* e = engine->MEngineQueryUserEntry(&ev, user);
    std::string s = e ? e : "(none)";
    std::free(e);
    return s;
  }
};

// The lines vary on purpose: a comment, an empty line, trailing blanks with a carriage return, an
// indented lower-case keyword, tags in different orders, a name with a colon in it and a user
// without a root.
const char kProfile[] =
    "# mailstor profile\n"
    "\n"
    "MAIL   :directory./srv/mail/server  \r\n"
    "USER :user.alice :root./srv/mail/users/alice :name.Alice Liddell\n"
    "  user :name.Bob Stone: Mail :root./srv/mail/users/bob :user.Bob\n"
    "USER :user.carol\n"
    "POSTMASTER :user.alice\n"
    "NEWS :host.news.example.org :port.119\n";

TEST_F(Engine, AProfileGivesTheMailPairAndTheUsersEntries) {
  std::string path = dir.write("mailstor.profile", kProfile);
  ASSERT_EQ(engine->MEngineLoadProfile(&ev, path.c_str()), 0u);
  AVPLIST* profile = engine->MEngineQueryProfile(&ev);
  ASSERT_NE(profile, nullptr);
  auto* mail = static_cast<AVPSTR*>(profile->AvpListFind(&ev, "MAIL"));
  ASSERT_NE(mail, nullptr);
  // The blanks before the tag and the blanks and carriage return at the end of the line are not
  // part of the value.
  EXPECT_STREQ(mail->AvpStrQueryValue(&ev), ":directory./srv/mail/server");
  EXPECT_NE(profile->AvpListFind(&ev, "news"), nullptr);
  // USER lines do not become pairs of the profile; they are reached through the user entry calls
  // only.
  EXPECT_EQ(profile->AvpListFind(&ev, "USER"), nullptr);

  // An entry is put together in the order root, user, name, whatever the order on the line:
  // alice's line begins with user and bob's with name.
  EXPECT_EQ(entry("alice"), ":root./srv/mail/users/alice :user.alice :name.Alice Liddell");
  // Users are looked up without regard to case, but the entry keeps the spelling of the profile,
  // as in ":user.Bob" below.
  EXPECT_EQ(entry("ALICE"), entry("alice"));
  EXPECT_EQ(entry("bob"), ":root./srv/mail/users/bob :user.Bob :name.Bob Stone: Mail");
  // The entries read back through the tagged-value reader the store uses.
  char* bob = engine->MEngineQueryUserEntry(&ev, "BOB");
  // Each buffer is one byte larger than the longest value a profile may give: 259 for root, 31 for
  // user and 127 for name.
  char root[260], user[32], name[128];
  EXPECT_STREQ(GmlStrParseValue(bob, "root", root, sizeof root), "/srv/mail/users/bob");
  EXPECT_STREQ(GmlStrParseValue(bob, "user", user, sizeof user), "Bob");
  EXPECT_STREQ(GmlStrParseValue(bob, "name", name, sizeof name), "Bob Stone: Mail");
  std::free(bob);
  EXPECT_EQ(entry("carol"), ":user.carol");  // a user without root is kept
  EXPECT_EQ(entry("ghost"), "(none)");
  // A null user asks for the postmaster's entry, here the one of alice.
  EXPECT_EQ(entry(nullptr), ":user.alice");
  EXPECT_EQ(engine->MEngineQueryUserCount(&ev), 3u);
  std::vector<std::string> all = engine->MEngineQueryUserEntries(&ev);
  // Sorted first, so the test does not depend on the order in which the engine returns the
  // entries.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{
                     ":root./srv/mail/users/alice :user.alice :name.Alice Liddell",
                     ":root./srv/mail/users/bob :user.Bob :name.Bob Stone: Mail", ":user.carol"}));

  // Reloading replaces the profile; a list handed out earlier stays valid.
  ASSERT_EQ(engine->MEngineLoadProfileText(&ev, "MAIL :directory./other\n", "second"), 0u);
  // The pair belongs to the first profile, which the reload must not destroy while callers may
  // still hold pointers into it.
  EXPECT_STREQ(mail->AvpStrQueryValue(&ev), ":directory./srv/mail/server");
  EXPECT_EQ(entry(nullptr), "(none)");  // no POSTMASTER line
  EXPECT_EQ(entry("alice"), "(none)");
}

// Each case loads a good profile, then a file whose first two lines are good and whose fault comes
// after them. The load must fail with 13, name the place and leave the good profile in force.
TEST_F(Engine, BadLinesAreRefusedNamingTheFileAndTheLine) {
  std::string longRoot(260, 'r');
  struct Case {
    std::string line;
    const char* why;
  };
  const Case cases[] = {
      {"USER :root./x", "needs a :user. tag"},
      {"USER :user.ann :home./x", "unknown tag :home."},
      {"USER :user.ann :user.bob", "given twice"},
      {"USER :user.ann lee", "contains a blank"},
      {"USER :user." + std::string(32, 'u'), "32 characters long; at most 31"},
      {"USER :user.ann :root./" + longRoot, "at most 259"},
      {"USER :user.ann :name." + std::string(128, 'n'), "at most 127"},
      {"USER :user.ann :name.Dr.:who.", "unknown tag :who."},
      {"USER user ann", "expected a tag"},
      {"MAIL /srv/mail", "expected a tag"},
      {"MAIL :dir./srv/mail", "needs a :directory. tag"},
      {"USER :user.alice", "user alice is defined twice (first on line 2)"},
      {"POSTMASTER :user.bob\nPOSTMASTER :user.bob", "second POSTMASTER"},
      {"MAIL :directory./a", "MAIL is given twice"},
      {":user.ann", "starts with a word"},
      {"USER\t:user.x\x01", "control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Loaded afresh for each case, so that the check at the end has a known profile to find.
    ASSERT_EQ(engine->MEngineLoadProfileText(
                  &ev, "MAIL :directory./srv\nUSER :user.alice :root./a\n", "base"),
              0u);
    // This alice has root /b where the base profile has /a, so a load that took over the good
    // lines before failing would show in her entry. The capital A also makes the "defined twice"
    // case prove that duplicates are found without regard to case.
    std::string path = dir.write(
        "bad.profile", "MAIL :directory./srv\nUSER :user.Alice :root./b\n" + c.line + "\n");
    LogCapture log;
    EXPECT_EQ(engine->MEngineLoadProfile(&ev, path.c_str()), 13u);
    const char* err = engine->MEngineQueryLastError(&ev);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find(c.why), std::string::npos) << err;
    int line = c.line.find("POSTMASTER") == 0 ? 4 : 3;
    if (std::string(c.why).find("defined twice") != std::string::npos) line = 3;
    EXPECT_NE(std::string(err).find(path + ":" + std::to_string(line) + ": "), std::string::npos)
        << err;
    EXPECT_TRUE(log.contains("MEngineLoadProfile: " + path));
    EXPECT_EQ(entry("alice"), ":root./a :user.alice");  // the profile before stays
  }
  // The widths themselves are fine.
  EXPECT_EQ(engine->MEngineLoadProfileText(
                &ev,
                ("USER :user." + std::string(31, 'u') + " :root./" + std::string(258, 'r') +
                 " :name." + std::string(127, 'n') + "\n")
                    .c_str(),
                "widths"),
            0u);
}

TEST_F(Engine, AMissingProfileFileIsNamedInTheError) {
  std::string path = dir.file("nowhere.profile");
  EXPECT_EQ(engine->MEngineLoadProfile(&ev, path.c_str()), 2u);
  EXPECT_NE(std::string(engine->MEngineQueryLastError(&ev)).find(path), std::string::npos);
  // Nothing was loaded before, so after the failure there is no profile at all, not an empty one.
  EXPECT_EQ(engine->MEngineQueryProfile(&ev), nullptr);
  EXPECT_EQ(entry("alice"), "(none)");

  char* error = nullptr;
  // The error text comes back through the second argument and is the caller's to free. A caller
  // that does not want it passes null, as the good load below does.
  EXPECT_EQ(MEngineLoadServerProfile(path.c_str(), &error), 2u);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(std::string(error).find("nowhere.profile"), std::string::npos);
  std::free(error);
  // The shared engine exists even after a failed load, so a later load can still fill it.
  ASSERT_NE(pServerMailEngine, nullptr);
  std::string good = dir.write("good.profile", kProfile);
  EXPECT_EQ(MEngineLoadServerProfile(good.c_str(), nullptr), 0u);
  EXPECT_NE(pServerMailEngine->MEngineQueryProfile(&ev)->AvpListFind(&ev, "MAIL"), nullptr);
}

TEST(AvpList, FindGivesTheFirstPairOfANameAndTheListOwnsItsPairs) {
  Environment ev;
  AVPLIST* list = qorNew<AVPLIST>(AVPLISTClass(), &ev);
  // The names of a and b differ only in case and count as the same name, so the order of adding
  // decides which one is found.
  AVPSTR* a = AVPSTRClass()->M_AvpStrCreate(&ev, "MAIL", ":directory./a");
  AVPSTR* b = AVPSTRClass()->M_AvpStrCreate(&ev, "mail", ":directory./b");
  AVPSTR* c = AVPSTRClass()->M_AvpStrCreate(&ev, "ACCESS", nullptr);
  for (AVPSTR* p : {a, b, c}) list->AvpListAdd(&ev, p);
  EXPECT_EQ(list->AvpListFind(&ev, "Mail"), a);
  EXPECT_EQ(list->AvpListFind(&ev, "ACCESS"), c);
  EXPECT_EQ(c->AvpStrQueryValue(&ev), nullptr);
  EXPECT_EQ(list->AvpListFind(&ev, "none"), nullptr);
  EXPECT_EQ(list->AvpListFind(&ev, nullptr), nullptr);
  // Removing a gives it back to the caller and uncovers b as the first pair of that name. Freeing
  // the list then destroys b but not a, which is freed on its own.
  EXPECT_EQ(list->AvpListRemove(&ev, a), 0u);
  EXPECT_EQ(list->AvpListFind(&ev, "MAIL"), b);
  EXPECT_EQ(list->AvpListQueryNext(&ev, b), c);
  qorFree(list, &ev);
  EXPECT_FALSE(qorIsLive(b));
  EXPECT_TRUE(qorIsLive(a));
  qorFree(a, &ev);
}

}  // namespace
