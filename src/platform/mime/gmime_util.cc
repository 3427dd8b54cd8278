// GMime start-up, header value decoding and address lists.
#include "internal/mime/gmime_util.h"

#include <cstring>
#include <mutex>

namespace mime {

void MimeEnsureInitialized() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_mime_init();
    // The classes every parse uses are made here, once, so that threads
    // that parse side by side never race to make one (GLib makes a class
    // on its first instance, under locks of its own).
    for (GType t :
         {GMIME_TYPE_PARSER, GMIME_TYPE_MESSAGE, GMIME_TYPE_PART, GMIME_TYPE_TEXT_PART,
          GMIME_TYPE_MULTIPART, GMIME_TYPE_MESSAGE_PART, GMIME_TYPE_STREAM_FS,
          GMIME_TYPE_STREAM_MEM, GMIME_TYPE_STREAM_FILTER, GMIME_TYPE_STREAM_NULL,
          GMIME_TYPE_DATA_WRAPPER, GMIME_TYPE_CONTENT_TYPE, GMIME_TYPE_CONTENT_DISPOSITION,
          GMIME_TYPE_PARAM_LIST, GMIME_TYPE_HEADER_LIST, INTERNET_ADDRESS_LIST_TYPE,
          INTERNET_ADDRESS_TYPE_MAILBOX, INTERNET_ADDRESS_TYPE_GROUP})
      g_type_class_ref(t);
  });
}

std::string HeaderUnfold(std::string_view raw) {
  // Most values have no line break or NUL: only the trimming applies.
  bool plain = true;
  for (char c : raw) plain = plain && c != '\r' && c != '\n' && c != '\0';
  if (plain) {
    size_t b = raw.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    size_t e = raw.find_last_not_of(" \t");
    return std::string(raw.substr(b, e - b + 1));
  }
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\r' || c == '\n') {
      // A line break followed by a blank is folding: the blank stays.
      size_t j = i;
      if (raw[j] == '\r' && j + 1 < raw.size() && raw[j + 1] == '\n') ++j;
      if (j + 1 < raw.size() && (raw[j + 1] == ' ' || raw[j + 1] == '\t')) {
        // Folding: the line break goes and the blank that follows it shows
        // as a blank, whether it was written as a blank or a tab.
        out += ' ';
        i = j + 1;
        continue;
      }
      out += ' ';
      i = j;
      continue;
    }
    out += c == '\0' ? ' ' : c;
  }
  size_t b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of(" \t");
  return out.substr(b, e - b + 1);
}

namespace {

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

bool is_q_plain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' ||
         c == '*' || c == '+' || c == '-' || c == '/';
}

// Decodes the base64 text of one B word; false when it is not base64.
bool decode_bword(std::string_view text, std::string* bytes) {
  if (text.empty()) {
    bytes->clear();
    return true;
  }
  for (char c : text)
    if (!is_base64_char(c)) return false;
  // Padding in the middle, and a last group without its padding, decode
  // as mail readers decode them.
  std::string buf(text.size() * 3 / 4 + 6, '\0');
  Base64Decoder decoder;
  unsigned char* out = reinterpret_cast<unsigned char*>(buf.data());
  size_t n = decoder.Step(text.data(), text.size(), out);
  n += decoder.Finish(out + n);
  buf.resize(n);
  *bytes = std::move(buf);
  return true;
}

}  // namespace

std::string HeaderRewriteBWords(std::string_view raw) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size() + raw.size() / 2);
  size_t i = 0;
  while (i < raw.size()) {
    size_t start = raw.find("=?", i);
    if (start == std::string_view::npos) break;
    // =?charset?B?text?=
    size_t q1 = raw.find('?', start + 2);
    bool rewritten = false;
    if (q1 != std::string_view::npos && q1 + 3 < raw.size() &&
        (raw[q1 + 1] == 'B' || raw[q1 + 1] == 'b') && raw[q1 + 2] == '?') {
      std::string_view charset = raw.substr(start + 2, q1 - start - 2);
      size_t end = raw.find("?=", q1 + 3);
      bool charsetOk =
          !charset.empty() && charset.find_first_of(" \t\r\n") == std::string_view::npos;
      std::string bytes;
      if (charsetOk && end != std::string_view::npos &&
          decode_bword(raw.substr(q1 + 3, end - q1 - 3), &bytes)) {
        out.append(raw.substr(i, start - i));
        out += "=?";
        out.append(charset);
        out += "?Q?";
        for (unsigned char c : bytes) {
          if (c == ' ') {
            out += '_';
          } else if (is_q_plain(c)) {
            out += static_cast<char>(c);
          } else {
            out += '=';
            out += kHex[c >> 4];
            out += kHex[c & 15];
          }
        }
        out += "?=";
        i = end + 2;
        rewritten = true;
      }
    }
    if (!rewritten) {
      out.append(raw.substr(i, start + 2 - i));
      i = start + 2;
    }
  }
  out.append(raw.substr(i));
  return out;
}

std::string HeaderDecodeText(std::string_view raw) {
  MimeEnsureInitialized();
  std::string text = HeaderRewriteBWords(HeaderUnfold(raw));
  GCharPtr decoded(g_mime_utils_header_decode_text(nullptr, text.c_str()));
  return decoded ? HeaderUnfold(decoded.get()) : std::string();
}

namespace {

// The characters that make GMime quote a display name (or escape it, for a
// backslash); a double quote changes what the ones after it do.
bool name_needs_gmime(std::string_view name) {
  for (unsigned char c : name) switch (c) {
      case '(':
      case ')':
      case '<':
      case '>':
      case '@':
      case ',':
      case ';':
      case ':':
      case '\\':
      case '"':
      case '.':
      case '[':
      case ']':
        return true;
      default:
        break;
    }
  return false;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// The display form of a mailbox, as GMime's internet_address_to_string
// writes it unencoded and unfolded: the name (quoted where it must be) and
// the address in angle brackets, or the address alone. GMime looks the
// domain up for IDNA on every call, which costs more than all the rest of
// a note's parse; an all-ASCII address comes out of that lookup as it went
// in, so only an address with other bytes is left to GMime.
std::string mailbox_text(InternetAddress* ia, const char* name, const char* addr) {
  std::string_view a = addr ? addr : "";
  if (!is_ascii(a)) {
    GCharPtr text(internet_address_to_string(ia, nullptr, FALSE));
    return text ? std::string(text.get()) : std::string();
  }
  if (!name || !*name) return std::string(a);
  std::string out;
  std::string_view n = name;
  if (name_needs_gmime(n)) {
    GCharPtr quoted(g_mime_utils_quote_string(name));
    out = quoted ? quoted.get() : "";
  } else {
    out.reserve(n.size() + a.size() + 3);
    out = n;
  }
  out += " <";
  out += a;
  out += '>';
  return out;
}

void collect_addresses(InternetAddressList* list, std::vector<MailAddress>* out, int depth) {
  if (!list || depth > 4) return;
  int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* ia = internet_address_list_get_address(list, i);  // lent
    if (INTERNET_ADDRESS_IS_GROUP(ia)) {
      collect_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), out,
                        depth + 1);
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(ia)) continue;
    MailAddress a;
    const char* name = internet_address_get_name(ia);
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
    if (name) a.name = HeaderUnfold(name);
    if (addr) a.addrSpec = HeaderUnfold(addr);
    a.text = HeaderUnfold(mailbox_text(ia, name, addr));
    if (a.text.empty() && a.addrSpec.empty()) continue;
    out->push_back(std::move(a));
  }
}

}  // namespace

std::vector<MailAddress> HeaderParseAddresses(std::string_view raw) {
  MimeEnsureInitialized();
  std::vector<MailAddress> out;
  std::string text = HeaderRewriteBWords(HeaderUnfold(raw));
  if (text.empty()) return out;
  GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, text.c_str()));
  collect_addresses(list.get(), &out, 0);
  return out;
}

std::string AddressListText(const std::vector<MailAddress>& addresses) {
  std::string out;
  for (const MailAddress& a : addresses) {
    if (!out.empty()) out += ", ";
    out += a.text;
  }
  return out;
}

std::string HeaderAddressListText(std::string_view raw) {
  return AddressListText(HeaderParseAddresses(raw));
}

std::string Utf8Cut(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t n = max;
  // Step back over continuation bytes to the start of the cut sequence.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

}  // namespace mime

namespace mime {

namespace {

struct Base64Table {
  unsigned char rank[256];
  Base64Table() {
    std::memset(rank, 0xff, sizeof rank);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
      rank[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    rank[static_cast<unsigned char>('=')] = 64;  // padding: a zero digit, never on the fast path
  }
};
const Base64Table kBase64;

}  // namespace

size_t Base64Decoder::Step(const char* in, size_t len, unsigned char* out) {
  unsigned char* o = out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
  const unsigned char* end = p + len;
  std::uint32_t v = bits;
  int n = digits;
  bool last0 = pad0, last1 = pad1;
  while (p < end) {
    // Whole groups of four digits without padding: the common case.
    if (n == 0) {
      while (end - p >= 4) {
        unsigned a = kBase64.rank[p[0]], b = kBase64.rank[p[1]], c = kBase64.rank[p[2]],
                 d = kBase64.rank[p[3]];
        if ((a | b | c | d) & 0xC0) break;  // a line end, padding or another character
        std::uint32_t w = (a << 18) | (b << 12) | (c << 6) | d;
        o[0] = static_cast<unsigned char>(w >> 16);
        o[1] = static_cast<unsigned char>(w >> 8);
        o[2] = static_cast<unsigned char>(w);
        o += 3;
        p += 4;
      }
      if (p >= end) break;
    }
    unsigned r = kBase64.rank[*p++];
    if (r == 0xff) continue;
    last1 = last0;
    last0 = r == 64;
    v = (v << 6) | (r & 63);
    if (++n == 4) {
      *o++ = static_cast<unsigned char>(v >> 16);
      if (!last1) *o++ = static_cast<unsigned char>(v >> 8);
      if (!last0) *o++ = static_cast<unsigned char>(v);
      n = 0;
    }
  }
  bits = v;
  digits = n;
  pad0 = last0;
  pad1 = last1;
  return static_cast<size_t>(o - out);
}

size_t Base64Decoder::Finish(unsigned char* out) {
  // Digits of a group left open: pad it with zero digits and keep the whole
  // bytes that the digits written give (padding counts as no digit here).
  size_t written = 0;
  int real = digits - (pad0 ? 1 : 0) - (pad1 ? 1 : 0);
  if (digits > 0 && real >= 2) {
    std::uint32_t v = bits << (6 * (4 - digits));
    out[written++] = static_cast<unsigned char>(v >> 16);
    if (real >= 3) out[written++] = static_cast<unsigned char>(v >> 8);
  }
  bits = 0;
  digits = 0;
  pad0 = pad1 = false;
  return written;
}

}  // namespace mime
