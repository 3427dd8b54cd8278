// Path names in the host's syntax ('/' separated), taken apart and put
// together by their text alone: nothing here looks at the file system.
#pragma once

#include <string>
#include <string_view>

namespace pathname {

// The directory part of p: the text before its last '/', "/" for a name in
// the root, and empty when p has no '/'.
std::string DirectoryOf(std::string_view p);
// The same for a name that may be null (no name: empty).
inline std::string DirectoryOf(const char* p) {
  return p ? DirectoryOf(std::string_view(p)) : std::string();
}

// The directory to open for p: as DirectoryOf, but "." when p has no '/'
// (a name relative to the working directory).
std::string ContainingDirectory(std::string_view p);

// The last name of p: the text after its last '/' (all of p without one).
std::string BaseName(std::string_view p);

// dir, '/', name, without a doubled separator when dir ends in one; the name
// alone when dir is empty.
std::string Join(std::string_view dir, std::string_view name);

}  // namespace pathname
