// Pieces of path names: base name, directory part, extension.
#include <cstdlib>
#include <cstring>
#include <string>

#include "mailstor/base/file.h"

namespace {

// The copy comes from malloc and is the caller's to free. A length of 0 gives an empty string, so
// null means only that memory ran out.
char* dupRange(const char* p, size_t n) {
  char* s = static_cast<char*>(std::malloc(n + 1));
  if (!s) return nullptr;
  std::memcpy(s, p, n);
  s[n] = '\0';
  return s;
}

// The dot that starts the extension of the last component, or null.
const char* extensionDot(const char* path) {
  // Searching the last component alone keeps a dot in a directory out: "a.b/c" has no extension.
  const char* base = FileQueryBaseName(path);
  const char* dot = std::strrchr(base, '.');
  // A leading dot starts no extension: ".rc" gives null, ".rc.txt" its second dot.
  return dot && dot != base ? dot : nullptr;
}

}  // namespace

const char* FileQueryBaseName(const char* path) {
  if (!path) return nullptr;
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

char* FileGetPathName(const char* path) {
  if (!path) return nullptr;
  const char* slash = std::strrchr(path, '/');
  if (!slash) return dupRange(path, 0);
  // Keeps the root: "/x" gives "/", where the general case would give an empty string.
  if (slash == path) return dupRange(path, 1);
  return dupRange(path, static_cast<size_t>(slash - path));
}

char* FileGetNameWithoutExt(const char* path) {
  if (!path) return nullptr;
  const char* dot = extensionDot(path);
  return dupRange(path, dot ? static_cast<size_t>(dot - path) : std::strlen(path));
}

const char* FileQueryExtension(const char* path) {
  if (!path) return "";
  const char* dot = extensionDot(path);
  return dot ? dot + 1 : path + std::strlen(path);
}
