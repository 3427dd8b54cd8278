/*
 * Splits and joins path text around its last '/', each function returning a new string that stays
 * valid after the caller's text is gone.
 */
#include "internal/base/path.h"

namespace pathname {

std::string DirectoryOf(std::string_view p) {
  const std::string_view::size_type slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  // Cutting before a slash at index 0 would leave "/inbox" with an empty directory, the answer
  // kept for names without one.
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

std::string ContainingDirectory(std::string_view p) {
  return p.find('/') == std::string_view::npos ? std::string(".") : DirectoryOf(p);
}

std::string BaseName(std::string_view p) {
  const std::string_view::size_type slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

}  // namespace pathname
