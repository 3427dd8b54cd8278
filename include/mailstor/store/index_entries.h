// MailStoreIndexEntries: the entries of a folder index file, opened, read
// and closed through a storage object, as a range (base/index_entries.h).
//
//   MailStoreIndexEntries entries(ev, store, "/mail/u1/InBox/QLBOX.NDX");
//   for (INDEX* e : entries) use(e);
//
// The index is opened for reading (MailStoreOpenIndex, mode R) when the
// range is made, every entry is read with MailStoreReadIndex, and the index
// is closed (MailStoreCloseIndex) when the range goes. An index that can't
// be opened is an empty range (opened() false, lastRc INDEX_RC_NOTOPEN).
// The caller takes the folder lock, where one is needed, before making it.
#pragma once

#include "mailstor/base/index_entries.h"
#include "mailstor/export.h"

MAILSTOR_API_BEGIN

class MAILSTOR;

class MailStoreIndexEntries : public IndexEntries {
 public:
  // entry: the object each step reads into, which stays the caller's; without
  // one the range reads into a server index entry (SINDEX) of its own.
  MailStoreIndexEntries(Environment* ev, MAILSTOR* store, const char* indexFile,
                        INDEX* entry = nullptr);
  ~MailStoreIndexEntries() override;

  bool opened() const { return pipe_ != nullptr; }
  // Whether the reading ended at a record cut short (a torn tail, which
  // reads as the end): entries behind the cut may be lost, so the range is
  // not the whole folder (PIPEF::PipeFQueryEndedTorn).
  bool endedTorn() const;

 private:
  MAILSTOR* store_;
  PIPE* pipe_ = nullptr;
  INDEX* own_ = nullptr;
};

MAILSTOR_API_END
