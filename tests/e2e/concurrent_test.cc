// Store commands run at the same time on one folder keep it as one of them
// alone would: rebuilds of a store while an import puts letters into its
// inbox that the inbox already holds (each is burst, found to be there, and
// taken back). Every rebuild must succeed, and the inbox must end with its
// letters once each, no sub-folder made of a note's part directory and no
// stray extended information.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/letter_store.h"
#include "support/start_up.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr int kLetters = 120;

std::string Mbox() {
  std::string mbox;
  for (int i = 1; i <= kLetters; ++i)
    mbox +=
        "From ann@example.org Thu Dec 31 10:00:00 2026\n"
        "From: ann@example.org\nTo: bob@example.org\nSubject: letter " +
        std::to_string(i) + "\nMessage-ID: <" + std::to_string(i) +
        "@example.org>\nDate: Thu, 31 Dec 2026 10:00:00 +0000\n\nbody " + std::to_string(i) +
        "\n\n";
  return mbox;
}

TEST(ConcurrentCommands, RebuildsBesideAnImportOfLettersAlreadyThereLeaveTheFolderAsItWas) {
  StartModule();
  TempDir dir;
  LetterStore store(dir.file("ann"));
  store.AddFolder("", "InBox", 0x00110000);
  store.Write();
  const std::string root = store.root(), inbox = store.path("InBox");
  const std::string mbox = dir.write("letters.mbox", Mbox());
  ToolResult first = RunMailstor({"import", "--to", inbox, mbox});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(RunMailstor({"reindex", root}).status, 0);

  std::atomic<bool> importing{true};
  std::vector<std::string> failures;
  int rebuilds = 0;
  std::thread rebuilder([&] {
    while (importing) {
      ToolResult r = RunMailstor({"reindex", root});
      ++rebuilds;
      if (r.status != 0) failures.push_back(r.out + r.err);
    }
  });
  ToolResult again = RunMailstor({"import", "--to", inbox, mbox});
  importing = false;
  rebuilder.join();

  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr("0 imported into " + inbox + ", " + std::to_string(kLetters) +
                                   " already there"));
  EXPECT_GT(rebuilds, 0);
  EXPECT_THAT(failures, ::testing::IsEmpty()) << "of " << rebuilds << " rebuilds";
  std::vector<std::string> stray;
  for (auto& e : fs::directory_iterator(inbox))
    if (e.path().extension() == ".XTR") stray.push_back(e.path().filename().string());
  EXPECT_THAT(stray, ::testing::IsEmpty());
  ToolResult after = RunMailstor({"reindex", root});
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  const std::vector<std::string> lines = OutputLines(RunMailstor({"ls", inbox}).out);
  EXPECT_EQ(lines.size(), kLetters + 2u);
  EXPECT_EQ(lines.back(), std::to_string(kLetters) + " entries");
  for (const std::string& line : lines)
    EXPECT_THAT(line, ::testing::Not(::testing::StartsWith("folder")));
}

}  // namespace
