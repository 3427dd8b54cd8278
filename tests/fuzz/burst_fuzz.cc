// Fuzz target of the burst: any bytes as a mail file. Besides the
// sanitizers' checks, every input must leave the folder either as it was
// (the letter refused) or with exactly one new envelope and its part
// directory, whose envelope reads back with the same part count, lines that
// fit the readers' buffer and part files inside the part directory, and
// that is written out again (the export's rebuild) as the same bytes, and
// rebuilt from its parts alone without a fault.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/mime/burst.h"
#include "internal/mime/envelope.h"
#include "internal/mime/header.h"
#include "internal/mime/rebuild.h"
#include "mailstor/base/file.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "burst_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

std::vector<std::string> list(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

// The scratch folder of the process, removed when it ends (it is empty
// between inputs).
const std::string& folder() {
  static const std::string dir = [] {
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                       "/mailstor-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    FileSetFlushing(false);
    return tmpl;
  }();
  static const bool removed_at_exit = [] {
    return std::atexit([] { ::rmdir(dir.c_str()); }) == 0;
  }();
  (void)removed_at_exit;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string& dir = folder();
  std::string letter = dir + "/letter";
  FILE* f = std::fopen(letter.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  static std::uint32_t seq = 0;
  mime::BurstResult r =
      mime::BurstFile(letter, dir, [](std::uint32_t* n) { return *n = ++seq, true; });
  std::vector<std::string> entries = list(dir);
  if (r.count < 0) {
    if (entries.size() != 1) fail("a refused letter left files behind", r.why);
  } else if (r.burst) {
    std::string stem = std::to_string(seq);
    if (entries.size() != 3 || r.envelope != dir + "/" + stem + ".ENV")
      fail("unexpected files after a burst", r.envelope);
    mime::Envelope env;
    std::string why;
    if (!mime::EnvelopeRead(r.envelope, &env, &why)) fail("the envelope does not read back", why);
    if (static_cast<int>(env.parts.size()) != r.count) fail("part count differs", r.envelope);
    for (const mime::EnvelopePart& p : env.parts)
      if (p.filename.rfind(stem + "/", 0) != 0 || p.filename.find("..") != std::string::npos)
        fail("part file outside the part directory", p.filename);
    // The part files and the letter file.
    if (list(dir + "/" + stem).size() != env.parts.size() + 1)
      fail("part files differ from sections", stem);
    std::FILE* e = std::fopen(r.envelope.c_str(), "rb");
    char line[4096];
    while (e && std::fgets(line, sizeof line, e))
      if (std::string(line).size() > 255) fail("envelope line longer than 254", line);
    if (e) std::fclose(e);
    // The note is written out again whole, as export writes it: the letter
    // as it came, byte for byte; and rebuilt from its parts alone.
    {
      mime::GPtr<GMimeStream> out(g_mime_stream_mem_new());
      if (!mime::RebuildMessage(r.envelope, out.get(), nullptr, &why))
        fail("the note can't be rebuilt", why);
      GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
      if (a->len != size || (size && std::memcmp(a->data, data, size) != 0))
        fail("the letter does not come back byte for byte", r.envelope);
      mime::GPtr<GMimeStream> parts(g_mime_stream_null_new());
      if (!mime::RebuildFromParts(r.envelope, parts.get(), nullptr, &why))
        fail("the note can't be rebuilt from its parts", why);
    }
    FileDeleteDirectoryTree((dir + "/" + stem).c_str());
    ::unlink(r.envelope.c_str());
  }
  // A letter that is itself an envelope is parsed in place: nothing new.
  ::unlink(letter.c_str());
  if (!list(dir).empty()) fail("the folder is not empty after cleaning up", dir);
  return 0;
}
