// The burst of a raw letter into an envelope and its body-part directory.
//
// The letter is parsed and checked whole before anything is written; then
// its note is made in the order of new_note.h (part files staged and
// flushed, the part directory moved into place, the envelope last), so that
// a crash never leaves an envelope that names missing parts.
#include "internal/mime/burst.h"
#include "internal/base/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/sysio.h"
#include "internal/mime/envelope.h"
#include "internal/mime/gmime_util.h"
#include "internal/mime/header.h"
#include "internal/mime/letter.h"
#include "internal/mime/mime_state.h"
#include "internal/mime/new_note.h"
#include "internal/mime/sink_stream.h"
#include "mailstor/base/util.h"

namespace mime {

namespace {

constexpr size_t kChunk = 64 * 1024;

// ---------------------------------------------------------------- parsing

struct Warnings {
  bool truncated = false;
  bool nestingOverflow = false;
  // Where lines that are no header fields stand inside a header block
  // (offsets in the parsed stream, each the start of its line).
  std::vector<gint64> notFields;
};

void on_warning(gint64 offset, GMimeParserWarning code, const gchar*, gpointer data) {
  Warnings* w = static_cast<Warnings*>(data);
  if (code == GMIME_WARN_TRUNCATED_MESSAGE) w->truncated = true;
  if (code == GMIME_CRIT_NESTING_OVERFLOW) w->nestingOverflow = true;
  if (code == GMIME_CRIT_INVALID_HEADER_NAME && offset >= 0) w->notFields.push_back(offset);
}

// The letter as GMime parsed it, with the stream its parts read from.
struct Parsed {
  GPtr<GMimeStream> file;
  GPtr<GMimeStream> stream;  // the file, or the file with blank lines put in
  GPtr<GMimeMessage> msg;
  Warnings warnings;
  std::vector<gint64> inserted;  // file offsets where a blank line was put in, ascending
};

// True when the line that starts at `line` in the file ends just before
// `next` (the two are consecutive lines).
bool consecutive_lines(int fd, gint64 line, gint64 next) {
  if (next <= line || next - line > 4096) return false;
  std::string buf(static_cast<size_t>(next - line), '\0');
  if (sysio::pread(fd, buf.data(), buf.size(), line) != static_cast<ssize_t>(buf.size()))
    return false;
  return buf.find('\n') == buf.size() - 1;
}

GMimeStream* stream_with_blank_lines(GMimeStream* file, const std::vector<gint64>& at) {
  GMimeStream* cat = g_mime_stream_cat_new();
  gint64 from = 0;
  for (gint64 p : at) {
    GPtr<GMimeStream> piece(g_mime_stream_substream(file, from, p));
    g_mime_stream_cat_add_source(GMIME_STREAM_CAT(cat), piece.get());
    GPtr<GMimeStream> blank(g_mime_stream_mem_new_with_buffer("\n", 1));
    g_mime_stream_cat_add_source(GMIME_STREAM_CAT(cat), blank.get());
    from = p;
  }
  GPtr<GMimeStream> rest(g_mime_stream_substream(file, from, -1));
  g_mime_stream_cat_add_source(GMIME_STREAM_CAT(cat), rest.get());
  return cat;
}

// Parses the letter in fd. GMime drops the lines of a header block that
// are no header fields (a body that follows the header without a blank
// line, a part's text right under its Content-Type); mail readers show
// them as the start of the body, and so does the store: a blank line is
// put before the first such line of each block and the letter parsed
// again, so that they are body text. Nothing of the file is left out.
bool parse_letter(int fd, Parsed* p) {
  p->file.reset(g_mime_stream_fs_new(fd));
  g_mime_stream_fs_set_owner(GMIME_STREAM_FS(p->file.get()), FALSE);
  std::vector<gint64>& inserted = p->inserted;
  inserted.clear();
  for (int round = 0;; ++round) {
    p->warnings = Warnings{};
    p->stream.reset(inserted.empty() ? GMIME_STREAM(g_object_ref(p->file.get()))
                                     : stream_with_blank_lines(p->file.get(), inserted));
    g_mime_stream_reset(p->stream.get());
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(p->stream.get()));
    ParserOptionsPtr options(g_mime_parser_options_new());
    g_mime_parser_options_set_warning_callback(options.get(), on_warning, &p->warnings);
    p->msg.reset(g_mime_parser_construct_message(parser.get(), options.get()));
    if (!p->msg) return false;
    if (p->warnings.notFields.empty() || round == 4) return true;
    // Offsets in the parsed stream back to the file: each blank line put in
    // before an offset moves it on by one.
    std::vector<gint64> lines;
    for (gint64 c : p->warnings.notFields) {
      gint64 k = 0;
      while (k < static_cast<gint64>(inserted.size()) && inserted[k] + k < c) ++k;
      lines.push_back(c - k);
    }
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    // The first such line of a block is one whose line before is not one.
    // A line that begins with "--" is left to GMime: it may be a boundary
    // (a part without header or content, which GMime drops).
    size_t before = inserted.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0 && consecutive_lines(fd, lines[i - 1], lines[i])) continue;
      char dash[2];
      if (sysio::pread(fd, dash, 2, lines[i]) == 2 && dash[0] == '-' && dash[1] == '-') continue;
      if (std::find(inserted.begin(), inserted.end(), lines[i]) == inserted.end())
        inserted.push_back(lines[i]);
    }
    if (inserted.size() == before) return true;
    std::sort(inserted.begin(), inserted.end());
  }
}

enum class LeafKind { Part, Message, Text };

struct Leaf {
  GMimeObject* obj = nullptr;  // lent by the message; null for an empty text
  LeafKind kind = LeafKind::Part;
  std::string nesting;
};

std::string raw_header(GMimeObject* obj, const char* name) {
  if (!obj) return {};
  GMimeHeaderList* hl = g_mime_object_get_header_list(obj);
  GMimeHeader* h = hl ? g_mime_header_list_get_header(hl, name) : nullptr;
  const char* raw = h ? g_mime_header_get_raw_value(h) : nullptr;
  return raw ? std::string(raw) : std::string();
}

std::uint64_t header_size(GMimeObject* obj) {
  GMimeHeaderList* hl = g_mime_object_get_header_list(obj);
  if (!hl) return 0;
  std::uint64_t n = 0;
  int count = g_mime_header_list_get_count(hl);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(hl, i);
    const char* name = g_mime_header_get_name(h);
    const char* raw = g_mime_header_get_raw_value(h);
    n += (name ? std::strlen(name) : 0) + (raw ? std::strlen(raw) : 0) + 2;
  }
  return n;
}

struct Walk {
  Limits lim;
  std::vector<Leaf> leaves;
  std::string why;
};

bool walk(GMimeObject* obj, const std::string& path, std::uint32_t depth, Walk* w) {
  if (header_size(obj) > w->lim.maxHeaderBytes) {
    w->why = "part header larger than " + std::to_string(w->lim.maxHeaderBytes) + " bytes";
    return false;
  }
  if (GMIME_IS_MULTIPART(obj)) {
    if (depth + 1 > w->lim.maxDepth) {
      w->why = "multiparts nested deeper than " + std::to_string(w->lim.maxDepth);
      return false;
    }
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    int n = g_mime_multipart_get_count(mp);
    if (n == 0) {
      // No usable boundary: the text is in the prologue and epilogue.
      if (w->leaves.size() >= w->lim.maxParts) {
        w->why = "more than " + std::to_string(w->lim.maxParts) + " parts";
        return false;
      }
      w->leaves.push_back(Leaf{obj, LeafKind::Text, path});
      return true;
    }
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    std::string sub = EnvelopeSafeToken(ct ? g_mime_content_type_get_media_subtype(ct) : "", 24);
    if (sub.empty()) sub = "mixed";
    for (int i = 0; i < n; ++i) {
      std::string childPath = (path.empty() ? "" : path + "/") + sub + "." + std::to_string(i + 1);
      if (!walk(g_mime_multipart_get_part(mp, i), childPath, depth + 1, w)) return false;
    }
    return true;
  }
  if (w->leaves.size() >= w->lim.maxParts) {
    w->why = "more than " + std::to_string(w->lim.maxParts) + " parts";
    return false;
  }
  w->leaves.push_back(
      Leaf{obj, GMIME_IS_MESSAGE_PART(obj) ? LeafKind::Message : LeafKind::Part, path});
  return true;
}

// GMime reports a missing end for any multipart still open at the end of
// the file. One that had parts lost its closing boundary: the file is cut
// off. One without parts never used its boundary, and is kept as text.
bool cut_off_multipart(GMimeObject* obj) {
  return obj && GMIME_IS_MULTIPART(obj) && g_mime_multipart_get_count(GMIME_MULTIPART(obj)) > 0;
}

// The note's own header fields in their order: the message's list and the
// top-level Content-* fields (kept on the body part) merged by offset.
std::vector<HeaderField> note_header(GMimeMessage* msg) {
  struct Item {
    gint64 offset;
    int order;
    HeaderField field;
  };
  std::vector<Item> items;
  int order = 0;
  auto take = [&](GMimeObject* obj) {
    if (!obj) return;
    GMimeHeaderList* hl = g_mime_object_get_header_list(obj);
    int count = hl ? g_mime_header_list_get_count(hl) : 0;
    for (int i = 0; i < count; ++i) {
      GMimeHeader* h = g_mime_header_list_get_header_at(hl, i);
      const char* name = g_mime_header_get_name(h);
      const char* raw = g_mime_header_get_raw_value(h);
      // The store's own fields (the envelope marker, marks, the record of a
      // letter cut short) are never taken from a letter: a sender could set
      // the recipient's marks with them.
      if (!name || !HeaderIsFieldName(name) || HeaderIsStoreField(name)) continue;
      std::string v = raw ? raw : "";
      while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
      std::string clean;
      for (size_t k = 0; k < v.size(); ++k) {
        if (v[k] == '\r' && k + 1 < v.size() && v[k + 1] == '\n') continue;
        clean += (v[k] == '\r' || v[k] == '\0') ? ' ' : v[k];
      }
      items.push_back(Item{g_mime_header_get_offset(h), order++, HeaderField{name, clean}});
    }
  };
  take(GMIME_OBJECT(msg));
  take(g_mime_message_get_mime_part(msg));
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.offset < b.offset; });
  std::vector<HeaderField> out;
  out.reserve(items.size());
  for (Item& it : items) out.push_back(std::move(it.field));
  return out;
}

// -------------------------------------------------------- section of a leaf

GPtr<GMimeContentType> reparse_content_type(GMimeObject* obj) {
  std::string raw = raw_header(obj, "Content-Type");
  if (raw.empty()) return nullptr;
  std::string text = HeaderRewriteBWords(HeaderUnfold(raw));
  return GPtr<GMimeContentType>(g_mime_content_type_parse(nullptr, text.c_str()));
}

GPtr<GMimeContentDisposition> reparse_disposition(GMimeObject* obj) {
  std::string raw = raw_header(obj, "Content-Disposition");
  if (raw.empty()) return nullptr;
  std::string text = HeaderRewriteBWords(HeaderUnfold(raw));
  return GPtr<GMimeContentDisposition>(g_mime_content_disposition_parse(nullptr, text.c_str()));
}

// False for a Content-Type field whose value does not begin with
// type/subtype as two tokens; a part without the field is text/plain.
bool content_type_is_valid(GMimeObject* obj) {
  std::string raw = raw_header(obj, "Content-Type");
  if (raw.empty()) return true;
  std::string value = HeaderUnfold(raw);
  std::string_view media(value);
  media = media.substr(0, media.find(';'));
  size_t slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  auto token = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t.empty()) return false;
    for (unsigned char c : t)
      if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?=", c)) return false;
    return true;
  };
  return token(media.substr(0, slash)) && token(media.substr(slash + 1));
}

std::string safe_text(std::string_view s, size_t max) {
  std::string out;
  bool blank = false;
  for (unsigned char c : s) {
    if (c < 32 || c == 127 || c == ' ') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += static_cast<char>(c);
  }
  return Utf8Cut(out, max);
}

bool ends_with_ci(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         strncasecmp(s.data() + s.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

std::string extension_for(const std::string& type, const std::string& subtype) {
  char* e = IndexTypeSubType2Ext(type.c_str(), subtype.c_str());
  std::string ext;
  if (e) {
    for (const char* p = e; *p && ext.size() < 8; ++p) {
      char c = *p;
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) ext += c;
    }
    std::free(e);
  }
  return ext.empty() ? "DAT" : ext;
}

// The part's media type: text/plain for the text around a multipart's
// parts, else what its Content-Type says, where that is usable.
void media_type_of(const Leaf& leaf, GMimeContentType* ct, EnvelopePart* part) {
  part->type = EnvelopeSafeToken(ct ? g_mime_content_type_get_media_type(ct) : "", 32);
  part->subtype = EnvelopeSafeToken(ct ? g_mime_content_type_get_media_subtype(ct) : "", 127);
  if (leaf.kind == LeafKind::Part && !content_type_is_valid(leaf.obj)) {
    // An invalid Content-Type ("text; charset=us-ascii") is read as
    // text/plain (RFC 2045, 5.2); GMime makes it application/octet-stream.
    part->type = "text";
    part->subtype = "plain";
  } else if (part->type.empty() || part->subtype.empty()) {
    part->type = leaf.kind == LeafKind::Message ? "message" : "application";
    part->subtype = leaf.kind == LeafKind::Message ? "rfc822" : "octet-stream";
  }
}

// The section's optional parameters, in the order written: charset, the
// part's name (the sender's file name when it gave one), disposition, then
// the other parameters of the Content-Type (format=flowed and the like).
std::vector<Param> optional_params(GMimeObject* obj, GMimeContentType* ct) {
  std::vector<Param> optional;
  std::string charset, name, disposition;
  if (ct) {
    const char* cs = g_mime_content_type_get_parameter(ct, "charset");
    if (cs) charset = EnvelopeSafeToken(cs, 40);
    const char* n = g_mime_content_type_get_parameter(ct, "name");
    if (n) name = n;
  }
  GPtr<GMimeContentDisposition> disp = reparse_disposition(obj);
  if (disp) {
    const char* fn = g_mime_content_disposition_get_parameter(disp.get(), "filename");
    if (fn && *fn) name = fn;  // the sender's file name is the part's name
    const char* d = g_mime_content_disposition_get_disposition(disp.get());
    if (d) disposition = EnvelopeSafeToken(d, 16);
  }
  name = EnvelopeShortenName(EnvelopeSafeValue(name, 4096), 128);
  if (!charset.empty()) optional.emplace_back("charset", charset);
  if (!name.empty()) optional.emplace_back("name", name);
  if (!disposition.empty()) optional.emplace_back("disposition", disposition);
  // The parameters the section writes itself, and names that would not read
  // back as one parameter, are left out.
  GMimeParamList* list = ct ? g_mime_content_type_get_parameters(ct) : nullptr;
  int np = list ? g_mime_param_list_length(list) : 0;
  for (int i = 0; i < np; ++i) {
    GMimeParam* p = g_mime_param_list_get_parameter_at(list, i);
    std::string pn = EnvelopeSafeToken(g_mime_param_get_name(p), 32);
    if (pn.empty() || pn == "charset" || pn == "name" || pn == "boundary" || pn == "multipart" ||
        pn == "disposition" || pn.find('*') != std::string::npos || ends_with_ci(pn, "filename"))
      continue;
    const char* v = g_mime_param_get_value(p);
    optional.emplace_back(pn, EnvelopeSafeValue(v ? v : "", 64));
  }
  return optional;
}

// The part's Content-Transfer-Encoding, Content-ID and Content-Description,
// made safe for the section's one-line fields.
void part_fields(GMimeObject* obj, EnvelopePart* part) {
  part->encoding =
      EnvelopeSafeToken(HeaderUnfold(raw_header(obj, "Content-Transfer-Encoding")), 40);
  part->contentId = safe_text(HeaderUnfold(raw_header(obj, "Content-ID")), 240);
  part->contentId.erase(std::remove(part->contentId.begin(), part->contentId.end(), ' '),
                        part->contentId.end());
  part->description = safe_text(HeaderDecodeText(raw_header(obj, "Content-Description")), 240);
}

EnvelopePart section_for(const Leaf& leaf, const std::string& fileName) {
  EnvelopePart part;
  std::vector<Param> optional;
  if (leaf.kind == LeafKind::Text) {
    part.type = "text";
    part.subtype = "plain";
  } else {
    GPtr<GMimeContentType> reparsed = reparse_content_type(leaf.obj);
    GMimeContentType* ct = reparsed ? reparsed.get() : g_mime_object_get_content_type(leaf.obj);
    media_type_of(leaf, ct, &part);
    optional = optional_params(leaf.obj, ct);
    part_fields(leaf.obj, &part);
  }
  // The parameters that must fit on the Content-Type line come first.
  part.filename = fileName;
  part.params.emplace_back("filename", fileName);
  if (!leaf.nesting.empty()) part.params.emplace_back("multipart", leaf.nesting);
  part.required = part.params.size();
  for (Param& p : optional) part.params.push_back(std::move(p));
  return part;
}

// ------------------------------------------------------------ part content

// The text around a multipart's parts: its prologue and epilogue.
bool write_prologue_epilogue(const Leaf& leaf, GMimeStream* sink) {
  bool ok = true;
  if (leaf.obj) {
    GMimeMultipart* mp = GMIME_MULTIPART(leaf.obj);
    for (const char* t : {g_mime_multipart_get_prologue(mp), g_mime_multipart_get_epilogue(mp)})
      if (t && g_mime_stream_write_string(sink, t) < 0) ok = false;
  }
  return ok;
}

// An attached message, as it is.
bool write_message(const Leaf& leaf, GMimeStream* sink) {
  GMimeMessage* msg = g_mime_message_part_get_message(GMIME_MESSAGE_PART(leaf.obj));
  return !(msg && g_mime_object_write_to_stream(GMIME_OBJECT(msg), nullptr, sink) < 0);
}

// Base64 from raw, decoded into sink through the buffers in and out.
bool decode_base64(GMimeStream* raw, GMimeStream* sink, char* in, unsigned char* out) {
  // Not GMime's decoder: GMime 3.2.13 stops at the first '=' when
  // every line carries its own padding.
  bool ok = true;
  Base64Decoder decoder;
  for (;;) {
    ssize_t n = g_mime_stream_read(raw, in, kChunk);
    if (n <= 0) {
      // A bounded stream answers -1 at its end.
      if (n < 0 && !g_mime_stream_eos(raw)) ok = false;
      break;
    }
    size_t m = decoder.Step(in, static_cast<size_t>(n), out);
    if (m > 0 && g_mime_stream_write(sink, reinterpret_cast<const char*>(out), m) < 0) {
      ok = false;
      break;
    }
  }
  // A last group without its padding still holds bytes.
  size_t m = ok ? decoder.Finish(out) : 0;
  if (m > 0 && g_mime_stream_write(sink, reinterpret_cast<const char*>(out), m) < 0) ok = false;
  return ok;
}

// Any other encoding from raw into sink through the buffer in: quoted-printable
// and uuencode through GMime's filter, the rest as it is.
bool decode_other(GMimeStream* raw, GMimeContentEncoding enc, GMimeStream* sink, char* in) {
  bool ok = true;
  GPtr<GMimeStream> source;
  GMimeStream* from = raw;
  if (enc == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE || enc == GMIME_CONTENT_ENCODING_UUENCODE) {
    source.reset(g_mime_stream_filter_new(raw));
    GPtr<GMimeFilter> filter(g_mime_filter_basic_new(enc, FALSE));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(source.get()), filter.get());
    from = source.get();
  }
  for (;;) {
    ssize_t n = g_mime_stream_read(from, in, kChunk);
    if (n <= 0) {
      if (n < 0 && !g_mime_stream_eos(from)) ok = false;
      break;
    }
    if (g_mime_stream_write(sink, in, static_cast<size_t>(n)) < 0) {
      ok = false;
      break;
    }
  }
  return ok;
}

// A leaf part's content, decoded; a part without content writes nothing.
bool write_part_content(const Leaf& leaf, GMimeStream* sink) {
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(leaf.obj));
  GMimeStream* raw = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
  if (!raw) return true;
  g_mime_stream_reset(raw);
  GMimeContentEncoding enc = g_mime_data_wrapper_get_encoding(content);
  // One pair of buffers per thread: parts are written one at a time.
  thread_local std::unique_ptr<char[]> inBuf(new char[kChunk]);
  thread_local std::unique_ptr<unsigned char[]> outBuf(new unsigned char[kChunk / 4 * 3 + 4]);
  if (enc == GMIME_CONTENT_ENCODING_BASE64)
    return decode_base64(raw, sink, inBuf.get(), outBuf.get());
  return decode_other(raw, enc, sink, inBuf.get());
}

// Writes the decoded content of a leaf to fd. False with errno set.
bool write_content(const Leaf& leaf, int fd) {
  GPtr<GMimeStream> sink(SinkStreamNew(fd));
  bool ok;
  if (leaf.kind == LeafKind::Text)
    ok = write_prologue_epilogue(leaf, sink.get());
  else if (leaf.kind == LeafKind::Message)
    ok = write_message(leaf, sink.get());
  else
    ok = write_part_content(leaf, sink.get());
  // errno tells the sink's own failure where it had one (a write, the last
  // flush); a failure of the decoding alone reads as EIO.
  int err = SinkStreamError(sink.get());
  if (SinkStreamFinish(sink.get()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) errno = err ? err : EIO;
  return ok;
}

}  // namespace

namespace {

// A file that already is an envelope is checked and kept where it is.
BurstResult take_envelope(const std::string& path, const Limits& lim,
                          const std::string_view* text = nullptr) {
  BurstResult result;
  Envelope env;
  if (text ? !EnvelopeParse(path, *text, &env, &result.why)
           : !EnvelopeRead(path, &env, &result.why))
    return result;
  if (env.parts.size() > lim.maxParts) {
    result.why = "more than " + std::to_string(lim.maxParts) + " parts";
    return result;
  }
  result.count = static_cast<int>(env.parts.size());
  result.size = EnvelopeDiskSize(env, pathname::DirectoryOf(path)) + LetterFileSize(path);
  result.envelope = path;
  result.note = std::move(env);
  result.envelopeRead = true;
  return result;
}

}  // namespace

BurstResult BurstTakeEnvelopeText(const std::string& path, std::string_view text) {
  return take_envelope(path, LimitsQuery(), &text);
}

namespace {

// The whole letter parsed (from the start of fd) and walked into its leaves
// before anything is written; false with *why when it can't be kept. A
// letter cut short (the file ends inside its header, or inside a multipart
// before its closing boundary) is kept as far as it goes, as mail readers
// show it, and *cutShort names where it was cut.
bool read_letter(int fd, const HeaderScan& scan, Parsed* parsed, Walk* w, const char** cutShort,
                 std::string* why) {
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    *why = std::string("can't read the file: ") + std::strerror(errno);
    return false;
  }
  if (!parse_letter(fd, parsed)) {
    *why = "no message could be read";
    return false;
  }
  GMimeObject* body = g_mime_message_get_mime_part(parsed->msg.get());
  if (parsed->warnings.nestingOverflow) {
    *why = "multiparts nested deeper than " + std::to_string(w->lim.maxDepth);
    return false;
  }
  *cutShort = nullptr;
  if (scan.headerCut)
    *cutShort = "header";
  else if (parsed->warnings.truncated && cut_off_multipart(body))
    *cutShort = "multipart";
  if (!body) {
    w->leaves.push_back(Leaf{nullptr, LeafKind::Text, ""});
  } else if (!walk(body, "", 0, w)) {
    *why = w->why;
    return false;
  }
  return true;
}

// The envelope's text, with the part files named, before any part is
// written: a section that can't be written makes the letter one the store
// can't keep (false). *exts: each part file's extension.
bool lay_out_envelope(GMimeMessage* msg, const NewNote& note, const std::string& source,
                      const char* cutShort, const BurstExtra& extra, const Walk& w,
                      std::vector<std::string>* exts, std::string* text, std::string* why) {
  Envelope env;
  env.source = source;
  env.header = note_header(msg);
  if (cutShort)
    env.header.push_back(HeaderField{std::string(kTruncatedName), std::string(" ") + cutShort});
  if (extra.marks != 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " 0x%x", extra.marks);
    env.header.push_back(HeaderField{std::string(kFlagsName), buf});
  }
  for (size_t i = 0; i < w.leaves.size(); ++i) {
    EnvelopePart sec = section_for(w.leaves[i], "");
    exts->push_back(extension_for(sec.type, sec.subtype));
    std::string fileName = note.Stem() + "/" + std::to_string(i + 1) + "." + exts->back();
    sec.filename = fileName;
    sec.params[0].second = fileName;
    env.parts.push_back(std::move(sec));
  }
  return EnvelopeFormat(env, text, why);
}

// Each leaf's content into its part file (flushed with the note); *size adds their sizes.
// False with the result's reason and error when one can't be written.
// The part files written, and the first of them still open for the
// comparison with the letter (a few: a letter may have many parts).
struct StagedParts {
  static constexpr std::size_t kKeptOpen = 64;
  std::vector<std::string> paths;
  std::vector<int> fds;
  StagedParts() = default;
  StagedParts(const StagedParts&) = delete;
  StagedParts& operator=(const StagedParts&) = delete;
  ~StagedParts() { closeAll(); }
  // 0, or the errno of the first close that failed.
  int closeAll() {
    int err = 0;
    for (int fd : fds)
      if (sysio::close(fd) != 0 && !err) err = errno;
    fds.clear();
    return err;
  }
};

bool write_parts(NewNote& note, const Walk& w, const std::vector<std::string>& exts,
                 const std::string& dir, std::int64_t* size, StagedParts* staged,
                 BurstResult* result) {
  for (size_t i = 0; i < w.leaves.size(); ++i) {
    std::string name;
    int out = note.CreatePart(i + 1, exts[i], &name, &result->why);
    staged->paths.push_back(note.StagedPath(name));
    if (out < 0) {
      result->err = errno;
      return false;
    }
    bool ok = write_content(w.leaves[i], out);  // flushed with the note (NewNote::Flush)
    int saved = errno;
    struct stat sb;
    if (ok && ::fstat(out, &sb) == 0) *size += sb.st_size;
    if (ok && i < StagedParts::kKeptOpen) {
      staged->fds.push_back(out);
    } else if (sysio::close(out) != 0 && ok) {
      ok = false;
      saved = errno;
    }
    if (!ok) {
      result->why = "can't write " + dir + "/" + name + ": " + std::strerror(saved);
      result->err = saved;
      return false;
    }
  }
  return true;
}

// A content offset in the parsed stream back in the file: each blank line
// put in before the parse moves what follows it on by one (none lies inside
// a content).
gint64 file_offset(const Parsed& parsed, gint64 c) {
  gint64 k = 0;
  const std::vector<gint64>& at = parsed.inserted;
  while (k < static_cast<gint64>(at.size()) && at[k] + k < c) ++k;
  return c - k;
}

// Where an attached message begins in the parsed stream: at its first
// header line (its own fields and its top-level Content-* ones); -1 when
// it has none.
gint64 message_start(GMimeMessage* msg) {
  gint64 first = -1;
  for (GMimeObject* obj : {GMIME_OBJECT(msg), g_mime_message_get_mime_part(msg)}) {
    GMimeHeaderList* hl = obj ? g_mime_object_get_header_list(obj) : nullptr;
    int n = hl ? g_mime_header_list_get_count(hl) : 0;
    for (int i = 0; i < n; ++i) {
      gint64 at = g_mime_header_get_offset(g_mime_header_list_get_header_at(hl, i));
      if (at >= 0 && (first < 0 || at < first)) first = at;
    }
  }
  return first;
}

// Where a leaf's encoded content lies in the letter file, when GMime read
// it from there: a part's content stream's bounds; for an attached message,
// where it begins (its part file is the message as GMime writes it, which
// is the letter's bytes when GMime changed nothing).
bool leaf_region(const Parsed& parsed, const Leaf& leaf, std::uint64_t fileSize, LetterRegion* r) {
  if (!leaf.obj) return false;
  if (leaf.kind == LeafKind::Message && GMIME_IS_MESSAGE_PART(leaf.obj)) {
    GMimeMessage* msg = g_mime_message_part_get_message(GMIME_MESSAGE_PART(leaf.obj));
    gint64 begin = msg ? message_start(msg) : -1;
    if (begin < 0) return false;
    r->begin = static_cast<std::uint64_t>(file_offset(parsed, begin));
    r->end = fileSize;
    r->lengthOfPart = true;
    return r->begin < fileSize;
  }
  if (leaf.kind != LeafKind::Part || !GMIME_IS_PART(leaf.obj)) return false;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(leaf.obj));
  GMimeStream* raw = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
  if (!raw) return false;
  GMimeContentEncoding enc = g_mime_data_wrapper_get_encoding(content);
  if (enc == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE || enc == GMIME_CONTENT_ENCODING_UUENCODE)
    return false;  // kept as it arrived: those encodings have many forms
  gint64 begin = raw->bound_start;
  gint64 end = raw->bound_end;
  if (end < 0) end = g_mime_stream_length(parsed.stream.get());
  if (begin < 0 || end < begin) return false;
  begin = file_offset(parsed, begin);
  end = file_offset(parsed, end);
  if (static_cast<std::uint64_t>(end) > fileSize) return false;
  r->begin = static_cast<std::uint64_t>(begin);
  r->end = static_cast<std::uint64_t>(end);
  r->base64 = enc == GMIME_CONTENT_ENCODING_BASE64;
  return true;
}

// The letter file of the note (letter.h), written into the staging
// directory beside the part files and flushed with them; *size adds it.
bool write_letter_file(int fd, const struct stat& before, const Parsed& parsed, const Walk& w,
                       StagedParts& staged, NewNote& note, const std::string& envelopeText,
                       std::int64_t* size, BurstResult* result) {
  const std::uint64_t fileSize = static_cast<std::uint64_t>(before.st_size);
  std::vector<LetterRegion> regions;
  for (size_t i = 0; i < w.leaves.size() && i < staged.paths.size(); ++i) {
    LetterRegion r;
    if (!leaf_region(parsed, w.leaves[i], fileSize, &r)) continue;
    r.part = static_cast<std::uint32_t>(i);
    r.partPath = staged.paths[i];
    if (i < staged.fds.size()) r.partFd = staged.fds[i];
    regions.push_back(std::move(r));
  }
  Envelope env;
  std::string why;
  std::uint32_t check = 0;
  if (EnvelopeParse(note.Envelope(), envelopeText, &env, &why)) check = LetterCheckOf(env);
  int out = note.CreateFile(std::string(kLetterFile), &result->why);
  if (out < 0) {
    result->err = errno;
    return false;
  }
  bool ok = LetterWrite(fd, fileSize, std::move(regions), check, out, &result->why);
  int saved = errno;
  if (int err = staged.closeAll(); err != 0 && ok) {
    ok = false;
    saved = err;
    result->why = std::string("can't write a part file: ") + std::strerror(err);
  }
  struct stat sb;
  if (ok && ::fstat(out, &sb) == 0) *size += sb.st_size;
  if (sysio::close(out) != 0 && ok) {
    saved = errno;
    ok = false;
    result->why = std::string("can't write the letter file: ") + std::strerror(saved);
  }
  if (!ok) result->err = saved;
  return ok;
}

// True when the letter is no longer what was read: its file (open on fd)
// grew or was touched, or another file has its name now.
bool changed_since(int fd, const std::string& path, const struct stat& before) {
  struct stat now {
  }, named{};
  return ::fstat(fd, &now) != 0 || ::stat(path.c_str(), &named) != 0 ||
         now.st_size != before.st_size || now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != before.st_mtim.tv_nsec || named.st_ino != before.st_ino ||
         named.st_dev != before.st_dev;
}

// The note made of a letter read whole: its part files written and
// flushed, then its envelope, unless the letter changed meanwhile. From here
// on a failure is the store's, not the letter's.
BurstResult write_note(int fd, const std::string& path, const std::string& dir,
                       const NoteNumberFn& next, const BurstExtra& extra, const struct stat& before,
                       const Parsed& parsed, const Walk& w, const char* cutShort) {
  BurstResult result;
  result.ioError = true;
  auto io_failure = [&result]() -> BurstResult& {
    result.err = errno;
    return result;
  };
  size_t slash = path.rfind('/');
  const std::string baseName = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string source = SourceIdentity(before, baseName);
  NewNote note;
  note.SetMarker(PartsMarkerText(source, baseName));
  if (!note.Claim(dir, next, &result.why)) return io_failure();

  std::vector<std::string> exts;
  std::string text;
  if (!lay_out_envelope(parsed.msg.get(), note, source, cutShort, extra, w, &exts, &text,
                        &result.why)) {
    result.ioError = false;
    return result;
  }
  std::int64_t size = static_cast<std::int64_t>(text.size());
  StagedParts staged;
  if (!write_parts(note, w, exts, dir, &size, &staged, &result)) return result;
  if (!write_letter_file(fd, before, parsed, w, staged, note, text, &size, &result)) return result;
  if (!note.PublishParts(&result.why)) return io_failure();
  // A letter still being written may have been read cut short: it is left
  // for a later burst, and the note made of it goes.
  if (changed_since(fd, path, before)) {
    result.ioError = false;
    result.changed = true;
    result.why = "the file changed while it was burst";
    return result;
  }
  if (!note.WriteEnvelope(text, &result.why) || !note.Flush(&result.why)) return io_failure();
  note.Keep();
  std::string envPath = note.Envelope();
  result.envelopeText = std::move(text);
  result.ioError = false;
  result.count = static_cast<int>(w.leaves.size());
  result.burst = true;
  result.size = size;
  result.envelope = envPath;
  return result;
}

}  // namespace

BurstResult BurstFile(const std::string& path, const std::string& dir, const NoteNumberFn& next,
                      bool knownEnvelope, const BurstExtra& extra) {
  MimeEnsureInitialized();
  BurstResult result;
  Limits lim = LimitsQuery();
  if (knownEnvelope) return take_envelope(path, lim);

  int fd = sysio::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    result.why = std::string("can't open the file: ") + std::strerror(errno);
    return result;
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { sysio::close(fd); }
  } closer{fd};

  struct stat before {};
  if (::fstat(fd, &before) != 0) {
    result.why = std::string("can't read the file: ") + std::strerror(errno);
    return result;
  }
  HeaderScan scan;
  if (!HeaderScanFile(fd, lim.maxHeaderBytes, &scan, &result.why, false)) return result;
  if (scan.envelope) return take_envelope(path, lim);
  Parsed parsed;
  Walk w;
  w.lim = lim;
  const char* cutShort = nullptr;
  if (!read_letter(fd, scan, &parsed, &w, &cutShort, &result.why)) return result;
  return write_note(fd, path, dir, next, extra, before, parsed, w, cutShort);
}

}  // namespace mime
