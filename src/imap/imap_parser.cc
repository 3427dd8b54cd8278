// Reading IMAP commands (imap_parser.h).
#include "internal/imap/imap_parser.h"

#include <cctype>
#include <cstring>

namespace imap {
namespace {

// The atom characters of this reader: printable ASCII without space and the listed specials. ']'
// is refused, so astring and listMailbox let it in themselves; '+' passes, so the two tag readers
// stop at it themselves.
bool is_atom_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return !std::strchr("(){%*\"\\]", c);
}

// "{123}" or "{123+}" or "~{123}" at the end of a line (before CRLF): the
// count, and whether it is synchronizing.
bool literal_at_end(std::string_view line, std::uint64_t* n, bool* sync) {
  if (line.size() < 3 || line.back() != '}') return false;
  std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return false;
  // For "x{12}", open is 1 and the size 5, so two characters from index 2 are taken: "12".
  std::string_view inside = line.substr(open + 1, line.size() - open - 2);
  *sync = true;
  if (!inside.empty() && inside.back() == '+') {
    *sync = false;
    inside.remove_suffix(1);
  }
  // Nineteen digits always fit in 64 bits, so the loop below needs no overflow check.
  if (inside.empty() || inside.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : inside) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  *n = v;
  return true;
}

}  // namespace

// Takes bytes from the front of *in until there is something to report, and leaves the rest there,
// so the caller calls again until it gets None, by which time *in is empty. Partial lines and
// literals wait in cmd_ between calls. done_ holds the whole command after Command, and only its
// tag after LineTooLong, LiteralTooBig or Fatal.
CommandFramer::Event CommandFramer::feed(std::string* in) {
  while (!in->empty()) {
    if (literalLeft_ > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(literalLeft_, in->size()));
      cmd_.append(*in, 0, n);
      in->erase(0, n);
      literalLeft_ -= n;
      // The next line piece starts after the literal, so the literal's bytes do not count towards
      // maxLine_, and a literal that happens to end in "{5}" is not read as a count.
      if (literalLeft_ == 0) lineStart_ = cmd_.size();
      continue;
    }
    std::size_t nl = in->find('\n');
    // The rest of a line already reported as too long: it is dropped up to its LF, however many
    // calls that takes, and only then does a new command start.
    if (discarding_) {
      if (nl == std::string::npos) {
        in->clear();
        return Event::None;
      }
      in->erase(0, nl + 1);
      discarding_ = false;
      cmd_.clear();
      lineStart_ = 0;
      continue;
    }
    // What earlier calls have stored of the current line; without it a line sent in small pieces
    // would get past maxLine_.
    const std::size_t lineSoFar = cmd_.size() - lineStart_;
    if (nl == std::string::npos) {
      // Over the limit before any LF has come. The error is reported now rather than at the line's
      // end, so cmd_ cannot grow without bound.
      if (lineSoFar + in->size() > maxLine_) {
        // Kept: the tag, for the answer.
        done_ = CommandTag(cmd_.empty() ? std::string_view(*in) : std::string_view(cmd_));
        in->clear();
        discarding_ = true;
        return Event::LineTooLong;
      }
      cmd_.append(*in);
      in->clear();
      return Event::None;
    }
    // Here the line's end is already in *in, so the line is removed at once and discarding_ stays
    // false.
    if (lineSoFar + nl + 1 > maxLine_) {
      done_ = CommandTag(cmd_.empty() ? std::string_view(*in) : std::string_view(cmd_));
      in->erase(0, nl + 1);
      cmd_.clear();
      lineStart_ = 0;
      return Event::LineTooLong;
    }
    cmd_.append(*in, 0, nl + 1);
    in->erase(0, nl + 1);
    // The line without its line end.
    std::string_view line(cmd_.data() + lineStart_, cmd_.size() - lineStart_);
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::uint64_t n = 0;
    bool sync = true;
    if (literal_at_end(line, &n, &sync)) {
      // The first test stops a huge count before it enters the sum. The second bounds the whole
      // command, so many literals, each within maxLiteral_, cannot add up without limit.
      if (n > maxLiteral_ || cmd_.size() + n > maxLiteral_ + 64 * maxLine_) {
        done_ = CommandTag(cmd_);
        cmd_.clear();
        lineStart_ = 0;
        // With a synchronizing literal the client waits for a go-ahead before it sends the bytes,
        // so the next input is a new command. With "{n+}" the bytes follow unasked and would be
        // read as commands, hence Fatal.
        return sync ? Event::LiteralTooBig : Event::Fatal;
      }
      literalLeft_ = n;
      // Set here as well as after the literal's last byte, because a count of zero never enters
      // the literal branch above.
      lineStart_ = cmd_.size();
      if (n == 0) continue;
      if (sync) return Event::Continue;
      continue;
    }
    // The command goes out with its literals and all its line ends, as Args expects it. The clear
    // after the move puts cmd_ in a known state.
    done_ = std::move(cmd_);
    cmd_.clear();
    lineStart_ = 0;
    return Event::Command;
  }
  return Event::None;
}

// Gives an answer something to start with even when the command is unusable: "A1 NOOP" gives "A1",
// while an empty tag or one over 64 characters gives "*", IMAP's mark for an untagged response.
std::string CommandTag(std::string_view cmd) {
  std::size_t i = 0;
  while (i < cmd.size() && is_atom_char(static_cast<unsigned char>(cmd[i])) && cmd[i] != '+') ++i;
  if (i == 0 || i > 64) return "*";
  return std::string(cmd.substr(0, i));
}

// Keeps a view, not a copy: the command's bytes must outlive this object. The readers below move
// pos_ forward on success and put it back on failure, so a caller can try one form after another.
Args::Args(std::string_view cmd) : s_(cmd) {
  // The command's own line end only: a literal just before it keeps its bytes.
  if (!s_.empty() && s_.back() == '\n') s_.remove_suffix(1);
  if (!s_.empty() && s_.back() == '\r') s_.remove_suffix(1);
}

bool Args::sp() { return consume(' '); }

bool Args::consume(char c) {
  if (!peek(c)) return false;
  ++pos_;
  return true;
}

bool Args::atom(std::string* out) {
  std::size_t a = pos_;
  while (pos_ < s_.size() && is_atom_char(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  if (pos_ == a) return false;
  out->assign(s_.substr(a, pos_ - a));
  return true;
}

bool Args::tagAtom(std::string* out) {
  std::size_t a = pos_;
  while (pos_ < s_.size() && is_atom_char(static_cast<unsigned char>(s_[pos_])) && s_[pos_] != '+')
    ++pos_;
  if (pos_ == a) return false;
  out->assign(s_.substr(a, pos_ - a));
  return true;
}

// The backslash stays in the result, as in "\Seen", and "\*" is taken whole because '*' is no atom
// character. A backslash with no name after it is given back.
bool Args::flag(std::string* out) {
  std::size_t a = pos_;
  if (consume('\\')) {
    if (consume('*')) {
      *out = "\\*";
      return true;
    }
    std::string name;
    if (!atom(&name)) {
      pos_ = a;
      return false;
    }
    *out = "\\" + name;
    return true;
  }
  return atom(out);
}

bool Args::quoted(std::string* out) {
  std::size_t a = pos_;
  if (!consume('"')) return false;
  out->clear();
  while (pos_ < s_.size()) {
    char c = s_[pos_++];
    if (c == '"') return true;
    if (c == '\\') {
      if (pos_ >= s_.size()) break;
      c = s_[pos_++];
      if (c != '"' && c != '\\') break;
    } else if (c == '\r' || c == '\n') {
      break;
    }
    out->push_back(c);
  }
  pos_ = a;
  return false;
}

bool Args::literal(std::string* out) {
  std::size_t a = pos_;
  // Remembers the '~' of a literal8; string() resets this first, so a quoted string does not
  // inherit it from an earlier argument.
  literal8_ = consume('~');
  if (!consume('{')) {
    pos_ = a;
    return false;
  }
  std::uint64_t n = 0;
  if (!number64(&n)) {
    pos_ = a;
    return false;
  }
  consume('+');
  if (!consume('}') || !consume('\r')) {
    // A bare LF after the count is taken as well.
  }
  if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
  // The count line must have ended in LF and all n bytes must lie within the command, or nothing
  // is taken.
  if (s_[pos_ - 1] != '\n' || pos_ + n > s_.size()) {
    pos_ = a;
    return false;
  }
  out->assign(s_.substr(pos_, n));
  pos_ += n;
  return true;
}

bool Args::string(std::string* out) {
  literal8_ = false;
  return quoted(out) || literal(out);
}

// A failed string() leaves pos_ where it was, so the bare form is read from the same place.
// Neither '"' nor '{' is an atom character, so a broken string is not taken as a bare word.
bool Args::astring(std::string* out) {
  if (string(out)) return true;
  std::size_t a = pos_;
  while (pos_ < s_.size() &&
         (is_atom_char(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == ']'))
    ++pos_;
  if (pos_ == a) return false;
  out->assign(s_.substr(a, pos_ - a));
  return true;
}

bool Args::nstring(std::string* out, bool* nil) {
  *nil = false;
  // Strings come first, so a quoted "NIL" is the three-letter text and only the bare word sets
  // *nil.
  if (string(out)) return true;
  std::size_t a = pos_;
  std::string word;
  if (atom(&word) && (word == "NIL" || word == "nil" || word == "Nil")) {
    *nil = true;
    out->clear();
    return true;
  }
  pos_ = a;
  return false;
}

// Like astring, but a bare name may also hold the wildcards '%' and '*', which MatchPattern
// interprets.
bool Args::listMailbox(std::string* out) {
  if (string(out)) return true;
  std::size_t a = pos_;
  while (pos_ < s_.size() && (is_atom_char(static_cast<unsigned char>(s_[pos_])) ||
                              s_[pos_] == ']' || s_[pos_] == '%' || s_[pos_] == '*'))
    ++pos_;
  if (pos_ == a) return false;
  out->assign(s_.substr(a, pos_ - a));
  return true;
}

bool Args::number64(std::uint64_t* out) {
  std::size_t a = pos_;
  std::uint64_t v = 0;
  while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
    // A twentieth digit fails the whole number, leading zeros included, so v cannot overflow.
    if (pos_ - a >= 19) {
      pos_ = a;
      return false;
    }
    v = v * 10 + static_cast<unsigned>(s_[pos_++] - '0');
  }
  if (pos_ == a) return false;
  *out = v;
  return true;
}

bool Args::number(std::uint32_t* out) {
  std::size_t a = pos_;
  std::uint64_t v = 0;
  if (!number64(&v) || v > 0xFFFFFFFFu) {
    pos_ = a;
    return false;
  }
  *out = static_cast<std::uint32_t>(v);
  return true;
}

// Collects the characters without checking their order: "1,,2" passes here and is refused by
// ParseSequenceSet.
bool Args::sequenceSet(std::string* out) {
  std::size_t a = pos_;
  while (pos_ < s_.size() &&
         (std::isdigit(static_cast<unsigned char>(s_[pos_])) || std::strchr(":,*$", s_[pos_])))
    ++pos_;
  if (pos_ == a) return false;
  out->assign(s_.substr(a, pos_ - a));
  return true;
}

// Checks the shape only: letters, digits and '-', with or without quotes. Whether it names a real
// day is left to the caller.
bool Args::date(std::string* out) {
  std::size_t a = pos_;
  bool q = consume('"');
  std::size_t b = pos_;
  while (pos_ < s_.size() &&
         (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '-'))
    ++pos_;
  out->assign(s_.substr(b, pos_ - b));
  if (q && !consume('"')) {
    pos_ = a;
    return false;
  }
  if (out->empty()) {
    pos_ = a;
    return false;
  }
  return true;
}

// Turns "2,4:6" into the ranges 2-2 and 4-6, with '*' standing for max. Empty text, a zero, a
// trailing comma or any other character gives false, and *out may then hold the ranges read before
// the error.
bool ParseSequenceSet(std::string_view text, std::uint32_t max, std::vector<SeqRange>* out) {
  out->clear();
  std::size_t i = 0;
  auto num = [&](std::uint32_t* v) {
    if (i < text.size() && text[i] == '*') {
      ++i;
      *v = max;
      return true;
    }
    std::uint64_t n = 0;
    std::size_t a = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      n = n * 10 + static_cast<unsigned>(text[i++] - '0');
      // Tested after each digit, so n is at most 32 bits wide before the next multiplication and
      // cannot wrap in 64.
      if (n > 0xFFFFFFFFu) return false;
    }
    if (i == a || n == 0) return false;
    *v = static_cast<std::uint32_t>(n);
    return true;
  };
  while (i < text.size()) {
    SeqRange r{};
    if (!num(&r.lo)) return false;
    r.hi = r.lo;
    if (i < text.size() && text[i] == ':') {
      ++i;
      if (!num(&r.hi)) return false;
    }
    // A range may be written either way round. With max 3, "5:*" reads as 5 and 3 and becomes 3-5,
    // so message 3 is in it; InSet relies on lo <= hi.
    if (r.lo > r.hi) std::swap(r.lo, r.hi);
    out->push_back(r);
    if (i < text.size()) {
      if (text[i] != ',') return false;
      ++i;
      if (i == text.size()) return false;
    }
  }
  return !out->empty();
}

bool InSet(const std::vector<SeqRange>& set, std::uint32_t n) {
  for (const SeqRange& r : set)
    if (n >= r.lo && n <= r.hi) return true;
  return false;
}

namespace {

// Base64 with ',' in place of '/', as IMAP's modified UTF-7 has it, since '/' is common as a
// hierarchy separator. '-' is not in it, so the first '-' ends an encoded run.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

void put_utf8(std::uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The next code point of UTF-8 text, or false for a bad sequence.
bool next_utf8(std::string_view s, std::size_t* i, std::uint32_t* cp) {
  unsigned char c = static_cast<unsigned char>(s[*i]);
  int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
  if (n < 0 || *i + n >= s.size() + (n == 0 ? 1 : 0)) {
    if (n != 0) return false;
  }
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three following
  // bytes.
  std::uint32_t v = n == 0 ? c : c & (0x3F >> n);
  for (int k = 1; k <= n; ++k) {
    if (*i + k >= s.size()) return false;
    unsigned char d = static_cast<unsigned char>(s[*i + k]);
    if ((d & 0xC0) != 0x80) return false;
    v = (v << 6) | (d & 0x3F);
  }
  *i += n + 1;
  *cp = v;
  return true;
}

}  // namespace

// Text between '&' and '-' is base64 of UTF-16 units and comes out as UTF-8: "&AOk-" gives 18
// bits, the unit 0x00E9 and two spare zero bits. On false, *out may hold the part decoded so far.
bool MUtf7Decode(std::string_view in, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c >= 0x80) {
      // A client that sends UTF-8 as it stands (UTF8=ACCEPT) is taken at its word.
      std::uint32_t cp;
      std::size_t j = i;
      if (!next_utf8(in, &j, &cp)) return false;
      out->append(in.substr(i, j - i));
      i = j;
      continue;
    }
    if (c != '&') {
      out->push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t end = in.find('-', i + 1);
    if (end == std::string_view::npos) return false;
    if (end == i + 1) {
      out->push_back('&');
      i = end + 1;
      continue;
    }
    std::uint32_t bits = 0;
    int nbits = 0;
    // A high surrogate waiting for its low half; 0 means none. D83D then DE00 gives 0x10000 +
    // 0xF400 + 0x200 = 0x1F600.
    std::uint32_t high = 0;
    for (std::size_t k = i + 1; k < end; ++k) {
      const char* p = std::strchr(kB64, in[k]);
      // strchr also finds the terminating NUL, so a NUL byte in the input needs the second test.
      if (!p || !*p) return false;
      bits = (bits << 6) | static_cast<std::uint32_t>(p - kB64);
      nbits += 6;
      if (nbits >= 16) {
        nbits -= 16;
        std::uint32_t u = (bits >> nbits) & 0xFFFF;
        if (u >= 0xD800 && u < 0xDC00) {
          if (high) return false;
          high = u;
        } else if (u >= 0xDC00 && u < 0xE000) {
          if (!high) return false;
          put_utf8(0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00), out);
          high = 0;
        } else {
          // Printable ASCII must stand for itself outside a run; refusing it here keeps a name
          // from having a second spelling of that kind.
          if (high || (u >= 0x20 && u < 0x7F)) return false;
          put_utf8(u, out);
        }
      }
    }
    // A run may not end between two surrogates, and its leftover bits must be zero.
    if (high || (bits & ((1u << nbits) - 1)) != 0) return false;
    i = end + 1;
  }
  return true;
}

// The reverse of MUtf7Decode. Units outside printable ASCII gather in run, so neighbours share one
// "&...-" group; flush writes it before the next plain character and at the end.
std::string MUtf7Encode(std::string_view s) {
  std::string out;
  std::vector<std::uint16_t> run;
  auto flush = [&]() {
    if (run.empty()) return;
    out.push_back('&');
    std::uint32_t bits = 0;
    int nbits = 0;
    for (std::uint16_t u : run) {
      bits = (bits << 16) | u;
      nbits += 16;
      while (nbits >= 6) {
        nbits -= 6;
        out.push_back(kB64[(bits >> nbits) & 0x3F]);
      }
    }
    // Pads the last bits with zeros on the right: for 0x00E9, "AO" leaves the four bits 1001,
    // which become 100100, 'k'.
    if (nbits > 0) out.push_back(kB64[(bits << (6 - nbits)) & 0x3F]);
    out.push_back('-');
    run.clear();
  };
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      flush();
      out += c == '&' ? std::string("&-") : std::string(1, static_cast<char>(c));
      ++i;
      continue;
    }
    std::uint32_t cp = c;
    std::size_t j = i;
    if (!next_utf8(s, &j, &cp)) {
      // A bad byte becomes U+FFFD and the scan moves on by one byte, so encoding never fails.
      cp = 0xFFFD;
      j = i + 1;
    }
    i = j;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      run.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      run.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      run.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  flush();
  return out;
}

bool MatchPattern(std::string_view p, std::string_view n) {
  if (p.empty()) return n.empty();
  if (p[0] == '*') {
    // k runs up to n.size() inclusive, so '*' can also take the whole rest, '/' included, or
    // nothing.
    for (std::size_t k = 0; k <= n.size(); ++k)
      if (MatchPattern(p.substr(1), n.substr(k))) return true;
    return false;
  }
  if (p[0] == '%') {
    for (std::size_t k = 0; k <= n.size(); ++k) {
      if (MatchPattern(p.substr(1), n.substr(k))) return true;
      // The rest is tried before this stop, so '%' can end just in front of a '/' but not cross
      // it: "%/b" matches "a/b", while "%" alone does not.
      if (k < n.size() && n[k] == '/') return false;
    }
    return false;
  }
  return !n.empty() && p[0] == n[0] && MatchPattern(p.substr(1), n.substr(1));
}

}  // namespace imap
