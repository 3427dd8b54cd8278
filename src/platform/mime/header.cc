// Reading, checking, decoding and writing the header of a letter.
#include "internal/mime/header.h"

#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/sysio.h"
#include "mailstor/base/note.h"

namespace mime {

bool HeaderIsFieldName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name[0] == '-') return false;
  for (unsigned char c : name)
    if (c < 33 || c > 126 || c == ':') return false;
  return true;
}

bool HeaderIsStoreField(std::string_view name) {
  static constexpr std::string_view prefix = "X-Mailstor-";
  return name.size() >= prefix.size() &&
         strncasecmp(name.data(), prefix.data(), prefix.size()) == 0;
}

namespace {

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool is_mbox_line(std::string_view line) { return line.substr(0, 5) == "From "; }

// name and raw value of a field line, or false.
bool split_field(std::string_view line, std::string_view* name, std::string_view* raw) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view n = line.substr(0, colon);
  while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.remove_suffix(1);
  if (!HeaderIsFieldName(n)) return false;
  *name = n;
  *raw = line.substr(colon + 1);
  return true;
}

std::string clean_raw(std::string_view raw) {
  bool plain = true;
  for (char c : raw) plain = plain && c != '\r' && c != '\0';
  if (plain) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\r') {
      if (i + 1 < raw.size() && raw[i + 1] == '\n') continue;
      c = ' ';
    }
    out += c == '\0' ? ' ' : c;
  }
  return out;
}

}  // namespace

size_t HeaderSplit(std::string_view text, std::vector<HeaderField>* fields, bool* terminated) {
  *terminated = false;
  size_t pos = 0;
  bool first = true;
  HeaderField* current = nullptr;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line =
        strip_cr(text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos));
    size_t here = pos;
    pos = next;
    if (line.empty()) {
      *terminated = true;
      return pos;
    }
    if (first && is_mbox_line(line)) {
      first = false;
      continue;
    }
    first = false;
    if (line[0] == ' ' || line[0] == '\t') {
      if (current) {
        current->raw += '\n';
        current->raw += clean_raw(line);
      }
      continue;
    }
    std::string_view name, raw;
    if (!split_field(line, &name, &raw)) return here;  // body text from here on
    fields->push_back(HeaderField{std::string(name), clean_raw(raw)});
    current = &fields->back();
  }
  return pos;
}

namespace {

// Reads from fd until the blank line that ends the header (LF LF or LF CR
// LF, or one at the very start), want bytes or the end of the file. *end:
// the offset after the blank line, or npos when none was read.
bool read_head(int fd, std::uint64_t want, std::string* buf, size_t* end, std::string* why) {
  size_t searched = 0;
  *end = std::string::npos;
  char chunk[16384];
  while (buf->size() < want) {
    size_t n = static_cast<size_t>(std::min<std::uint64_t>(sizeof chunk, want - buf->size()));
    ssize_t r = sysio::read(fd, chunk, n);
    if (r < 0) {
      *why = std::string("can't read the file: ") + std::strerror(errno);
      return false;
    }
    if (r == 0) break;
    buf->append(chunk, static_cast<size_t>(r));
    // The blank line may have begun in the bytes searched before.
    size_t from = searched > 2 ? searched - 2 : 0;
    for (size_t i = from; i < buf->size(); ++i) {
      if ((*buf)[i] != '\n') continue;
      size_t j = i + 1;
      if (j < buf->size() && (*buf)[j] == '\r') ++j;
      if (j < buf->size() && (*buf)[j] == '\n') {
        *end = j + 1;
        break;
      }
    }
    searched = buf->size();
    if (*end != std::string::npos) break;
  }
  return true;
}

// A header the store takes: within the limit, its first line (after an
// mbox "From " line) a header field, and no NUL byte in it.
bool usable_head(std::string_view head, std::uint64_t maxHeaderBytes, std::string* why) {
  if (head.size() > maxHeaderBytes) {
    *why = "header larger than " + std::to_string(maxHeaderBytes) + " bytes";
    return false;
  }
  size_t nl = head.find('\n');
  std::string_view first = strip_cr(head.substr(0, nl));
  if (is_mbox_line(first) && nl != std::string_view::npos) {
    std::string_view rest = head.substr(nl + 1);
    first = strip_cr(rest.substr(0, rest.find('\n')));
  }
  std::string_view name, raw;
  if (first.find('\0') == std::string_view::npos && !split_field(first, &name, &raw)) {
    *why = "no header";
    return false;
  }
  if (head.find('\0') != std::string_view::npos) {
    *why = "binary data in the header";
    return false;
  }
  return true;
}

}  // namespace

bool HeaderScanFile(int fd, std::uint64_t maxHeaderBytes, HeaderScan* scan, std::string* why,
                    bool splitFields) {
  *scan = HeaderScan{};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *why = std::string("can't read the file: ") + std::strerror(errno);
    return false;
  }
  scan->fileSize = static_cast<std::uint64_t>(st.st_size);
  if (scan->fileSize == 0) {
    *why = "empty file";
    return false;
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    *why = std::string("can't read the file: ") + std::strerror(errno);
    return false;
  }
  // One byte over the limit tells a header that is too large.
  std::string buf;
  size_t end = std::string::npos;  // offset after the blank line
  if (!read_head(fd, std::min<std::uint64_t>(scan->fileSize, maxHeaderBytes + 1), &buf, &end, why))
    return false;
  std::string_view head(buf);
  if (end != std::string::npos) head = head.substr(0, end);
  if (!usable_head(head, maxHeaderBytes, why)) return false;
  scan->headerCut = end == std::string::npos && buf.back() != '\n' && buf.size() == scan->fileSize;
  scan->envelope = strip_cr(head.substr(0, head.find('\n'))) == kEnvelopeMarker;
  scan->headerBytes = head.size();
  if (splitFields) {
    HeaderSplit(head, &scan->fields, &scan->terminated);
  } else {
    scan->terminated = end != std::string::npos;
  }
  return true;
}

const HeaderField* HeaderFind(const std::vector<HeaderField>& fields, std::string_view name) {
  for (const HeaderField& f : fields)
    if (f.name.size() == name.size() && strncasecmp(f.name.data(), name.data(), name.size()) == 0)
      return &f;
  return nullptr;
}

HeaderSummary HeaderSummarize(const std::vector<HeaderField>& fields, bool envelope) {
  HeaderSummary s;
  auto raw = [&](std::string_view name) -> std::string_view {
    const HeaderField* f = HeaderFind(fields, name);
    return f ? std::string_view(f->raw) : std::string_view();
  };
  s.date = HeaderUnfold(raw("Date"));
  s.subject = HeaderDecodeText(raw("Subject"));
  s.senders = HeaderParseAddresses(raw("From"));
  s.fromText = AddressListText(s.senders);
  std::vector<MailAddress> sender = HeaderParseAddresses(raw("Sender"));
  s.senderText = AddressListText(sender);
  for (MailAddress& a : sender) {
    bool known = false;
    for (const MailAddress& f : s.senders)
      known = known || strcasecmp(f.addrSpec.c_str(), a.addrSpec.c_str()) == 0;
    if (!known) s.senders.push_back(std::move(a));
  }
  s.to = HeaderParseAddresses(raw("To"));
  s.toText = AddressListText(s.to);
  s.cc = HeaderParseAddresses(raw("Cc"));
  s.ccText = AddressListText(s.cc);
  s.bcc = HeaderParseAddresses(raw("Bcc"));
  s.bccText = AddressListText(s.bcc);
  s.replyTo = HeaderParseAddresses(raw("Reply-To"));
  s.replyToText = AddressListText(s.replyTo);

  // Marks: the store's own field of its own envelope, never a letter's.
  std::string own = envelope ? HeaderUnfold(raw(kFlagsName)) : std::string();
  if (!own.empty()) {
    char* endp = nullptr;
    unsigned long v = std::strtoul(own.c_str(), &endp, 16);
    if (endp && *endp == '\0') s.flags = static_cast<std::uint32_t>(v);
  }
  // The owner bits are worked out for each reader, never stored.
  s.flags &= ~(NOTE_FLAG_FROM_OWNER | NOTE_FLAG_TO_OWNER | NOTE_FLAG_CC_OWNER);
  return s;
}

namespace {

// Appends one physical line of a field, folded or cut to kMaxLine.
void append_line(std::string* out, std::string_view line) {
  std::string cur(line);
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  while (cur.size() > kMaxLine) {
    // Fold before the last blank that leaves a piece with some text in it.
    size_t cut = 0;
    for (size_t i = kMaxLine; i >= 1 && cut == 0; --i) {
      if (!is_blank(cur[i])) continue;
      for (size_t k = 0; k < i; ++k)
        if (!is_blank(cur[k])) {
          cut = i;
          break;
        }
    }
    if (cut != 0) {
      out->append(cur, 0, cut);
      out->append("\n");
      cur.erase(0, cut);  // starts with the blank: a continuation line
      continue;
    }
    // No blank to fold at: cut between characters, continue after a blank.
    size_t n = kMaxLine;
    while (n > 2 && (static_cast<unsigned char>(cur[n]) & 0xC0) == 0x80) --n;
    out->append(cur, 0, n);
    out->append("\n");
    cur = " " + cur.substr(n);
  }
  out->append(cur);
  out->append("\n");
}

}  // namespace

void HeaderAppendField(std::string* out, std::string_view name, std::string_view raw) {
  std::string first(name);
  first += ':';
  size_t nl = raw.find('\n');
  first.append(raw.substr(0, nl));
  append_line(out, first);
  while (nl != std::string_view::npos) {
    size_t from = nl + 1;
    nl = raw.find('\n', from);
    std::string_view line =
        raw.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    if (line.empty() || (line[0] != ' ' && line[0] != '\t')) {
      // Keep every physical line a continuation line.
      std::string cont(" ");
      cont.append(line);
      append_line(out, cont);
    } else {
      append_line(out, line);
    }
  }
}

}  // namespace mime
