// Fuzz target of the folder index reader: any bytes as a folder's QLBOX.NDX.
// Besides the sanitizers' checks, every input must read to an end (the end
// of the file, a torn tail or damage) with file names that are never taken
// for more than one component; the entries read, written to a new index and
// read back, must be the same entries; and an append open must either
// refuse the index and leave it as it was, or leave it reading the same
// entries (to a clean end, when nothing but a torn tail was in the way).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/index_record.h"
#include "mailstor/base/file.h"
#include "mailstor/base/index.h"
#include "mailstor/base/index_entries.h"
#include "mailstor/base/log.h"
#include "mailstor/base/pipe.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "index_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

// The scratch folder of the process, removed when it ends.
const std::string& folder() {
  static const std::string dir = [] {
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                       "/mailstor-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    FileSetFlushing(false);
    LogSetThreshold(7);  // what the reader logs about damage is expected here
    return tmpl;
  }();
  static const bool removed_at_exit = [] {
    return std::atexit([] { ::rmdir(dir.c_str()); }) == 0;
  }();
  (void)removed_at_exit;
  return dir;
}

void write_file(const std::string& path, const std::uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

std::string read_file(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

using Pipe = std::unique_ptr<PIPEF, QorDeleter>;

Pipe open_pipe(Environment* ev, const std::string& path, const char* mode, std::uint32_t* rc) {
  Pipe p(static_cast<PIPEF*>(PIPEFClass()->M_PipeCreate(ev, 0)));
  if (!p) std::abort();
  p->PipeFSetFileName(ev, path.c_str());
  p->PipeFSetMode(ev, mode);
  *rc = p->PipeOpen(ev);
  return p;
}

// What reading an index gave: each entry as the current record version
// encodes it, and how the reading ended.
struct Read {
  bool opened = false;
  std::vector<std::string> entries;
  std::uint32_t lastRc = 0;
  bool torn = false;
};

Read read_index(Environment* ev, const std::string& path) {
  Read out;
  std::uint32_t rc;
  Pipe pipe = open_pipe(ev, path, "r", &rc);
  if (rc != 0) return out;
  out.opened = true;
  std::unique_ptr<INDEX, QorDeleter> entry(INDEXClass()->M_IndexCreate(ev));
  IndexEntries entries(ev, pipe.get(), entry.get());
  for (INDEX* e : entries) {
    const char* name = e->IndexQueryFileName(ev);
    const std::string n = name ? name : "";
    // A name with a '/' is refused by every caller that joins it to a path;
    // what must never come out is a name that looks like one component of
    // a path and is not the record's.
    if (n == "." || n == "..") fail("a file name that leads out of the folder", n);
    std::string payload;
    if (IndexRecordCodec::encode(*e, INDEX_RECORD_VERSION, &payload) != 0) payload = "(refused)";
    out.entries.push_back(payload);
  }
  out.lastRc = entries.lastRc();
  out.torn = pipe->PipeFQueryEndedTorn(ev) != 0;
  if (out.lastRc == 0 || out.lastRc == INDEX_RC_OK || out.lastRc == INDEX_RC_OLDVERSION)
    fail("the reading did not end", std::to_string(out.lastRc));
  pipe->PipeClose(ev);
  return out;
}

// The entries written to a new index read back as the same entries.
void check_rewrite(Environment* ev, const std::string& from, const Read& first,
                   const std::string& to) {
  std::uint32_t rc;
  Read again;
  {
    Pipe in = open_pipe(ev, from, "r", &rc);
    if (rc != 0) fail("the index opened once and not again", from);
    Pipe out = open_pipe(ev, to, "w", &rc);
    if (rc != 0) fail("a new index can't be written", std::to_string(rc));
    std::unique_ptr<INDEX, QorDeleter> entry(INDEXClass()->M_IndexCreate(ev));
    IndexEntries entries(ev, in.get(), entry.get());
    std::vector<std::string> written;
    std::size_t k = 0;
    for (INDEX* e : entries) {
      if (e->IndexWriteToPipe(ev, out.get()) == 0) written.push_back(first.entries[k]);
      ++k;
    }
    if (out->PipeClose(ev) != 0) fail("the new index can't be closed", to);
    in->PipeClose(ev);
    again = read_index(ev, to);
    if (again.lastRc != INDEX_RC_END || again.torn)
      fail("a written index does not read to its end", std::to_string(again.lastRc));
    if (again.entries != written) fail("entries written differ when read back", to);
  }
  ::unlink(to.c_str());
}

// An append open refuses the index (leaving it as it was) or mends a torn
// tail, after which it reads the same entries to a clean end.
void check_append(Environment* ev, const std::string& path, const Read& first) {
  const std::string before = read_file(path);
  std::uint32_t rc;
  {
    Pipe pipe = open_pipe(ev, path, "a", &rc);
    if (rc == 0) pipe->PipeClose(ev);
  }
  if (rc != 0) {
    if (read_file(path) != before) fail("a refused append open changed the index", path);
    return;
  }
  if (!first.opened) return;  // an empty file is made an index
  Read after = read_index(ev, path);
  if (after.entries != first.entries) fail("an append open changed the entries", path);
  if (first.lastRc != INDEX_RC_END) {
    // Damage before a whole last record is not looked for (an append goes
    // behind the last record without reading the index); it must stay as
    // it was for the rebuild.
    if (read_file(path) != before) fail("an append open changed a damaged index", path);
    return;
  }
  if (after.lastRc != INDEX_RC_END || after.torn)
    fail("an append open left the index unclean", std::to_string(after.lastRc));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string& dir = folder();
  const std::string index = dir + "/QLBOX.NDX";
  write_file(index, data, size);
  Environment ev;
  Read first = read_index(&ev, index);
  if (first.opened) check_rewrite(&ev, index, first, dir + "/COPY.NDX");
  check_append(&ev, index, first);
  ::unlink(index.c_str());
  return 0;
}
