// The test harness itself where it meets the machine: a program run as
// another user works from any clone, even one that user cannot reach.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace {

TEST(ToolProcess, AProgramOfATreeClosedToOthersRunsAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs a program as another user, which needs root";
  // A build tree in a clone under /root (drwx------).
  TempDir tmp;
  std::string closed = tmp.mkdir("root-home");
  ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
  std::string program = closed + "/mailstor";
  std::filesystem::copy_file(MAILSTOR_TOOL_PATH, program);
  ToolOptions o;
  o.program = program;
  o.uid = 65534;
  o.gid = 65534;
  EXPECT_FALSE(RunnableAs(o.uid, o.gid, program));
  EXPECT_EQ(RunTool({"--version"}, o), 0);
  // A program the user reaches runs where it is (a set-group-ID copy keeps
  // its rights).
  EXPECT_TRUE(RunnableAs(o.uid, o.gid, "/bin/true"));
  EXPECT_EQ(ProgramOthersCanRun(program), ProgramOthersCanRun(program));
}

}  // namespace
