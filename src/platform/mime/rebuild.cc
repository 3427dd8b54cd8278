// The rebuild of a note as a message: the envelope's header lines as they
// stand, then a body that GMime writes from the part files.
//
// The letter's own top-level Content-Type (and with it the boundary of its
// outer multipart) is kept, since the header lines are written as the
// letter had them; the multiparts inside it get boundaries from GMime. Each
// leaf is written in the transfer encoding it arrived in.
#include "internal/mime/rebuild.h"
#include "internal/base/path.h"
#include "internal/base/sysio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "internal/mime/envelope.h"
#include "internal/mime/gmime_util.h"
#include "internal/mime/header.h"
#include "internal/mime/letter.h"
#include "internal/mime/mime_state.h"
#include "internal/mime/sink_stream.h"
#include "mailstor/base/log.h"
#include "mailstor/mime/mime.h"

namespace mime {

namespace {

std::string param_of(const EnvelopePart& p, const std::string& name) {
  for (const Param& q : p.params)
    if (q.first == name) return q.second;
  return {};
}

GMimeContentEncoding encoding_of(const std::string& token) {
  if (token.empty()) return GMIME_CONTENT_ENCODING_DEFAULT;
  return g_mime_content_encoding_from_string(token.c_str());
}

// The part file fd (taken over) as the content of part, which is written
// in the transfer encoding enc. GMime turns line ends into its own form
// when a content is written in the encoding it has; a part file holds
// decoded bytes that must go out as they are, so the content is marked as
// in another encoding that needs no decoding.
void set_content(GMimePart* part, int fd, GMimeContentEncoding enc) {
  GPtr<GMimeStream> file(g_mime_stream_fs_new(fd));
  GMimeContentEncoding as = enc == GMIME_CONTENT_ENCODING_BINARY ? GMIME_CONTENT_ENCODING_DEFAULT
                                                                 : GMIME_CONTENT_ENCODING_BINARY;
  GPtr<GMimeDataWrapper> content(g_mime_data_wrapper_new_with_stream(file.get(), as));
  g_mime_part_set_content(part, content.get());
}

// A leaf part: its content from the open part file fd (taken over), its
// header from the section.
GMimeObject* make_leaf(const EnvelopePart& p, int fd) {
  GMimePart* part = g_mime_part_new_with_type(p.type.c_str(), p.subtype.c_str());
  GMimeObject* obj = GMIME_OBJECT(part);
  std::string name = param_of(p, "name");
  std::string disposition = param_of(p, "disposition");
  for (const Param& q : p.params) {
    if (q.first == "filename" || q.first == "multipart" || q.first == "disposition" ||
        q.first == "name")
      continue;
    g_mime_object_set_content_type_parameter(obj, q.first.c_str(), q.second.c_str());
  }
  if (!name.empty()) g_mime_object_set_content_type_parameter(obj, "name", name.c_str());
  if (!disposition.empty()) {
    g_mime_object_set_disposition(obj, disposition.c_str());
    if (!name.empty())
      g_mime_object_set_content_disposition_parameter(obj, "filename", name.c_str());
  }
  GMimeContentEncoding enc = encoding_of(p.encoding);
  if (enc != GMIME_CONTENT_ENCODING_DEFAULT)
    g_mime_part_set_content_encoding(part, enc);
  else if (!p.encoding.empty())
    // An encoding GMime does not know: the content is as it arrived.
    g_mime_object_set_header(obj, "Content-Transfer-Encoding", p.encoding.c_str(), nullptr);
  if (!p.contentId.empty())
    g_mime_object_set_header(obj, "Content-ID", p.contentId.c_str(), nullptr);
  if (!p.description.empty())
    g_mime_object_set_header(obj, "Content-Description", p.description.c_str(), "utf-8");
  set_content(part, fd, enc);
  return obj;
}

// One step of a part's place in the tree: "alternative.2".
struct Step {
  std::string subtype;
  std::string place;  // the path up to and including this step
};

std::vector<Step> steps_of(const std::string& path) {
  std::vector<Step> out;
  size_t start = 0;
  while (start <= path.size() && !path.empty()) {
    size_t slash = path.find('/', start);
    std::string item =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    size_t dot = item.rfind('.');
    out.push_back(Step{item.substr(0, dot), path.substr(0, slash)});
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string unfolded_field(const Envelope& env, const char* name) {
  const HeaderField* f = HeaderFind(env.header, name);
  return f ? HeaderUnfold(f->raw) : std::string();
}

// What the caller learns of the note before it is written: its marks, its
// sender, its date, and whether its letter was cut short.
RebuiltNote summary_of(const Envelope& env) {
  RebuiltNote info;
  info.marks = HeaderSummarize(env.header, true).flags;
  std::vector<MailAddress> from = HeaderParseAddresses(unfolded_field(env, "From"));
  if (!from.empty()) info.sender = from.front().addrSpec;
  info.date = unfolded_field(env, "Date");
  info.truncated = HeaderFind(env.header, kTruncatedName) != nullptr;
  return info;
}

// Every part file opened, in order, into *fds; false with *why when one
// can't be.
bool open_parts(const Envelope& env, const std::string& dir, std::vector<int>* fds,
                std::string* why) {
  for (const EnvelopePart& p : env.parts) {
    int fd = OpenPartFile(dir, p.filename);
    if (fd < 0) {
      *why = PartFileOpenError(p.filename, errno);
      return false;
    }
    fds->push_back(fd);
  }
  return true;
}

bool write_failed(std::string* why) {
  *why = std::string("can't write: ") + std::strerror(errno ? errno : EIO);
  return false;
}

// The header lines as they stand, without the store's own fields (and,
// when the body brings its own, without the Content-* lines it replaces).
bool write_head(const Envelope& env, bool ownHeaders, GMimeStream* out, std::string* why) {
  std::string head;
  for (const HeaderField& f : env.header) {
    if (HeaderIsStoreField(f.name)) continue;
    if (ownHeaders && (strcasecmp(f.name.c_str(), "Content-Type") == 0 ||
                       strcasecmp(f.name.c_str(), "Content-Transfer-Encoding") == 0))
      continue;
    head += f.name;
    head += ':';
    head += f.raw;
    head += '\n';
  }
  if (!ownHeaders) head += '\n';
  if (g_mime_stream_write(out, head.data(), head.size()) < 0) return write_failed(why);
  return true;
}

// The multipart tree from the parts' places in it. The outer multipart is
// the letter's own (its type and boundary from its header line). Each part
// file's descriptor goes to the tree.
GMimeObject* multipart_tree(const Envelope& env, std::vector<int>& fds, GMimeContentType* top) {
  std::map<std::string, GMimeMultipart*> containers;  // by place; lent by the tree
  GMimeMultipart* root = nullptr;
  for (size_t i = 0; i < env.parts.size(); ++i) {
    const EnvelopePart& p = env.parts[i];
    std::vector<Step> steps = steps_of(param_of(p, "multipart"));
    if (!root) {
      root = g_mime_multipart_new_with_subtype(steps.empty() ? "mixed" : steps[0].subtype.c_str());
      if (top) g_mime_object_set_content_type(GMIME_OBJECT(root), top);
      containers[""] = root;
    }
    GMimeMultipart* parent = root;
    for (size_t k = 1; k < steps.size(); ++k) {
      auto it = containers.find(steps[k - 1].place);
      if (it != containers.end()) {
        parent = it->second;
        continue;
      }
      GMimeMultipart* mp = g_mime_multipart_new_with_subtype(steps[k].subtype.c_str());
      g_mime_multipart_add(parent, GMIME_OBJECT(mp));
      g_object_unref(mp);  // the parent holds it
      containers[steps[k - 1].place] = mp;
      parent = mp;
    }
    GMimeObject* leaf = make_leaf(p, fds[i]);
    fds[i] = -1;
    g_mime_multipart_add(parent, leaf);
    g_object_unref(leaf);
  }
  return GMIME_OBJECT(root);
}

// The body of a letter of one part, whose top-level Content-* lines are the
// letter's own (written with the header): only the content, in the
// letter's transfer encoding. The part file's descriptor goes to the body.
GMimeObject* content_only(const EnvelopePart& p, int& fd) {
  GMimePart* part = g_mime_part_new();
  GMimeContentEncoding enc = encoding_of(p.encoding);
  if (enc != GMIME_CONTENT_ENCODING_DEFAULT) g_mime_part_set_content_encoding(part, enc);
  set_content(part, fd, enc);
  fd = -1;
  return GMIME_OBJECT(part);
}

// A part file copied out as it is; its descriptor goes to the copy.
bool copy_as_it_is(int& fd, GMimeStream* out, std::string* why) {
  GPtr<GMimeStream> file(g_mime_stream_fs_new(fd));
  fd = -1;
  if (g_mime_stream_write_to_stream(file.get(), out) < 0) return write_failed(why);
  return true;
}

bool write_body(GMimeObject* body, bool ownHeaders, GMimeStream* out, std::string* why) {
  GMimeFormatOptions* options = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_UNIX);
  ssize_t n = ownHeaders ? g_mime_object_write_to_stream(body, options, out)
                         : g_mime_object_write_content_to_stream(body, options, out);
  g_mime_format_options_free(options);
  if (n < 0) return write_failed(why);
  return true;
}

}  // namespace

bool RebuildMessage(const std::string& envelopePath, GMimeStream* out, RebuiltNote* note,
                    std::string* why) {
  MimeEnsureInitialized();
  Envelope env;
  if (!EnvelopeRead(envelopePath, &env, why)) return false;
  LetterReader letter;
  std::string exactWhy;
  if (!letter.OpenExact(envelopePath, &exactWhy)) {
    if (!exactWhy.empty())
      MS_LOG("MIME", 3, "RebuildMessage: %s is rebuilt from its parts: %s", envelopePath.c_str(),
             exactWhy.c_str());
    return RebuildFromParts(envelopePath, out, note, why);
  }
  if (note) *note = summary_of(env);
  std::vector<char> buf(64 * 1024);
  for (std::uint64_t at = 0; at < letter.Size();) {
    ssize_t n = letter.Read(at, buf.data(), buf.size());
    if (n <= 0) {
      *why = "can't read the letter: " + std::string(std::strerror(n < 0 ? errno : EIO));
      return false;
    }
    if (g_mime_stream_write(out, buf.data(), static_cast<size_t>(n)) < 0) return write_failed(why);
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool RebuildFromParts(const std::string& envelopePath, GMimeStream* out, RebuiltNote* note,
                      std::string* why) {
  MimeEnsureInitialized();
  Envelope env;
  if (!EnvelopeRead(envelopePath, &env, why)) return false;
  const std::string dir = pathname::DirectoryOf(envelopePath);
  RebuiltNote info = summary_of(env);
  if (note) *note = info;

  // Every part file first: a note whose parts are not all there is not
  // written at all.
  std::vector<int> fds;
  struct Closer {
    std::vector<int>* fds;
    ~Closer() {
      for (int fd : *fds)
        if (fd >= 0) sysio::close(fd);
    }
  } closer{&fds};
  if (!open_parts(env, dir, &fds, why)) return false;

  std::string topType = unfolded_field(env, "Content-Type");
  GPtr<GMimeContentType> top(topType.empty() ? nullptr
                                             : g_mime_content_type_parse(nullptr, topType.c_str()));
  bool topMultipart = top && g_mime_content_type_is_type(top.get(), "multipart", "*");
  bool nested = false;
  for (const EnvelopePart& p : env.parts) nested = nested || !param_of(p, "multipart").empty();
  // A note whose header does not describe its body (one made by a client
  // rather than burst from a letter) gets the body's own Content-* lines.
  bool ownHeaders = nested ? !topMultipart
                           : topType.empty() && !env.parts.empty() &&
                                 env.parts[0].type + "/" + env.parts[0].subtype != "text/plain";
  if (!write_head(env, ownHeaders, out, why)) return false;

  GPtr<GMimeObject> body;
  if (ownHeaders && !nested) {
    body.reset(make_leaf(env.parts[0], fds[0]));
    fds[0] = -1;
  } else if (!nested) {
    // A letter of one part (or none). Under a multipart type it is the text
    // of a multipart whose boundary was never used: it goes out as it came.
    if (env.parts.empty()) return true;
    const EnvelopePart& p = env.parts.front();
    if (topMultipart || p.type == "message") return copy_as_it_is(fds[0], out, why);
    body.reset(content_only(p, fds[0]));
  } else {
    body.reset(multipart_tree(env, fds, topMultipart ? top.get() : nullptr));
  }
  return write_body(body.get(), ownHeaders, out, why);
}

}  // namespace mime

std::uint32_t MIMEWriteMessage(const char* physName, int fd) {
  if (!physName || !*physName || fd < 0) return 1;
  mime::GPtr<GMimeStream> out(mime::SinkStreamNew(fd));
  std::string why;
  bool ok = mime::RebuildMessage(physName, out.get(), nullptr, &why);
  if (mime::SinkStreamFinish(out.get()) != 0 && ok) {
    ok = false;
    why = std::string("can't write: ") + std::strerror(errno);
  }
  if (!ok)
    MS_LOG("MIME", 4, "MIMEWriteMessage: can't write the note %s: %s", physName, why.c_str());
  return ok ? 0 : 1;
}
