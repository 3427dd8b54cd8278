// Header value decoding and the base64 decoder of the MIME layer, with the
// two GMime 3.2.13 faults they work around.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "internal/mime/gmime_util.h"

using namespace mime;

namespace {

std::string glib_decode(const std::string& in) {
  std::string out(in.size() * 3 / 4 + 4, '\0');
  gint state = 0;
  guint save = 0;
  out.resize(g_base64_decode_step(in.data(), in.size(), reinterpret_cast<guchar*>(out.data()),
                                  &state, &save));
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
  const char* alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n\r \t*";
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
      // Folding shows as a blank, a folding tab too.
      {" plain\n  folded\r\n\ttext ", "plain  folded text"},
      // A B word without its final padding keeps its last bytes.
      {" =?UTF-8?B?SGVsbG8gV29ybGQ?=", "Hello World"},
      {" =?UTF-8?B?SGk=?=", "Hi"},
      {" caf\xc3\xa9 8-bit", "caf\xc3\xa9 8-bit"},
  };
  for (const Case& c : cases) EXPECT_EQ(HeaderDecodeText(c.raw), c.text) << c.raw;
}

TEST(HeaderText, AddressListsKeepDisplayFormAndLocalParts) {
  std::vector<MailAddress> a = HeaderParseAddresses(
      " =?UTF-8?B?SsO8cmdlbg==?= =?UTF-8?B?IEs=?= <juergen@example.de>,\n bob@example.com,"
      " Team: carol@example.net, dan@example.net;");
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].name, "J\xc3\xbcrgen K");
  EXPECT_EQ(a[0].addrSpec, "juergen@example.de");
  EXPECT_EQ(a[0].text, "J\xc3\xbcrgen K <juergen@example.de>");
  EXPECT_EQ(a[1].text, "bob@example.com");
  EXPECT_EQ(a[3].addrSpec, "dan@example.net");  // group members are flattened
  EXPECT_TRUE(HeaderParseAddresses(" ").empty());
}

// The texts as GMime's own formatting gives them: internet_address_to_string
// unencoded and unfolded, groups flattened, as the layer formatted them
// before it wrote them itself.
std::vector<std::string> gmime_texts(const std::string& raw) {
  std::vector<std::string> out;
  std::string text = HeaderRewriteBWords(HeaderUnfold(raw));
  if (text.empty()) return out;
  GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, text.c_str()));
  std::function<void(InternetAddressList*, int)> walk = [&](InternetAddressList* l, int depth) {
    if (!l || depth > 4) return;
    for (int i = 0; i < internet_address_list_length(l); ++i) {
      InternetAddress* ia = internet_address_list_get_address(l, i);
      if (INTERNET_ADDRESS_IS_GROUP(ia)) {
        walk(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), depth + 1);
        continue;
      }
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
      GCharPtr t(internet_address_to_string(ia, nullptr, FALSE));
      std::string s = HeaderUnfold(t.get());
      if (s.empty() && HeaderUnfold(addr ? addr : "").empty()) continue;
      out.push_back(s);
    }
  };
  walk(list.get(), 0);
  return out;
}

std::vector<std::string> our_texts(const std::string& raw) {
  std::vector<std::string> out;
  for (const MailAddress& a : HeaderParseAddresses(raw)) out.push_back(a.text);
  return out;
}

TEST(HeaderText, AddressTextsAreTheAddressesInGMimesDisplayForm) {
  struct Case {
    const char* raw;
    std::vector<std::string> texts;
  } cases[] = {
      {" ann@example.org", {"ann@example.org"}},
      {" Ann Lee <ann@example.org>", {"Ann Lee <ann@example.org>"}},
      {" <ann@example.org>", {"ann@example.org"}},
      {" ANN@EXAMPLE.ORG", {"ANN@EXAMPLE.ORG"}},
      {" ann@example.org (Ann Lee)", {"Ann Lee <ann@example.org>"}},
      {" Ann\n Lee <ann@example.org>", {"Ann Lee <ann@example.org>"}},
      {" =?UTF-8?Q?J=C3=BCrgen?= <j@example.de>", {"J\xc3\xbcrgen <j@example.de>"}},
      {" J\xc3\xbcrgen <j@example.de>", {"J\xc3\xbcrgen <j@example.de>"}},
      {" J\xfcrgen <j@example.de>", {"J\xc3\xbcrgen <j@example.de>"}},
      // A name with specials is quoted again, whether it came quoted or encoded.
      {" \"Lee, Ann\" <ann@example.org>", {"\"Lee, Ann\" <ann@example.org>"}},
      {" =?UTF-8?Q?Lee=2C_Ann?= <ann@example.org>", {"\"Lee, Ann\" <ann@example.org>"}},
      {" J. Smith <js@example.org>", {"\"J. Smith\" <js@example.org>"}},
      {" \"Ann \\\"A\\\" Lee\" <ann@example.org>", {"Ann \"A\" Lee <ann@example.org>"}},
      {" \"back\\\\slash\" <b@example.org>", {"back\\\\slash <b@example.org>"}},
      {" \"ann lee\"@example.org", {"\"ann lee\"@example.org"}},
      // Groups are flattened to their members; an empty one gives nothing.
      {" Team: carol@example.net, Dan <dan@example.net>;, eve@example.com",
       {"carol@example.net", "Dan <dan@example.net>", "eve@example.com"}},
      {" undisclosed-recipients:;", {}},
      // The domain is given in its IDNA form, as GMime writes it.
      {" Ann <ann@b\xc3\xbc"
       "cher.de>",
       {"Ann <ann@xn--bcher-kva.de>"}},
      {" x@xn--bcher-kva.de", {"x@xn--bcher-kva.de"}},
      {" \xc3\xbc@example.org", {"\xc3\xbc@example.org"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(our_texts(c.raw), c.texts) << c.raw;
    EXPECT_EQ(our_texts(c.raw), gmime_texts(c.raw)) << c.raw;
  }
  // Lists made of the pieces that matter to the display form: specials,
  // quotes, escapes, encoded words, 8-bit names and domains, groups.
  const char* pieces[] = {"Ann",
                          " ",
                          "Lee",
                          ",",
                          ".",
                          ";",
                          ":",
                          "\"",
                          "\\",
                          "(",
                          ")",
                          "[",
                          "]",
                          "<",
                          ">",
                          "@",
                          "example.org",
                          "=?UTF-8?Q?a=2Cb?=",
                          "=?UTF-8?B?w7w=?=",
                          "\xc3\xa9",
                          "\xe9",
                          "b\xc3\xbc\x63her.de",  // \x63 is the c of bücher
                          "xn--bcher-kva.de",
                          "\t",
                          "_",
                          "ann@example.org",
                          "Team:"};
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::string raw = " ";
    for (int i = 0, n = 1 + static_cast<int>(rng() % 12); i < n; ++i)
      raw += pieces[rng() % std::size(pieces)];
    ASSERT_EQ(our_texts(raw), gmime_texts(raw)) << raw;
  }
}

}  // namespace
