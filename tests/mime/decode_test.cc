// Header value decoding and the base64 decoder of the MIME layer, with the
// two GMime 3.2.13 faults they work around.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/mime/gmime_util.h"

using namespace mime;

namespace {

std::string glib_decode(const std::string& in) {
  std::string out(in.size() * 3 / 4 + 4, '\0');
  gint state = 0;
  guint save = 0;
  out.resize(g_base64_decode_step(in.data(), in.size(), reinterpret_cast<guchar*>(out.data()), &state, &save));
  return out;
}

std::string ours(const std::string& in, std::mt19937* rng) {
  Base64Decoder d;
  std::string out;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t n = std::min<size_t>(in.size() - pos, 1 + (*rng)() % 97);  // chunks cut anywhere
    std::string buf(n / 4 * 3 + 3, '\0');
    buf.resize(d.Step(in.data() + pos, n, reinterpret_cast<unsigned char*>(buf.data())));
    out += buf;
    pos += n;
  }
  return out;
}

TEST(Base64, DecodesLikeGLibAlsoWhenEveryLineIsPadded) {
  // GMime's own decoder stops after "AA==" here; every byte must come out.
  EXPECT_EQ(glib_decode("AA==\nAQ==\nAg==\n"), std::string("\0\1\2", 3));
  std::mt19937 rng(5);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n\r \t*";
  for (int round = 0; round < 300; ++round) {
    std::string in;
    if (round % 3 == 0) {
      // Proper base64 of random bytes, one padded group per line.
      for (int i = 0; i < 40; ++i) {
        std::string raw(1 + rng() % 5, '\0');
        for (char& c : raw) c = static_cast<char>(rng());
        GCharPtr b(g_base64_encode(reinterpret_cast<const guchar*>(raw.data()), raw.size()));
        in += std::string(b.get()) + (rng() % 2 ? "\r\n" : "\n");
      }
    } else {
      for (int i = 0, n = static_cast<int>(rng() % 400); i < n; ++i) in += alphabet[rng() % 70];
    }
    std::mt19937 cut(round);
    ASSERT_EQ(ours(in, &cut), glib_decode(in)) << in;
  }
}

TEST(HeaderText, EncodedWordsDecodeToUtf8) {
  struct Case {
    const char* raw;
    const char* text;
  } cases[] = {
      // A B word ending in '=' and the next word in the same charset: GMime
      // 3.2.13 alone drops "there".
      {" =?UTF-8?B?SGk=?= =?UTF-8?B?IHRoZXJl?=", "Hi there"},
      {" =?utf-8?b?w6k=?= =?utf-8?b?dMOp?=", "\xc3\xa9t\xc3\xa9"},
      {" =?ISO-8859-1?Q?caf=E9?= au lait", "caf\xc3\xa9 au lait"},
      {" plain\n  folded\r\n\ttext ", "plain  folded\ttext"},
      {" =?UTF-8?B?SGk=?=", "Hi"},
      {" caf\xc3\xa9 8-bit", "caf\xc3\xa9 8-bit"},
  };
  for (const Case& c : cases) EXPECT_EQ(HeaderDecodeText(c.raw), c.text) << c.raw;
}

TEST(HeaderText, AddressListsKeepDisplayFormAndLocalParts) {
  std::vector<MailAddress> a =
      HeaderParseAddresses(" =?UTF-8?B?SsO8cmdlbg==?= =?UTF-8?B?IEs=?= <juergen@example.de>,\n bob@example.com,"
                           " Team: carol@example.net, dan@example.net;");
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].name, "J\xc3\xbcrgen K");
  EXPECT_EQ(a[0].addrSpec, "juergen@example.de");
  EXPECT_EQ(a[0].text, "J\xc3\xbcrgen K <juergen@example.de>");
  EXPECT_EQ(a[1].text, "bob@example.com");
  EXPECT_EQ(a[3].addrSpec, "dan@example.net");  // group members are flattened
  EXPECT_TRUE(HeaderParseAddresses(" ").empty());
}

}  // namespace
