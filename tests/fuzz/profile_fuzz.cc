// Fuzz target of the profile parser: any bytes as the profile file. Besides
// the sanitizers' checks, a profile is either refused with a message that
// names the file and the line, leaving the profile loaded before as it was,
// or taken with entries within their widths that read back the same when
// written as USER lines of their own; the file and its text read alike.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mailstor/base/file.h"
#include "mailstor/base/log.h"
#include "mailstor/base/mengine.h"
#include "mailstor/qor.h"

namespace {

constexpr const char* kBefore =
    "MAIL :directory./var/spool/mailstor/server\n"
    "USER :user.ann :root./var/spool/mailstor/users/ann :name.Ann Lee\n";

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "profile_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

struct EngineDeleter {
  void operator()(MENGINE* e) const {
    Environment ev;
    qorFree(e, &ev);
  }
};
using Engine = std::unique_ptr<MENGINE, EngineDeleter>;

Engine new_engine() {
  Environment ev;
  Engine e(qorNew<MENGINE>(MENGINEClass(), &ev));
  if (!e) std::abort();
  return e;
}

std::vector<std::string> entries_of(MENGINE* e) {
  Environment ev;
  std::vector<std::string> v = e->MEngineQueryUserEntries(&ev);
  std::sort(v.begin(), v.end());
  return v;
}

// The value of tag in an entry (":root.R :user.U :name.N"), "" without it.
std::string tag_value(const std::string& entry, const std::string& tag) {
  const std::string key = ":" + tag + ".";
  std::size_t at = entry.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  std::size_t end = std::string::npos;
  for (const char* next : {" :root.", " :user.", " :name."}) {
    std::size_t n = entry.find(next, at);
    if (n != std::string::npos) end = std::min(end, n);
  }
  return entry.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

void check_taken(MENGINE* e, const std::string& text) {
  Environment ev;
  if (e->MEngineQueryLastError(&ev)) fail("a profile taken with an error kept", text);
  for (const std::string& entry : entries_of(e)) {
    for (unsigned char c : entry)
      if ((c < 0x20 && c != '\t') || c == 0x7F) fail("an entry with a control character", entry);
    const std::string user = tag_value(entry, "user");
    if (user.empty() || user.size() >= MENGINE_USER_SIZE ||
        user.find_first_of(" \t") != std::string::npos)
      fail("a user ID past its width or with a blank", entry);
    if (tag_value(entry, "root").size() >= MENGINE_ROOT_SIZE ||
        tag_value(entry, "name").size() >= MENGINE_NAME_SIZE)
      fail("a value past its width", entry);
    // Found by its user ID in any case, as the store compares them.
    std::string upper = user;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    char* found = e->MEngineQueryUserEntry(&ev, upper.c_str());
    if (!found || entry != found) fail("an entry not found by its user ID", entry);
    std::free(found);
    // Written as a line of its own, it reads back the same.
    Engine alone = new_engine();
    const std::string line = "USER " + entry + "\n";
    if (alone->MEngineLoadProfileText(&ev, line.c_str(), "(entry)") != 0)
      fail("an entry does not read back", line);
    if (entries_of(alone.get()) != std::vector<std::string>{entry})
      fail("an entry reads back changed", line);
  }
}

// The file of the same bytes loads alike.
void check_file(const std::string& text, std::uint32_t rc) {
  static const std::string path = [] {
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                       "/mailstor-profile-fuzz-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) std::abort();
    ::close(fd);
    std::atexit([] { ::unlink(path.c_str()); });
    return tmpl;
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  Environment ev;
  Engine e = new_engine();
  std::uint32_t fileRc = e->MEngineLoadProfile(&ev, path.c_str());
  if ((fileRc == 0) != (rc == 0)) fail("the file loads other than its text", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static const bool quiet = [] {
    LogSetThreshold(7);  // what a bad profile logs is expected here
    return true;
  }();
  (void)quiet;
  // The parser takes text: up to the first zero byte (a file with one is
  // refused before it is parsed).
  const char* p = reinterpret_cast<const char*>(data);
  const std::string text(p, std::find(p, p + size, '\0'));
  Environment ev;
  Engine e = new_engine();
  if (e->MEngineLoadProfileText(&ev, kBefore, "(before)") != 0) std::abort();
  const std::vector<std::string> before = entries_of(e.get());
  const std::uint32_t rc = e->MEngineLoadProfileText(&ev, text.c_str(), "(fuzz)");
  if (rc != 0) {
    const char* why = e->MEngineQueryLastError(&ev);
    if (!why || std::strncmp(why, "(fuzz):", 7) != 0) fail("a refusal that names no line", text);
    if (entries_of(e.get()) != before) fail("a refused profile changed the one before", text);
  } else {
    check_taken(e.get(), text);
  }
  check_file(text, rc);
  return 0;
}
