// The buffered write-only stream through the system-call seam.
#include "internal/mime/sink_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/sysio.h"

namespace mime {

namespace {

constexpr size_t kBufferSize = 64 * 1024;

// The parent must stay the first member: GObject and GMime hand out pointers to it, and the casts
// here turn them back into a Sink.
struct Sink {
  GMimeStream parent;
  int fd;
  // Set once and never cleared by a later write, so a failure part way through a message still
  // shows at the end.
  int error;
  size_t used;
  char* buffer;
};

struct SinkClass {
  GMimeStreamClass parent_class;
};

GType sink_get_type();

Sink* as_sink(GMimeStream* s) { return reinterpret_cast<Sink*>(s); }

// On failure the buffered bytes are dropped and the error stays, so later calls return false
// without writing again. EIO stands in when errno is 0, since a zero error would read as success.
bool flush_buffer(Sink* s) {
  if (s->used == 0 || s->error) return s->error == 0;
  if (sysio::write(s->fd, s->buffer, s->used) < 0) s->error = errno ? errno : EIO;
  s->used = 0;
  return s->error == 0;
}

// With 100 bytes buffered, a write of 70000 copies 65436 to fill the buffer, flushes it, and
// leaves the last 4564 buffered.
ssize_t sink_write(GMimeStream* stream, const char* buf, size_t len) {
  Sink* s = as_sink(stream);
  if (s->error) return -1;
  size_t left = len;
  while (left > 0) {
    // Only an empty buffer may be bypassed; otherwise these bytes would overtake those still
    // waiting.
    if (s->used == 0 && left >= kBufferSize) {
      // Large pieces go straight out.
      if (sysio::write(s->fd, buf, left) < 0) {
        s->error = errno ? errno : EIO;
        return -1;
      }
      break;
    }
    size_t n = std::min(left, kBufferSize - s->used);
    std::memcpy(s->buffer + s->used, buf, n);
    s->used += n;
    buf += n;
    left -= n;
    if (s->used == kBufferSize && !flush_buffer(s)) return -1;
  }
  // Counts bytes accepted, including those still buffered.
  stream->position += static_cast<gint64>(len);
  return static_cast<ssize_t>(len);
}

ssize_t sink_read(GMimeStream*, char*, size_t) { return -1; }
int sink_flush(GMimeStream* stream) { return flush_buffer(as_sink(stream)) ? 0 : -1; }
// The descriptor stays open, as it belongs to the caller.
int sink_close(GMimeStream* stream) { return sink_flush(stream); }
gboolean sink_eos(GMimeStream*) { return FALSE; }
int sink_reset(GMimeStream*) { return -1; }
gint64 sink_seek(GMimeStream*, gint64, GMimeSeekWhence) { return -1; }
gint64 sink_tell(GMimeStream* stream) { return stream->position; }
gint64 sink_length(GMimeStream*) { return -1; }
GMimeStream* sink_substream(GMimeStream*, gint64, gint64) { return nullptr; }

// Bytes still buffered are discarded here, so SinkStreamFinish has to come before the last unref.
void sink_finalize(GObject* object) {
  Sink* s = reinterpret_cast<Sink*>(object);
  g_free(s->buffer);
  s->buffer = nullptr;
  GObjectClass* parent = G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)));
  parent->finalize(object);
}

void sink_class_init(gpointer klass, gpointer) {
  GMimeStreamClass* sc = static_cast<GMimeStreamClass*>(klass);
  sc->read = sink_read;
  sc->write = sink_write;
  sc->flush = sink_flush;
  sc->close = sink_close;
  sc->eos = sink_eos;
  sc->reset = sink_reset;
  sc->seek = sink_seek;
  sc->tell = sink_tell;
  sc->length = sink_length;
  sc->substream = sink_substream;
  G_OBJECT_CLASS(klass)->finalize = sink_finalize;
}

GType sink_get_type() {
  // The static makes registration happen once, even with several threads creating their first
  // stream.
  static const GType type = g_type_register_static_simple(
      GMIME_TYPE_STREAM, "MailstorSinkStream", sizeof(SinkClass), sink_class_init, sizeof(Sink),
      nullptr, static_cast<GTypeFlags>(0));
  return type;
}

}  // namespace

GMimeStream* SinkStreamNew(int fd) {
  GMimeStream* stream = static_cast<GMimeStream*>(g_object_new(sink_get_type(), nullptr));
  // Starts at 0, with -1 for no end bound.
  g_mime_stream_construct(stream, 0, -1);
  Sink* s = as_sink(stream);
  s->fd = fd;
  s->error = 0;
  s->used = 0;
  s->buffer = static_cast<char*>(g_malloc(kBufferSize));
  return stream;
}

int SinkStreamFinish(GMimeStream* sink) {
  Sink* s = as_sink(sink);
  if (!flush_buffer(s)) {
    // The stored error is restored because the failing write may be long past.
    errno = s->error;
    return -1;
  }
  return 0;
}

// Before SinkStreamFinish, 0 says nothing about bytes still buffered.
int SinkStreamError(GMimeStream* sink) { return as_sink(sink)->error; }

}  // namespace mime
