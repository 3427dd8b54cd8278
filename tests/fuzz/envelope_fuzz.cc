// Fuzz target of the envelope reader: any bytes as a note's envelope N.ENV.
// Besides the sanitizers' checks, a reading either refuses the text with a
// reason or gives sections that lie in order inside the text and part files
// that are plain names inside the envelope's directory (never absolute,
// never "..", never one of the folder's own files); and an envelope read,
// written again and read back names the same part files, of the same types.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/mime/envelope.h"
#include "mailstor/base/log.h"

namespace {

constexpr const char* kDir = "/var/mail/fuzz/InBox";
constexpr const char* kPath = "/var/mail/fuzz/InBox/7.ENV";

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "envelope_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

void check_part_name(const std::string& name) {
  std::string relative;
  if (name.empty() || name[0] == '/' || name == ".." || name.rfind("../", 0) == 0 ||
      name.find("/../") != std::string::npos || name.find('\0') != std::string::npos)
    fail("a part file outside the envelope's directory", name);
  if (!mime::EnvelopeCheckFileName(name, kDir, &relative) || relative != name)
    fail("a part file name the reader's own check refuses", name);
}

// What decides which file a part is and what it holds. (The writer drops
// or cuts an overlong Content-ID, description or encoding line, which only
// describe the part.)
bool same_part(const mime::EnvelopePart& a, const mime::EnvelopePart& b) {
  return a.type == b.type && a.subtype == b.subtype && a.filename == b.filename;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static const bool quiet = [] {
    LogSetThreshold(7);
    return true;
  }();
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  mime::Envelope env;
  mime::EnvelopeLayout layout;
  std::string why;
  if (!mime::EnvelopeParse(kPath, text, &env, &why, &layout)) {
    if (why.empty()) fail("an envelope refused without a reason", std::to_string(size));
    return 0;
  }
  if (env.bytes != size) fail("the envelope's size", std::to_string(env.bytes));
  std::size_t after = 0;
  for (const mime::EnvelopeSection& s : layout.sections) {
    if (s.begin < after || s.blank <= s.begin || s.end <= s.blank || s.end > size)
      fail("a section out of place", std::to_string(s.begin));
    if (text.substr(s.begin, 2) != "--") fail("a section that begins with no boundary", s.boundary);
    if (s.part >= static_cast<int>(env.parts.size())) fail("a section names no part", s.boundary);
    after = s.end;
  }
  for (const mime::EnvelopePart& p : env.parts) check_part_name(p.filename);

  // Written again, it reads back as the same envelope.
  std::string again;
  if (!mime::EnvelopeFormat(env, &again, &why)) return 0;
  mime::Envelope back;
  if (!mime::EnvelopeParse(kPath, again, &back, &why))
    fail("an envelope written again does not read back", why);
  if (back.source != env.source) fail("the source line changed", env.source);
  if (back.parts.size() != env.parts.size())
    fail("the number of parts changed", std::to_string(env.parts.size()));
  for (std::size_t i = 0; i < env.parts.size(); ++i)
    if (!same_part(back.parts[i], env.parts[i])) fail("a part changed", env.parts[i].filename);
  return 0;
}
