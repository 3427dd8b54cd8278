/*
 * Builds a mail store on disk in two phases. Adding a letter, sub-folder or address book puts its
 * file or directory in place at once, but keeps its INDEX entry in memory, in a map keyed by
 * folder path relative to the root. Write then turns each folder's list into an index file. It has
 * to follow the last addition, because child counts are taken from the lists at that point and the
 * destructor writes nothing.
 */
#include "support/letter_store.h"

#include <filesystem>
#include <fstream>

#include "mailstor/base/datetime.h"
#include "mailstor/base/file.h"
#include "mailstor/mime/mime.h"
#include "mailstor/server/sobjects.h"
#include "mailstor/store/storage.h"
#include "support/fake_store_handle.h"

namespace fs = std::filesystem;

namespace {

// A handle as the MIME layer sees one while it bursts: a name and a parent.
using BurstHandle = FakeStoreHandle;

std::string base_name(const std::string& p) { return fs::path(p).filename().string(); }

}  // namespace

std::string CorpusLetter(const std::string& name) {
  return std::string(MAILSTOR_TEST_DATA) + "/mail/" + name;
}

LetterStore::LetterStore(std::string root) : root_(std::move(root)) {
  fs::create_directories(root_);
  // Registers the root, so that Write makes an index for it even when nothing is added.
  folders_[""];
}

LetterStore::~LetterStore() = default;

std::string LetterStore::path(const std::string& folder) const {
  return folder.empty() ? root_ : root_ + "/" + folder;
}

INDEX* LetterStore::add(const std::string& folder) {
  Environment ev;
  folders_[folder].list.emplace_back(qorNew<INDEX>(INDEXClass(), &ev));
  // The entry stays owned by the list; the pointer survives later additions because the vector
  // holds unique_ptrs, not entries.
  return folders_[folder].list.back().get();
}

// Parses a copy placed in the target folder, so the source letter is left alone. The envelope's
// path is read back from the note's handle, whose name changes when it is renamed during the
// parse.
std::string LetterStore::AddLetter(const std::string& folder, const std::string& letter) {
  Environment ev;
  const std::string dir = path(folder);
  fs::create_directories(dir);
  const std::string source = letter.front() == '/' ? letter : CorpusLetter(letter);
  const std::string drop = dir + "/.incoming-" + base_name(source);
  fs::copy_file(source, drop, fs::copy_options::overwrite_existing);

  // Both handles are declared before the note that is given their addresses, so they outlive it.
  BurstHandle folderHandle(dir, nullptr);
  BurstHandle noteHandle(drop, &folderHandle);
  std::unique_ptr<SNOTE, QorDeleter> note(qorNew<SNOTE>(SNOTEClass(), &ev));
  note->ObjSetHandle(&ev, &noteHandle);
  note->ObjSetParentHandle(&ev, &folderHandle);
  std::unique_ptr<MIME, QorDeleter> parser(MIMEClass()->M_MimeCreate(&ev, note.get()));
  std::int16_t parts = MIMEParse(parser.get(), drop.c_str(), 0);
  parser.reset();
  fs::remove(drop);
  // A handle that still names the copy was never renamed, which counts as a refusal like a
  // negative part count. Returning here leaves no entry in the folder's list.
  if (parts < 0 || noteHandle.name == drop) return "";

  INDEX* e = add(folder);
  note->ObjUpdateIndexEntry(&ev, e);
  e->IndexSetKind(&ev, INDEX_KIND_NEW);
  e->IndexSetFileName(&ev, base_name(noteHandle.name).c_str());
  DATETIME now;
  DateTimeQueryCurrentDateTime(&now);
  e->IndexSetDate(&ev, INDEX_DATE_RECEIVED, &now);
  // A sent date already in the entry is kept; only a missing one becomes the current time.
  if (!e->IndexQueryDate(&ev, INDEX_DATE_SENT)) e->IndexSetDate(&ev, INDEX_DATE_SENT, &now);
  return noteHandle.name;
}

void LetterStore::AddFolder(const std::string& folder, const std::string& name,
                            std::uint32_t kind) {
  Environment ev;
  const std::string sub = folder.empty() ? name : folder + "/" + name;
  fs::create_directories(path(sub));
  // Gives the sub-folder its own list, so it gets an index even if it stays empty.
  folders_[sub];
  INDEX* e = add(folder);
  e->IndexSetKind(&ev, kind);
  e->IndexSetFileName(&ev, name.c_str());
  e->ObjSetName(&ev, name.c_str());
  DATETIME now;
  DateTimeQueryCurrentDateTime(&now);
  e->IndexSetDate(&ev, INDEX_DATE_CREATED, &now);
}

void LetterStore::AddAddressBook(const std::string& folder, const std::string& file,
                                 const std::string& names) {
  Environment ev;
  // The temporary stream closes at the end of this statement. The folder must already exist, as it
  // is not made here.
  std::ofstream(path(folder) + "/" + file, std::ios::binary) << names;
  INDEX* e = add(folder);
  e->IndexSetKind(&ev, INDEX_KIND_ADDRBOOK);
  e->IndexSetFileName(&ev, file.c_str());
  e->ObjSetName(&ev, file.c_str());
}

void LetterStore::Write() {
  Environment ev;
  std::unique_ptr<MSFILE, QorDeleter> fs(qorNew<MSFILE>(MSFILEClass(), &ev));
  for (auto& [folder, entries] : folders_) {
    for (auto& e : entries.list) {
      const char* fn = e->IndexQueryFileName(&ev);
      // Only kinds with a bit in this mask get a child count, as AddFolder's default 0x00010000
      // does.
      if (!(e->IndexQueryKind(&ev) & 0x00FF0000) || !fn) continue;
      // Rebuilds the key AddFolder used: "b" inside "a" gives "a/b", and "a" inside the root gives
      // just "a".
      const std::string sub = folder.empty() ? fn : folder + "/" + fn;
      auto it = folders_.find(sub);
      e->IndexSetChildCount(
          &ev, it == folders_.end() ? 0 : static_cast<std::uint32_t>(it->second.list.size()));
    }
    const std::string index = path(folder) + "/QLBOX.NDX";
    PIPE* pipe = fs->MailStoreOpenIndex(&ev, index.c_str(), 'W');
    if (!pipe) continue;
    for (auto& e : entries.list) fs->MailStoreWriteIndex(&ev, pipe, e.get());
    fs->MailStoreCloseIndex(&ev, pipe);
  }
}
