// The path helpers take names apart by their text: the cases that differ
// between them are a name without a directory and a name in the root.
#include "internal/base/path.h"

#include <gtest/gtest.h>

namespace {

struct Split {
  const char* path;
  const char* directory;   // DirectoryOf
  const char* containing;  // ContainingDirectory
  const char* base;        // BaseName
};

TEST(PathTest, SplitsANameIntoDirectoryAndBase) {
  const Split cases[] = {
      {"/store/u1/InBox/3.ENV", "/store/u1/InBox", "/store/u1/InBox", "3.ENV"},
      {"InBox/3.ENV", "InBox", "InBox", "3.ENV"},
      {"3.ENV", "", ".", "3.ENV"},
      {"/3.ENV", "/", "/", "3.ENV"},
      {"/store/", "/store", "/store", ""},
      {"", "", ".", ""},
  };
  for (const Split& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pathname::DirectoryOf(std::string(c.path)), c.directory);
    EXPECT_EQ(pathname::ContainingDirectory(c.path), c.containing);
    EXPECT_EQ(pathname::BaseName(c.path), c.base);
  }
  EXPECT_EQ(pathname::DirectoryOf(static_cast<const char*>(nullptr)), "");
}

TEST(PathTest, JoinsWithOneSeparator) {
  EXPECT_EQ(pathname::Join("/store/u1", "InBox"), "/store/u1/InBox");
  EXPECT_EQ(pathname::Join("/store/u1/", "InBox"), "/store/u1/InBox");
  EXPECT_EQ(pathname::Join("/", "store"), "/store");
  EXPECT_EQ(pathname::Join("", "InBox"), "InBox");
  // A joined name splits back into its parts.
  const std::string joined = pathname::Join("/store/u1", "3.ENV");
  EXPECT_EQ(pathname::DirectoryOf(joined), "/store/u1");
  EXPECT_EQ(pathname::BaseName(joined), "3.ENV");
}

}  // namespace
