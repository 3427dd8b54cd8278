// A host that defines functions of the same names as the library's: the
// library's own calls still reach the library's functions, not the host's.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include <mailstor/mailstor.h>

extern "C" const char* __lsan_default_suppressions() { return "leak:MailStoreModuleInitTerm\n"; }

namespace {
int g_hostCopies = 0;
}

// The host's own FileCopy, which has nothing to do with the store's.
std::uint32_t FileCopy(const char*, const char*) {
  ++g_hostCopies;
  return 0;
}

TEST(HostSymbols, AFunctionOfTheHostDoesNotReplaceTheLibrarysOwn) {
  MAILSTOR_QORInitModule(0, 0);
  char tmpl[] = "/tmp/mailstor-host-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, from = dir + "/from.txt", to = dir + "/to.txt";
  std::ofstream(from) << "the letter\n";

  Environment ev;
  MSFILE* store = qorNew<MSFILE>(MSFILEClass(), &ev);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->MailStoreCopy(&ev, from.c_str(), to.c_str()), 0u);
  qorFree(store, &ev);

  std::ifstream in(to);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the letter\n");
  EXPECT_EQ(g_hostCopies, 0);
  ::unlink(from.c_str());
  ::unlink(to.c_str());
  ::rmdir(dir.c_str());
}
