/*
 * Walks the index records of a pipe, reading each into the same entry object. Both begin and
 * readToEnd advance through next, which counts the records and keeps the code that ended the
 * reading. Once that code is set, nothing more is read.
 */
#include "mailstor/base/index_entries.h"

#include <utility>

#include "mailstor/base/file.h"

IndexEntries::IndexEntries(Environment* ev) : ev_(ev) { lastRc_ = INDEX_RC_NOTOPEN; }

IndexEntries::IndexEntries(Environment* ev, PIPE* pipe, INDEX* entry, Reader read) : ev_(ev) {
  attach(pipe, entry, std::move(read));
}

IndexEntries::~IndexEntries() = default;

void IndexEntries::attach(PIPE* pipe, INDEX* entry, Reader read) {
  pipe_ = pipe;
  entry_ = entry;
  read_ = std::move(read);
  lastRc_ = !pipe ? INDEX_RC_NOTOPEN : !entry ? FILE_ERROR_NOT_ENOUGH_MEMORY : 0;
}

IndexEntries::iterator IndexEntries::begin() {
  // A later begin neither rewinds nor reads: it stands on the record already in the entry.
  if (started_) return iterator(lastRc_ == 0 ? this : nullptr);
  started_ = true;
  return iterator(next() ? this : nullptr);
}

std::uint32_t IndexEntries::readToEnd() {
  while (next()) {
  }
  return lastRc_;
}

bool IndexEntries::next() {
  started_ = true;
  if (lastRc_ != 0) return false;
  const std::uint32_t rc =
      read_ ? read_(ev_, pipe_, entry_) : entry_->IndexReadFromPipe(ev_, pipe_);
  if (rc != INDEX_RC_OK && rc != INDEX_RC_OLDVERSION) {
    lastRc_ = rc;
    return false;
  }
  if (rc == INDEX_RC_OLDVERSION) oldVersionSeen_ = true;
  ++count_;
  return true;
}
