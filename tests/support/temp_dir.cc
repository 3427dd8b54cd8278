/*
 * Gives a test a private directory tree that lives as long as one object, plus helpers that read
 * files back and look for them. The constructor creates the directory and keeps its path; write
 * and mkdir build below it. The destructor opens up permissions first, then removes the tree, with
 * std::filesystem as the fallback.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "internal/base/remove_tree.h"

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "mailstor-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only leftovers removable.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  // The store's own remover: a link a test planted is removed, never followed.
  remove_tree::Remover r;
  r.limits.oneFileSystem = false;
  int parent = ::open(fs::path(path_).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  bool gone = r.remove(parent, fs::path(path_).filename(), path_);
  ::close(parent);
  // A fault a test left pending in the seam must not leave the directory behind.
  if (!gone) fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& relative, const std::string& content) const {
  // relative must not begin with a slash: operator/ would drop path_ and take the absolute path as
  // it is.
  fs::path p = fs::path(path_) / relative;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
  return p.string();
}

std::string TempDir::mkdir(const std::string& relative) const {
  fs::path p = fs::path(path_) / relative;
  fs::create_directories(p);
  return p.string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool PathExists(const std::string& path) {
  // With an error_code a failed lookup gives false instead of an exception; a dangling link counts
  // as absent.
  std::error_code ec;
  return fs::exists(path, ec);
}
