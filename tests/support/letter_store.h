// Builds small stores for tests: letters of the corpus (tests/data/mail)
// burst into folders by the MIME layer, sub-folders and address books, and
// the folder indexes that describe them, written as the store writes them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mailstor/base/index.h"
#include "mailstor/qor.h"

// The path of a letter of the corpus.
std::string CorpusLetter(const std::string& name);

class LetterStore {
 public:
  // The store's root folder is the directory root (made when missing).
  explicit LetterStore(std::string root);
  ~LetterStore();
  LetterStore(const LetterStore&) = delete;
  LetterStore& operator=(const LetterStore&) = delete;

  const std::string& root() const { return root_; }
  // root/relative, or root for "".
  std::string path(const std::string& folder) const;

  // Bursts the letter (a name of the corpus, or an absolute path) into the folder (relative to the
  // root) and adds the note's entry (kind 1, sender, recipients, subject, dates, part count) to the
  // folder's index. The envelope's path, or "" when the letter was refused.
  std::string AddLetter(const std::string& folder, const std::string& letter);
  // Makes the sub-folder name of folder and adds its entry (kind word as
  // given; its child count is counted when the indexes are written).
  void AddFolder(const std::string& folder, const std::string& name,
                 std::uint32_t kind = 0x00010000);
  // Writes a names file into the folder and adds its entry.
  void AddAddressBook(const std::string& folder, const std::string& file, const std::string& names);
  // Writes every folder's index (QLBOX.NDX).
  void Write();

 private:
  struct Entries {
    std::vector<std::unique_ptr<INDEX, QorDeleter>> list;
  };
  INDEX* add(const std::string& folder);
  std::string root_;
  std::map<std::string, Entries> folders_;  // by path relative to the root
};
