// Formatting, writing and reading the store's envelopes.
#include "internal/mime/envelope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/base/path.h"
#include "internal/base/replace_file.h"
#include "internal/base/sysio.h"
#include "internal/mime/limits.h"
#include "mailstor/base/crc32c.h"

namespace mime {

namespace {

bool is_token_char(unsigned char c) {
  if (c <= 32 || c >= 127) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// "; name=value" as written on a section line. Values are safe already (no
// quotes, semicolons or control characters); only a value with blanks is
// quoted, so that the part file name is always read up to the first blank
// or semicolon.
std::string format_param(const Param& p) {
  bool quote = p.second.empty() || p.second.find_first_of(" \t") != std::string::npos;
  std::string out = "; " + p.first + "=";
  if (quote) out += '"';
  out += p.second;
  if (quote) out += '"';
  return out;
}

bool format_section(const EnvelopePart& part, std::string* out, std::string* why) {
  std::string line = "Content-Type: " + part.type + "/" + part.subtype;
  for (size_t i = 0; i < part.params.size(); ++i) {
    std::string p = format_param(part.params[i]);
    if (line.size() + p.size() <= kMaxLine) {
      line += p;
      continue;
    }
    if (i < part.required) {
      *why = "part header line too long (" + part.params[i].first + ")";
      return false;
    }
    if (part.params[i].first == "name") {
      // Room for "; name=" + quotes + a few characters: keep a shortened name.
      size_t overhead = line.size() + part.params[i].first.size() + 5;
      if (overhead + 8 <= kMaxLine) {
        Param cut{part.params[i].first,
                  EnvelopeShortenName(part.params[i].second, kMaxLine - overhead)};
        std::string q = format_param(cut);
        if (line.size() + q.size() <= kMaxLine) line += q;
      }
    }
  }
  *out += kSectionBoundary;
  *out += '\n';
  *out += line;
  *out += '\n';
  auto add = [&](std::string_view name, const std::string& value) {
    if (value.empty()) return;
    std::string l = std::string(name) + ": " + value;
    if (l.size() > kMaxLine) {
      if (name != "Content-Description") return;  // an overlong id or token is dropped
      l = Utf8Cut(l, kMaxLine);
    }
    *out += l;
    *out += '\n';
  };
  add("Content-Transfer-Encoding", part.encoding);
  add("Content-ID", part.contentId);
  add("Content-Description", part.description);
  *out += '\n';
  return true;
}

}  // namespace

std::string EnvelopeSafeValue(std::string_view value, size_t max) {
  std::string out;
  out.reserve(value.size());
  bool blank = false;
  for (unsigned char c : value) {
    if (c < 32 || c == 127 || c == ' ') {
      blank = !out.empty();
      continue;
    }
    if (c == '"' || c == '\\' || c == ';') {
      c = '_';
    }
    if (blank) out += ' ';
    blank = false;
    out += static_cast<char>(c);
  }
  // "filename=" inside another value must never be found by a reader that
  // searches a section line for it.
  for (size_t pos = 0; (pos = lower(out).find("filename=", pos)) != std::string::npos;)
    out[pos + 8] = '_';
  return Utf8Cut(out, max);
}

std::string EnvelopeShortenName(const std::string& name, size_t max) {
  if (name.size() <= max) return name;
  size_t dot = name.rfind('.');
  std::string ext = dot != std::string::npos && name.size() - dot <= 10 ? name.substr(dot) : "";
  if (max <= ext.size() + 1) return Utf8Cut(name, max);
  return Utf8Cut(name, max - ext.size()) + ext;
}

std::string EnvelopeSafeToken(std::string_view value, size_t max) {
  std::string v = trim(value);
  if (v.empty() || v.size() > max) return {};
  for (unsigned char c : v)
    if (!is_token_char(c)) return {};
  return lower(v);
}

std::string SourceIdentity(const struct stat& st, std::string_view baseName) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%llu %lld %lld.%09ld %08X",
                static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec),
                Crc32c(0, baseName.data(), baseName.size()));
  return buf;
}

std::string PartsMarkerText(const std::string& source, std::string_view baseName) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "X-Mailstor-Parts: 1\n";
  if (source.empty()) return out;
  out += std::string(kSourceFieldName) + ": " + source + "\nSource-Name: ";
  for (unsigned char c : baseName) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  out += '\n';
  return out;
}

bool PartsMarkerParse(std::string_view text, std::string* source, std::string* baseName) {
  source->clear();
  baseName->clear();
  if (text.substr(0, 20) != "X-Mailstor-Parts: 1\n") return false;
  std::string head = std::string(kSourceFieldName) + ": ";
  size_t at = text.find(head);
  size_t nameAt = text.find("\nSource-Name: ");
  if (at == std::string_view::npos || nameAt == std::string_view::npos) return true;
  *source = std::string(text.substr(at + head.size(), nameAt - at - head.size()));
  std::string_view hex = text.substr(nameAt + 14);
  size_t end = hex.find('\n');
  hex = hex.substr(0, end);
  auto val = [](char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    *baseName += static_cast<char>(val(hex[i]) * 16 + val(hex[i + 1]));
  return true;
}

bool EnvelopeFormat(const Envelope& env, std::string* text, std::string* why) {
  std::string out;
  out += kEnvelopeMarker;
  out += '\n';
  if (!env.source.empty()) {
    out += kSourceFieldName;
    out += ": ";
    out += env.source;
    out += '\n';
  }
  for (const HeaderField& f : env.header) {
    if (!HeaderIsFieldName(f.name) || ieq(f.name, kEnvelopeMarkerName) ||
        ieq(f.name, kSourceFieldName))
      continue;
    HeaderAppendField(&out, f.name, f.raw);
  }
  out += '\n';
  for (const EnvelopePart& p : env.parts)
    if (!format_section(p, &out, why)) return false;
  out += kClosingBoundary;
  out += '\n';
  *text = std::move(out);
  return true;
}

namespace {
bool write_envelope_file(const std::string& path, const std::string& text, std::string* why,
                         const struct timespec* modified, bool flush) {
  // The temporary file's name starts with a dot, so that folder listings
  // (and the index rebuild) pass over one left by a crash.
  replace_file::Writer out;
  int err = out.create(path);
  if (err == 0) err = out.write(text.data(), text.size());
  if (err == 0 && modified) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, *modified};
    if (sysio::futimens(out.fd(), times) != 0) err = errno;
  }
  if (err == 0) err = flush ? out.commit() : out.commitUnflushed();
  if (err == 0) return true;
  *why = "can't write " + path + ": " + std::strerror(err);
  errno = err;
  return false;
}
}  // namespace

bool EnvelopeWriteFile(const std::string& path, const std::string& text, std::string* why,
                       const struct timespec* modified) {
  return write_envelope_file(path, text, why, modified, true);
}

bool EnvelopeWriteFileUnflushed(const std::string& path, const std::string& text, std::string* why,
                                const struct timespec* modified) {
  return write_envelope_file(path, text, why, modified, false);
}

void EnvelopeParseContentType(std::string_view value, std::string* type, std::string* subtype,
                              std::vector<Param>* params) {
  type->clear();
  subtype->clear();
  params->clear();
  // Split at semicolons outside quoted strings.
  std::vector<std::string> items;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (quoted && c == '\\' && i + 1 < value.size()) {
      cur += c;
      cur += value[++i];
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) {
      items.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  items.push_back(cur);
  std::string ts = trim(items[0]);
  size_t slash = ts.find('/');
  *type = lower(trim(ts.substr(0, slash)));
  if (slash != std::string::npos) *subtype = lower(trim(ts.substr(slash + 1)));
  for (size_t i = 1; i < items.size(); ++i) {
    size_t eq = items[i].find('=');
    if (eq == std::string::npos) continue;
    std::string name = lower(trim(items[i].substr(0, eq)));
    std::string v = trim(items[i].substr(eq + 1));
    if (name.empty()) continue;
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      std::string u;
      for (size_t k = 1; k + 1 < v.size(); ++k) {
        if (v[k] == '\\' && k + 2 < v.size()) ++k;
        u += v[k];
      }
      v = u;
    }
    params->emplace_back(std::move(name), std::move(v));
  }
}

namespace {

// The writer never puts a blank, a control byte, a quote, a backslash or a
// semicolon into a part file name (they end or split a parameter): a name
// read with one would change when the envelope is written again, and could
// then name another file.
bool plain_part_name(std::string_view v) {
  for (unsigned char c : v)
    if (c <= ' ' || c == 0x7F || c == '"' || c == ';' || c == '\\') return false;
  return true;
}

}  // namespace

bool EnvelopeCheckFileName(std::string_view value, const std::string& dir, std::string* relative) {
  std::string v = trim(value);
  if (v.empty() || !plain_part_name(v)) return false;
  if (v[0] == '/') {
    // An absolute name is accepted only inside the envelope's directory.
    std::string prefix = dir + "/";
    if (v.compare(0, prefix.size(), prefix) != 0) return false;
    v.erase(0, prefix.size());
  }
  // Every component a plain name: no empty ones, no "." or "..".
  size_t start = 0;
  std::string last;
  while (true) {
    size_t slash = v.find('/', start);
    std::string comp =
        v.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (comp.empty() || comp == "." || comp == "..") return false;
    last = comp;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // The folder's own files (envelopes, index, sequence file, extended
  // information, address books) are never parts of a note.
  if (last.size() >= 4) {
    std::string_view ext = std::string_view(last).substr(last.size() - 4);
    if (ieq(ext, ".ENV") || ieq(ext, ".XTR") || ieq(ext, ".HNM")) return false;
  }
  if (ieq(last, "QLBOX.NDX") || ieq(last, "QLBOX.SEQ") || ieq(last, "QLBOX.UID") ||
      ieq(last, "QLBOX.LCK"))
    return false;
  *relative = v;
  return true;
}

namespace {

// The store names every envelope it writes n.ENV. A file of another name
// that begins with the marker came from elsewhere (a letter made to look
// like an envelope): its sections could name other notes' files, so it is
// never taken for one.
bool envelope_name(const std::string& path, std::string* why) {
  size_t slash = path.rfind('/');
  std::string_view base = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  if (base.size() < 5 || !ieq(base.substr(base.size() - 4), ".ENV")) {
    *why = "not an envelope file (an envelope is named n.ENV)";
    return false;
  }
  return true;
}

// An envelope is small: its header and a few lines per part.
std::uint64_t envelope_cap() {
  Limits lim = LimitsQuery();
  return static_cast<std::uint64_t>(lim.maxHeaderBytes) + 1024ull * lim.maxParts + 4096;
}

std::string too_large(std::uint64_t cap) {
  return "envelope larger than " + std::to_string(cap) + " bytes";
}

}  // namespace

bool EnvelopeRead(const std::string& path, Envelope* env, std::string* why) {
  *env = Envelope{};
  if (!envelope_name(path, why)) return false;
  std::string text;
  return EnvelopeReadText(path, &text, why) && EnvelopeParse(path, text, env, why);
}

namespace {

// The whole envelope file open on fd (which is closed), bounded.
bool read_envelope_fd(int fd, std::string* out, std::string* why) {
  std::uint64_t cap = envelope_cap();
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t r = sysio::read(fd, buf, sizeof buf);
    if (r < 0) {
      *why = std::string("can't read: ") + std::strerror(errno);
      sysio::close(fd);
      return false;
    }
    if (r == 0) break;
    text.append(buf, static_cast<size_t>(r));
    if (text.size() > cap) {
      *why = too_large(cap);
      sysio::close(fd);
      return false;
    }
  }
  sysio::close(fd);
  *out = std::move(text);
  return true;
}

}  // namespace

bool EnvelopeReadText(const std::string& path, std::string* out, std::string* why) {
  int fd = sysio::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    *why = std::string("can't open: ") + std::strerror(errno);
    return false;
  }
  return read_envelope_fd(fd, out, why);
}

bool EnvelopeReadAt(int dirFd, const std::string& path, Envelope* env, std::string* why) {
  *env = Envelope{};
  if (!envelope_name(path, why)) return false;
  const std::string base = pathname::BaseName(path);
  int fd = sysio::openat(dirFd, base.c_str(), O_RDONLY);
  if (fd < 0) {
    *why = std::string("can't open: ") + std::strerror(errno);
    return false;
  }
  std::string text;
  return read_envelope_fd(fd, &text, why) && EnvelopeParse(path, text, env, why);
}

int OpenPartFile(const std::string& dir, const std::string& rel) {
  int dirFd = sysio::openDirBase(dir.empty() ? "." : dir.c_str());
  if (dirFd < 0) return -1;
  int fd = OpenPartFileAt(dirFd, rel, nullptr);
  const int e = errno;
  sysio::close(dirFd);
  errno = e;
  return fd;
}

int OpenPartFileAt(int dirFd, const std::string& rel, struct stat* info) {
  // O_NONBLOCK keeps a FIFO put where a part file should be from stalling
  // the open; a plain file (all that is taken) ignores it, so it stays set.
  int fd = sysio::openBeneathAt(dirFd, rel.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    err = ELOOP;  // a link, a device or a pipe where a part file should be
  else if (st.st_nlink != 1)
    err = EMLINK;
  if (err) {
    sysio::close(fd);
    errno = err;
    return -1;
  }
  if (info) *info = st;
  return fd;
}

std::string PartFileOpenError(const std::string& rel, int err) {
  const std::string what = "part file " + rel;
  switch (err) {
    case ENOENT:
      return what + " is missing";
    case ELOOP:
      return what + " leads through a symbolic link or is not a plain file; refused";
    case EMLINK:
      return what + " has a second hard link (the file is not this note's alone); refused";
    case EXDEV:
      return what + " lies outside the note's folder; refused";
    default:
      return what + ": " + std::strerror(err);
  }
}

std::uint64_t EnvelopeMaxBytes() { return envelope_cap(); }

std::int64_t EnvelopeDiskSize(const Envelope& env, const std::string& dir) {
  std::int64_t total = static_cast<std::int64_t>(env.bytes);
  std::string path;
  for (const EnvelopePart& p : env.parts) {
    path.assign(dir.empty() ? "." : dir);
    path += '/';
    path += p.filename;
    struct stat sb;
    if (::lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) total += sb.st_size;
  }
  return total;
}

namespace {

// The text is an envelope the store may read: a safe name, not over the
// size cap, the marker line first, and whole (it ends with a line end).
// The offset of the line after the marker, or npos with *why.
size_t check_envelope(const std::string& path, std::string_view text, std::string* why) {
  if (!envelope_name(path, why)) return std::string_view::npos;
  std::uint64_t cap = envelope_cap();
  if (text.size() > cap) {
    *why = too_large(cap);
    return std::string_view::npos;
  }
  size_t nl = text.find('\n');
  std::string_view first(text.data(), nl == std::string::npos ? text.size() : nl);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  if (first != kEnvelopeMarker) {
    *why = "not an envelope";
    return std::string_view::npos;
  }
  if (text.back() != '\n') {
    *why = "envelope cut off";
    return std::string_view::npos;
  }
  return nl + 1;
}

// The note's header from pos: up to the blank line (or the first boundary
// line). The store's source line, when there is one, comes first. The
// offset where the sections begin.
size_t read_note_header(std::string_view text, size_t pos, Envelope* env) {
  {
    std::string head = std::string(kSourceFieldName) + ": ";
    size_t e = text.find('\n', pos);
    if (e != std::string_view::npos && text.substr(pos, head.size()) == head) {
      env->source = trim(text.substr(pos + head.size(), e - pos - head.size()));
      pos = e + 1;
    }
  }
  size_t headEnd = pos;
  while (headEnd < text.size()) {
    size_t e = text.find('\n', headEnd);
    std::string_view line(text.data() + headEnd, e - headEnd);
    if (line.empty() || line == "\r" || line.substr(0, 2) == "--") break;
    headEnd = e + 1;
  }
  bool terminated = false;
  HeaderSplit(std::string_view(text).substr(pos, headEnd - pos), &env->header, &terminated);
  return headEnd;
}

// The lines from from on, without their line ends, and the offset of each
// (one more: the end of the text). False with *why when the last line that
// is not empty is no boundary: the envelope was cut off.
bool section_lines(std::string_view text, size_t from, std::vector<std::string_view>* lines,
                   std::vector<size_t>* offsets, std::string* why) {
  for (size_t p = from; p < text.size();) {
    size_t e = text.find('\n', p);
    std::string_view l(text.data() + p, e - p);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines->push_back(l);
    offsets->push_back(p);
    p = e + 1;
  }
  offsets->push_back(text.size());
  size_t lastNonEmpty = lines->size();
  while (lastNonEmpty > 0 && (*lines)[lastNonEmpty - 1].empty()) --lastNonEmpty;
  if (lastNonEmpty == 0 || (*lines)[lastNonEmpty - 1].substr(0, 2) != "--") {
    *why = "envelope cut off";
    return false;
  }
  return true;
}

// The fields of one section's header lines (continuations joined) into the
// part and the section. *hasFile: the Content-Type names a part file, which
// must lie inside the envelope's directory dir (false with *why otherwise).
bool read_section_fields(const std::vector<std::string>& headers, const std::string& dir,
                         EnvelopePart* part, EnvelopeSection* section, bool* hasFile,
                         std::string* why) {
  *hasFile = false;
  for (const std::string& h : headers) {
    size_t colon = h.find(':');
    std::string_view name(h.data(), colon == std::string::npos ? 0 : colon);
    std::string value = colon == std::string::npos ? h : trim(h.substr(colon + 1));
    if (ieq(name, "Content-Type")) {
      section->contentType = value;
      EnvelopeParseContentType(value, &part->type, &part->subtype, &part->params);
      *hasFile = false;
      for (const Param& p : part->params) {
        if (p.first != "filename") continue;
        if (!plain_part_name(trim(p.second))) {
          *why = "part file name '" + EnvelopeSafeValue(p.second, 80) +
                 "' holds a blank, a quote or a semicolon, which the store never writes";
          return false;
        }
        if (!EnvelopeCheckFileName(p.second, dir, &part->filename)) {
          *why =
              "part file name '" + EnvelopeSafeValue(p.second, 80) + "' is not inside the folder";
          return false;
        }
        section->rawFileName = p.second;
        *hasFile = true;
        break;
      }
    } else if (ieq(name, "Content-ID")) {
      part->contentId = value;
      section->contentId = value;
    } else if (ieq(name, "Content-Description")) {
      part->description = value;
      section->description = value;
    } else if (ieq(name, "Content-Transfer-Encoding")) {
      part->encoding = lower(value);
      section->encoding = value;
    }
  }
  return true;
}

}  // namespace

bool EnvelopeParse(const std::string& path, std::string_view text, Envelope* env, std::string* why,
                   EnvelopeLayout* layout) {
  *env = Envelope{};
  if (layout) *layout = EnvelopeLayout{};
  env->bytes = text.size();
  const size_t pos = check_envelope(path, text, why);
  if (pos == std::string_view::npos) return false;
  const size_t headEnd = read_note_header(text, pos, env);

  // Sections: a line beginning with "--", header lines, the blank line.
  std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  std::vector<std::string_view> lines;
  std::vector<size_t> offsets;  // of each line; one more: the end of the text
  if (!section_lines(text, headEnd, &lines, &offsets, why)) return false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].substr(0, 2) != "--") continue;
    size_t k = i + 1;
    std::vector<std::string> headers;
    while (k < lines.size() && !lines[k].empty()) {
      if ((lines[k][0] == ' ' || lines[k][0] == '\t') && !headers.empty())
        headers.back() += std::string(lines[k]);
      else
        headers.emplace_back(lines[k]);
      ++k;
    }
    if (k >= lines.size()) break;  // the closing boundary: no blank line follows
    EnvelopePart part;
    EnvelopeSection section;
    section.begin = offsets[i];
    section.blank = offsets[k];
    section.end = offsets[k + 1];
    section.boundary = std::string(lines[i]);
    bool hasFile = false;
    if (!read_section_fields(headers, dir, &part, &section, &hasFile, why)) return false;
    if (hasFile) {
      for (Param& p : part.params)
        if (p.first == "filename") p.second = part.filename;
      // The part file's name goes first, as the writer writes it: a line it
      // writes again keeps that one whole and cuts what does not fit after
      // it, so a name read from further along is never the one cut.
      auto file = std::find_if(part.params.begin(), part.params.end(),
                               [](const Param& p) { return p.first == "filename"; });
      std::rotate(part.params.begin(), file, file + 1);
      section.part = static_cast<int>(env->parts.size());
      env->parts.push_back(std::move(part));
    }
    if (layout) layout->sections.push_back(std::move(section));
    i = k;
  }
  return true;
}

}  // namespace mime
