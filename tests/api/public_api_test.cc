// A host server's view: only the installed headers and the shared library.
#include <gtest/gtest.h>

#include <mailstor/mailstor.h>

// The exit list frees the message texts when the shared library is unloaded,
// which comes after LeakSanitizer's check at exit; the texts are not leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:MailStoreModuleInitTerm\n"; }

TEST(PublicApi, TheSharedLibraryAttachesAndBuildsItsClasses) {
  // Loading libmailstor.so attached the module; the runtime then builds the classes.
  MAILSTOR_QORInitModule(0, 0);
  ASSERT_NE(GlobalStateQueryGlobalState(), nullptr);
  ASSERT_NE(MailStoreQueryMsgText(0), nullptr);
  EXPECT_STREQ(MailStoreQueryMsgText(3), "Processing directory:");
  for (const char* name :
       {"GLOBALST", "OBJSTATE", "HANDLE", "M_HANDLE", "SHP", "MAILSTOR", "MSFILE"})
    EXPECT_NE(qorFindClass(name), nullptr) << name;
}
