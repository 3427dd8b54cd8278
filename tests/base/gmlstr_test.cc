// Tagged values as profile entries, the mail pair and address books hold them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mailstor/base/gmlstr.h"
#include "support/log_capture.h"

namespace {

// The null buffer of size 0 makes the parser return a string of its own, which is freed here once
// it has been copied. "(none)" stands for a null result, so an absent tag stays distinct from a
// tag whose value is "".
std::string value(const char* text, const char* tag) {
  char* v = GmlStrParseValue(text, tag, nullptr, 0);
  std::string s = v ? v : "(none)";
  std::free(v);
  return s;
}

TEST(GmlStrParseValue, ValuesOfProfileEntriesAndAddressBooks) {
  const char* entry = ":root./srv/mail/users/ann :user.ann :name.Ann Lee";
  struct Case {
    const char* text;
    const char* tag;
    const char* want;
  };
  // A value may hold blanks, dots and colons: ":8080" stays part of the url, while ":b." ends the
  // value before it even with no blank between. "us" must not match as the start of "user".
  const Case cases[] = {
      {entry, "root", "/srv/mail/users/ann"},
      {entry, "user", "ann"},
      {entry, "name", "Ann Lee"},
      {entry, "NAME", "Ann Lee"},
      {entry, ":user.", "ann"},
      {entry, "node", "(none)"},
      {entry, "us", "(none)"},
      {":directory.E:\\SRV\\MAIL", "directory", "E:\\SRV\\MAIL"},
      {":url.http://host:8080/x :next.1", "url", "http://host:8080/x"},
      {":nick.ME\n  :name.Ann Lee\n  :phone.\n  :userid.ann\n", "name", "Ann Lee"},
      {":nick.ME\r\n  :phone.\r\n  :userid.ann\r\n", "phone", ""},
      {":nick.ME\r\n  :phone.\r\n  :userid.ann\r\n", "userid", "ann"},
      {":a.1:b.2", "b", "2"},
      {":a.x :B.y\t  ", "b", "y"},
      {"no tags here", "root", "(none)"},
      {":name.Ann :name.Bob", "name", "Ann"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.tag);
    EXPECT_EQ(value(c.text, c.tag), c.want);
  }
  EXPECT_EQ(GmlStrParseValue(nullptr, "root", nullptr, 0), nullptr);
  EXPECT_EQ(GmlStrParseValue(entry, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(GmlStrParseValue(entry, "", nullptr, 0), nullptr);
}

// The buffer is larger than the size passed and filled with '#', so a write past the limit shows.
// Size 8 leaves seven characters and the NUL; buf[8] is the first byte out of bounds.
TEST(GmlStrParseValue, ACallerBufferIsNeverWrittenPastItsSize) {
  const char* entry = ":root./srv/mail/users/ann :user.a-very-long-user-id-indeed :name.Ann";
  char buf[12];
  std::memset(buf, '#', sizeof buf);
  LogCapture log;
  EXPECT_EQ(GmlStrParseValue(entry, "user", buf, 8), buf);
  EXPECT_STREQ(buf, "a-very-");
  EXPECT_EQ(buf[8], '#');
  EXPECT_TRUE(log.contains("cut", 4)) << log.dump();

  // Three characters and the NUL fill size 4 exactly, so nothing is cut.
  EXPECT_EQ(GmlStrParseValue(entry, "name", buf, 4), buf);
  EXPECT_STREQ(buf, "Ann");
  // A cut inside a UTF-8 character ends before it.
  EXPECT_EQ(GmlStrParseValue(":name.J\xC3\xBCrgen", "name", buf, 3), buf);
  // Size 3 has room for two bytes, J and \xC3, but \xC3 is only half a character and is dropped.
  EXPECT_STREQ(buf, "J");
  // An absent tag leaves an empty buffer; a zero size writes nothing.
  EXPECT_EQ(GmlStrParseValue(entry, "phone", buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "");
  buf[0] = '#';
  EXPECT_EQ(GmlStrParseValue(entry, "name", buf, 0), nullptr);
  EXPECT_EQ(buf[0], '#');
}

}  // namespace
