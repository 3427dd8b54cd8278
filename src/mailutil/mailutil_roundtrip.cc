// MAILUTIL: the round-trip proof (mailstor/mailutil/roundtrip.h): burst,
// rebuild, and compare the letter with the rebuilt message through GMime.
#include "mailstor/mailutil/roundtrip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "internal/base/remove_tree.h"
#include "internal/base/sysio.h"
#include "internal/mime/burst.h"
#include "internal/mime/envelope.h"
#include "internal/mime/gmime_util.h"
#include "internal/mime/header.h"
#include "internal/mime/mbox.h"
#include "internal/mime/rebuild.h"

using namespace mime;

namespace {

// ------------------------------------------------------- what is compared

struct Field {
  // The value is what HeaderDecodeText makes of the raw header value, so compare judges the text
  // of a field and not its raw bytes. The name keeps its letter case, and a change of case counts
  // as a difference.
  std::string name, value;
};

// One object of the MIME tree as walk sees it. compare matches the nodes of two files by their
// index in View::tree, so both trees must be listed in the same order.
struct Node {
  std::string place;  // "1", "1.2", ...: the position in the tree
  std::string type;   // "text/plain"
  std::string charset, filename, disposition;
  // True for everything except a multipart with at least one part. An enclosed message and an
  // empty multipart are leaves too, and decoded gives each of them a content.
  bool leaf = false;
  bool text =
      false;  // its content travels as text (no transfer encoding, 7bit, 8bit, quoted-printable)
  std::string content;  // decoded bytes of a leaf
};

// The export is a file with LF line ends, and GMime writes the text of a
// part in the line ends of the file: a letter written with CRLF comes back
// with LF in its text parts (not in base64 or binary parts).
std::string lf_form(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  // A CR goes only when an LF follows it directly. "a\r\nb\rc" becomes "a\nb\rc", and "\r\r\n"
  // becomes "\r\n" because the first CR is followed by another CR. The bound check keeps a CR at
  // the very end.
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

// What view_of draws from one file: the fields of the message and of its top part in file order,
// and the parts with each parent ahead of its children.
struct View {
  std::vector<Field> header;
  std::vector<Node> tree;
};

// Only ASCII letters change, whatever the locale, so bytes of UTF-8 text pass through as they are.
// walk uses it for values whose case must not count: type, charset and disposition.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Appends the fields of one object, each with its offset in the file. view_of calls this for the
// message and again for its top part, since GMime keeps their headers in two lists, and needs the
// offsets to merge them. A null object adds nothing, and repeated fields are all kept.
void take_fields(GMimeObject* obj, std::vector<std::pair<gint64, Field>>* out) {
  GMimeHeaderList* hl = obj ? g_mime_object_get_header_list(obj) : nullptr;
  int n = hl ? g_mime_header_list_get_count(hl) : 0;
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(hl, i);
    const char* name = g_mime_header_get_name(h);
    const char* raw = g_mime_header_get_raw_value(h);
    // Fields that the store writes itself would show up as differences in the rebuilt message, so
    // they are left out on both sides, as are names that are no valid field name.
    if (!name || HeaderIsStoreField(name) || !HeaderIsFieldName(name)) continue;
    out->push_back({g_mime_header_get_offset(h), Field{name, HeaderDecodeText(raw ? raw : "")}});
  }
}

// The content of a leaf as bytes, by its kind: an enclosed message is written out whole, an empty
// multipart gives its prologue and epilogue, and a part gives its decoded stream. Anything else,
// or a part without content, gives an empty string.
std::string decoded(GMimeObject* obj) {
  std::string out;
  if (GMIME_IS_MESSAGE_PART(obj)) {
    GMimeMessage* m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
    if (m) {
      GPtr<GMimeStream> mem(g_mime_stream_mem_new());
      g_mime_object_write_to_stream(GMIME_OBJECT(m), nullptr, mem.get());
      GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
      // The array belongs to the memory stream, which goes at the end of this block, so the bytes
      // are copied out first.
      out.assign(reinterpret_cast<const char*>(a->data), a->len);
    }
    return out;
  }
  if (GMIME_IS_MULTIPART(obj)) {  // one without parts: its text
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    for (const char* t : {g_mime_multipart_get_prologue(mp), g_mime_multipart_get_epilogue(mp)})
      if (t) out += t;
    return out;
  }
  if (!GMIME_IS_PART(obj)) return out;
  GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(obj));
  GMimeStream* raw = w ? g_mime_data_wrapper_get_stream(w) : nullptr;
  if (!raw) return out;
  // The stream may stand anywhere after earlier use; reading has to begin at the start of the
  // content.
  g_mime_stream_reset(raw);
  GMimeContentEncoding enc = g_mime_data_wrapper_get_encoding(w);
  char buf[65536];
  if (enc == GMIME_CONTENT_ENCODING_BASE64) {
    // GMime 3.2.13 stops at padding in the middle; the store does not.
    Base64Decoder d;
    // Four base64 characters carry three bytes, so a full read of 65536 characters gives at most
    // 49152 bytes; the array has 49156.
    unsigned char o[65536 / 4 * 3 + 4];
    for (ssize_t n; (n = g_mime_stream_read(raw, buf, sizeof buf)) > 0;)
      out.append(reinterpret_cast<char*>(o), d.Step(buf, static_cast<size_t>(n), o));
    // Whatever the decoder still holds after the last read comes out here.
    out.append(reinterpret_cast<char*>(o), d.Finish(o));
    return out;
  }
  GPtr<GMimeStream> filtered;
  GMimeStream* from = raw;
  // Only these two encodings need a GMime filter. The remaining ones (7bit, 8bit, binary, none)
  // are read from the raw stream unchanged.
  if (enc == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE || enc == GMIME_CONTENT_ENCODING_UUENCODE) {
    filtered.reset(g_mime_stream_filter_new(raw));
    GPtr<GMimeFilter> f(g_mime_filter_basic_new(enc, FALSE));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), f.get());
    from = filtered.get();
  }
  for (ssize_t n; (n = g_mime_stream_read(from, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  return out;
}

// Lists obj and then its parts, depth first. The top part is "1", its second part "1.2", and the
// first part of that "1.2.1". An enclosed message is not entered: it stands as one leaf, compared
// by its written form.
void walk(GMimeObject* obj, const std::string& place, View* v) {
  Node n;
  n.place = place;
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  GCharPtr type(ct ? g_mime_content_type_get_mime_type(ct) : nullptr);
  n.type = lower(type ? type.get() : "");
  const char* cs = ct ? g_mime_content_type_get_parameter(ct, "charset") : nullptr;
  n.charset = lower(cs ? cs : "");
  if (GMIME_IS_PART(obj)) {
    // The disposition's filename, else the type's name, decoded past
    // GMime 3.2.13's encoded-word bug; as the store keeps a sender's file
    // name, with its rules for names applied.
    std::string f;
    // Parses the field anew from its raw value, after unfolding it and rewriting its encoded
    // words, instead of asking GMime for the parameter it has already parsed. An absent field or
    // parameter gives an empty string.
    auto reparsed = [&](const char* field, const char* param) -> std::string {
      GMimeHeaderList* hl = g_mime_object_get_header_list(obj);
      GMimeHeader* h = hl ? g_mime_header_list_get_header(hl, field) : nullptr;
      const char* raw = h ? g_mime_header_get_raw_value(h) : nullptr;
      if (!raw) return {};
      std::string text = HeaderRewriteBWords(HeaderUnfold(raw));
      const char* v = nullptr;
      std::string out;
      if (std::strcmp(field, "Content-Disposition") == 0) {
        GPtr<GMimeContentDisposition> d(g_mime_content_disposition_parse(nullptr, text.c_str()));
        v = d ? g_mime_content_disposition_get_parameter(d.get(), param) : nullptr;
        // v points into the parsed object, which is freed at the end of this block, so the value
        // is copied here and not after the branches.
        if (v) out = v;
      } else {
        GPtr<GMimeContentType> t(g_mime_content_type_parse(nullptr, text.c_str()));
        v = t ? g_mime_content_type_get_parameter(t.get(), param) : nullptr;
        if (v) out = v;
      }
      return out;
    };
    f = reparsed("Content-Disposition", "filename");
    if (f.empty()) f = reparsed("Content-Type", "name");
    n.filename = EnvelopeShortenName(EnvelopeSafeValue(f, 4096), 128);
  }
  const char* d = g_mime_object_get_disposition(obj);
  n.disposition = lower(d ? d : "");
  bool children = GMIME_IS_MULTIPART(obj) && g_mime_multipart_get_count(GMIME_MULTIPART(obj)) > 0;
  n.leaf = !children;
  if (n.leaf) n.content = decoded(obj);
  if (GMIME_IS_PART(obj)) {
    GMimeContentEncoding e = g_mime_part_get_content_encoding(GMIME_PART(obj));
    // Decides whether compare may ignore CRLF against LF. It stays false for base64, binary and
    // uuencode, and also for enclosed messages and multiparts, which are not GMimePart objects;
    // those must match byte for byte.
    n.text = e == GMIME_CONTENT_ENCODING_DEFAULT || e == GMIME_CONTENT_ENCODING_7BIT ||
             e == GMIME_CONTENT_ENCODING_8BIT || e == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
  }
  // The node goes in before the recursion, which puts a parent ahead of its parts. n is moved from
  // here, so the code below relies on children instead.
  v->tree.push_back(std::move(n));
  if (!children) return;
  GMimeMultipart* mp = GMIME_MULTIPART(obj);
  for (int i = 0; i < g_mime_multipart_get_count(mp); ++i)
    walk(g_mime_multipart_get_part(mp, i), place + "." + std::to_string(i + 1), v);
}

// The letter named by the caller may be a link; the export in the scratch
// folder is the run's own file.
bool view_of(const std::string& path, View* v) {
  int fd = sysio::openFollow(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The stream takes over the descriptor and closes it when it is freed. Only when no stream was
  // made must fd be closed by hand.
  GPtr<GMimeStream> s(g_mime_stream_fs_new(fd));
  if (!s) {
    sysio::close(fd);
    return false;
  }
  GPtr<GMimeParser> p(g_mime_parser_new_with_stream(s.get()));
  GPtr<GMimeMessage> m(g_mime_parser_construct_message(p.get(), nullptr));
  if (!m) return false;
  std::vector<std::pair<gint64, Field>> fields;
  take_fields(GMIME_OBJECT(m.get()), &fields);
  GMimeObject* body = g_mime_message_get_mime_part(m.get());
  take_fields(body, &fields);
  // Brings the two lists into the order of the file: with Subject at 0, Content-Type at 20 and To
  // at 60, the part's Content-Type lands between the message's two fields. Fields at equal offsets
  // keep the order in which they were taken.
  std::stable_sort(fields.begin(), fields.end(),
                   [](auto& a, auto& b) { return a.first < b.first; });
  for (auto& f : fields) v->header.push_back(std::move(f.second));
  if (body) walk(body, "1", v);
  return true;
}

// Makes a value fit for one line of the report. Control bytes are escaped, a tab as \x09, and a
// value longer than max bytes is cut and marked: 70 bytes show the first 60 and then "...". The
// cut counts bytes, so it can split a UTF-8 character.
std::string quoted(const std::string& s, size_t max = 60) {
  std::string out = "\"";
  // The bytes are taken as unsigned; with a signed char those from 128 up would be negative, fall
  // under c < 32 and be escaped.
  for (unsigned char c : s.substr(0, max)) {
    if (c < 32 || c == 127) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + (s.size() > max ? "...\"" : "\"");
}

// Returns one line for each difference, or an empty list when the views match. a is the letter and
// b the rebuilt message; the wording of the lines depends on that order.
std::vector<std::string> compare(const View& a, const View& b) {
  std::vector<std::string> d;
  size_t n = std::max(a.header.size(), b.header.size());
  for (size_t i = 0; i < n; ++i) {
    const Field* x = i < a.header.size() ? &a.header[i] : nullptr;
    const Field* y = i < b.header.size() ? &b.header[i] : nullptr;
    if (x && y && x->name == y->name && x->value == y->value) continue;
    d.push_back("header field " + std::to_string(i + 1) + ": " +
                (x ? x->name + ": " + quoted(x->value) : "(none)") + " became " +
                (y ? y->name + ": " + quoted(y->value) : "(none)"));
  }
  n = std::max(a.tree.size(), b.tree.size());
  // Parts are matched by position too, so one lost part shifts the ones after it. The longer
  // tree's surplus nodes are reported as missing or new.
  for (size_t i = 0; i < n; ++i) {
    const Node* x = i < a.tree.size() ? &a.tree[i] : nullptr;
    const Node* y = i < b.tree.size() ? &b.tree[i] : nullptr;
    if (!x || !y) {
      const Node* z = x ? x : y;
      d.push_back("part " + z->place + " (" + z->type + ") " +
                  (x ? "is missing in the export" : "is new in the export"));
      continue;
    }
    std::string where = "part " + x->place + " (" + x->type + ")";
    if (x->place != y->place || x->type != y->type)
      d.push_back(where + " became part " + y->place + " (" + y->type + ")");
    if (x->charset != y->charset)
      d.push_back(where + ": charset " + quoted(x->charset) + " became " + quoted(y->charset));
    if (x->filename != y->filename)
      d.push_back(where + ": file name " + quoted(x->filename) + " became " + quoted(y->filename));
    if (x->disposition != y->disposition)
      d.push_back(where + ": disposition " + quoted(x->disposition) + " became " +
                  quoted(y->disposition));
    if (x->leaf != y->leaf)
      d.push_back(where + (x->leaf ? " became a multipart" : " became a leaf"));
    if (x->leaf && y->leaf && x->content != y->content) {
      // One text side is enough to compare both in LF form, since the rebuilt part may carry
      // another transfer encoding than the letter's.
      bool text = x->text || y->text;
      const std::string p = text ? lf_form(x->content) : x->content;
      const std::string q = text ? lf_form(y->content) : y->content;
      if (p == q) continue;
      size_t k = 0;
      while (k < p.size() && k < q.size() && p[k] == q[k]) ++k;
      // k counts in the compared form, so for text it is an offset after the CRs were dropped.
      // When one content is the beginning of the other, k equals the shorter length and that side
      // is quoted as empty.
      d.push_back(where + ": content differs from byte " + std::to_string(k) + " (" +
                  std::to_string(p.size()) + " bytes became " + std::to_string(q.size()) +
                  "): " + quoted(p.substr(k), 24) + " / " + quoted(q.substr(k), 24));
    }
  }
  return d;
}

// -------------------------------------------------------------- the run

class Run {
 public:
  // scratch is the full path of the folder and scratchFd its open descriptor. The descriptor and
  // stats are borrowed: the caller keeps both alive during the run and closes the descriptor
  // afterwards.
  Run(std::string scratch, int scratchFd, MAILSTORROUNDTRIPSTATS* stats)
      : scratch_(std::move(scratch)), scratchFd_(scratchFd), stats_(stats) {}
  void provePath(const std::string& path);

 private:
  void say(const std::string& line) {
    if (stats_->report) stats_->report(stats_->reportContext, line.c_str());
  }
  void prove(const std::string& letterPath, const std::string& label);
  bool burst(const std::string& letterPath, const std::string& label, BurstResult* r);
  bool rebuild(const BurstResult& r, const std::string& exported, bool fromParts, std::string* why);
  void proveMbox(const std::string& path);
  void proveDirectory(const std::string& path);
  // Removes a file or tree the run made in the scratch folder.
  void removeFromScratch(const std::string& path) {
    // path must begin with scratch_ and a slash. The name after that slash is removed relative to
    // scratchFd_, so "<scratch>/letter" is removed as "letter".
    remove_tree::Remover().remove(scratchFd_, path.substr(scratch_.size() + 1), path);
  }

  std::string scratch_;
  int scratchFd_;
  MAILSTORROUNDTRIPSTATS* stats_;
  // The last number given to BurstFile. It goes on counting through the whole run, beginning with
  // 1, so that letters burst into the one scratch folder get different numbers.
  std::uint32_t seq_ = 0;
};

// The letter as delivery bursts it, into the scratch folder. False when it
// is no letter the store keeps, or it can't be written (both counted).
bool Run::burst(const std::string& letterPath, const std::string& label, BurstResult* r) {
  *r = BurstFile(letterPath, scratch_, [this](std::uint32_t* n) { return *n = ++seq_, true; });
  if (r->count >= 0) return true;
  // The two cases weigh differently: a failed burst makes MailStoreRoundTrip return 1, while a
  // file that is no letter is just counted and leaves the result alone. quiet silences the second
  // message and not the first.
  if (r->ioError) {
    ++stats_->failed;
    say(label + ": can't be burst: " + r->why);
  } else {
    ++stats_->notMail;
    if (!stats_->quiet) say(label + ": not a letter the store keeps (" + r->why + ")");
  }
  return false;
}

// The note rebuilt into the file exported: as `mailstor export` writes it,
// or from its parts alone.
bool Run::rebuild(const BurstResult& r, const std::string& exported, bool fromParts,
                  std::string* why) {
  // prove uses the same two file names for each letter, so O_TRUNC has to clear what the previous
  // letter left.
  int fd = sysio::open(exported.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  // The stream owns fd and closes it on return, before prove opens the file for reading.
  GPtr<GMimeStream> out(g_mime_stream_fs_new(fd));
  RebuiltNote note;
  return fromParts ? RebuildFromParts(r.envelope, out.get(), &note, why)
                   : RebuildMessage(r.envelope, out.get(), &note, why);
}

// Where the two files first differ, or -1 when they are the same; -2 when
// one can't be read.
long long first_difference(const std::string& a, const std::string& b) {
  // Works in step: it reads a block of the first file and asks the second for as many bytes, so
  // done is the offset of both.
  int fa = sysio::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  int fb = sysio::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  long long at = fa < 0 || fb < 0 ? -2 : -1;
  std::vector<char> x(65536), y(65536);
  for (long long done = 0; at == -1;) {
    ssize_t n = sysio::read(fa, x.data(), x.size());
    // At the end of the first file one byte is still asked of the second, to see whether that one
    // is longer. With 5 and 7 equal bytes, round one matches 5, round two reads 0 and 1, and the
    // result is 5.
    ssize_t m = n < 0 ? -1 : sysio::read(fb, y.data(), static_cast<size_t>(n ? n : 1));
    if (n < 0 || m < 0) {
      at = -2;
    } else if (n == 0 && m == 0) {
      break;
    } else {
      ssize_t k = 0;
      while (k < n && k < m && x[k] == y[k]) ++k;
      if (k < n || k < m) at = done + k;
      done += n;
    }
  }
  if (fa >= 0) sysio::close(fa);
  if (fb >= 0) sysio::close(fb);
  return at;
}

// Proves one letter in two ways. The file written as an export must equal the letter byte for
// byte, and the one rebuilt from the parts alone must give the same View through GMime. Each
// letter ends up in one of the counts same, differ, failed or notMail.
void Run::prove(const std::string& letterPath, const std::string& label) {
  ++stats_->letters;
  BurstResult r;
  if (!burst(letterPath, label, &r)) return;
  const std::string exported = scratch_ + "/export.eml";
  const std::string fromParts = scratch_ + "/parts.eml";
  std::string why;
  // The second rebuild is skipped when the first fails, so why keeps the reason of the one that
  // failed.
  bool ok = rebuild(r, exported, false, &why) && rebuild(r, fromParts, true, &why);
  View a, b;
  if (ok && (!view_of(letterPath, &a) || !view_of(fromParts, &b))) {
    ok = false;
    why = "GMime can't parse it";
  }
  // After an earlier failure this stays -1 and not -2, so the reason already in why is not
  // overwritten.
  long long at = ok ? first_difference(letterPath, exported) : -1;
  if (at == -2) {
    ok = false;
    why = "the export can't be read back";
  }
  // What the letter left in the scratch folder stays for now; MailStoreRoundTrip removes the whole
  // folder at the end.
  if (!ok) {
    ++stats_->failed;
    say(label + ": can't be rebuilt: " + why);
    return;
  }
  std::vector<std::string> d;
  if (at >= 0) d.push_back("the export differs from the letter from byte " + std::to_string(at));
  for (std::string& line : compare(a, b)) d.push_back(std::move(line));
  // The note is not needed any more: a big corpus needs no room.
  removeFromScratch(r.envelope);
  removeFromScratch(r.envelope.substr(0, r.envelope.size() - 4));
  if (d.empty()) {
    ++stats_->same;
    return;
  }
  ++stats_->differ;
  say(label + ": differs");
  for (const std::string& line : d) say("  " + line);
}

// Each letter of the mbox, one at a time through one scratch file.
void Run::proveMbox(const std::string& path) {
  int fd = sysio::openFollow(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  MboxReader reader(fd);
  std::string one = scratch_ + "/letter";
  for (;;) {
    int out = sysio::open(one.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    MboxLetter letter;
    bool more = out >= 0 && reader.Next(out, &letter);
    // Closed before prove opens the same file by name, and before the next round truncates it.
    if (out >= 0) sysio::close(out);
    if (!more) break;
    prove(one, path + " letter " + std::to_string(letter.number));
  }
  if (reader.error()) say(path + ": can't be read: " + std::strerror(reader.error()));
  sysio::close(fd);
}

// What the directory holds, in the order of its names.
void Run::proveDirectory(const std::string& path) {
  std::vector<std::string> names;
  std::vector<sysio::DirEntry> entries;
  sysio::listDir(path.c_str(), &entries);
  for (const sysio::DirEntry& e : entries) {
    // The leading dot also covers "." and "..", which would send the recursion round in circles or
    // upwards.
    if (e.name[0] == '.' || e.name == "tmp") continue;  // a maildir's tmp holds letters arriving
    names.push_back(path + "/" + e.name);
  }
  // Directory order is arbitrary; sorting gives the same report for the same tree on each run.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) provePath(n);
}

// Sends a path to the right proof: a directory is descended into through proveDirectory, which
// calls back here for each name, an mbox is split, and any other regular file is taken as one
// letter.
void Run::provePath(const std::string& path) {
  struct stat st;
  // Looks at a link itself and not at its target, so the descent can't be led back into a
  // directory above it.
  if (sysio::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    say(path + ": " + std::strerror(errno));
    ++stats_->failed;
    return;
  }
  if (S_ISDIR(st.st_mode)) return proveDirectory(path);
  // Pipes, sockets and devices are passed over before the open below, which could block on them.
  if (!S_ISREG(st.st_mode)) return;
  int fd = sysio::openFollow(path.c_str(), O_RDONLY | O_CLOEXEC);
  bool mbox = fd >= 0 && MboxLooksLikeOne(fd);
  if (fd >= 0) sysio::close(fd);
  if (mbox)
    proveMbox(path);
  else
    prove(path, path);
}

constexpr const char* kScratchParent = "/tmp";

// A new private directory mailstor-roundtrip-XXXXXX in kScratchParent: its
// name in *name and the parent's descriptor, or -1 with errno.
int make_scratch(std::string* name) {
  int tmp = sysio::openDir(kScratchParent);
  if (tmp < 0) return -1;
  // 62 characters; sizeof counts the closing zero as well, hence the minus one below.
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = "mailstor-roundtrip-";
    for (int i = 0; i < 6; ++i) *name += kLetters[random() % (sizeof kLetters - 1)];
    // mkdirat fails on a name that exists, so a directory made by someone else is never taken
    // over. Only EEXIST is worth another name; any other error would come again. On success the
    // caller must close tmp.
    if (sysio::mkdirat(tmp, name->c_str(), 0700) == 0) return tmp;
    if (errno != EEXIST) break;
  }
  const int err = errno;
  sysio::close(tmp);
  errno = err;
  return -1;
}

}  // namespace

// Returns 0 when nothing differed or failed, 1 when something did, and 2 with errno set when the
// run could not start. A path that can't be examined counts as failed and so gives 1.
std::uint32_t MailStoreRoundTrip(const char* pszPath, MAILSTORROUNDTRIPSTATS* stats) {
  MAILSTORROUNDTRIPSTATS none;
  if (!stats) stats = &none;
  if (!pszPath) {
    errno = EINVAL;
    return 2;
  }
  // GMime must be initialised before view_of or a rebuild uses it.
  MimeEnsureInitialized();
  std::string name;
  const int tmp = make_scratch(&name);
  if (tmp < 0) return 2;
  const std::string scratch = std::string(kScratchParent) + "/" + name;
  const int scratchFd = sysio::openat(tmp, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Kept at once, because removing the folder and closing tmp below can change errno.
  const int err = errno;
  // The counts are added to, so a caller may pass the same stats for several paths. With 2
  // differing letters from an earlier call, before is 2 and only a higher sum makes this call
  // return 1.
  const std::uint32_t before = stats->differ + stats->failed;
  if (scratchFd >= 0) {
    Run(scratch, scratchFd, stats).provePath(pszPath);
    sysio::close(scratchFd);
  }
  // Runs even when the folder could not be opened, since make_scratch had already created it.
  remove_tree::Remover().remove(tmp, name, scratch);
  sysio::close(tmp);
  if (scratchFd < 0) {
    errno = err;
    return 2;
  }
  return stats->differ + stats->failed == before ? 0 : 1;
}
