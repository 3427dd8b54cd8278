// The MIME parser class and the parse calls: the header pass, the body pass
// that bursts a raw letter, and the header accessors.
#include "mailstor/mime/mime.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/path.h"
#include "internal/base/sysio.h"
#include "internal/mime/burst.h"
#include "internal/mime/mime_state.h"
#include "mailstor/base/log.h"
#include "mailstor/server/folder_files.h"

QOR_DEFINE_CLASS(M_MIME, QorClass, nullptr, nullptr,
                 qorDescribe<M_MIME>("M_MIME", "QorClass", {"M_MimeCreate"}, false, false))
QOR_DEFINE_CLASS(MIME, M_MIME, &QLANYNewClass, &M_MIMENewClass,
                 qorDescribe<MIME>("MIME", "QLANY", {"MimeQueryNote", "MimeSetNote"}, true, true))

namespace {

constexpr const char* kModule = "MIME";

char* dup_or_null(const std::string* s) {
  if (!s) return nullptr;
  char* out = static_cast<char*>(std::malloc(s->size() + 1));
  if (out) std::memcpy(out, s->c_str(), s->size() + 1);
  return out;
}

MimeState* state_of(MIME* parser) {
  return parser && qorObjIsA(parser, MIMEClass()) ? parser->MimeQueryState() : nullptr;
}

// Takes the header fields of a letter or an envelope into the parser.
void take_header(MimeState* st, std::vector<mime::HeaderField> fields, bool envelope) {
  st->fields = std::move(fields);
  st->envelope = envelope;
  st->summarized = false;
  st->headerRead = true;
}

const mime::HeaderSummary& summary_of(MimeState* st) {
  if (!st->summarized) {
    st->summary = mime::HeaderSummarize(st->fields, st->envelope);
    st->subject = st->summary.subject;
    st->summarized = true;
  }
  return st->summary;
}

void fill_note_header(MimeState* st) {
  Environment ev;
  if (NOTE* note = mime::NoteFromObject(st->note))
    mime::NoteFillHeader(&ev, note, st->fields, summary_of(st));
}

// The header pass: the fields into the parser, or false (logged) for a
// file that is not a valid mail file.
bool read_header(MimeState* st, MIMECTX* ctx, bool* envelope = nullptr) {
  st->headerRead = false;
  int fd = sysio::open(ctx->path.c_str(), O_RDONLY);
  if (fd < 0) {
    MS_LOG(kModule, 4, "MIMEParseHeader: can't open %s: %s", ctx->path.c_str(),
           std::strerror(errno));
    return false;
  }
  mime::HeaderScan scan;
  std::string why;
  bool ok = mime::HeaderScanFile(fd, mime::LimitsQuery().maxHeaderBytes, &scan, &why);
  sysio::close(fd);
  if (!ok) {
    MS_LOG(kModule, 4, "MIMEParseHeader: %s is not a valid mail file (%s)", ctx->path.c_str(),
           why.c_str());
    return false;
  }
  take_header(st, std::move(scan.fields), scan.envelope);
  if (envelope) *envelope = scan.envelope;
  return true;
}

std::int16_t parse_body(MimeState* st, MIMECTX* ctx, bool knownEnvelope);

}  // namespace

MIME* M_MIME::M_MimeCreate(Environment* ev, QLOBJ* note) {
  MIME* parser = qorNew<MIME>(this, ev);
  if (parser) parser->MimeSetNote(ev, note);
  return parser;
}

void MIME::qorInit(Environment*) {
  mime::MimeEnsureInitialized();
  state_ = new MimeState;
}

void MIME::qorUninit(Environment*) {
  delete state_;
  state_ = nullptr;
}

QLOBJ* MIME::MimeQueryNote(Environment*) const { return state_ ? state_->note : nullptr; }

std::uint32_t MIME::MimeSetNote(Environment*, QLOBJ* note) {
  if (state_) state_->note = note;
  return 0;
}

void MIME::qorDumpSelfInt(Environment* ev, int level) {
  QLANY::qorDumpSelfInt(ev, level);
  if (!state_) return;
  qorIndentPrintf(level, "note=%p, header=%d, subject=%s\n", static_cast<void*>(state_->note),
                  state_->headerRead ? 1 : 0,
                  state_->headerRead ? (summary_of(state_), state_->subject.c_str()) : "(none)");
}

void MimeQueryLimits(MIMELIMITS* limits) {
  if (!limits) return;
  mime::Limits l = mime::LimitsQuery();
  *limits = MIMELIMITS{l.maxHeaderBytes, l.maxParts, l.maxDepth};
}

void MimeSetLimits(const MIMELIMITS* limits) {
  mime::Limits l;  // null restores the defaults
  if (limits) l = mime::Limits{limits->maxHeaderBytes, limits->maxParts, limits->maxDepth};
  mime::LimitsSet(l);
}

MIMECTX* MIMEBeginParse(MIME* parser, const char* path) {
  if (!state_of(parser) || !path || !*path) return nullptr;
  int fd = sysio::open(path, O_RDONLY);
  if (fd < 0) {
    MS_LOG(kModule, 4, "MIMEBeginParse: can't open %s: %s", path, std::strerror(errno));
    return nullptr;
  }
  sysio::close(fd);
  auto* ctx = new MIMECTX;
  ctx->path = path;
  return ctx;
}

void MIMEEndParse(MIMECTX* ctx) { delete ctx; }

int MIMEParseHeader(MIME* parser, MIMECTX* ctx, int mode) {
  MimeState* st = state_of(parser);
  if (!st || !ctx || !read_header(st, ctx)) return 0;
  if (mode == 1) fill_note_header(st);
  return 1;
}

std::int16_t MIMEParseBody(MIME* parser, MIMECTX* ctx, std::uint32_t, std::uint32_t) {
  MimeState* st = state_of(parser);
  if (!st || !ctx) return -1;
  return parse_body(st, ctx, false);
}

namespace {

// The letter at path burst into its folder, which the note's parent handle
// names (else the letter's own directory), with the note numbers of that
// folder; or the envelope the header pass already read. *dir: the folder.
mime::BurstResult burst_into_folder(Environment* ev, MimeState* st, MIMECTX* ctx,
                                    bool knownEnvelope, std::string* dir) {
  const std::string& path = ctx->path;
  StoreHandle* folder = st->note ? st->note->ObjQueryParentHandle(ev) : nullptr;
  const char* folderName = folder ? folder->StoreHandleQueryName(ev) : nullptr;
  *dir = folderName && *folderName ? std::string(folderName) : pathname::DirectoryOf(path);
  while (dir->size() > 1 && dir->back() == '/') dir->pop_back();
  mime::NoteNumberFn next = [&](std::uint32_t* n) {
    *n = folderName && *folderName ? SFolderAdjustSequenceNumber(folder, 1)
                                   : SFolderAdjustSequenceNumberOfDirectory(dir->c_str(), 1);
    return *n != 0;
  };
  return ctx->envelopeRead ? std::move(ctx->taken)
                           : mime::BurstFile(path, *dir, next, knownEnvelope);
}

// The parser learns how the burst went; false (logged) when it failed.
bool take_outcome(MimeState* st, const mime::BurstResult& r, const std::string& path,
                  const std::string& dir) {
  st->err = r.err;
  st->why = r.why;
  st->source.clear();
  st->outcome = r.count >= 0 ? MIME_OUTCOME_OK
                : r.changed  ? MIME_OUTCOME_CHANGED
                : r.ioError  ? MIME_OUTCOME_IO_ERROR
                             : MIME_OUTCOME_INVALID;
  if (r.count < 0) {
    if (r.changed)
      MS_LOG(kModule, 4, "MIMEParseBody: %s changed while it was burst; not burst", path.c_str());
    else if (r.ioError)
      MS_LOG(kModule, 5, "MIMEParseBody: can't burst %s into %s: %s", path.c_str(), dir.c_str(),
             r.why.c_str());
    else
      MS_LOG(kModule, 4, "MIMEParseBody: %s is not a valid mail file (%s)", path.c_str(),
             r.why.c_str());
    return false;
  }
  if (r.burst)
    MS_LOG(kModule, 3, "MIMEParseBody: burst %s into %s, %d parts", path.c_str(),
           r.envelope.c_str(), r.count);
  else
    MS_LOG(kModule, 3, "MIMEParseBody: %s is an envelope, %d parts", path.c_str(), r.count);
  return true;
}

// The envelope as the burst read it, or as it wrote it (the file holds that
// text); false (logged, the parser told) when it can't be read back.
bool envelope_of(MimeState* st, mime::BurstResult& r, mime::Envelope* env) {
  std::string why;
  if (r.envelopeRead) {
    *env = std::move(r.note);
    return true;
  }
  if (r.envelopeText.empty() ? mime::EnvelopeRead(r.envelope, env, &why)
                             : mime::EnvelopeParse(r.envelope, r.envelopeText, env, &why))
    return true;
  MS_LOG(kModule, 5, "MIMEParseBody: can't read back %s: %s", r.envelope.c_str(), why.c_str());
  st->outcome = MIME_OUTCOME_INVALID;
  st->why = why;
  return false;
}

// The note takes the envelope's header, parts and size; a note just burst
// is named by its new envelope from now on.
void fill_note_from(Environment* ev, MimeState* st, mime::Envelope& env,
                    const mime::BurstResult& r) {
  if (NOTE* note = mime::NoteFromObject(st->note)) {
    mime::NoteFillHeader(ev, note, st->fields, summary_of(st));
    mime::NoteFillParts(ev, note, env, pathname::DirectoryOf(r.envelope));
    note->NoteSetSize(ev, r.size);
    note->ObjSetParsed(ev, 1);
  }
  if (r.burst && st->note) {
    if (StoreHandle* h = st->note->ObjQueryHandle(ev)) {
      if (h->StoreHandleSetPhysName(ev, r.envelope.c_str()) != 0)
        MS_LOG(kModule, 5, "MIMEParseBody: can't give the note handle the name %s",
               r.envelope.c_str());
    }
  }
}

// The body pass; knownEnvelope: the header pass of this same parse found
// the file to be an envelope.
std::int16_t parse_body(MimeState* st, MIMECTX* ctx, bool knownEnvelope) {
  Environment ev;
  std::string dir;
  mime::BurstResult r = burst_into_folder(&ev, st, ctx, knownEnvelope, &dir);
  if (!take_outcome(st, r, ctx->path, dir)) return -1;

  // The parser and the note now describe the envelope.
  mime::Envelope env;
  if (!envelope_of(st, r, &env)) return -1;
  st->source = env.source;
  take_header(st, std::move(env.header), true);
  fill_note_from(&ev, st, env, r);
  return static_cast<std::int16_t>(r.count);
}

}  // namespace

namespace {

// Reads the whole file at path when it is an envelope (its first line is the
// marker and it is no larger than an envelope may be): 1 with its text, 0
// when it is something else, -1 (errno set) when it can't be opened.
int read_envelope_text(const char* path, std::string* text) {
  int fd = sysio::open(path, O_RDONLY);
  if (fd < 0) return -1;
  struct FdCloser {
    int fd;
    ~FdCloser() { sysio::close(fd); }
  } closer{fd};
  struct stat sb;
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) ||
      static_cast<std::uint64_t>(sb.st_size) > mime::EnvelopeMaxBytes())
    return 0;
  // An envelope is replaced whole by a rename, never written in place: the
  // size it has when opened is all there is to read.
  const std::size_t size = static_cast<std::size_t>(sb.st_size);
  if (size <= mime::kEnvelopeMarker.size()) return 0;
  text->resize(size);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = sysio::read(fd, text->data() + got, size - got);
    if (n < 0) return 0;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > mime::kEnvelopeMarker.size() &&
        std::string_view(text->data(), mime::kEnvelopeMarker.size()) != mime::kEnvelopeMarker)
      return 0;
  }
  if (got < size) return 0;
  const char after = (*text)[mime::kEnvelopeMarker.size()];
  return after == '\n' || after == '\r' ? 1 : 0;
}

}  // namespace

std::int16_t MIMEParse(MIME* parser, const char* path, std::uint32_t) {
  MimeState* st = state_of(parser);
  if (!st || !path || !*path) return -1;
  st->outcome = MIME_OUTCOME_INVALID;
  st->err = 0;
  st->why.clear();
  st->source.clear();
  {
    // An envelope (what a rebuild mostly meets) is opened and read once and
    // parsed from that text. Anything else, and an envelope that does not
    // parse, takes the passes below, which say what is wrong with it.
    std::string text;
    int got = read_envelope_text(path, &text);
    if (got < 0) {
      MS_LOG(kModule, 4, "MIMEBeginParse: can't open %s: %s", path, std::strerror(errno));
      return -1;
    }
    if (got > 0) {
      MIMECTX whole;
      whole.path = path;
      whole.taken = mime::BurstTakeEnvelopeText(path, text);
      if (whole.taken.count >= 0) {
        whole.envelopeRead = true;
        return parse_body(st, &whole, true);
      }
    }
  }
  MIMECTX* ctx = MIMEBeginParse(parser, path);
  if (!ctx) return -1;
  std::int16_t count = -1;
  // The header pass, then the body pass. A body pass that succeeds fills
  // the note from the envelope; only when it fails does the note get the
  // header read first, as the header pass of mode 1 would have left it.
  bool envelope = false;
  if (read_header(st, ctx, &envelope)) {
    count = parse_body(st, ctx, envelope);
    if (count < 0) fill_note_header(st);
  }
  MIMEEndParse(ctx);
  return count;
}

MIMEOUTCOME MimeQueryOutcome(MIME* parser, int* err, const char** why) {
  MimeState* st = state_of(parser);
  if (err) *err = st ? st->err : 0;
  if (why) *why = st ? st->why.c_str() : "";
  return st ? static_cast<MIMEOUTCOME>(st->outcome) : MIME_OUTCOME_NONE;
}

const char* MimeQuerySourceIdentity(MIME* parser) {
  MimeState* st = state_of(parser);
  return st && !st->source.empty() ? st->source.c_str() : nullptr;
}

namespace {

const std::string* field_text(MimeState* st, const char* name, const std::string& value) {
  if (!st || !st->headerRead || !mime::HeaderFind(st->fields, name)) return nullptr;
  return &value;
}

}  // namespace

char* MimeQueryDateText(MIME* parser) {
  MimeState* st = state_of(parser);
  return st && st->headerRead ? dup_or_null(field_text(st, "Date", summary_of(st).date)) : nullptr;
}

char* MimeQueryFromText(MIME* parser) {
  MimeState* st = state_of(parser);
  return st && st->headerRead ? dup_or_null(field_text(st, "From", summary_of(st).fromText))
                              : nullptr;
}

char* MimeQueryToText(MIME* parser) {
  MimeState* st = state_of(parser);
  return st && st->headerRead ? dup_or_null(field_text(st, "To", summary_of(st).toText)) : nullptr;
}

const char* MimeQuerySubject(MIME* parser) {
  MimeState* st = state_of(parser);
  if (!st || !st->headerRead) return nullptr;
  summary_of(st);
  const std::string* s = field_text(st, "Subject", st->subject);
  return s ? s->c_str() : nullptr;
}
