// Message structure for IMAP (imap_mime.h).
#include "internal/imap/imap_mime.h"

#include <iconv.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace imap {
namespace {

bool iequal(std::string_view a, std::string_view b) {
  // The sizes are compared first because a string_view has no terminating NUL for strncasecmp to
  // stop at.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Unlike a plain blank trim this also takes CR and LF, so a value cut from raw header lines can be
// passed as it is.
std::string trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n'))
    --b;
  return std::string(s.substr(a, b - a));
}

// The end of the line that starts at pos (after its LF), or text.size().
std::size_t line_end(std::string_view text, std::size_t pos) {
  // The LF is counted in, so for any pos inside the text the result is greater than pos and the
  // line loops move forward.
  std::size_t nl = text.find('\n', pos);
  return nl == std::string_view::npos ? text.size() : nl + 1;
}

// Reads the header from start: its fields, and where the body starts.
std::size_t parse_header(std::string_view text, std::size_t start, std::size_t end,
                         std::vector<MimeField>* fields) {
  std::size_t pos = start;
  while (pos < end) {
    // line_end looks through the whole text, so the result is cut to the end of this part;
    // otherwise a last line without LF would run into the parent's text.
    std::size_t next = std::min(line_end(text, pos), end);
    std::string_view line = text.substr(pos, next - pos);
    if (line == "\n" || line == "\r\n") return next;
    // A folded line joins the field before it with its leading blank kept and its line end
    // dropped: "a\r\n b" becomes "a b".
    if ((line[0] == ' ' || line[0] == '\t') && !fields->empty()) {
      std::string& v = fields->back().value;
      std::string_view cont = line;
      while (!cont.empty() && (cont.back() == '\n' || cont.back() == '\r')) cont.remove_suffix(1);
      v.append(cont);
    } else {
      std::size_t colon = line.find(':');
      // A line with no colon, or with nothing before it, is passed over without ending the header.
      if (colon != std::string_view::npos && colon > 0) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
          value.remove_suffix(1);
        fields->push_back({std::string(line.substr(0, colon)), std::string(value)});
      }
    }
    pos = next;
  }
  // Without a blank line the whole range is header and the body is empty.
  return end;
}

// A parameter list "; a=b; c="d"" after a value.
void parse_params(std::string_view s, std::vector<std::pair<std::string, std::string>>* out) {
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ';' || s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t eq = s.find('=', i);
    // A rest without '=' holds no further parameter and is dropped.
    if (eq == std::string_view::npos) break;
    std::string name = lower(trim(s.substr(i, eq - i)));
    i = eq + 1;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        // A backslash makes the next character plain, so \" doesn't end the string.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value.push_back(s[i++]);
      }
      // Steps over the closing quote. For an unclosed string i ends one past the size, which the
      // loop test covers.
      ++i;
    } else {
      std::size_t semi = s.find(';', i);
      if (semi == std::string_view::npos) semi = s.size();
      value = trim(s.substr(i, semi - i));
      i = semi;
    }
    if (!name.empty()) out->emplace_back(name, value);
  }
}

// "type/subtype; params" of a Content-Type or a Content-Disposition value.
void split_value(std::string_view v, std::string* first,
                 std::vector<std::pair<std::string, std::string>>* params) {
  // With no ';', semi is npos and the substr below takes the whole value as the first word.
  std::size_t semi = v.find(';');
  *first = lower(trim(v.substr(0, semi)));
  if (semi != std::string_view::npos) parse_params(v.substr(semi + 1), params);
}

void parse_part(std::string_view text, MimePart* p, bool digestChild, int depth, int maxDepth);

// Walks the body line by line looking for delimiter lines and hands the text between two of them
// to parse_part as a child. Without a boundary parameter the part simply gets no children.
void parse_multipart(std::string_view text, MimePart* p, int depth, int maxDepth) {
  const std::string boundary = p->param("boundary");
  if (boundary.empty()) return;
  const std::string dash = "--" + boundary;
  std::size_t pos = p->bodyStart;
  // Stays npos until the first delimiter, so the preamble before it makes no child.
  std::size_t partStart = std::string_view::npos;
  while (pos < p->end) {
    std::size_t next = std::min(line_end(text, pos), p->end);
    std::string_view line = text.substr(pos, next - pos);
    if (line.size() >= dash.size() && line.compare(0, dash.size(), dash) == 0) {
      std::string_view rest = line.substr(dash.size());
      const bool closing = rest.size() >= 2 && rest[0] == '-' && rest[1] == '-';
      // Only blanks may follow the delimiter. With the boundary "ab", a line "--abc" starts with
      // the right characters but is ordinary text, as happens when an inner boundary extends the
      // outer one.
      std::string_view tail = closing ? rest.substr(2) : rest;
      bool blank = true;
      for (char c : tail)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') blank = false;
      if (blank) {
        if (partStart != std::string_view::npos) {
          // The line end before the boundary belongs to the boundary.
          std::size_t partEnd = pos;
          // Takes off one LF and then one CR, so both line end styles work. The comparisons keep
          // an empty part from ending before it starts.
          if (partEnd > partStart && text[partEnd - 1] == '\n') --partEnd;
          if (partEnd > partStart && text[partEnd - 1] == '\r') --partEnd;
          auto child = std::make_unique<MimePart>();
          child->start = partStart;
          child->end = std::max(partEnd, partStart);
          parse_part(text, child.get(), p->subtype == "digest", depth + 1, maxDepth);
          p->children.push_back(std::move(child));
        }
        // Whatever follows the closing delimiter is epilogue and is not parsed.
        if (closing) return;
        partStart = next;
      }
    }
    pos = next;
  }
  // The closing delimiter never came, as in a message cut short: the part still open runs to the
  // parent's end.
  if (partStart != std::string_view::npos && partStart < p->end) {
    auto child = std::make_unique<MimePart>();
    child->start = partStart;
    child->end = p->end;
    parse_part(text, child.get(), p->subtype == "digest", depth + 1, maxDepth);
    p->children.push_back(std::move(child));
  }
}

// The caller sets start and end; this fills in the rest. It recurses through parse_multipart for
// children and directly for an enclosed message. Positions at all levels are offsets into the one
// whole text, not into the parent.
void parse_part(std::string_view text, MimePart* p, bool digestChild, int depth, int maxDepth) {
  p->bodyStart = parse_header(text, p->start, p->end, &p->fields);
  // Parts of a digest are messages unless their own Content-Type says otherwise, so this has to
  // come before the field is read.
  if (digestChild) {
    p->type = "message";
    p->subtype = "rfc822";
  }
  if (const MimeField* ct = p->field("Content-Type")) {
    std::string full;
    std::vector<std::pair<std::string, std::string>> params;
    split_value(ct->value, &full, &params);
    std::size_t slash = full.find('/');
    // A value that isn't "type/subtype" is ignored along with its parameters, leaving the defaults
    // in place.
    if (slash != std::string::npos && slash > 0 && slash + 1 < full.size()) {
      p->type = full.substr(0, slash);
      p->subtype = full.substr(slash + 1);
      p->params = std::move(params);
    }
  }
  // Multipart children and enclosed messages both add a level. With maxDepth 2, the root (0) and
  // its children (1) are opened, while a part at depth 2 keeps its fields and type but gets no
  // children or message. This bounds the recursion for deeply nested input.
  if (depth >= maxDepth) return;
  if (p->isMultipart()) {
    parse_multipart(text, p, depth, maxDepth);
  } else if (p->type == "message" && (p->subtype == "rfc822" || p->subtype == "global")) {
    // The enclosed message is a part of its own whose header begins where this part's body begins,
    // so its start is not this part's start.
    p->message = std::make_unique<MimePart>();
    p->message->start = p->bodyStart;
    p->message->end = p->end;
    parse_part(text, p->message.get(), false, depth + 1, maxDepth);
  }
}

// An address list parsed into IMAP's (name adl mailbox host) form.
struct Address {
  std::string name, mailbox, host;
  bool groupStart = false, groupEnd = false;
};

// Skips blanks and (comments).
void skip_cfws(std::string_view s, std::size_t* i) {
  for (;;) {
    while (*i < s.size() && (s[*i] == ' ' || s[*i] == '\t' || s[*i] == '\r' || s[*i] == '\n')) ++*i;
    if (*i < s.size() && s[*i] == '(') {
      // Comments nest, so the depth is counted: "(a (b) c)" ends at the last parenthesis.
      int depth = 0;
      while (*i < s.size()) {
        // An escaped parenthesis doesn't count. At the end of the text the step of two can put *i
        // one past the size, so positions are tested with '<' and not '!='.
        if (s[*i] == '\\') {
          *i += 2;
          continue;
        }
        if (s[*i] == '(') ++depth;
        if (s[*i] == ')' && --depth == 0) {
          ++*i;
          break;
        }
        ++*i;
      }
      continue;
    }
    return;
  }
}

// Words up to one of stops (outside quotes and comments); quoted strings
// lose their quotes.
std::string read_phrase(std::string_view s, std::size_t* i, const char* stops) {
  // The result has single blanks between words and none at the ends; lastSpace remembers that one
  // was just written.
  std::string out;
  bool lastSpace = false;
  while (*i < s.size() && !std::strchr(stops, s[*i])) {
    char c = s[*i];
    if (c == '"') {
      ++*i;
      while (*i < s.size() && s[*i] != '"') {
        if (s[*i] == '\\' && *i + 1 < s.size()) ++*i;
        // Inside quotes characters are taken as they are, stops included, so the comma in "Doe,
        // Jane" doesn't end the phrase.
        out.push_back(s[(*i)++]);
      }
      ++*i;
      lastSpace = false;
    } else if (c == '(') {
      // A comment counts as a blank between two words and leaves no text of its own.
      skip_cfws(s, i);
      if (!out.empty() && !lastSpace) {
        out.push_back(' ');
        lastSpace = true;
      }
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!out.empty() && !lastSpace) out.push_back(' ');
      lastSpace = true;
      ++*i;
    } else {
      out.push_back(c);
      lastSpace = false;
      ++*i;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void split_addr(const std::string& spec, Address* a) {
  // The last '@' divides, so a local part that held a quoted '@' stays whole: "a@b@c" gives
  // mailbox "a@b" and host "c". Without '@' the host stays empty.
  std::size_t at = spec.rfind('@');
  if (at == std::string::npos) {
    a->mailbox = spec;
  } else {
    a->mailbox = spec.substr(0, at);
    a->host = spec.substr(at + 1);
  }
}

std::vector<Address> parse_addresses(std::string_view s) {
  std::vector<Address> out;
  std::size_t i = 0;
  bool inGroup = false;
  while (i < s.size()) {
    skip_cfws(s, &i);
    if (i >= s.size()) break;
    if (s[i] == ',') {
      ++i;
      continue;
    }
    if (s[i] == ';' && inGroup) {
      Address end;
      end.groupEnd = true;
      out.push_back(end);
      inGroup = false;
      ++i;
      continue;
    }
    // What this phrase is shows only in the character it stops at: ':' makes it a group's name,
    // '<' a display name, and '@' the local part of a bare address.
    std::string phrase = read_phrase(s, &i, ",;:<@");
    if (i < s.size() && s[i] == ':' && !inGroup) {
      Address start;
      start.groupStart = true;
      start.mailbox = phrase;
      out.push_back(start);
      inGroup = true;
      ++i;
      continue;
    }
    Address a;
    if (i < s.size() && s[i] == '<') {
      ++i;
      // An unclosed '<' takes the rest of the field as the address.
      std::size_t close = s.find('>', i);
      std::string spec =
          trim(s.substr(i, close == std::string_view::npos ? s.size() - i : close - i));
      // A source route "@a,@b:" is dropped.
      if (!spec.empty() && spec[0] == '@') {
        std::size_t colon = spec.find(':');
        spec = colon == std::string::npos ? std::string() : spec.substr(colon + 1);
      }
      split_addr(spec, &a);
      a.name = phrase;
      i = close == std::string_view::npos ? s.size() : close + 1;
      // Text between '>' and the next separator belongs to no address. Inside a group ';' must
      // stop it too, or the end of the group would be swallowed.
      std::string junk = read_phrase(s, &i, inGroup ? ",;" : ",");
      (void)junk;
    } else {
      std::string spec = phrase;
      if (i < s.size() && s[i] == '@') {
        ++i;
        spec += "@" + read_phrase(s, &i, inGroup ? ",;" : ",");
      }
      // Blanks around the dots of a bare address carry no meaning: "a . b@c" becomes "a.b@c".
      std::string compact;
      for (char c : spec)
        if (c != ' ') compact.push_back(c);
      split_addr(compact, &a);
    }
    // An entry with neither part, such as "<>", adds nothing to the list.
    if (!a.mailbox.empty() || !a.host.empty()) out.push_back(a);
  }
  // A group left open is closed here, so that each groupStart in the list has its groupEnd.
  if (inGroup) {
    Address end;
    end.groupEnd = true;
    out.push_back(end);
  }
  return out;
}

std::string address_list(const MimePart& m, const char* name, const char* fallback = nullptr) {
  const MimeField* f = m.field(name);
  // The fallback serves for a missing field and for a blank one; MimeEnvelope uses it to answer
  // Sender and Reply-To from From.
  if ((!f || trim(f->value).empty()) && fallback) f = m.field(fallback);
  if (!f) return "NIL";
  std::vector<Address> list = parse_addresses(f->value);
  if (list.empty()) return "NIL";
  std::string out = "(";
  // The mailbox goes through ImapQuoted, not ImapNString, so an empty one comes out as "". A NIL
  // mailbox has a meaning of its own here: the end of a group.
  for (const Address& a : list) {
    if (a.groupStart)
      out += "(NIL NIL " + ImapQuoted(a.mailbox) + " NIL)";
    else if (a.groupEnd)
      out += "(NIL NIL NIL NIL)";
    else
      out += "(" + ImapNString(a.name) + " NIL " + ImapQuoted(a.mailbox) + " " +
             (a.host.empty() ? std::string("NIL") : ImapQuoted(a.host)) + ")";
  }
  return out + ")";
}

std::string field_nstring(const MimePart& m, const char* name) {
  const MimeField* f = m.field(name);
  if (!f) return "NIL";
  // A field that is there but blank gives NIL, the same as a missing one.
  return ImapNString(trim(f->value));
}

std::string params_list(const std::vector<std::pair<std::string, std::string>>& params) {
  if (params.empty()) return "NIL";
  std::string out = "(";
  bool first = true;
  for (const auto& [k, v] : params) {
    if (!first) out += ' ';
    first = false;
    out += ImapQuoted(upper(k)) + " " + ImapQuoted(v);
  }
  return out + ")";
}

std::size_t count_lines(std::string_view s) {
  std::size_t n = static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
  // A last line without LF counts too: "a\nb" is 2 lines, and so is "a\nb\n".
  if (!s.empty() && s.back() != '\n') ++n;
  return n;
}

// The octets the part's body has on the wire (bare LF counted as CRLF).
std::size_t wire_size(std::string_view s) {
  std::size_t n = s.size();
  // "a\nb" is 3 bytes here but 4 on the wire. The rule for a bare LF is the one ImapCrlf applies,
  // so the two must change together.
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) ++n;
  return n;
}

// The result starts with a blank so that callers can append it directly to what they have.
std::string disposition_ext(const MimePart& p) {
  std::string out;
  const MimeField* d = p.field("Content-Disposition");
  if (d) {
    std::string first;
    std::vector<std::pair<std::string, std::string>> params;
    split_value(d->value, &first, &params);
    out += " (" + ImapQuoted(upper(first)) + " " + params_list(params) + ")";
  } else {
    out += " NIL";
  }
  const MimeField* lang = p.field("Content-Language");
  out += " " + (lang ? ImapQuoted(trim(lang->value)) : std::string("NIL"));
  out += " " + field_nstring(p, "Content-Location");
  return out;
}

// Part numbers count from 1, one for each level. No numbers at all means the root; null means
// there is no such part.
const MimePart* find_part(const MimePart& root, const std::vector<std::uint32_t>& parts) {
  const MimePart* p = &root;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    std::uint32_t n = parts[k];
    // A message's parts are those of its body.
    if (p->message) p = p->message.get();
    if (p->isMultipart()) {
      // The zero test comes first because n is unsigned and n - 1 would wrap.
      if (n == 0 || n > p->children.size()) return nullptr;
      p = p->children[n - 1].get();
    } else {
      if (n != 1) return nullptr;
      // Part 1 of a single-part message (or of a message's body) is its body.
      if (k == 0 && p != &root) return nullptr;
    }
  }
  return p;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string decode_qp(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '=' && i + 1 < s.size()) {
      // An '=' at the end of a line is a soft break: it goes together with the line end, LF or
      // CRLF.
      if (s[i + 1] == '\n') {
        ++i;
        continue;
      }
      if (s[i + 1] == '\r' && i + 2 < s.size() && s[i + 2] == '\n') {
        i += 2;
        continue;
      }
      // "=3D" gives 3 * 16 + 13 = 61, which is '='. An '=' without two hex digits after it falls
      // through and is kept as written.
      if (i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Text in charset as UTF-8; bytes that are not of the charset are left out.
// False when the charset is not known here (out is then the bytes as they are).
bool to_utf8(std::string_view bytes, const std::string& charset, std::string* out) {
  const std::string cs = lower(charset);
  // These need no conversion. The bytes are passed on without a check that they are valid UTF-8.
  if (cs.empty() || cs == "utf-8" || cs == "us-ascii" || cs == "utf8") {
    out->assign(bytes);
    return true;
  }
  iconv_t cd = iconv_open("UTF-8", cs.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    out->assign(bytes);
    return false;
  }
  out->clear();
  // iconv takes a pointer to non-const input and moves it, so it works on a copy.
  std::string in(bytes);
  char* ip = in.data();
  std::size_t il = in.size();
  char buf[4096];
  while (il > 0) {
    char* op = buf;
    std::size_t ol = sizeof buf;
    const std::size_t rc = iconv(cd, &ip, &il, &op, &ol);
    out->append(buf, static_cast<std::size_t>(op - buf));
    if (rc == static_cast<std::size_t>(-1)) {
      // Only the output buffer is full: iconv has already moved ip and il past what it converted,
      // and the next round goes on with an empty buffer.
      if (errno == E2BIG) continue;
      // A byte that is not of the charset (or a sequence cut short): passed over.
      ++ip;
      --il;
    }
  }
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  iconv_close(cd);
  return true;
}

// A header value with its encoded words (RFC 2047) decoded to UTF-8; the
// blanks between two encoded words go, as RFC 2047 says.
std::string decode_words(std::string_view v) {
  std::string out;
  std::size_t i = 0;
  // Holds the length of out just after a decoded word. Blanks that follow are written as usual,
  // and if another encoded word comes, out is cut back to this length. So "=?utf-8?Q?a?=
  // =?utf-8?Q?b?=" gives "ab", while blanks before ordinary text stay.
  std::size_t pendingBlank = std::string::npos;  // where blanks after a word began
  while (i < v.size()) {
    if (v.compare(i, 2, "=?") == 0) {
      const std::size_t q1 = v.find('?', i + 2);
      const std::size_t q2 = q1 == std::string_view::npos ? q1 : v.find('?', q1 + 1);
      // The search starts after the third '?', since a Q text may begin with '=' as in "?Q?=41?=",
      // and "?=" would otherwise match there.
      const std::size_t end = q2 == std::string_view::npos ? q2 : v.find("?=", q2 + 1);
      // Between the second and third '?' there must be exactly one character, the encoding.
      if (end != std::string_view::npos && q2 == q1 + 2) {
        std::string charset(v.substr(i + 2, q1 - i - 2));
        if (std::size_t star = charset.find('*'); star != std::string::npos)
          charset.resize(star);  // RFC 2231 language
        const char enc = static_cast<char>(std::toupper(static_cast<unsigned char>(v[q1 + 1])));
        std::string_view text = v.substr(q2 + 1, end - q2 - 1);
        std::string bytes;
        bool ok = true;
        if (enc == 'B') {
          ok = ImapBase64Decode(text, Base64Form::Body, &bytes);
        } else if (enc == 'Q') {
          std::string t(text);
          // In Q, '_' stands for a blank. Replacing it before decoding keeps a real underscore,
          // written "=5F", from being turned into a blank.
          std::replace(t.begin(), t.end(), '_', ' ');
          bytes = decode_qp(t);
        } else {
          ok = false;
        }
        if (ok) {
          if (pendingBlank != std::string::npos) out.resize(pendingBlank);
          std::string utf8;
          // The result is ignored on purpose of output: for an unknown charset utf8 then holds the
          // bytes as they are.
          to_utf8(bytes, charset, &utf8);
          out += utf8;
          i = end + 2;
          pendingBlank = out.size();
          continue;
        }
      }
    }
    // Any other character ends the run of blanks after a word, so those blanks are kept. Text that
    // only looked like an encoded word comes through here as well and is copied unchanged.
    if (v[i] != ' ' && v[i] != '\t') pendingBlank = std::string::npos;
    out.push_back(v[i++]);
  }
  return out;
}

// Recurses through messages and multiparts to the text parts. An enclosed message adds its header
// values here, while the root's own header is left to MimeSearchText. The newline after each piece
// keeps the end of one and the start of the next from reading as one word.
void append_search_text(std::string_view text, const MimePart& p, std::string* out) {
  if (p.message) {
    for (const MimeField& f : p.message->fields) *out += decode_words(f.value) + "\n";
    append_search_text(text, *p.message, out);
    return;
  }
  if (p.isMultipart()) {
    for (const auto& c : p.children) append_search_text(text, *c, out);
    return;
  }
  // Only text is searched: an attachment's bytes say nothing a client looks for.
  if (p.type != "text") return;
  std::string_view body = text.substr(p.bodyStart, p.end - p.bodyStart);
  const MimeField* cte = p.field("Content-Transfer-Encoding");
  const std::string enc = cte ? lower(trim(cte->value)) : std::string("7bit");
  std::string bytes;
  // Any encoding other than quoted-printable and base64 is searched as the raw bytes.
  if (enc == "quoted-printable")
    bytes = decode_qp(body);
  else if (enc != "base64" || !ImapBase64Decode(body, Base64Form::Body, &bytes))
    bytes.assign(body);
  std::string utf8;
  to_utf8(bytes, p.param("charset"), &utf8);
  *out += utf8;
  *out += "\n";
}

}  // namespace

// The first field of that name wins, in any case of letters. The pointer is into fields and holds
// only while that vector is unchanged.
const MimeField* MimePart::field(std::string_view name) const {
  for (const MimeField& f : fields)
    if (iequal(f.name, name)) return &f;
  return nullptr;
}

// A missing parameter and an empty one look the same to the caller.
std::string MimePart::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (iequal(k, name)) return v;
  return {};
}

// The tree keeps offsets into text for its bodies, so later calls must be given the same text
// along with the tree.
std::unique_ptr<MimePart> MimeParse(std::string_view text, int maxDepth) {
  auto root = std::make_unique<MimePart>();
  root->start = 0;
  root->end = text.size();
  parse_part(text, root.get(), false, 0, maxDepth);
  return root;
}

// The ten items have a fixed order and clients read them by position, so a missing field must
// still put out NIL.
std::string MimeEnvelope(std::string_view, const MimePart& m) {
  std::string out = "(";
  out += field_nstring(m, "Date") + " ";
  out += field_nstring(m, "Subject") + " ";
  out += address_list(m, "From") + " ";
  out += address_list(m, "Sender", "From") + " ";
  out += address_list(m, "Reply-To", "From") + " ";
  out += address_list(m, "To") + " ";
  out += address_list(m, "Cc") + " ";
  out += address_list(m, "Bcc") + " ";
  out += field_nstring(m, "In-Reply-To") + " ";
  out += field_nstring(m, "Message-ID");
  return out + ")";
}

std::string MimeBodyStructure(std::string_view text, const MimePart& p, bool extended) {
  if (p.isMultipart()) {
    std::string out = "(";
    // A multipart whose boundary never comes holds one text part: its body.
    if (p.children.empty()) {
      // This stand-alone part has no fields, so its encoding comes out as 7BIT. A multipart left
      // unopened at the depth limit also has no children and is answered this way.
      MimePart only;
      only.start = only.bodyStart = p.bodyStart;
      only.end = p.end;
      out += MimeBodyStructure(text, only, extended);
    }
    for (const auto& c : p.children) out += MimeBodyStructure(text, *c, extended);
    out += " " + ImapQuoted(upper(p.subtype));
    if (extended) out += " " + params_list(p.params) + disposition_ext(p);
    return out + ")";
  }
  std::string_view body = text.substr(p.bodyStart, p.end - p.bodyStart);
  std::string type = p.isMultipart() ? "text" : p.type;
  std::string subtype = p.isMultipart() ? "plain" : p.subtype;
  auto params = p.params;
  // A text part with no parameters at all is reported with the default charset; one that has any
  // keeps its list as it is.
  if (type == "text" && params.empty()) params.emplace_back("charset", "us-ascii");
  std::string out = "(" + ImapQuoted(upper(type)) + " " + ImapQuoted(upper(subtype)) + " " +
                    params_list(params) + " " + field_nstring(p, "Content-ID") + " " +
                    field_nstring(p, "Content-Description") + " ";
  const MimeField* cte = p.field("Content-Transfer-Encoding");
  out += ImapQuoted(cte ? upper(trim(cte->value)) : std::string("7BIT"));
  // The size is that of the text with CRLF line ends, not of the stored bytes, which may have bare
  // LFs.
  out += " " + std::to_string(wire_size(body));
  // An enclosed message adds its envelope, its own structure and the line count, in that order; a
  // text part adds only the line count.
  if (p.message) {
    out += " " + MimeEnvelope(text, *p.message) + " " +
           MimeBodyStructure(text, *p.message, extended) + " " + std::to_string(count_lines(body));
  } else if (type == "text") {
    out += " " + std::to_string(count_lines(body));
  }
  if (extended) {
    out += " " + field_nstring(p, "Content-MD5");
    out += disposition_ext(p);
  }
  return out + ")";
}

// The bytes are cut from text as stored, with no transfer decoding and no change of line ends.
// False means there is no such part.
bool MimeSectionText(std::string_view text, const MimePart& root, const MimeSection& s,
                     std::string* out) {
  const MimePart* p = find_part(root, s.parts);
  if (!p) return false;
  using W = MimeSection::What;
  // HEADER and TEXT of a part number name its message/rfc822.
  const MimePart* m = p;
  if (!s.parts.empty() && (s.what == W::Header || s.what == W::HeaderFields ||
                           s.what == W::HeaderFieldsNot || s.what == W::Text)) {
    // The part exists but encloses no message, so the answer is an empty text and not a failure.
    if (!p->message) {
      out->clear();
      return true;
    }
    m = p->message.get();
  }
  switch (s.what) {
    case W::All:
      // With no part number the section is the whole message, header included; a numbered part is
      // its body alone.
      if (s.parts.empty())
        out->assign(text.substr(p->start, p->end - p->start));
      else
        out->assign(text.substr(p->bodyStart, p->end - p->bodyStart));
      return true;
    case W::Mime:
    case W::Header:
      // Both are the same cut and differ in m: for Mime it is the numbered part itself, for Header
      // the message inside it. The blank line that ends the header is included, as bodyStart lies
      // after it.
      out->assign(text.substr(m->start, m->bodyStart - m->start));
      return true;
    case W::Text:
      out->assign(text.substr(m->bodyStart, m->end - m->bodyStart));
      return true;
    case W::HeaderFields:
    case W::HeaderFieldsNot: {
      out->clear();
      std::size_t pos = m->start;
      // Decided on a field's first line and carried over its continuation lines, so a folded field
      // is kept or dropped as a whole.
      bool keep = false;
      while (pos < m->bodyStart) {
        std::size_t next = std::min(line_end(text, pos), m->bodyStart);
        std::string_view line = text.substr(pos, next - pos);
        if (line == "\n" || line == "\r\n") break;
        if (line[0] != ' ' && line[0] != '\t') {
          std::size_t colon = line.find(':');
          std::string_view name =
              trim(line.substr(0, colon == std::string_view::npos ? 0 : colon)) == ""
                  ? std::string_view()
                  : line.substr(0, colon);
          while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.remove_suffix(1);
          bool listed = false;
          for (const std::string& f : s.fields)
            if (iequal(f, name)) listed = true;
          // HeaderFields keeps the listed names and HeaderFieldsNot the others, hence the
          // comparison of the two truths. A line without a name is left out in both cases.
          keep = (s.what == W::HeaderFields) == listed && !name.empty();
        }
        if (keep) out->append(line);
        pos = next;
      }
      // The loop stops before the header's blank line, so one is added here, also when no field
      // was kept or the header had none.
      out->append("\r\n");
      return true;
    }
  }
  return false;
}

// There are two kinds of false: with *noSuchPart set the part doesn't exist, and without it the
// part's transfer encoding is not one handled here.
bool MimeDecodedBody(std::string_view text, const MimePart& root, const MimeSection& s,
                     std::string* out, bool* noSuchPart) {
  *noSuchPart = false;
  const MimePart* p = find_part(root, s.parts);
  if (!p) {
    *noSuchPart = true;
    return false;
  }
  std::string_view body = s.parts.empty() ? text.substr(p->start, p->end - p->start)
                                          : text.substr(p->bodyStart, p->end - p->bodyStart);
  // The whole message is given undecoded: the root's encoding describes only its body, and the
  // header is included here.
  const MimeField* cte = s.parts.empty() ? nullptr : p->field("Content-Transfer-Encoding");
  std::string enc = cte ? lower(trim(cte->value)) : std::string("7bit");
  if (enc == "7bit" || enc == "8bit" || enc == "binary")
    out->assign(body);
  else if (enc == "quoted-printable")
    *out = decode_qp(body);
  else if (enc == "base64")
    ImapBase64Decode(body, Base64Form::Body, out);
  else
    return false;
  return true;
}

// Gathers 6 bits a symbol and puts out a byte whenever 8 are there. For "TWE=", T and W (19, 22)
// make 1238, whose top 8 of 12 bits are 77, 'M'; E (4) completes 97, 'a', and leaves 2 zero bits.
// When it returns false, *out may already hold some bytes.
bool ImapBase64Decode(std::string_view in, Base64Form form, std::string* out) {
  out->clear();
  out->reserve(in.size() / 4 * 3);
  std::uint32_t buf = 0;
  int bits = 0;
  std::size_t symbols = 0, pad = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=') {
      ++pad;
      continue;
    } else if (form == Base64Form::Body) {
      continue;  // line ends and other bytes outside the alphabet (RFC 2045)
    } else {
      return false;
    }
    if (pad) {
      // Data after padding: the end of a body's data, a fault of a strict answer.
      if (form == Base64Form::Strict) return false;
      break;
    }
    ++symbols;
    // Bits already put out are shifted off the top of buf; only the lowest bits, 12 at most, still
    // count.
    buf = (buf << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((buf >> bits) & 0xFF));
    }
  }
  // A body cut short or badly padded still gives the bytes decoded so far, so the Body form
  // doesn't fail.
  if (form == Base64Form::Body) return true;
  // Strict: whole groups of four, padded only as the last group needs, and
  // no stray bits in the last symbol.
  const std::size_t rest = symbols % 4;
  // Two symbols in the last group need two '=' ("TQ=="), three need one ("TWE="), and a full group
  // none. One symbol alone has 6 bits, too few for a byte.
  if ((symbols + pad) % 4 != 0 || rest == 1 || (rest == 0 && pad != 0) ||
      (rest != 0 && pad != 4 - rest))
    return false;
  // Two last symbols leave 4 bits over and three leave 2. Requiring zeros there gives each byte
  // string a single accepted spelling.
  return (buf & ((1u << bits) - 1)) == 0;
}

std::string MimeSearchText(std::string_view text, const MimePart& root, bool withHeader) {
  std::string out;
  // The root's fields go in with their names, so a search can match the name too; those of
  // enclosed messages are added by value only.
  if (withHeader)
    for (const MimeField& f : root.fields) out += f.name + ": " + decode_words(f.value) + "\n";
  append_search_text(text, root, &out);
  return out;
}

std::string MimeDecodeHeaderValue(std::string_view value) { return decode_words(value); }

std::string ImapQuoted(std::string_view s) {
  bool literal = false;
  // CR, LF, NUL and 8-bit bytes can't stand in a quoted string, so one of them turns the whole
  // value into a literal. The loop variable must be unsigned for the 0x80 test to hold.
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == 0 || c >= 0x80) literal = true;
  if (literal) return ImapLiteral(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Empty becomes NIL here; where an empty string has to stay a string, ImapQuoted is the one to
// call.
std::string ImapNString(std::string_view s) {
  if (s.empty()) return "NIL";
  return ImapQuoted(s);
}

// The count is of the bytes exactly as appended, "{5}\r\nhello", so changing line ends afterwards
// would make it wrong.
std::string ImapLiteral(std::string_view s) {
  std::string out = "{" + std::to_string(s.size()) + "}\r\n";
  out.append(s);
  return out;
}

std::string ImapCrlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 32);
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only a bare LF gets a CR; an existing CRLF stays as it is, so running this twice changes
    // nothing more.
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out.push_back('\r');
    out.push_back(s[i]);
  }
  return out;
}

bool ImapContainsNoCase(std::string_view hay, std::string_view needle) {
  // An empty needle is found in anything, an empty hay included.
  if (needle.empty()) return true;
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
  return it != hay.end();
}

}  // namespace imap
